// The analysis where a user sees it: real crashes captured by
// `mortix capture` and read back by `mortix report --summary` and
// `--json`, compared with what gdb's bt prints for a run of the same
// program.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture_file.h"
#include "files.h"
#include "m32_skip.h"
#include "records.h"
#include "skip.h"
#include "snapshot.h"
#include "summary.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using mortix_test::gdb_backtrace;
using mortix_test::GdbFrame;
using mortix_test::run_tool;

bool have_gdb()
{
    return std::system("gdb --version >/dev/null 2>&1") == 0;
}

std::string base_name(const std::string &p)
{
    return p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
}

std::string text(const json &v)
{
    return v.is_string() ? v.get<std::string>() : "";
}

// One capture of argv and what the report makes of it.
struct Crash {
    std::string file;    // the capture
    int capture_exit = -1;
    int process = 0;     // the command's pid, from capture -v
    json doc;            // report --json of its one record
    std::string summary; // report --summary
    const json *fault = nullptr; // the task entry that received the signal

    const json &frames() const { return (*fault)["backtrace"]; }
};

class SummaryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!mortix_test::can_trace_child())
            MORTIX_SKIP_OR_FAIL("ptrace of a child is not permitted here");
        dir_ = mortix_test::scratch_dir();
    }
    void TearDown() override
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    Crash capture(const std::vector<std::string> &argv, const std::vector<std::string> &options = {})
    {
        Crash c;
        c.file = dir_ + "/crash" + std::to_string(++count_) + ".mcap";
        std::vector<std::string> args{"capture", "-v", "-o", c.file};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("--");
        args.insert(args.end(), argv.begin(), argv.end());
        const auto r = run_tool(args);
        c.capture_exit = r.exit_code;
        std::smatch m;
        if (std::regex_search(r.err, m, std::regex("mortix capture: task [0-9]+ of ([0-9]+),")))
            c.process = std::stoi(m[1]);
        read_back(c);
        return c;
    }

    // The report of c.file, again (after its binary changed, say).
    static void read_back(Crash &c, const std::vector<std::string> &options = {})
    {
        std::vector<std::string> js{"report", "--json"}, sum{"report", "--summary"};
        js.insert(js.end(), options.begin(), options.end());
        sum.insert(sum.end(), options.begin(), options.end());
        js.push_back(c.file);
        sum.push_back(c.file);
        const auto j = run_tool(js);
        ASSERT_EQ(j.exit_code, 0) << j.err;
        c.doc = json::parse(j.out);
        const auto s = run_tool(sum);
        ASSERT_EQ(s.exit_code, 0) << s.err;
        c.summary = s.out;
        c.fault = nullptr;
        for (const json &t : c.doc["tasks"])
            if (t["pid"] == c.doc["crash"]["task"])
                c.fault = &t;
        if (c.fault == nullptr && !c.doc["tasks"].empty())
            c.fault = &c.doc["tasks"][0];
    }

    std::string dir_;
    int count_ = 0;
};

// Our frame agrees with gdb's: the same function where gdb names one, the
// same file:line where gdb gives one, the same library where gdb says
// "from" (gdb names a library by its soname link, the map by the file).
void expect_same_frame(const GdbFrame &g, const json &ours, size_t i)
{
    if (!g.function.empty()) {
        EXPECT_EQ(text(ours["function"]), g.function) << "frame " << i;
    }
    if (!g.file.empty()) {
        EXPECT_EQ(base_name(text(ours["file"])), g.file) << "frame " << i;
        EXPECT_EQ(ours["line"], g.line) << "frame " << i;
    }
    if (!g.from.empty()) {
        EXPECT_EQ(fs::canonical(text(ours["module"])), fs::canonical(g.from)) << "frame " << i;
    }
}


struct LevelsCase {
    const char *name;
    const char *program;
    unsigned arch; // of the message
};

// Names the case in the test list (not its pointers' bytes).
void PrintTo(const LevelsCase &c, std::ostream *os)
{
    *os << c.name;
}

class LevelsAgreeWithGdb : public SummaryTest, public ::testing::WithParamInterface<LevelsCase> {};

// main -> worker thread -> level1 -> level2 -> crash_here, writing
// through 0x10.
TEST_P(LevelsAgreeWithGdb, FaultingTaskFirstWithGdbsFrames)
{
    const LevelsCase &p = GetParam();
    MORTIX_REQUIRE_M32(p.program);
    if (!have_gdb())
        MORTIX_SKIP_OR_FAIL("gdb is not installed");
    const Crash c = capture({p.program});
    ASSERT_EQ(c.capture_exit, 128 + SIGSEGV);
    std::string raw;
    const std::vector<GdbFrame> gdb = gdb_backtrace({p.program}, &raw);
    SCOPED_TRACE(raw);
    SCOPED_TRACE(c.summary);
    ASSERT_GE(gdb.size(), 4u);
    EXPECT_EQ(gdb[0].function, "crash_here");
    EXPECT_EQ(gdb[3].function, "worker");

    const json &crash = c.doc["crash"];
    EXPECT_EQ(crash["signal"], "SIGSEGV");
    EXPECT_EQ(crash["code"], "SEGV_MAPERR");
    EXPECT_EQ(crash["fault_address"], 0x10);
    EXPECT_EQ(crash["exe"], fs::canonical(p.program).string());
    EXPECT_EQ(crash["cmdline"], json::array({p.program}));
    EXPECT_EQ(crash["signature"], base_name(p.program) + "!crash_here");
    ASSERT_NE(c.fault, nullptr);
    EXPECT_EQ(crash["task"], (*c.fault)["pid"]);
    EXPECT_EQ((*c.fault)["arch"], p.arch);
    const json &frames = c.frames();
    ASSERT_GE(frames.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        expect_same_frame(gdb[i], frames[i], i);
    EXPECT_EQ(frames[0]["module"], fs::canonical(p.program).string());
    EXPECT_FALSE(frames[0]["build_id"].is_null());
    EXPECT_EQ(frames[0]["approximate"], false);

    // The record's pid is the process, as the capture's fork saw it, not
    // the worker.
    EXPECT_EQ(crash["pid"], c.process);
    EXPECT_NE(crash["pid"], crash["task"]);

    // The summary: its first line, the command line, the faulting task.
    const std::string comm = base_name(p.program);
    const std::regex head("\npid " + crash["pid"].dump() + " \\(" + comm +
                          "\\) killed by SIGSEGV \\(SEGV_MAPERR, fault address 0x10\\) in task " +
                          crash["task"].dump() + " \"" + comm +
                          "\" at 20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z\n"
                          "command line: " + std::string(p.program) + "\n"
                          "task " + crash["task"].dump() + " \"" + comm + "\" \\(received SIGSEGV\\):\n"
                          "#0  0x[0-9a-f]+ in crash_here(\\+0x[0-9a-f]+)? \\(levels\\.c:[0-9]+\\) \\[");
    EXPECT_TRUE(std::regex_search(c.summary, head));
}

INSTANTIATE_TEST_SUITE_P(Programs, LevelsAgreeWithGdb,
                         ::testing::Values(LevelsCase{"O0", LEVELS_O0, MORTIX_ARCH_X86_64},
                                           LevelsCase{"O2", LEVELS_O2, MORTIX_ARCH_X86_64},
                                           LevelsCase{"m32", LEVELS_M32, MORTIX_ARCH_I386}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// A 32-bit task's block holds the registers as the message report prints
// them: its EIP and ESP are the backtrace's pc and the stack's address.
// A waiting 32-bit task sits in the vDSO.
TEST_F(SummaryTest, I386RegisterBlockAsTheReportPrintsIt)
{
    MORTIX_REQUIRE_M32(LEVELS_M32);
    const Crash c = capture({LEVELS_M32});
    ASSERT_NE(c.fault, nullptr);
    const json &regs = (*c.fault)["registers"];
    EXPECT_EQ(regs["eip"], c.frames()[0]["pc"]);
    EXPECT_EQ(regs["esp"], (*c.fault)["stack"]["address"]);
    EXPECT_EQ(regs["xcs"], 0x23);
    char eip[32];
    std::snprintf(eip, sizeof eip, "EIP %08llX", regs["eip"].get<unsigned long long>());
    const auto report = run_tool({"report", c.file});
    EXPECT_NE(report.out.find(eip), std::string::npos) << report.out;

    // The main thread mostly waits in pthread_join, in the vDSO's system
    // call entry: the capture keeps the vDSO's image, so the walk goes on
    // through libc to main.  Now and then the worker crashes before the
    // main thread is back from clone, in code without CFI: then that is
    // the reason given.
    const json *main_task = nullptr;
    for (const json &t : c.doc["tasks"])
        if (t["pid"] == c.doc["crash"]["pid"])
            main_task = &t;
    ASSERT_NE(main_task, nullptr);
    const json &frames = (*main_task)["backtrace"];
    SCOPED_TRACE(c.summary);
    ASSERT_FALSE(frames.empty());
    if (frames[0]["module"] != "[vdso]") {
        EXPECT_EQ(text((*main_task)["backtrace_stopped"]).rfind("no CFI in ", 0), 0u);
        return;
    }
    EXPECT_EQ(frames[0]["function"], "__kernel_vsyscall");
    bool main_found = false;
    for (const json &f : frames)
        main_found = main_found || f["function"] == "main";
    EXPECT_TRUE(main_found);
}

// The top frames gdb names, by module and function.
TEST_F(SummaryTest, PythonCtypesCrashMatchesGdb)
{
    if (!have_gdb())
        MORTIX_SKIP_OR_FAIL("gdb is not installed");
    const std::string python = "/usr/bin/python3";
    if (access(python.c_str(), X_OK) != 0)
        MORTIX_SKIP_OR_FAIL("python3 is not installed");
    const std::vector<std::string> argv{python, "-c", "import ctypes; ctypes.string_at(0)"};
    const Crash c = capture(argv);
    std::string raw;
    const auto gdb = gdb_backtrace(argv, &raw);
    SCOPED_TRACE(raw);
    SCOPED_TRACE(c.summary);
    EXPECT_EQ(c.doc["crash"]["signal"], "SIGSEGV");
    EXPECT_EQ(c.doc["crash"]["code"], "SEGV_MAPERR");
    EXPECT_EQ(c.doc["crash"]["cmdline"], json(argv));
    const json &frames = c.frames();
    const size_t top = std::min<size_t>(gdb.size(), 8);
    ASSERT_GE(top, 3u);
    ASSERT_GE(frames.size(), top);
    size_t named = 0;
    for (size_t i = 0; i < top; ++i) {
        if (gdb[i].function.empty())
            continue;
        ++named;
        EXPECT_EQ(text(frames[i]["function"]), gdb[i].function) << "frame " << i;
        if (!gdb[i].from.empty()) {
            EXPECT_EQ(fs::canonical(text(frames[i]["module"])), fs::canonical(gdb[i].from)) << "frame " << i;
        }
    }
    EXPECT_GE(named, 2u);
    EXPECT_NE(c.summary.find(" (python3) killed by SIGSEGV (SEGV_MAPERR, fault address 0x0) in task "),
              std::string::npos);
}

// A signal that a process sent names its sender and has no fault
// address; a general protection fault says so and has none either.
TEST_F(SummaryTest, SentSignalsAndGeneralProtectionFaults)
{
    const std::string python = "/usr/bin/python3";
    if (!fs::exists(python))
        MORTIX_SKIP_OR_FAIL("python3 is not installed");
    const std::string uid = std::to_string(getuid());
    struct Case {
        std::vector<std::string> argv;
        std::string cause; // after the process's pid; "" for none
    } cases[] = {
        {{"/bin/sh", "-c", "kill -SEGV $$"}, "SI_USER, sent by pid @ (sh), uid " + uid},
        {{python, "-c", "import signal; signal.raise_signal(signal.SIGSEGV)"},
         "SI_TKILL, sent by pid @ (python3), uid " + uid},
        {{python, "-c", "import ctypes; ctypes.string_at(0x8000000000000000)"}, "general protection fault"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv.back());
        const Crash crash = capture(c.argv);
        SCOPED_TRACE(crash.summary);
        std::string cause = c.cause;
        const size_t at = cause.find('@');
        if (at != std::string::npos)
            cause.replace(at, 1, std::to_string(crash.process));
        EXPECT_NE(crash.summary.find(" killed by SIGSEGV (" + cause + ") in task "), std::string::npos);
        EXPECT_TRUE(crash.doc["crash"]["fault_address"].is_null());
    }
}

// abort() in a library of our own: no fault address, and the library's
// frame and main's line are gdb's.
TEST_F(SummaryTest, AbortInOwnSharedLibrary)
{
    if (!have_gdb())
        MORTIX_SKIP_OR_FAIL("gdb is not installed");
    const Crash c = capture({LIB_ABORT});
    ASSERT_EQ(c.capture_exit, 128 + SIGABRT);
    std::string raw;
    const auto gdb = gdb_backtrace({LIB_ABORT}, &raw);
    SCOPED_TRACE(raw);
    SCOPED_TRACE(c.summary);
    const json &crash = c.doc["crash"];
    EXPECT_EQ(crash["signal"], "SIGABRT");
    EXPECT_EQ(crash["code"], "SI_TKILL");
    EXPECT_TRUE(crash["fault_address"].is_null());
    // abort() itself leaves no message.
    EXPECT_TRUE(crash["abort_message"].is_null());
    EXPECT_EQ(c.summary.find("abort message:"), std::string::npos);
    EXPECT_NE(c.summary.find(" killed by SIGABRT (SI_TKILL, sent by pid " + std::to_string(c.process) +
                             " (lib_abort), uid " + std::to_string(getuid()) + ") in task "),
              std::string::npos);
    // The signature skips the frames of raising and aborting.
    EXPECT_EQ(crash["signature"], "libfail_lib.so!fail_deep");

    const GdbFrame *main_frame = nullptr;
    for (const GdbFrame &g : gdb)
        if (g.function == "main")
            main_frame = &g;
    ASSERT_NE(main_frame, nullptr);
    // Each of our frames in the library is one of gdb's there.
    bool lib_seen = false, main_seen = false;
    for (const json &f : c.frames()) {
        if (base_name(text(f["module"])) == "libfail_lib.so") {
            lib_seen = true;
            bool in_gdb = false;
            for (const GdbFrame &g : gdb)
                in_gdb = in_gdb || (g.file == "fail_lib.c" && g.function == text(f["function"]) &&
                                    f["line"] == g.line);
            EXPECT_TRUE(in_gdb) << f.dump();
        }
        if (f["function"] == "main") {
            main_seen = true;
            EXPECT_EQ(f["line"], main_frame->line);
        }
    }
    EXPECT_TRUE(lib_seen);
    EXPECT_TRUE(main_seen);
}

// A failed assert: glibc's abort message, read at the exit stop, is the
// line under the fault line and the crash's abort_message, from 64- and
// 32-bit programs alike.
TEST_F(SummaryTest, AssertShowsGlibcsAbortMessage)
{
    for (const std::string &program : {std::string(GDB_CASES), std::string(GDB_CASES_M32)}) {
        if (program.empty()) {
            MORTIX_REQUIRE_M32(GDB_CASES_M32);
            continue;
        }
        SCOPED_TRACE(program);
        const Crash c = capture({program, "assert"});
        ASSERT_EQ(c.capture_exit, 128 + SIGABRT);
        SCOPED_TRACE(c.summary);
        // check() of gdb_cases.c, line 60: assert(n > 5).
        const std::string message =
            base_name(program) + ": " GDB_CASES_SOURCE ":60: check: Assertion `n > 5' failed.";
        const size_t first_end = c.summary.find('\n', 1);
        ASSERT_NE(first_end, std::string::npos);
        const std::string line = "abort message: " + message + "\n";
        EXPECT_EQ(c.summary.substr(first_end + 1, line.size()), line);
        EXPECT_EQ(c.doc["crash"]["abort_message"], message);
        // The signature is the asserting function, past the raising
        // frames, the 32-bit system call gate and libc's unnamed helpers
        // between them alike.
        EXPECT_EQ(c.doc["crash"]["signature"], base_name(program) + "!check");
    }
}

// A recursion that ran out of stack is said under the fault line and
// folded, the frames below it shown when the stack bytes reach them; a
// count the stack bytes cut short is a lower bound.
TEST_F(SummaryTest, StackOverflowIsSaidAndItsRecursionFolded)
{
    const Crash whole = capture({GDB_CASES, "overflow_thread"}, {"--stack-bytes", "65535"});
    ASSERT_EQ(whole.capture_exit, 128 + SIGSEGV);
    SCOPED_TRACE(whole.summary);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(whole.summary, m,
                                  std::regex("\nstack overflow in task ([0-9]+): down\\(\\) repeats ([0-9]+) times\n")));
    const std::string tid = m[1], n = m[2];
    EXPECT_EQ(whole.doc["crash"]["task"], std::stoi(tid));
    const std::string below = "#" + std::to_string(std::stoi(n) + 1) + " 0x";
    EXPECT_NE(whole.summary.find("\n#0  0x"), std::string::npos);
    EXPECT_NE(whole.summary.find("\n#1\u2013#" + n + " down (\u00d7" + n + ")\n" + below), std::string::npos);
    EXPECT_NE(whole.summary.find(" in overflowing+"), std::string::npos);
    EXPECT_EQ(whole.doc["crash"]["stack_overflow"],
              json::parse("{\"function\": \"down\", \"repeats\": " + n + ", \"cut\": false}"));

    const Crash cut = capture({GDB_CASES, "overflow"});
    SCOPED_TRACE(cut.summary);
    EXPECT_TRUE(std::regex_search(cut.summary, std::regex("\nstack overflow in task [0-9]+: down\\(\\) repeats "
                                                          "at least [0-9]+ times\n")));
    EXPECT_EQ(cut.doc["crash"]["stack_overflow"]["cut"], true);

    // A crash that is no overflow says none.
    const Crash shallow = capture({GDB_CASES, "qsort"});
    EXPECT_TRUE(shallow.doc["crash"]["stack_overflow"].is_null());
    EXPECT_EQ(shallow.summary.find("stack overflow"), std::string::npos);
}

// The binary was rebuilt after the crash: its frames get no names, and
// say that the build-id differs.
TEST_F(SummaryTest, RebuiltBinaryReportsBuildIdMismatch)
{
    const std::string program = dir_ + "/levels";
    fs::copy_file(LEVELS_O0, program);
    Crash c = capture({program});
    const std::string id = text(c.frames()[0]["build_id"]);
    EXPECT_EQ(c.frames()[0]["function"], "crash_here");
    fs::copy_file(LEVELS_REBUILT, program, fs::copy_options::overwrite_existing);
    read_back(c);
    SCOPED_TRACE(c.summary);
    size_t in_program = 0;
    for (const json &f : c.frames())
        if (f["module"] == program) {
            ++in_program;
            EXPECT_TRUE(f["function"].is_null()) << f.dump();
            EXPECT_TRUE(f["file"].is_null()) << f.dump();
            EXPECT_EQ(f["build_id"], id);
        }
    EXPECT_GE(in_program, 1u);
    EXPECT_NE(c.summary.find("in ?? [" + program + "+0x"), std::string::npos);
    EXPECT_NE(c.summary.find("(no symbols: build-id mismatch: " + program + " has "), std::string::npos);
}

// Without facts (a version-1 capture; the messages alone, as a device
// gives them) the device's map and the files it names give the faulting
// task and the very backtrace the capture's facts give.
TEST_F(SummaryTest, MessagesAloneGiveTheSameBacktrace)
{
    const Crash v2 = capture({LEVELS_O0});
    ASSERT_NE(v2.fault, nullptr);
    const json exact = v2.frames()[0];
    const json fault_tid = (*v2.fault)["pid"];

    // The same messages, as a version-1 file and as a bare stream.
    FILE *in = std::fopen(v2.file.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    mortix_tool::CaptureReader reader(in);
    mortix_tool::CapturedMessage m;
    std::vector<uint8_t> v1 = mortix_tool::encode_file_header(1);
    std::vector<std::vector<uint32_t>> stream;
    while (reader.next(m) == mortix_tool::CaptureReader::Result::Message) {
        mortix_tool::append_message(v1, m.msg(), m.size, m.timestamp_ns);
        stream.push_back(m.words);
    }
    std::fclose(in);
    ASSERT_EQ(reader.take_facts().size(), 1u);
    Crash old;
    old.file = dir_ + "/v1.mcap";
    mortix_test::write_file(old.file, std::string(v1.begin(), v1.end()));
    read_back(old);
    SCOPED_TRACE(old.summary);
    EXPECT_EQ(old.doc["crash"]["approximate"], false);
    EXPECT_EQ(old.doc["crash"]["task"], fault_tid);
    EXPECT_EQ(old.doc["crash"]["signature"], v2.doc["crash"]["signature"]);
    EXPECT_NE(old.summary.find("modules from the device's map and the files it names"), std::string::npos);

    std::vector<json> from_stream;
    for (const auto &words : stream) {
        bool oom = false;
        const auto *msg = reinterpret_cast<const mortix_msg_t *>(words.data());
        mortix_entry_t *record = mortix_tool::file_message(msg, &oom);
        ASSERT_FALSE(oom);
        if (record == nullptr || !libmortix_check_if_all_msgs_recvd(record))
            continue;
        const auto a = mortix_tool::analyse_crash(record, nullptr);
        uint32_t n = 0;
        const int32_t *pids = libmortix_get_pid_array(record, &n);
        size_t i = 0;
        for (mortix_payload_t *p = libmortix_get_first_payload(record); p != nullptr;
             p = libmortix_get_next_payload(p), ++i)
            if (libmortix_get_msg(p)->pid == fault_tid)
                from_stream.push_back(a.backtraces.at(i)[0]);
        libmortix_database_remove_entry(&database, pids);
    }
    for (const json &t : old.doc["tasks"])
        if (t["pid"] == fault_tid)
            from_stream.push_back(t["backtrace"][0]);
    ASSERT_EQ(from_stream.size(), 2u);
    for (const json &pc : from_stream) {
        EXPECT_EQ(pc["approximate"], false);
        EXPECT_EQ(pc["pc"], exact["pc"]);
        EXPECT_EQ(pc["module"], exact["module"]);
        EXPECT_EQ(pc["offset"], exact["offset"]);
        EXPECT_EQ(pc["function"], exact["function"]);
        EXPECT_EQ(pc["line"], exact["line"]);
    }
    EXPECT_EQ(old.frames(), v2.frames());
}

// --no-files: module + offset from the map, and no file opened.
TEST_F(SummaryTest, NoFilesGivesModuleOffsetOnly)
{
    const Crash c = capture({LEVELS_O0});
    ASSERT_NE(c.fault, nullptr);
    const json exact = c.frames()[0];
    const auto r = run_tool({"report", "--json", "--no-files", c.file});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json doc = json::parse(r.out);
    for (const json &t : doc["tasks"]) {
        if (t["pid"] != (*c.fault)["pid"])
            continue;
        const json &top = t["backtrace"].at(0);
        EXPECT_EQ(top["module"], exact["module"]);
        EXPECT_EQ(top["offset"], exact["offset"]);
        EXPECT_TRUE(top["function"].is_null());
        EXPECT_EQ(t["backtrace_stopped"], "no file read (--no-files)");
    }
}

// The capture's build-ids go to no debuginfod server unless --debuginfod
// asks for it, DEBUGINFOD_URLS or not.
TEST_F(SummaryTest, DebuginfodOnlyWhenAsked)
{
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(server, 16), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    // Without its debug info here, which only a server could give.
    const std::string program = dir_ + "/levels_stripped";
    ASSERT_EQ(std::system(("strip --strip-debug -o " + program + " " LEVELS_O0).c_str()), 0);
    const Crash c = capture({program});
    ASSERT_NE(c.fault, nullptr);
    setenv("DEBUGINFOD_URLS", ("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str(), 1);
    setenv("DEBUGINFOD_TIMEOUT", "1", 1);
    setenv("DEBUGINFOD_CACHE_PATH", (dir_ + "/cache").c_str(), 1);
    auto asked = [&] {
        int n = 0;
        for (int fd; (fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n)
            close(fd);
        return n;
    };
    const auto quiet = run_tool({"report", "--summary", c.file});
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(asked(), 0);
    EXPECT_FALSE(fs::exists(dir_ + "/cache"));
    // The same report with --debuginfod does ask (where libdwfl can load
    // the client library): the server above would have seen it.
    const auto loud = run_tool({"report", "--summary", "--debuginfod", c.file});
    EXPECT_EQ(loud.exit_code, 0) << loud.err;
    if (fs::exists("/usr/lib/x86_64-linux-gnu/libdebuginfod.so.1")) {
        EXPECT_GT(asked(), 0);
    }
    unsetenv("DEBUGINFOD_URLS");
    unsetenv("DEBUGINFOD_TIMEOUT");
    unsetenv("DEBUGINFOD_CACHE_PATH");
    close(server);
}

#ifdef MORTIXDEV
// A worker thread's crash through the device stand-in and the collector:
// the stored analysis, from the device's messages alone, names the
// worker, not the main thread waiting in pthread_join, and gives the
// backtrace a capture of the same program gives.
TEST_F(SummaryTest, DeviceCrashThroughTheCollectorNamesTheFaultingTask)
{
    const auto probe = mortix_test::run_command({MORTIXDEV, "--", "true"});
    if (probe.exit_code == 125)
        MORTIX_SKIP_OR_FAIL("no private mount namespace for the device: " << probe.err);
    const Crash captured = capture({LEVELS_O0});
    ASSERT_NE(captured.fault, nullptr);
    const std::string spool = dir_ + "/spool";
    const auto r = mortix_test::run_command({MORTIXDEV, "--hold", "--run", LEVELS_O0, "--", MORTIX_TOOL,
                                             "collect", "--spool", spool, "--log", dir_ + "/log"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<json> stored;
    for (const auto &e : fs::directory_iterator(spool))
        if (e.path().extension() == ".json" && e.path().filename() != "stats.json")
            stored.push_back(json::parse(mortix_test::read_file(e.path().string())));
    ASSERT_EQ(stored.size(), 1u);
    const json &crash = stored[0]["crash"];
    SCOPED_TRACE(crash.dump());
    // The worker is not the process's main task (the record's first
    // message may be either's).
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("mortixdev: run pid ([0-9]+): "))) << r.err;
    ASSERT_FALSE(crash["task"].is_null());
    EXPECT_NE(crash["task"], std::stoi(m[1]));
    EXPECT_EQ(crash["signature"], "levels_O0!crash_here");
    EXPECT_EQ(crash["approximate"], false);
    for (const json &t : stored[0]["tasks"]) {
        if (t["pid"] != crash["task"])
            continue;
        const json &frames = t["backtrace"];
        ASSERT_EQ(frames.size(), captured.frames().size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i]["function"], captured.frames()[i]["function"]) << i;
            EXPECT_EQ(frames[i]["offset"], captured.frames()[i]["offset"]) << i;
        }
    }
}
#endif

// 256 bytes of stack end inside level1's kilobyte of locals.
TEST_F(SummaryTest, StackCutShortStopsAndSaysWhy)
{
    const Crash c = capture({LEVELS_O0}, {"--stack-bytes", "256"});
    SCOPED_TRACE(c.summary);
    ASSERT_NE(c.fault, nullptr);
    EXPECT_EQ((*c.fault)["stack"]["length"], 256);
    const json &frames = c.frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_LE(frames.size(), 3u);
    EXPECT_EQ(frames[0]["function"], "crash_here");
    const std::string why = text((*c.fault)["backtrace_stopped"]);
    EXPECT_EQ(why.rfind("stack bytes exhausted at 0x", 0), 0u) << why;
    EXPECT_NE(why.find("cut by --stack-bytes)"), std::string::npos) << why;
    EXPECT_NE(c.summary.find("Backtrace stopped: " + why + "\n"), std::string::npos);
}

// An exit is no crash: the status, and the process's own name.
TEST_F(SummaryTest, ExitStatusLine)
{
    const Crash c = capture({"/bin/sh", "-c", "exit 3"});
    ASSERT_EQ(c.capture_exit, 3);
    EXPECT_EQ(c.doc["crash"]["exit_code"], 3);
    EXPECT_TRUE(c.doc["crash"]["signal"].is_null());
    EXPECT_TRUE(std::regex_search(c.summary, std::regex("^\npid [0-9]+ \\(sh\\) exited with status 3\n"
                                                        "command line: /bin/sh -c 'exit 3'\n")))
        << c.summary;
}

// --sysroot: the map's files are looked up under it, and nowhere else.
TEST_F(SummaryTest, SysrootIsWhereFilesAreLookedUp)
{
    Crash c = capture({LEVELS_O0});
    const std::string root = dir_ + "/root";
    const std::string program = fs::canonical(LEVELS_O0).string();
    fs::create_directories(root + fs::path(program).parent_path().string());
    read_back(c, {"--sysroot", root});
    EXPECT_NE(c.summary.find("(no symbols: file not found: " + root + program + ")"), std::string::npos)
        << c.summary;
    fs::copy_file(program, root + program);
    read_back(c, {"--sysroot", root});
    EXPECT_EQ(c.frames()[0]["function"], "crash_here");
    EXPECT_EQ(c.frames()[0]["module"], program);
}

} // namespace
