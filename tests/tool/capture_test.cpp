// mortix capture on real crashes of the example programs, then mortix
// report on what it wrote.  x86-64 only: ptrace does not work under qemu.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "report_checks.h"
#include "report_text.h"
#include "tool_run.h"

namespace {

using mortix_test::run_tool;

// Whether this machine lets a process trace its own child; a sandbox
// that forbids ptrace cannot run the capture at all.
bool can_trace_child()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!can_trace_child())
            GTEST_SKIP() << "ptrace of a child is not permitted here";
        // No core files from the crashing examples; the commands inherit
        // this process's limit.
        rlimit no_core{0, 0};
        getrlimit(RLIMIT_CORE, &no_core);
        no_core.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &no_core);
        dir_ = mortix_test::scratch_dir();
        path_ = dir_ + "/c.mcap";
    }
    void TearDown() override
    {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }

    // Captures argv, checks the report against the capture and the JSON
    // against the report, and hands back the parsed report.
    mortix_test::ParsedReport capture_and_report(const std::vector<std::string> &argv,
                                                 int expected_exit,
                                                 const std::vector<std::string> &options = {})
    {
        std::vector<std::string> args = {"capture", "-o", path_};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("--");
        args.insert(args.end(), argv.begin(), argv.end());
        const auto cap = run_tool(args);
        EXPECT_EQ(cap.exit_code, expected_exit) << cap.err;

        const auto text = run_tool({"report", path_});
        EXPECT_EQ(text.exit_code, 0) << text.err;
        EXPECT_EQ(text.err, "");
        const auto rep = mortix_test::parse_report(text.out);
        mortix_test::check_x86_64_report(rep, mortix_test::capture_headers(path_));
        EXPECT_TRUE(rep.incomplete_lines.empty());

        const auto json = run_tool({"report", "--json", path_});
        EXPECT_EQ(json.exit_code, 0) << json.err;
        mortix_test::check_json_matches_text(json.out, rep);
        return rep;
    }

    std::string dir_, path_;
};

std::string cwd()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

TEST_F(CaptureTest, ThreeThreadSegfault)
{
    const auto rep = capture_and_report({EXAMPLE_CRASH_THREADS}, 128 + 11);
    ASSERT_EQ(rep.tasks.size(), 3u);
    // The first message names the other two tasks, in their arrival order.
    EXPECT_EQ(rep.tasks[0].threads,
              (std::vector<uint32_t>{static_cast<uint32_t>(rep.tasks[1].pid),
                                     static_cast<uint32_t>(rep.tasks[2].pid)}));
    for (const auto &t : rep.tasks) {
        SCOPED_TRACE(t.pid);
        EXPECT_EQ(t.exit_line.rfind("Exit code: signal 11 ", 0), 0u) << t.exit_line;
        EXPECT_EQ(t.cwd, cwd());
        EXPECT_GT(t.stack_bytes, 0u);
        EXPECT_LE(t.stack_bytes, 8192u);
        EXPECT_GT(t.memmap_entries, 0);
        EXPECT_LE(t.stack_sp, t.stack_sp + t.stack_bytes); // no wrap: stack lies in one mapping
    }
    // The tasks are threads of one process: distinct ids, one stack each.
    EXPECT_NE(rep.tasks[0].pid, rep.tasks[1].pid);
    EXPECT_NE(rep.tasks[1].pid, rep.tasks[2].pid);
    EXPECT_NE(rep.tasks[1].stack_sp, rep.tasks[2].stack_sp);
}

TEST_F(CaptureTest, SingleTaskEnds)
{
    struct Case {
        std::vector<std::string> argv;
        int exit_code;
        std::string exit_line;
    };
    const Case cases[] = {
        {{EXAMPLE_ABORT}, 128 + 6, "Exit code: signal 6 "},
        {{EXAMPLE_EXIT_CODE, "7"}, 7, "Exit code: exit 1792"},
        {{EXAMPLE_EXIT_CODE, "0"}, 0, "Exit code: exit 0"},
        // Its worker thread was long gone when the process ended.
        {{EARLY_THREAD}, 128 + 6, "Exit code: signal 6 "},
        // A program that is not ours, killed by a signal from itself.
        {{"/bin/sh", "-c", "kill -BUS $$"}, 128 + 7, "Exit code: signal 7 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[0]);
        const auto rep = capture_and_report(c.argv, c.exit_code);
        ASSERT_EQ(rep.tasks.size(), 1u);
        EXPECT_EQ(rep.tasks[0].exit_line.rfind(c.exit_line, 0), 0u) << rep.tasks[0].exit_line;
        EXPECT_TRUE(rep.tasks[0].threads.empty());
    }
}

// Known values in the registers at the fault come out under their labels;
// R10 and R11 in particular, which the kernel keeps in the other order.
TEST_F(CaptureTest, RegistersUnderTheirLabels)
{
    const auto rep = capture_and_report({REGS_CRASH}, 128 + 11);
    ASSERT_EQ(rep.tasks.size(), 1u);
    const auto &regs = rep.tasks[0].regs;
    const std::pair<const char *, uint64_t> want[] = {
        {"R10", 0x1010101010101010ull}, {"R11", 0x1111111111111111ull},
        {"R12", 0x1212121212121212ull}, {"R8", 0x0808080808080808ull},
        {"R9", 0x0909090909090909ull},  {"RAX", 0x0A0A0A0A0A0A0A0Aull},
        {"RBX", 0x0B0B0B0B0B0B0B0Bull}, {"RCX", 0},
        {"CS", 0x33},                   {"SS", 0x2B},
        // A fault, not a system call: no system call number.
        {"RDX(orig)", ~0ull},
    };
    for (const auto &w : want)
        EXPECT_EQ(regs.at(w.first), w.second) << w.first;
}

// The stack cannot be read at an unmapped stack pointer: the stack record
// is empty and every other record is still there.
TEST_F(CaptureTest, UnreadableStack)
{
    const auto rep = capture_and_report({REGS_CRASH, "bad-stack"}, 128 + 11);
    ASSERT_EQ(rep.tasks.size(), 1u);
    const auto &t = rep.tasks[0];
    EXPECT_EQ(t.regs.at("RSP"), 16u);
    EXPECT_EQ(t.stack_sp, 16u);
    EXPECT_EQ(t.stack_bytes, 0u);
    EXPECT_TRUE(t.dump.empty());
    EXPECT_EQ(t.cwd, cwd());
    EXPECT_GT(t.memmap_entries, 0);
    EXPECT_TRUE(t.has_rlimit);
}

TEST_F(CaptureTest, StackBytesBounds)
{
    const auto none = capture_and_report({EXAMPLE_EXIT_CODE, "1"}, 1, {"--stack-bytes", "0"});
    ASSERT_EQ(none.tasks.size(), 1u);
    EXPECT_EQ(none.tasks[0].stack_bytes, 0u);
    EXPECT_TRUE(none.tasks[0].dump.empty());

    const auto some = capture_and_report({EXAMPLE_EXIT_CODE, "1"}, 1, {"--stack-bytes=100"});
    ASSERT_EQ(some.tasks.size(), 1u);
    EXPECT_EQ(some.tasks[0].stack_bytes, 100u);

    // The most a record holds; the main stack's mapping may end sooner.
    const auto most = capture_and_report({EXAMPLE_EXIT_CODE, "1"}, 1, {"--stack-bytes", "65535"});
    ASSERT_EQ(most.tasks.size(), 1u);
    EXPECT_GT(most.tasks[0].stack_bytes, 100u);
    EXPECT_LE(most.tasks[0].stack_bytes, 65535u);
}

TEST_F(CaptureTest, CaptureToStandardOutput)
{
    const auto cap = run_tool({"capture", "-o", "-", "--", EXAMPLE_ABORT});
    EXPECT_EQ(cap.exit_code, 128 + 6);
    mortix_test::write_file(path_, cap.out);
    const auto rep = run_tool({"report", path_});
    EXPECT_EQ(rep.exit_code, 0) << rep.err;
    const auto parsed = mortix_test::parse_report(rep.out);
    ASSERT_EQ(parsed.tasks.size(), 1u);
    EXPECT_EQ(parsed.tasks[0].exit_line, "Exit code: signal 6 (no core)");
}

TEST_F(CaptureTest, CommandThatCannotRun)
{
    const auto missing = run_tool({"capture", "-o", path_, "--", dir_ + "/no-such-program"});
    EXPECT_EQ(missing.exit_code, 127);
    EXPECT_NE(missing.err.find("cannot run"), std::string::npos) << missing.err;
    // Nothing ended in the program, so the capture holds no message.
    const auto rep = run_tool({"report", path_});
    EXPECT_EQ(rep.exit_code, 0) << rep.err;
    EXPECT_EQ(rep.out, "");

    const auto not_exec = run_tool({"capture", "-o", path_, "--", dir_});
    EXPECT_EQ(not_exec.exit_code, 126);

    const auto unwritable = run_tool({"capture", "-o", dir_ + "/no/such/dir/c.mcap", "--", "true"});
    EXPECT_EQ(unwritable.exit_code, 125);
}

} // namespace
