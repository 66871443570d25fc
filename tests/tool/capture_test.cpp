// mortix capture on real crashes of the example programs, then mortix
// report on what it wrote; the capture engine on its own, and its /proc
// parsers and message encoder on hand-written input.  x86-64 only: ptrace
// does not work under qemu.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "skip.h"
#include "build_id.h"
#include "capture_file.h"
#include "encode.h"
#include "engine.h"
#include "snapshot_facts.h"
#include "procfs.h"
#include "report_checks.h"
#include "report_text.h"
#include "tool_run.h"
#include "unique_fd.h"

namespace {

using mortix_test::run_tool;

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!mortix_test::can_trace_child()) {
            if (const char *ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true")
                FAIL() << "ptrace of a child is not permitted here, and CI needs these tests";
            GTEST_SKIP() << "ptrace of a child is not permitted here";
        }
        mortix_test::leave_no_cores();
        dir_ = mortix_test::scratch_dir();
        path_ = dir_ + "/c.mcap";
    }
    void TearDown() override
    {
        for (const std::string &f : files_in(dir_))
            std::remove((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }

    static std::vector<std::string> files_in(const std::string &dir)
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (const dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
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

// A run that fails before the command's program runs leaves an existing
// capture alone and no temporary file behind; one that runs replaces it.
TEST_F(CaptureTest, FailedRunKeepsTheExistingFile)
{
    const std::string script = dir_ + "/no-interp.sh";
    mortix_test::write_file(script, "#!/nonexistent/interp -x\necho hi\n");
    chmod(script.c_str(), 0755);
    struct Case {
        std::string command;
        std::string path_env; // "" leaves PATH alone
        int exit_code;
        std::string err;
    };
    const Case cases[] = {
        {dir_ + "/no-such-program", "", 127, "cannot run " + dir_ + "/no-such-program: No such file"},
        {dir_, "", 126, "cannot run " + dir_ + ": Permission denied"},
        // As a shell words it: the script is there, its interpreter is not.
        {script, "", 126, "/nonexistent/interp: bad interpreter: No such file or directory"},
        {"no-interp.sh", dir_, 126, "/nonexistent/interp: bad interpreter: No such file or directory"},
    };
    const std::string kept = "MCAP-kept-bytes";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        mortix_test::write_file(path_, kept);
        const char *old_path = std::getenv("PATH");
        const std::string saved = old_path != nullptr ? old_path : "";
        if (!c.path_env.empty())
            setenv("PATH", (c.path_env + ":" + saved).c_str(), 1);
        const auto r = run_tool({"capture", "-o", path_, "--", c.command});
        setenv("PATH", saved.c_str(), 1);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(mortix_test::read_file(path_), kept);
        EXPECT_EQ(files_in(dir_).size(), 2u); // the capture and the script
    }

    const auto unwritable = run_tool({"capture", "-o", dir_ + "/no/such/dir/c.mcap", "--", "true"});
    EXPECT_EQ(unwritable.exit_code, 125);

    const auto ran = run_tool({"capture", "-o", path_, "--", EXAMPLE_EXIT_CODE, "3"});
    EXPECT_EQ(ran.exit_code, 3) << ran.err;
    EXPECT_EQ(files_in(dir_).size(), 2u);
    const auto rep = mortix_test::parse_report(run_tool({"report", path_}).out);
    ASSERT_EQ(rep.tasks.size(), 1u);
    struct stat sb{};
    ASSERT_EQ(stat(path_.c_str(), &sb), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(sb.st_mode & 0777, 0666 & ~mask);
}

// The file being written is the tool's, not the command's.
TEST_F(CaptureTest, CommandInheritsNoOutputDescriptor)
{
    const auto r = run_tool({"capture", "-o", path_, "--", "/bin/ls", "-l", "/proc/self/fd"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("/dev/null"), std::string::npos) << r.out; // its own stdin is listed
    EXPECT_EQ(r.out.find(dir_), std::string::npos) << r.out;
}

// SIGTERM or SIGHUP to the tool goes to the command; its death is captured
// as usual and the tool exits as the command did.
TEST_F(CaptureTest, SignalsPassOnToTheCommand)
{
    const std::string ready = dir_ + "/ready";
    for (const int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        std::remove(ready.c_str());
        std::remove(path_.c_str());
        const pid_t tool = fork();
        ASSERT_GE(tool, 0);
        if (tool == 0) {
            // A runner started under nohup would pass an ignored SIGHUP on.
            signal(SIGHUP, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            execl(MORTIX_TOOL, MORTIX_TOOL, "capture", "-o", path_.c_str(), "--", "/bin/sh", "-c",
                  ("echo > " + ready + "; exec sleep 30").c_str(), static_cast<char *>(nullptr));
            _exit(99);
        }
        for (int i = 0; i < 1000 && access(ready.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(tool, sig);
        int st = 0;
        ASSERT_EQ(waitpid(tool, &st, 0), tool);
        ASSERT_TRUE(WIFEXITED(st)) << "the tool itself died of signal " << WTERMSIG(st);
        EXPECT_EQ(WEXITSTATUS(st), 128 + sig);
        const auto text = run_tool({"report", path_});
        EXPECT_EQ(text.exit_code, 0) << text.err;
        const auto rep = mortix_test::parse_report(text.out);
        ASSERT_EQ(rep.tasks.size(), 1u);
        EXPECT_EQ(rep.tasks[0].exit_line, "Exit code: signal " + std::to_string(sig) + " (no core)");
    }
}

TEST_F(CaptureTest, VerboseCounts)
{
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{EXAMPLE_EXIT_CODE, "0"}, "mortix capture: 1 message, "},
        {{EXAMPLE_CRASH_THREADS}, "mortix capture: 3 messages, "},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"capture", "-v", "-o", path_, "--"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        const auto r = run_tool(args);
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" bytes written to " + path_ + "\n"), std::string::npos) << r.err;
    }
}

TEST_F(CaptureTest, ManyThreadsAllCaptured)
{
    const auto rep = capture_and_report({MANY_THREADS, "40"}, 128 + 11);
    ASSERT_EQ(rep.tasks.size(), 41u);
    std::vector<uint32_t> others;
    for (size_t i = 1; i < rep.tasks.size(); ++i)
        others.push_back(static_cast<uint32_t>(rep.tasks[i].pid));
    EXPECT_EQ(rep.tasks[0].threads, others);
    for (const auto &t : rep.tasks)
        EXPECT_EQ(t.exit_line.rfind("Exit code: signal 11 ", 0), 0u) << t.pid;
}

TEST(CaptureOptions, UsageErrorsAndHelp)
{
    struct Case {
        std::vector<std::string> args;
        std::string err; // names what is wrong
    };
    const Case cases[] = {
        {{"--stack-bytes", "65536", "--", "true"}, "--stack-bytes"},
        {{"--stack-bytes=-1", "--", "true"}, "--stack-bytes"},
        {{"--stack-bytes", "many", "--", "true"}, "--stack-bytes"},
        {{"-o"}, "--output"},
        {{"-o", "", "--", "true"}, "--output"},
        {{"--bogus", "true"}, "--bogus"},
        {{"-v"}, "no command given"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"capture"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_tool(args);
        SCOPED_TRACE(args[1]);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage: mortix capture"), std::string::npos) << r.err;
    }
    const auto help = run_tool({"capture", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_NE(help.out.find("--stack-bytes"), std::string::npos) << help.out;
}

// The engine on its own: what a snapshot holds, and that the tasks stay
// held at their exit stop until they are let go.
class EngineTest : public CaptureTest {
protected:
    struct Run {
        std::vector<mortix_capture::ProcessSnapshot> deaths;
        std::vector<mortix_capture::Ended> ends;
        // The engine's callbacks, each keeping what it is given here.
        mortix_capture::Engine::DeathFn on_death()
        {
            return [this](mortix_capture::ProcessSnapshot &&p) { deaths.push_back(std::move(p)); };
        }
        mortix_capture::Engine::EndFn on_end()
        {
            return [this](const mortix_capture::Ended &e) { ends.push_back(e); };
        }
    };

    // Runs argv until its process dies, leaving its tasks held.
    void start_until_death(mortix_capture::Engine &engine, Run &run, std::vector<std::string> argv)
    {
        std::vector<char *> args;
        for (std::string &a : argv)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        const auto started = engine.start(args.data());
        ASSERT_GT(started.pid, 0) << started.error;
        while (run.deaths.empty())
            ASSERT_NE(engine.step(), mortix_capture::Engine::Step::Done);
    }

    static void finish(mortix_capture::Engine &engine)
    {
        while (engine.step() != mortix_capture::Engine::Step::Done) {
        }
    }
};

std::string proc_state(pid_t pid, pid_t tid)
{
    const std::string text = mortix_test::read_file("/proc/" + std::to_string(pid) + "/task/" +
                                                    std::to_string(tid) + "/status");
    const size_t at = text.find("State:\t");
    return at == std::string::npos ? "" : text.substr(at + 7, text.find('\n', at) - at - 7);
}

TEST_F(EngineTest, SnapshotOfAFaultHeldUntilReleased)
{
    Run run;
    mortix_capture::EngineOptions opt;
    opt.stack_bytes = 100;
    mortix_capture::Engine engine(opt, run.on_death(), run.on_end());
    start_until_death(engine, run, {REGS_CRASH});
    ASSERT_EQ(run.deaths.size(), 1u);
    const auto &p = run.deaths[0];
    ASSERT_EQ(p.tasks.size(), 1u);
    const auto &t = p.tasks[0];

    // Held: stopped at its exit, not reaped, until the release.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(engine.step(false), mortix_capture::Engine::Step::Idle);
    EXPECT_EQ(proc_state(p.pid, t.tid), "t (tracing stop)");
    EXPECT_TRUE(run.ends.empty());

    char exe[PATH_MAX];
    ASSERT_NE(realpath(REGS_CRASH, exe), nullptr);
    EXPECT_EQ(p.exe, exe);
    EXPECT_EQ(p.cmdline, std::vector<std::string>{REGS_CRASH});
    EXPECT_GT(p.time_ns, 0u);
    EXPECT_EQ(t.comm, "regs_crash");
    EXPECT_EQ(t.tid, p.pid);
    EXPECT_EQ(t.status & 0x7f, SIGSEGV);
    ASSERT_TRUE(t.has_siginfo);
    EXPECT_EQ(t.siginfo.si_signo, SIGSEGV);
    EXPECT_EQ(t.siginfo.si_code, SEGV_MAPERR);
    EXPECT_EQ(t.siginfo.si_addr, nullptr);
    EXPECT_EQ(t.cwd, cwd());
    ASSERT_TRUE(t.has_regs);
    EXPECT_EQ(t.regs[6], 0x1111111111111111ull); // r11, in user_regs_struct order
    EXPECT_EQ(t.stack.sp, t.regs[19]);
    EXPECT_EQ(t.stack.bytes.size(), 100u);
    EXPECT_EQ(t.stack.end, mortix_capture::StackEnd::Requested);
    EXPECT_GT(t.stack.cut, 0u);

    // The whole map: the program's own code, unnamed mappings, 64-bit ends.
    bool code = false, unnamed = false, high = false;
    for (const auto &m : p.maps) {
        code |= m.path == exe && m.perms.find('x') != std::string::npos;
        unnamed |= m.path.empty();
        high |= m.end > 0xffffffffull;
        EXPECT_LT(m.start, m.end);
        EXPECT_EQ(m.perms.size(), 4u);
    }
    EXPECT_TRUE(code);
    EXPECT_TRUE(unnamed);
    EXPECT_TRUE(high);

    engine.release({t.tid});
    finish(engine);
    ASSERT_EQ(run.ends.size(), 1u);
    EXPECT_EQ(run.ends[0].pid, p.pid);
    EXPECT_TRUE(WIFSIGNALED(run.ends[0].wait_status));
    EXPECT_EQ(WTERMSIG(run.ends[0].wait_status), SIGSEGV);
}

// A multi-threaded death: every task in the snapshot, and the process ends
// only once the last of them is let go.
TEST_F(EngineTest, ThreadsReleasedOneByOne)
{
    Run run;
    mortix_capture::Engine engine({}, run.on_death(), run.on_end());
    start_until_death(engine, run, {MANY_THREADS, "5"});
    ASSERT_EQ(run.deaths.size(), 1u);
    const auto &p = run.deaths[0];
    ASSERT_EQ(p.tasks.size(), 6u);
    for (size_t i = 0; i + 1 < p.tasks.size(); ++i)
        engine.release({p.tasks[i].tid});
    // The others finish; the last one stays, and with it the process.
    for (int i = 0; i < 40; ++i) {
        while (engine.step(false) == mortix_capture::Engine::Step::Handled) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(run.ends.empty());
    EXPECT_EQ(proc_state(p.pid, p.tasks.back().tid), "t (tracing stop)");
    engine.release({p.tasks.back().tid});
    finish(engine);
    ASSERT_EQ(run.ends.size(), 1u);
    EXPECT_EQ(WTERMSIG(run.ends[0].wait_status), SIGSEGV);
}

TEST_F(EngineTest, StackEnds)
{
    struct Case {
        std::vector<std::string> argv;
        unsigned stack_bytes;
        mortix_capture::StackEnd end;
    };
    const Case cases[] = {
        {{REGS_CRASH}, 64, mortix_capture::StackEnd::Requested},
        // The main thread's stack pointer sits near the top of its mapping.
        {{REGS_CRASH}, 65535, mortix_capture::StackEnd::MappingEnd},
        {{REGS_CRASH, "bad-stack"}, 64, mortix_capture::StackEnd::NoMapping},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv.size() * 100000 + c.stack_bytes);
        Run run;
        mortix_capture::EngineOptions opt;
        opt.stack_bytes = c.stack_bytes;
        mortix_capture::Engine engine(opt, run.on_death(), run.on_end());
        start_until_death(engine, run, c.argv);
        ASSERT_EQ(run.deaths.size(), 1u);
        const auto &t = run.deaths[0].tasks.at(0);
        engine.release({t.tid});
        finish(engine);
        EXPECT_EQ(t.stack.end, c.end);
        if (c.end == mortix_capture::StackEnd::MappingEnd) {
            EXPECT_EQ(t.stack.cut, 0u);
        }
        if (c.end == mortix_capture::StackEnd::NoMapping) {
            EXPECT_TRUE(t.stack.bytes.empty());
        }
    }
}

// A recursion that overflows faults with its stack pointer below the
// stack's mapping: the stack is still kept, read from the mapping's start
// (zeros below it), with the recursion's return addresses in it.
TEST_F(EngineTest, StackOverflowKeepsTheStack)
{
    Run run;
    mortix_capture::Engine engine({}, run.on_death(), run.on_end());
    start_until_death(engine, run, {OVERFLOW});
    ASSERT_EQ(run.deaths.size(), 1u);
    const auto &p = run.deaths[0];
    const auto &t = p.tasks.at(0);
    engine.release({t.tid});
    finish(engine);
    EXPECT_EQ(t.status & 0x7f, SIGSEGV);
    ASSERT_EQ(t.stack.bytes.size(), 8192u);
    EXPECT_EQ(t.stack.end, mortix_capture::StackEnd::Requested);
    char exe[PATH_MAX];
    ASSERT_NE(realpath(OVERFLOW, exe), nullptr);
    size_t returns = 0;
    for (size_t at = 0; at + 8 <= t.stack.bytes.size(); at += 8) {
        uint64_t w;
        std::memcpy(&w, t.stack.bytes.data() + at, 8);
        for (const auto &m : p.maps)
            returns += m.path == exe && m.perms.find('x') != std::string::npos && w >= m.start && w < m.end;
    }
    // Eight frames of about 1 KiB each; mostly the fault leaves sp below
    // the mapping, which the bytes begin with as zeros.
    EXPECT_GE(returns, 6u) << "unmapped " << t.stack.unmapped;
    EXPECT_LT(t.stack.unmapped, 1100u);
    for (size_t i = 0; i < t.stack.unmapped; ++i)
        ASSERT_EQ(t.stack.bytes[i], 0) << i;
}

// A thread that recovered from a SIGSEGV (its handler jumped back) is not
// the one the fatal SIGSEGV belongs to: only the main thread's is.
TEST_F(EngineTest, AHandledSignalIsNotTheFatalOne)
{
    Run run;
    mortix_capture::Engine engine({}, run.on_death(), run.on_end());
    start_until_death(engine, run, {RECOVERED_FAULT});
    ASSERT_EQ(run.deaths.size(), 1u);
    const auto &p = run.deaths[0];
    std::vector<pid_t> with_signal, all;
    for (const auto &t : p.tasks) {
        all.push_back(t.tid);
        if (t.has_siginfo)
            with_signal.push_back(t.tid);
    }
    engine.release(all);
    finish(engine);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(with_signal, std::vector<pid_t>{p.pid});
}

// A death of hundreds of tasks, whose names and stacks are read by several
// threads: every task of the process is in the snapshot once, each with
// its own name and the bytes at its own stack pointer.
TEST_F(EngineTest, ManyTasksEachWithItsOwnStack)
{
    Run run;
    mortix_capture::EngineOptions opt;
    opt.stack_bytes = 256;
    mortix_capture::Engine engine(opt, run.on_death(), run.on_end());
    start_until_death(engine, run, {MANY_THREADS, "600"});
    ASSERT_EQ(run.deaths.size(), 1u);
    const auto &p = run.deaths[0];
    const std::string task_dir = "/proc/" + std::to_string(p.pid) + "/task";
    std::vector<pid_t> listed, taken;
    for (const std::string &name : files_in(task_dir))
        listed.push_back(std::stoi(name));
    for (const auto &t : p.tasks)
        taken.push_back(t.tid);
    // Compared with the memory while the tasks are still held.
    {
        const mortix_tool::UniqueFd mem(open((task_dir + "/" + std::to_string(p.pid) + "/mem").c_str(), O_RDONLY));
        EXPECT_TRUE(mem.valid());
        for (const auto &t : p.tasks) {
            SCOPED_TRACE(t.tid);
            EXPECT_EQ(t.comm, "many_threads");
            EXPECT_TRUE(t.has_regs);
            EXPECT_EQ(t.stack.sp, t.regs[19]);
            std::vector<uint8_t> now(256);
            EXPECT_EQ(pread(mem.get(), now.data(), now.size(), static_cast<off_t>(t.stack.sp)), 256);
            EXPECT_EQ(t.stack.bytes, now);
        }
    }
    engine.release(taken);
    finish(engine);
    std::sort(listed.begin(), listed.end());
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken.size(), 601u);
    EXPECT_EQ(taken, listed);
    ASSERT_EQ(run.ends.size(), 1u);
}

// A task killed by SIGKILL is let go at its exit stop, so its name and
// stack are read there and then.
TEST_F(EngineTest, KilledTaskReadBeforeItGoes)
{
    Run run;
    mortix_capture::Engine engine({}, run.on_death(), run.on_end());
    start_until_death(engine, run, {"/bin/sh", "-c", "kill -9 $$"});
    finish(engine);
    ASSERT_EQ(run.deaths.size(), 1u);
    const auto &t = run.deaths[0].tasks.at(0);
    EXPECT_EQ(t.status & 0x7f, SIGKILL);
    EXPECT_EQ(t.comm, "sh");
    ASSERT_TRUE(t.has_regs);
    EXPECT_FALSE(t.stack.bytes.empty());
    ASSERT_EQ(run.ends.size(), 1u);
    EXPECT_EQ(WTERMSIG(run.ends[0].wait_status), SIGKILL);
}

// The main thread is let go at its exit while another thread goes on and
// runs a program: its crash is still the process's, under the pid.
TEST_F(EngineTest, ExecFromAThreadAfterTheMainThreadLeft)
{
    Run run;
    mortix_capture::Engine engine({}, run.on_death(), run.on_end());
    start_until_death(engine, run, {EXEC_FROM_THREAD, REGS_CRASH});
    ASSERT_EQ(run.deaths.size(), 1u);
    const auto &p = run.deaths[0];
    ASSERT_EQ(p.tasks.size(), 1u);
    EXPECT_EQ(p.tasks[0].tid, p.pid);
    EXPECT_EQ(p.tasks[0].comm, "regs_crash");
    EXPECT_EQ(p.tasks[0].status & 0x7f, SIGSEGV);
    engine.release({p.pid});
    finish(engine);
    ASSERT_EQ(run.ends.size(), 1u);
    EXPECT_EQ(WTERMSIG(run.ends[0].wait_status), SIGSEGV);
}

TEST(CaptureProcfs, Maps)
{
    const std::string text =
        "55d0c4a00000-55d0c4a02000 r-xp 00001000 08:01 1234                       /usr/bin/prog\n"
        "7ffd1a2b3000-7ffd1a2d4000 rw-p 00000000 00:00 0                          [stack]\n"
        "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 \n"
        "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n"
        "not a mapping line\n"
        "7f1000000000-7f1000001000 r--p 0000a000 08:01 99    /tmp/a file (deleted)   \n"
        "7f2000000000-7f2000001000 r--p 00000000 08:01 99    /last/without/newline";
    const auto maps = mortix_capture::parse_maps(text);
    struct Want {
        uint64_t start, end, offset;
        const char *perms, *path;
    };
    const Want want[] = {
        {0x55d0c4a00000, 0x55d0c4a02000, 0x1000, "r-xp", "/usr/bin/prog"},
        {0x7ffd1a2b3000, 0x7ffd1a2d4000, 0, "rw-p", "[stack]"},
        {0x7f0000000000, 0x7f0000021000, 0, "rw-p", ""},
        {0xffffffffff600000, 0xffffffffff601000, 0, "--xp", "[vsyscall]"},
        {0x7f1000000000, 0x7f1000001000, 0xa000, "r--p", "/tmp/a file (deleted)"},
        {0x7f2000000000, 0x7f2000001000, 0, "r--p", "/last/without/newline"},
    };
    ASSERT_EQ(maps.size(), std::size(want));
    for (size_t i = 0; i < maps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(maps[i].start, want[i].start);
        EXPECT_EQ(maps[i].end, want[i].end);
        EXPECT_EQ(maps[i].offset, want[i].offset);
        EXPECT_EQ(maps[i].perms, want[i].perms);
        EXPECT_EQ(maps[i].path, want[i].path);
    }
}

TEST(CaptureProcfs, StatLimitsCmdline)
{
    // A command name may hold blanks and parentheses; fields follow the last ')'.
    std::vector<uint64_t> f;
    ASSERT_TRUE(mortix_capture::parse_stat("42 (a) (b c) S 1 -1 7 18446744073709551615\n", f));
    EXPECT_EQ(f, (std::vector<uint64_t>{0, 1, 0, 7, 18446744073709551615ull}));
    EXPECT_FALSE(mortix_capture::parse_stat("42 (no end", f));

    const std::string limits =
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max stack size            8388608              unlimited            bytes     \n";
    uint64_t v = 0;
    EXPECT_TRUE(mortix_capture::parse_rlimit_as(
        limits + "Max address space         unlimited            unlimited            bytes\n", v));
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_TRUE(mortix_capture::parse_rlimit_as(
        limits + "Max address space         1073741824           unlimited            bytes\n", v));
    EXPECT_EQ(v, 1073741824u);
    EXPECT_FALSE(mortix_capture::parse_rlimit_as(limits, v));

    EXPECT_EQ(mortix_capture::parse_cmdline(std::string("sh\0-c\0\0x\0", 9)),
              (std::vector<std::string>{"sh", "-c", "", "x"}));

    const std::string status = "Name:\tx\nSigIgn:\t0000000000001000\nSigCgt:\t00000001800004eA\n";
    EXPECT_TRUE(mortix_capture::parse_status_mask(status, "SigIgn", v));
    EXPECT_EQ(v, 0x1000u);
    EXPECT_TRUE(mortix_capture::parse_status_mask(status, "SigCgt", v));
    EXPECT_EQ(v, 0x1800004eaull);
    EXPECT_FALSE(mortix_capture::parse_status_mask(status, "SigBlk", v));
    EXPECT_FALSE(mortix_capture::parse_status_mask("x\nSigCgt:\t\n", "SigCgt", v));
    EXPECT_FALSE(mortix_capture::parse_status_mask("x\nSigCgt:\t00000000000000000\n", "SigCgt", v));
}

// The message bytes of a hand-built snapshot, written out from the message
// format: header, then each record's type, length, value, padded to 4.
TEST(CaptureEncode, MessageBytes)
{
    mortix_capture::ProcessSnapshot p;
    p.pid = 0x1234;
    p.page_size = 4096;
    p.maps = {{0x1000, 0x2000, 0, "rw-p", ""}, {0x100008000, 0x100009000, 0, "rw-p", "[heap]"}};
    mortix_capture::TaskSnapshot t;
    t.tid = 0x1234;
    t.status = 0x0b;
    t.has_cwd = true;
    t.cwd = "/a";
    t.has_vm = true;
    t.vm = {1, 2, 3, 4, 5, 7, 3 * 4096};
    t.rlimit_as = UINT64_MAX;
    mortix_capture::TaskSnapshot second = t;
    second.tid = 7;
    second.has_vm = false;
    p.tasks = {t, second};

    const std::vector<uint8_t> first_msg = {
        0x34, 0x12, 0, 0, 0x0b, 0, 0, 0, // tid, status
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        4, 0, 0, 0, // x86-64
        5, 0, 0, 0, // records
        0, 0, 4, 0, 7, 0, 0, 0,                      // threads: 7
        1, 0, 3, 0, '/', 'a', 0, 0,                  // cwd, padded
        2, 0, 32, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, // vm: code, data
        5, 0, 0, 0, 0, 0x90, 0, 0,                   // break area: its end is the heap's
        7, 0, 0, 0, 3, 0, 0, 0,                      // stack top, pages
        6, 0, 12, 0, '[', 'h', 'e', 'a', 'p', ']', 0, 0, 0x80, 0, 0, 0, // named mappings only
        7, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,          // unlimited
    };
    const auto msgs = mortix_capture::encode_process(p);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], first_msg);
    // The second names no other tasks; it has no memory-layout record either.
    ASSERT_GE(msgs[1].size(), 40u);
    EXPECT_EQ(msgs[1][0], 7);
    EXPECT_EQ(msgs[1][28], 3);
    EXPECT_EQ(msgs[1][32], MORTIX_TLV_CWD);
    EXPECT_EQ(msgs[1].size(), 32u + 8 + 16 + 8);
}

// A thread list's 16-bit length names at most 16,383 other tasks.  Past
// that the encoder refuses rather than cut the list (a cut length turned
// 16,386 ids into 2), and the process encoder names the tasks no message
// can name instead of queueing a wrong list.
TEST(CaptureEncode, ThreadListPastItsLength)
{
    struct Case {
        size_t tasks;
        size_t listed, left_out;
    } cases[] = {{16384, 16383, 0}, {16385, 16383, 1}, {16384 + 16386, 16383, 16386}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tasks);
        mortix_capture::ProcessSnapshot p;
        p.pid = 100;
        p.tasks.resize(c.tasks);
        for (size_t i = 0; i < c.tasks; ++i)
            p.tasks[i].tid = 100 + static_cast<pid_t>(i);
        std::vector<pid_t> left_out;
        const auto msgs = mortix_capture::encode_process(p, &left_out);
        ASSERT_EQ(msgs.size(), c.listed + 1);
        // header, then the thread list first: type 4, length, ids.
        ASSERT_GE(msgs[0].size(), 36 + 4 * c.listed);
        uint16_t type_len[2];
        std::memcpy(type_len, msgs[0].data() + 32, 4);
        EXPECT_EQ(type_len[0], MORTIX_TLV_THREADS);
        EXPECT_EQ(type_len[1], 4 * c.listed);
        uint32_t last = 0;
        std::memcpy(&last, msgs[0].data() + 36 + 4 * (c.listed - 1), 4);
        EXPECT_EQ(last, 100 + c.listed);
        ASSERT_EQ(left_out.size(), c.left_out);
        if (c.left_out != 0) {
            EXPECT_EQ(left_out.front(), 100 + static_cast<pid_t>(c.listed + 1));
            EXPECT_EQ(left_out.back(), 100 + static_cast<pid_t>(c.tasks - 1));
        }
    }
    mortix_capture::ProcessSnapshot p;
    mortix_capture::TaskSnapshot t;
    const std::vector<uint32_t> too_many(16384, 7);
    EXPECT_THROW(mortix_capture::encode_message(p, t, &too_many), std::length_error);
}

// A 32-bit task's registers come in the 64-bit block; its message holds
// them as pt_regs_i386_t (ebx ecx edx esi edi ebp eax xds xes xfs
// orig_eax eip xcs eflags esp xss) under architecture 1.
TEST(CaptureEncode, I386RegisterBlock)
{
    mortix_capture::ProcessSnapshot p;
    mortix_capture::TaskSnapshot t;
    t.tid = 5;
    t.has_regs = true;
    t.is_32bit = true;
    // user_regs_struct order: r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax
    // rcx rdx rsi rdi orig_rax rip cs eflags rsp ss fs_base gs_base ds es
    // fs gs.
    t.regs = {15, 14, 13, 12, 0xb0, 0xb1, 11, 10, 9, 8, 0xa0, 0xc0, 0xd0, 0x51, 0xd1, 0x0e,
              0x1f0, 0x23, 0x246, 0xffb0, 0x2b, 0, 0, 0x2b1, 0x2b2, 0x2b3, 0x63};
    p.tasks = {t};
    const auto msg = mortix_capture::encode_message(p, t, nullptr);
    EXPECT_EQ(msg[16 + 8], MORTIX_ARCH_I386);
    const uint32_t want[16] = {0xb1, 0xc0, 0xd0, 0x51, 0xd1, 0xb0, 0xa0, 0x2b1,
                               0x2b2, 0x2b3, 0x0e, 0x1f0, 0x23, 0x246, 0xffb0, 0x2b};
    // header, cwd record (empty), then the register record.
    const size_t regs_at = 32 + 4 + 4;
    ASSERT_GE(msg.size(), regs_at + 64);
    EXPECT_EQ(msg[regs_at - 4], MORTIX_TLV_REGS);
    EXPECT_EQ(msg[regs_at - 2], 64);
    for (size_t i = 0; i < 16; ++i) {
        uint32_t w;
        std::memcpy(&w, msg.data() + regs_at + 4 * i, 4);
        EXPECT_EQ(w, want[i]) << "word " << i;
    }
}

// What encode_facts writes, read back by the capture reader's decoder.
TEST(CaptureEncode, FactsRoundTrip)
{
    mortix_capture::ProcessSnapshot p;
    p.pid = 40;
    p.exe = "/bin/app";
    p.cmdline = {"app", "a b"};
    p.time_ns = 123456789;
    p.maps = {{0x555555554000, 0x555555556000, 0x1000, "r-xp", "/bin/app"},
              {0x7ffff000, 0x80000000, 0, "rw-p", ""}};
    p.build_ids["/bin/app"] = {1, 2, 3};
    p.vdso_start = 0x7ffff7fc1000;
    p.vdso = {0x7f, 'E', 'L', 'F'};
    mortix_capture::TaskSnapshot lead, worker;
    lead.tid = 40;
    lead.comm = "app";
    worker.tid = 41;
    worker.comm = "worker";
    worker.has_regs = true;
    worker.stack.cut = 300;
    worker.stack.end = mortix_capture::StackEnd::RecordLimit;
    worker.has_siginfo = true;
    worker.siginfo.si_signo = SIGBUS;
    worker.siginfo.si_code = 2;
    worker.siginfo.si_addr = reinterpret_cast<void *>(0x7ffff7ff0008);
    p.tasks = {lead, worker};
    const auto body = mortix_tool::encode_facts(mortix_capture::facts_of(p));
    mortix_tool::ProcessFacts f;
    std::string why;
    ASSERT_TRUE(mortix_tool::decode_facts(body.data(), body.size(), &f, &why)) << why;
    EXPECT_EQ(f.pid, 40);
    EXPECT_EQ(f.fault_tid, 41);
    EXPECT_EQ(f.time_ns, 123456789u);
    EXPECT_EQ(f.signo, SIGBUS);
    EXPECT_EQ(f.code, 2);
    EXPECT_TRUE(f.has_addr);
    EXPECT_EQ(f.addr, 0x7ffff7ff0008u);
    EXPECT_EQ(f.exe, "/bin/app");
    EXPECT_EQ(f.cmdline, p.cmdline);
    ASSERT_EQ(f.tasks.size(), 2u);
    EXPECT_EQ(f.tasks[1].comm, "worker");
    EXPECT_EQ(f.tasks[1].stack_cut, 300u);
    EXPECT_EQ(f.tasks[1].cut, mortix_tool::StackCut::RecordLimit);
    ASSERT_EQ(f.maps.size(), 2u);
    EXPECT_EQ(f.maps[0].start, 0x555555554000u);
    EXPECT_EQ(f.maps[0].offset, 0x1000u);
    EXPECT_EQ(f.maps[0].build_id, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(f.maps[1].path, "");
    ASSERT_EQ(f.images.size(), 1u);
    EXPECT_EQ(f.images[0].start, 0x7ffff7fc1000u);
    EXPECT_EQ(f.images[0].name, "[vdso]");
    EXPECT_EQ(f.images[0].bytes, p.vdso);
    EXPECT_EQ(f.abort_message, "");

    // An abort's siginfo carries no fault address but its sender.
    p.tasks[1].siginfo.si_signo = SIGABRT;
    p.tasks[1].siginfo.si_code = -6;
    p.tasks[1].siginfo.si_pid = 40;
    p.tasks[1].siginfo.si_uid = 1000;
    const auto abort_body = mortix_tool::encode_facts(mortix_capture::facts_of(p));
    ASSERT_TRUE(mortix_tool::decode_facts(abort_body.data(), abort_body.size(), &f, &why)) << why;
    EXPECT_FALSE(f.has_addr);
    EXPECT_EQ(f.addr, 40u | uint64_t{1000} << 32);
    // glibc's abort message comes last, after what a file without one
    // ends with; cut short, the frame is refused.
    p.abort_message = "app: app.c:12: check: Assertion `n > 5' failed.";
    const auto message_body = mortix_tool::encode_facts(mortix_capture::facts_of(p));
    ASSERT_EQ(message_body.size(), abort_body.size() + 4 + p.abort_message.size());
    EXPECT_TRUE(std::equal(abort_body.begin(), abort_body.end(), message_body.begin()));
    ASSERT_TRUE(mortix_tool::decode_facts(message_body.data(), message_body.size(), &f, &why)) << why;
    EXPECT_EQ(f.abort_message, p.abort_message);
    EXPECT_FALSE(mortix_tool::decode_facts(message_body.data(), message_body.size() - 1, &f, &why));
    EXPECT_EQ(why, "its fields run past its end");
    p.abort_message.clear();
    // Nor has a general protection fault.
    p.tasks[1].siginfo.si_signo = SIGSEGV;
    p.tasks[1].siginfo.si_code = SI_KERNEL;
    const auto gp_body = mortix_tool::encode_facts(mortix_capture::facts_of(p));
    ASSERT_TRUE(mortix_tool::decode_facts(gp_body.data(), gp_body.size(), &f, &why)) << why;
    EXPECT_FALSE(f.has_addr);
    EXPECT_EQ(f.addr, 0u);
}

// The build-id note as readelf shows it (32-bit files are covered by the
// -m32 analysis test, whose symbols are found only when the ids agree);
// nothing from a file that is not ELF or has no note.
TEST(CaptureEncode, BuildIdFromTheFile)
{
    const auto own = mortix_capture::read_build_id("/proc/self/exe");
    EXPECT_FALSE(own.empty());
    const auto r = mortix_test::run_command({"sh", "-c",
        "readelf -n /proc/" + std::to_string(getpid()) + "/exe | sed -n 's/.*Build ID: //p'"});
    std::string hex;
    for (uint8_t b : own) {
        char d[3];
        std::snprintf(d, sizeof d, "%02x", b);
        hex += d;
    }
    if (r.exit_code == 0 && !r.out.empty()) {
        EXPECT_EQ(hex + "\n", r.out);
    }
    EXPECT_TRUE(mortix_capture::read_build_id("/proc/self/status").empty());
    EXPECT_TRUE(mortix_capture::read_build_id("/nonexistent").empty());
}

} // namespace
