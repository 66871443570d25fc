// The device stand-in on its own: how it splits the files it is asked to
// queue, its command line, and how --hold holds and lets go of tasks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framing.h"
#include "child_process.h"
#include "hold.h"
#include "message/format.h"
#include "mortixdev.h"
#include "msg_builder.h"
#include "skip.h"

extern char **environ;

namespace {

using mortix_test::Msg;

// Words of a block the kernel can copy whole: the view of the request code.
constexpr size_t kBlockWords()
{
    return (mortixdev::kReleaseBytesSeen + 3) / 4;
}

// A capture file holding these messages, framed by hand.
std::string capture_of(const std::vector<std::vector<uint8_t>> &msgs)
{
    std::string out(mortix_tool::kCaptureMagic, sizeof mortix_tool::kCaptureMagic);
    auto put = [&out](uint64_t v, int bytes) { mortix_tool::put_le(out, v, bytes); };
    put(mortix_tool::kCaptureVersion, 4);
    for (const auto &m : msgs) {
        put(m.size(), 4);
        put(0, 8);
        out.append(m.begin(), m.end());
    }
    return out;
}

// Capture framing as the device reads it: every cut short of a whole
// frame is refused with the message it falls in; a damaged message inside
// a whole frame is queued as it stands.
TEST(DeviceCaptureQueue, FramingOnly)
{
    const std::vector<uint8_t> a = Msg(10, 0x0b).cwd("/").bytes();
    std::vector<uint8_t> b(20, 0xEE); // not a message; still framed
    const std::string text = capture_of({a, b});
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    std::vector<std::vector<uint8_t>> out;
    std::string why;
    ASSERT_TRUE(mortixdev::is_capture(bytes));
    ASSERT_TRUE(mortixdev::split_capture(bytes, &out, &why)) << why;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], a);
    EXPECT_EQ(out[1], b);

    const size_t second = 8 + 12 + a.size();
    for (size_t cut = 9; cut < bytes.size(); ++cut) {
        if (cut == second)
            continue; // a whole first frame: a capture of one message
        const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        out.clear();
        EXPECT_FALSE(mortixdev::split_capture(part, &out, &why)) << cut;
        EXPECT_EQ(why.rfind(cut < second ? "message 0 at byte 8" : "message 1 at byte", 0), 0u) << why;
    }

    // Version 2: frames of another kind (top bits of the length word) are
    // skipped, messages queued.
    std::vector<uint8_t> v2 = bytes;
    v2[4] = 2;
    const std::vector<uint8_t> facts = {3, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC};
    v2.insert(v2.begin() + 8, facts.begin(), facts.end());
    out.clear();
    ASSERT_TRUE(mortixdev::split_capture(v2, &out, &why)) << why;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], a);

    std::vector<uint8_t> bad_version = bytes;
    bad_version[4] = 3;
    EXPECT_FALSE(mortixdev::split_capture(bad_version, &out, &why));
    std::vector<uint8_t> empty_frame(bytes.begin(), bytes.begin() + 8);
    empty_frame.resize(empty_frame.size() + 12, 0);
    EXPECT_FALSE(mortixdev::split_capture(empty_frame, &out, &why));
    // A raw message never looks like a capture.
    EXPECT_FALSE(mortixdev::is_capture(a));
}

// Raw message files split by their records' lengths; a cut anywhere
// inside a message is refused with where it falls.
TEST(DeviceRawQueue, SplitByRecordLengths)
{
    const std::vector<uint8_t> a = Msg(10, 0x0b).threads({11}).cwd("/x").bytes();
    const std::vector<uint8_t> b = Msg(11, 0x0b).bytes();
    std::vector<uint8_t> bytes = a;
    bytes.insert(bytes.end(), b.begin(), b.end());
    std::vector<std::vector<uint8_t>> out;
    std::string why;
    ASSERT_TRUE(mortixdev::split_messages(bytes, &out, &why)) << why;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], a);
    EXPECT_EQ(out[1], b);
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        if (cut == a.size())
            continue;
        const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        out.clear();
        EXPECT_FALSE(mortixdev::split_messages(part, &out, &why)) << cut;
        const size_t at = cut < a.size() ? 0 : a.size();
        const bool short_header = cut - at < mortix::kMsgHeaderBytes;
        EXPECT_EQ(why, short_header ? "a header cut short at byte " + std::to_string(at)
                                    : "the message at byte " + std::to_string(at) + " runs past the end")
            << cut;
    }
}

// A release of any size reaches the device whole: the kernel hands a FUSE
// file only the 3410 bytes the request code declares (the view), and the
// device reads the count's pids from the caller as a driver would.  A
// block that ends inside the caller's memory is refused with EFAULT, an
// absurd count with EINVAL; both are recorded.
TEST(DeviceRelease, WholeBlockReadFromTheCaller)
{
    std::string why;
    if (!mortixdev::enter_private_dev(&why))
        MORTIX_SKIP_OR_FAIL("no private mount namespace for the device: " << why);
    auto dev = mortixdev::Device::start({0}, &why);
    ASSERT_NE(dev, nullptr) << why;
    const int fd = open("/dev/mortix0", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    // Three pages: the kernel's view fits, 5000 pids do not.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto *edge = static_cast<uint32_t *>(mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(edge, MAP_FAILED);
    ASSERT_EQ(munmap(reinterpret_cast<char *>(edge) + 3 * page, page), 0);
    edge[0] = 5000;

    std::vector<uint32_t> whole(1 + 5000);
    whole[0] = 5000;
    for (uint32_t i = 0; i < 5000; ++i)
        whole[1 + i] = 70000 + i;
    std::vector<uint32_t> small{3, 11, 12, 13};
    small.resize(kBlockWords(), 0);
    std::vector<uint32_t> absurd(kBlockWords(), 0);
    absurd[0] = mortixdev::kMaxReleasePids + 1;

    struct Case {
        const char *name;
        const uint32_t *block;
        int err;
        size_t pids, view;
    } cases[] = {
        {"5000 pids", whole.data(), 0, 5000, 851},
        {"3 pids", small.data(), 0, 3, 3},
        {"block past the caller's memory", edge, EFAULT, 0, 851},
        {"absurd count", absurd.data(), EINVAL, 0, 851},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(ioctl(fd, mortixdev::kReleaseRequest, c.block), c.err == 0 ? 0 : -1);
        EXPECT_EQ(errno, c.err);
        const mortixdev::Release r = dev->releases().back();
        EXPECT_EQ(r.count, c.block[0]);
        EXPECT_EQ(r.answer, c.err);
        EXPECT_EQ(r.view, c.view);
        ASSERT_EQ(r.pids.size(), c.pids);
        for (size_t i = 0; i < c.pids; ++i)
            ASSERT_EQ(static_cast<uint32_t>(r.pids[i]), c.block[1 + i]) << i;
    }
    mortixdev::Release r = dev->releases()[0];
    r.pids.resize(2);
    EXPECT_EQ(mortixdev::release_line(r, " held_ms=4"), "unit 0 count 5000: 70000 70001 held_ms=4 view=851\n");
    EXPECT_EQ(mortixdev::release_line(dev->releases()[1]), "unit 0 count 3: 11 12 13\n");
    munmap(edge, 3 * page);
    close(fd);
}

struct RunResult {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts argv with stdin from /dev/null, standard error to err_path and,
// with out_path, output to out_path; 0 if it failed.
pid_t spawn_with_files(const std::vector<std::string> &argv, const std::string &err_path,
                       const std::string &out_path = "")
{
    mortix_test::SpawnIo io;
    io.err_path = err_path;
    io.out_path = out_path;
    const pid_t pid = mortix_test::spawn_child(argv, io);
    return pid > 0 ? pid : 0;
}

RunResult run_mortixdev(const std::vector<std::string> &args)
{
    char dir[] = "/tmp/mortixdev-test-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return {};
    const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    std::vector<std::string> argv{MORTIXDEV};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r;
    if (const pid_t pid = spawn_with_files(argv, err, out)) {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0) {
        }
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    r.out = slurp(out);
    r.err = slurp(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    rmdir(dir);
    return r;
}

// Help on stdout; every bad option is its own failure (125, like a
// command runner), named, with the usage on stderr.  None of these gets
// as far as the device.
TEST(MortixdevArgs, HelpAndUsageErrors)
{
    const RunResult help = run_mortixdev({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: mortixdev [--unit N]...", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");

    struct Case {
        std::vector<std::string> args;
        std::string err_part;
    } cases[] = {
        {{}, "no command given"},
        {{"--unit", "0"}, "no command given"},
        {{"--unit", "0", "--"}, "no command given"},
        {{"--unit", "x", "--", "true"}, "--unit"},
        {{"--unit=99999999999", "--", "true"}, "--unit"},
        {{"--release-error", "-1", "--", "true"}, "--release-error"},
        {{"--release-error=abc", "--", "true"}, "--release-error"},
        {{"--queue", "--", "true"}, "--queue"},
        {{"--bogus", "--", "true"}, "--bogus"},
        {{"true"}, "true"},
        {{"--run", "true", "--", "true"}, "need --hold"},
        {{"--hold-limit", "5", "--", "true"}, "need --hold"},
        {{"--kill-after", "5", "--", "true"}, "need --hold"},
        {{"--hold", "--run", "true", "--kill-after", "-1", "--", "true"}, "--kill-after"},
        {{"--hold", "--run", "true", "--kill-after=86401", "--", "true"}, "--kill-after"},
        {{"--hold", "--", "true"}, "--hold needs at least one --run"},
        {{"--hold", "--run", "sh -c 'exit 3", "--", "true"}, "no closing single quote"},
        {{"--hold", "--run", " \t ", "--", "true"}, "no command"},
        {{"--hold", "--run", "true", "--hold-limit", "0", "--", "true"}, "--hold-limit"},
        {{"--hold", "--run=true", "--hold-limit=x", "--", "true"}, "--hold-limit"},
    };
    for (const Case &c : cases) {
        std::string name;
        for (const std::string &a : c.args)
            name += " " + a;
        SCOPED_TRACE(name);
        const RunResult r = run_mortixdev(c.args);
        EXPECT_EQ(r.status, 125) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("mortixdev: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: mortixdev"), std::string::npos) << r.err;
    }
}

// The words of a --run string: spaces and tabs split, single quotes keep
// a piece as it stands and join the text around it.
TEST(HoldRunWords, SplitWithoutAShell)
{
    struct Case {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"true", {"true"}},
        {"  a\tb   c ", {"a", "b", "c"}},
        {"sh -c 'kill -ABRT $$'", {"sh", "-c", "kill -ABRT $$"}},
        {"a'b c'd", {"ab cd"}},
        {"x '' y", {"x", "", "y"}},
        {"''", {""}},
        {"say 'it\"s \\n' \"two words\"", {"say", "it\"s \\n", "\"two", "words\""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> words;
        std::string why;
        EXPECT_TRUE(mortixdev::split_run(c.text, &words, &why)) << why;
        EXPECT_EQ(words, c.words);
    }
    for (const char *bad : {"", "   ", "a 'b"}) {
        std::vector<std::string> words;
        std::string why;
        EXPECT_FALSE(mortixdev::split_run(bad, &words, &why)) << bad;
        EXPECT_NE(why.find("--run"), std::string::npos) << why;
    }
}

// Held crashes: ptrace and a private device needed, no core files left.
class Hold : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!mortix_test::can_trace_child())
            MORTIX_SKIP_OR_FAIL("ptrace of a child is not permitted here");
        const RunResult probe = run_mortixdev({"--", "true"});
        if (probe.status == 125)
            MORTIX_SKIP_OR_FAIL("no private mount namespace for the device: " << probe.err);
        mortix_test::leave_no_cores();
    }

    // mortixdev's standard error once a crash stopped at its exit, or
    // after 20 s without one.
    static std::string wait_for_stop(const std::string &err_path)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until &&
               slurp(err_path).find(" stopped at exit ") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return slurp(err_path);
    }
};

// Nobody releases: the crashed shell stays in tracing stop at its exit,
// queued on the device, until the hold limit.  Then the reader gets
// SIGTERM (mortixdev exits with its status), the held task is let go and
// logged as never released, and a command still running is killed.
TEST_F(Hold, LimitLetsGoOfWhatWasNeverReleased)
{
    char dir[] = "/tmp/mortixdev-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string err_path = std::string(dir) + "/err", rel_path = std::string(dir) + "/rel";
    const pid_t pid = spawn_with_files({MORTIXDEV, "--hold", "--hold-limit", "2", "--releases", rel_path, "--run",
                                        "sh -c 'kill -SEGV $$'", "--run", "sleep 60", "--", "sh", "-c",
                                        "exec 3</dev/mortix0; exec sleep 60"},
                                       err_path);
    ASSERT_NE(pid, 0);
    std::string err = wait_for_stop(err_path);
    int crashed = 0, sleeper = 0;
    ASSERT_EQ(std::sscanf(err.c_str(), "mortixdev: run pid %d: sh -c kill -SEGV $$\nmortixdev: run pid %d: sleep 60\n",
                          &crashed, &sleeper), 2) << err;
    const std::string c = std::to_string(crashed), s = std::to_string(sleeper);
    EXPECT_NE(err.find("mortixdev: pid " + c + " stopped at exit (signal 11): 1 message queued on "
                       "/dev/mortix0, held: " + c + "\n"), std::string::npos) << err;
    const std::string stat = slurp("/proc/" + c + "/stat");
    const size_t paren = stat.rfind(')');
    ASSERT_NE(paren, std::string::npos) << stat;
    EXPECT_EQ(stat.substr(paren + 2, 1), "t") << stat;

    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGTERM) << st;
    err = slurp(err_path);
    for (const std::string &line : {
             std::string("mortixdev: hold limit of 2 s passed\n"),
             "mortixdev: pid " + c + ": never released: " + c + "\n",
             "mortixdev: pid " + c + " ended: signal 11\n",
             "mortixdev: pid " + s + " still running: killed\n",
             "mortixdev: pid " + s + " ended: signal 9\n",
         })
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
    EXPECT_EQ(slurp(rel_path), "");
    EXPECT_NE(kill(crashed, 0), 0);
    std::remove(err_path.c_str());
    std::remove(rel_path.c_str());
    rmdir(dir);
}

// A collector that ignores SIGTERM, in two ways of ending a hold: the hold
// limit passes, or mortixdev's parent is killed (as a test's timeout
// would).  Either way the held crash is let go at once, the collector gets
// SIGTERM and, --kill-after later, SIGKILL, all logged, and mortixdev is
// gone.  This process is the subreaper that reaps an orphaned mortixdev.
TEST_F(Hold, StubbornCollectorKilledAndNothingLeftHeld)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    for (const bool orphan : {false, true}) {
        SCOPED_TRACE(orphan ? "parent killed" : "hold limit");
        char dir[] = "/tmp/mortixdev-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string err_path = std::string(dir) + "/err";
        const std::vector<std::string> argv{MORTIXDEV, "--hold", "--hold-limit", orphan ? "60" : "1",
                                            "--kill-after", "1", "--run", "sh -c 'kill -SEGV $$'", "--",
                                            "sh", "-c", "trap '' TERM; exec 3</dev/mortix0; exec sleep 60"};
        // The parent of mortixdev: a child of ours that only waits.
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t parent = fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            const pid_t dev = spawn_with_files(argv, err_path);
            if (dev == 0)
                _exit(1);
            (void)!write(report[1], &dev, sizeof dev);
            int st = 0;
            while (waitpid(dev, &st, 0) < 0) {
            }
            _exit(0);
        }
        close(report[1]);
        pid_t dev = 0;
        ASSERT_EQ(read(report[0], &dev, sizeof dev), static_cast<ssize_t>(sizeof dev));
        close(report[0]);

        std::string err = wait_for_stop(err_path);
        int crashed = 0;
        ASSERT_EQ(std::sscanf(err.c_str(), "mortixdev: run pid %d:", &crashed), 1) << err;
        const auto t0 = std::chrono::steady_clock::now();
        int st = 0;
        if (orphan) {
            kill(parent, SIGKILL);
            waitpid(parent, &st, 0);
        }
        // mortixdev ends, reaped by its parent or, orphaned, by us.
        if (!orphan)
            waitpid(parent, &st, 0);
        else
            while (waitpid(dev, &st, 0) < 0 && errno == EINTR) {
            }
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took, std::chrono::seconds(10));
        if (orphan) {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGKILL) << st;
        }
        err = slurp(err_path);
        const std::string c = std::to_string(crashed);
        std::vector<std::string> lines{
            "mortixdev: pid " + c + ": never released: " + c + "\n",
            "mortixdev: the collector did not end within 1 s of SIGTERM: SIGKILL\n",
            "mortixdev: pid " + c + " ended: signal 11\n",
        };
        lines.push_back(orphan ? "mortixdev: the parent of mortixdev is gone: letting every held task go\n"
                               : "mortixdev: hold limit of 1 s passed\n");
        for (const std::string &line : lines)
            EXPECT_NE(err.find(line), std::string::npos) << line << err;
        if (orphan) { // let go before the collector was killed
            EXPECT_LT(err.find("never released"), err.find("did not end within"));
        }
        EXPECT_NE(kill(crashed, 0), 0);
        std::remove(err_path.c_str());
        rmdir(dir);
    }
}

} // namespace
