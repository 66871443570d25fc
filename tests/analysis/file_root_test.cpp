// The files a capture names are opened inside the sysroot only, and only
// when they are regular files: "..", symbolic links (absolute or
// relative) and FIFOs in a map entry lead nowhere else.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "file_root.h"
#include "files.h"
#include "mortix.h"
#include "unwind.h"

namespace {

namespace fs = std::filesystem;

class FileRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = fs::temp_directory_path().string() + "/mortix-root-test-XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
        root_ = dir_ + "/root";
        fs::create_directories(root_ + "/usr/lib");
        fs::create_directories(root_ + "/dir");
        mortix_test::write_file(root_ + "/usr/lib/real.so", "inside");
        mortix_test::write_file(dir_ + "/secret", "outside");
        fs::create_symlink("/usr/lib", root_ + "/lib");
        fs::create_symlink("usr/lib", root_ + "/rel");
        fs::create_symlink("..", root_ + "/esc");
        fs::create_symlink(dir_ + "/secret", root_ + "/abs");
        fs::create_symlink("loop", root_ + "/loop");
        ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string dir_, root_;
};

std::string contents(int fd)
{
    char buf[64];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_F(FileRootTest, PathsResolveInsideTheRoot)
{
    struct Case {
        std::string path;
        const char *want; // the file's contents, or the problem's start
    };
    const Case cases[] = {
        {"/usr/lib/real.so", "inside"},
        {"/lib/real.so", "inside"},          // an absolute link, inside the root
        {"/rel/real.so", "inside"},          // a relative one
        {"/../../usr/lib/real.so", "inside"}, // ".." stops at the root
        {"/../secret", "file not found"},
        {"/esc/secret", "file not found"},
        {"/esc/usr/lib/real.so", "inside"},
        {"/abs", "file not found"},          // the host path, taken inside the root
        {"/../../../../../../.." + dir_ + "/secret", "file not found"},
        {"/loop", "file not found"},
        {"/fifo", "not an ELF file"},
        {"/dir", "not an ELF file"},
        {"/usr/lib/real.so/x", "file not found"},
    };
    const int root_fd = open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_fd, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string problem;
        const int fd = mortix::analysis::open_in_root(root_, c.path, &problem);
        const bool opens = std::strcmp(c.want, "inside") == 0;
        if (opens) {
            ASSERT_GE(fd, 0) << problem;
            EXPECT_EQ(contents(fd), "inside");
        } else {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(problem.rfind(c.want, 0), 0u) << problem;
        }
        // The same without openat2.
        const int walked = mortix::analysis::open_in_root_walk(root_fd, c.path);
        if (opens) {
            ASSERT_GE(walked, 0) << std::strerror(errno);
            EXPECT_EQ(contents(walked), "inside");
        } else {
            EXPECT_LT(walked, 0);
        }
    }
    close(root_fd);
    // Nor the kernel's own regular files, whatever the root.
    std::string problem;
    EXPECT_LT(mortix::analysis::open_in_root("", "/proc/self/status", &problem), 0);
    EXPECT_EQ(problem, "not an ELF file: /proc/self/status");
}

// The unwinder reads no file of the host through a map path: libc's
// malloc is not named from a path that leaves the sysroot or follows a
// link out of it.
TEST_F(FileRootTest, UnwindingReadsNothingOutsideTheSysroot)
{
    Dl_info info{};
    void *malloc_at = dlsym(RTLD_DEFAULT, "malloc");
    ASSERT_NE(dladdr(malloc_at, &info), 0);
    const fs::path libc = fs::canonical(info.dli_fname);
    const uint64_t offset = reinterpret_cast<uint64_t>(malloc_at) - reinterpret_cast<uint64_t>(info.dli_fbase);
    const uint64_t base = 0x7f0000000000;

    pt_regs_x86_64_t regs{};
    regs.rip = base + offset;
    regs.rsp = 0x7ffd00000000;
    mortix::analysis::Task task;
    task.tid = 1;
    task.arch = MORTIX_ARCH_X86_64;
    task.regs.resize(sizeof regs);
    std::memcpy(task.regs.data(), &regs, sizeof regs);
    task.stack_start = regs.rsp;

    fs::create_symlink(libc.parent_path(), root_ + "/hostlib");
    struct Case {
        std::string sysroot, path;
        bool named;
    };
    const Case cases[] = {
        {"", libc.string(), true}, // no sysroot: this machine's own file
        {root_, libc.string(), false},
        {root_, "/../../../../../../../.." + libc.string(), false},
        {root_, "/hostlib/" + libc.filename().string(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sysroot + " " + c.path);
        mortix::analysis::Process p;
        p.tasks = {task};
        p.maps = {{base, base + 0x400000, 0, "r-xp", c.path, {}, ""}};
        mortix::analysis::UnwindOptions opt;
        opt.sysroot = c.sysroot;
        const auto bts = mortix::analysis::unwind(p, opt);
        ASSERT_EQ(bts.size(), 1u);
        ASSERT_FALSE(bts[0].frames.empty());
        EXPECT_EQ(!bts[0].frames[0].function.empty(), c.named) << bts[0].frames[0].function;
        if (!c.named) {
            EXPECT_EQ(bts[0].frames[0].problem.rfind("file not found: " + c.sysroot, 0), 0u)
                << bts[0].frames[0].problem;
        }
    }

    // A FIFO in the map is no ELF file, and nothing waits for a writer
    // (if something did, the alarm would end the test).
    mortix::analysis::Process p;
    p.tasks = {task};
    p.maps = {{base, base + 0x400000, 0, "r-xp", "/fifo", {}, ""}};
    mortix::analysis::UnwindOptions opt;
    opt.sysroot = root_;
    alarm(20);
    const auto bts = mortix::analysis::unwind(p, opt);
    alarm(0);
    ASSERT_EQ(bts.size(), 1u);
    ASSERT_FALSE(bts[0].frames.empty());
    EXPECT_EQ(bts[0].frames[0].problem, "not an ELF file: " + root_ + "/fifo");
}

} // namespace
