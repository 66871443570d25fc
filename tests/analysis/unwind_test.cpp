// Backtraces of real crashes, unwound offline from a ptrace snapshot and
// compared with what gdb's bt prints for a run of the same program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "format.h"
#include "m32_skip.h"
#include "snapshot.h"
#include "unwind.h"

namespace {

using mortix::analysis::Backtrace;
using mortix::analysis::unwind;
using mortix_test::gdb_backtrace;
using mortix_test::GdbFrame;
using mortix_test::snapshot_crash;

bool in_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

#define SKIP_OR_FAIL(why)                                                                   \
    do {                                                                                    \
        if (in_ci())                                                                        \
            FAIL() << why;                                                                  \
        GTEST_SKIP() << why;                                                                \
    } while (0)

bool have_gdb()
{
    return std::system("gdb --version >/dev/null 2>&1") == 0;
}

std::string base_name(const std::string &p)
{
    return p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
}

class UnwindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!mortix_test::can_trace_child())
            SKIP_OR_FAIL("ptrace of a child is not permitted here");
    }
};

// The faulting task's backtrace, after checking the snapshot was taken.
Backtrace fault_backtrace(const mortix_test::Snapshot &snap, const mortix::analysis::UnwindOptions &opt = {})
{
    const auto all = unwind(snap.process, opt);
    return all.at(static_cast<size_t>(snap.fault_index));
}

// Our frame i agrees with gdb's: same function where gdb names one, same
// file:line where gdb gives one, same library where gdb says "from".
void expect_same_frame(const GdbFrame &g, const mortix::analysis::Frame &ours, size_t i)
{
    if (!g.function.empty()) {
        EXPECT_EQ(ours.function, g.function) << "frame " << i;
    }
    if (!g.file.empty()) {
        EXPECT_EQ(base_name(ours.file), g.file) << "frame " << i;
        EXPECT_EQ(ours.line, g.line) << "frame " << i;
    }
    if (!g.from.empty()) {
        EXPECT_EQ(base_name(ours.module), base_name(g.from)) << "frame " << i;
    }
}

struct GdbCase {
    const char *name;
    const char *program;
    size_t frames; // leading frames compared
};

class GdbAgreement : public UnwindTest, public ::testing::WithParamInterface<GdbCase> {};

TEST_P(GdbAgreement, FaultingTaskMatchesGdb)
{
    const GdbCase &c = GetParam();
    MORTIX_REQUIRE_M32(c.program);
    if (!have_gdb())
        SKIP_OR_FAIL("gdb is not installed");
    const auto snap = snapshot_crash({c.program});
    ASSERT_EQ(snap.error, "");
    EXPECT_EQ(snap.signal, SIGSEGV);
    const Backtrace bt = fault_backtrace(snap);
    std::string raw;
    const auto gdb = gdb_backtrace({c.program}, &raw);
    ASSERT_GE(gdb.size(), c.frames) << raw;
    ASSERT_GE(bt.frames.size(), c.frames) << mortix::analysis::format_backtrace(bt);
    for (size_t i = 0; i < c.frames; ++i)
        expect_same_frame(gdb[i], bt.frames[i], i);
    // And gdb really named what we expect: the program's own chain.
    EXPECT_EQ(gdb[0].function, "crash_here");
    EXPECT_EQ(gdb[3].function, "worker");
    EXPECT_EQ(base_name(bt.frames[0].module), base_name(c.program));
    EXPECT_FALSE(bt.frames[0].build_id.empty());
    SCOPED_TRACE(raw);
    SCOPED_TRACE(mortix::analysis::format_backtrace(bt));
}

INSTANTIATE_TEST_SUITE_P(Programs, GdbAgreement,
                         ::testing::Values(GdbCase{"O0", LEVELS_O0, 4}, GdbCase{"O2", LEVELS_O2, 4},
                                           GdbCase{"m32", LEVELS_M32, 4}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// abort() called from a library of our own.  gdb adds frames that no
// unwinder finds on the stack: it makes up tail-call frames from the call
// site debug info and shows inlined calls as frames.  So our frames down
// to main must be gdb's in order by file:line, with at most two of gdb's
// left out, and in the program's own code the functions must agree too.
TEST_F(UnwindTest, AbortInSharedLibraryMatchesGdb)
{
    if (!have_gdb())
        SKIP_OR_FAIL("gdb is not installed");
    const auto snap = snapshot_crash({LIB_ABORT});
    ASSERT_EQ(snap.error, "");
    EXPECT_EQ(snap.signal, SIGABRT);
    const Backtrace bt = fault_backtrace(snap);
    std::string raw;
    const auto gdb = gdb_backtrace({LIB_ABORT}, &raw);
    SCOPED_TRACE(raw);
    SCOPED_TRACE(mortix::analysis::format_backtrace(bt));

    size_t g = 0, skipped = 0, ours = 0;
    for (; ours < bt.frames.size(); ++ours) {
        const auto &f = bt.frames[ours];
        while (g < gdb.size() && !(gdb[g].file == base_name(f.file) && gdb[g].line == f.line)) {
            ++g;
            ++skipped;
        }
        ASSERT_LT(g, gdb.size()) << "frame " << ours << " is not among gdb's";
        if (gdb[g].file == "fail_lib.c" || gdb[g].file == "lib_abort.c") {
            EXPECT_EQ(f.function, gdb[g].function) << "frame " << ours;
        }
        if (gdb[g].function == "main")
            break;
        ++g;
    }
    ASSERT_LT(ours, bt.frames.size()) << "no main";
    EXPECT_LE(skipped, 2u);
    EXPECT_EQ(bt.frames[ours - 2].function, "fail_deep");
    EXPECT_EQ(base_name(bt.frames[ours - 2].module), "libfail_lib.so");
    EXPECT_EQ(bt.frames[ours - 1].function, "fail_now");
    EXPECT_EQ(bt.frames[ours - 3].function, "abort");
}

// A real interpreter of the system crashing in C code: the top frames
// that gdb names, by module and function.
TEST_F(UnwindTest, PythonCtypesCrashMatchesGdb)
{
    if (!have_gdb())
        SKIP_OR_FAIL("gdb is not installed");
    const std::string python = "/usr/bin/python3";
    if (access(python.c_str(), X_OK) != 0)
        SKIP_OR_FAIL("python3 is not installed");
    const std::vector<std::string> argv{python, "-c", "import ctypes; ctypes.string_at(0)"};
    const auto snap = snapshot_crash(argv);
    ASSERT_EQ(snap.error, "");
    EXPECT_EQ(snap.signal, SIGSEGV);
    const Backtrace bt = fault_backtrace(snap);
    std::string raw;
    const auto gdb = gdb_backtrace(argv, &raw);
    SCOPED_TRACE(raw);
    SCOPED_TRACE(mortix::analysis::format_backtrace(bt));
    const size_t top = std::min<size_t>(gdb.size(), 8);
    ASSERT_GE(top, 3u);
    ASSERT_GE(bt.frames.size(), top);
    size_t named = 0;
    for (size_t i = 0; i < top; ++i) {
        if (gdb[i].function.empty())
            continue;
        ++named;
        EXPECT_EQ(bt.frames[i].function, gdb[i].function) << "frame " << i;
        if (!gdb[i].from.empty()) {
            // gdb names a library by its soname link, the map by the file.
            EXPECT_EQ(std::filesystem::canonical(bt.frames[i].module),
                      std::filesystem::canonical(gdb[i].from))
                << "frame " << i;
        }
    }
    EXPECT_GE(named, 2u);
}

// The binary was rebuilt after the crash: the old snapshot must not be
// symbolised against the new file.  Its frames say why they have no names.
TEST_F(UnwindTest, RebuiltBinaryIsRefusedByBuildId)
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("mortix-rebuilt-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path program = dir / "levels";
    std::filesystem::copy_file(LEVELS_O0, program, std::filesystem::copy_options::overwrite_existing);
    const auto snap = snapshot_crash({program.string()});
    std::filesystem::copy_file(LEVELS_REBUILT, program, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(snap.error, "");
    const Backtrace bt = fault_backtrace(snap);
    std::filesystem::remove_all(dir);
    SCOPED_TRACE(mortix::analysis::format_backtrace(bt));

    ASSERT_FALSE(bt.frames.empty());
    for (const auto &f : bt.frames)
        if (f.module == program.string()) {
            EXPECT_EQ(f.function, "");
            EXPECT_EQ(f.file, "");
            EXPECT_NE(f.problem.find("build-id mismatch"), std::string::npos) << f.problem;
        }
    EXPECT_EQ(bt.frames[0].module, program.string());
    // Without the file's CFI the walk may go on by frame pointers; if it
    // stops inside the program, the mismatch is the reason.
    if (bt.frames.back().module == program.string()) {
        EXPECT_NE(bt.stop_reason.find("build-id mismatch"), std::string::npos);
    }
}

// 256 bytes of stack do not reach past level1's kilobyte of locals.
TEST_F(UnwindTest, StackCutShortStopsAndSaysWhy)
{
    const auto snap = snapshot_crash({LEVELS_O0}, 256);
    ASSERT_EQ(snap.error, "");
    const auto &task = snap.process.tasks.at(static_cast<size_t>(snap.fault_index));
    ASSERT_EQ(task.stack.size(), 256u);
    const Backtrace bt = fault_backtrace(snap);
    SCOPED_TRACE(mortix::analysis::format_backtrace(bt));
    ASSERT_GE(bt.frames.size(), 2u);
    EXPECT_EQ(bt.frames[0].function, "crash_here");
    EXPECT_EQ(bt.frames[1].function, "level2");
    EXPECT_LE(bt.frames.size(), 3u); // level1 at most, never its caller
    EXPECT_EQ(bt.stop_reason.rfind("stack bytes exhausted at 0x", 0), 0u) << bt.stop_reason;
    EXPECT_NE(bt.stop_reason.find("(256 bytes from 0x"), std::string::npos) << bt.stop_reason;
    EXPECT_NE(bt.stop_reason.find("cut by --stack-bytes"), std::string::npos) << bt.stop_reason;
}

// With whole stacks every task's walk reaches its outermost frame: 256
// tasks waiting in libc while the main thread crashes.  (The worker of
// the levels programs will not do: its crash may catch the main thread
// just after clone3's system call, where no CFI describes the code.)
TEST_F(UnwindTest, WholeStacksUnwindToTheOutermostFrame)
{
    const auto snap = snapshot_crash({MANY_THREADS});
    ASSERT_EQ(snap.error, "");
    ASSERT_EQ(snap.process.tasks.size(), 256u);
    for (const Backtrace &bt : unwind(snap.process)) {
        SCOPED_TRACE(mortix::analysis::format_backtrace(bt));
        EXPECT_EQ(bt.stop_reason, "");
        ASSERT_FALSE(bt.frames.empty());
        const std::string outermost = bt.frames.back().function;
        EXPECT_TRUE(outermost == "_start" || outermost.find("clone") != std::string::npos) << outermost;
    }
    const Backtrace fault = unwind(snap.process).at(static_cast<size_t>(snap.fault_index));
    ASSERT_FALSE(fault.frames.empty());
    EXPECT_EQ(fault.frames[0].function, "main");
}

// A sysroot prefixes every path of the map; without the files there,
// frames keep module + offset and say the file was not found.
TEST_F(UnwindTest, SysrootLooksUpFilesUnderIt)
{
    const auto snap = snapshot_crash({LEVELS_O0});
    ASSERT_EQ(snap.error, "");
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("mortix-sysroot-" + std::to_string(getpid()));
    const std::filesystem::path program = std::string(LEVELS_O0);
    std::filesystem::create_directories(root / program.relative_path().parent_path());

    mortix::analysis::UnwindOptions opt;
    opt.sysroot = root.string();
    Backtrace bt = fault_backtrace(snap, opt);
    ASSERT_FALSE(bt.frames.empty());
    EXPECT_EQ(bt.frames[0].function, "");
    EXPECT_EQ(bt.frames[0].module, program.string());
    EXPECT_TRUE(bt.frames[0].offset.has_value());
    EXPECT_EQ(bt.frames[0].problem, "file not found: " + (root / program.relative_path()).string());

    std::filesystem::copy_file(program, root / program.relative_path());
    bt = fault_backtrace(snap, opt);
    std::filesystem::remove_all(root);
    ASSERT_GE(bt.frames.size(), 4u);
    EXPECT_EQ(bt.frames[0].function, "crash_here");
    EXPECT_EQ(bt.frames[3].function, "worker");
}

// The device's map as the device makes it: the low 32 bits of each
// mapping's start, and its name.
mortix::analysis::DeviceMap device_map_of(const mortix::analysis::Process &p)
{
    mortix::analysis::DeviceMap map;
    for (const auto &m : p.maps)
        map.push_back({static_cast<uint32_t>(m.start), m.path});
    return map;
}

// The tasks as the device messages carry them: registers and stack, no map.
mortix::analysis::Process messages_of(const mortix::analysis::Process &p)
{
    mortix::analysis::Process out;
    out.tasks = p.tasks;
    return out;
}

// From the device's map alone (64-bit starts cut to 32 bits) and the
// files it names, the same unwinding as from the full map: every task's
// frames, pcs and names.  Without the files only the pc is left, as
// module + offset.
TEST_F(UnwindTest, DeviceMapAndFilesGiveTheExactBacktrace)
{
    std::vector<std::string> programs{LEVELS_O0, LEVELS_O2};
    if (!std::string(LEVELS_M32).empty())
        programs.push_back(LEVELS_M32);
    for (const std::string &program : programs) {
        SCOPED_TRACE(program);
        const auto snap = snapshot_crash({program});
        ASSERT_EQ(snap.error, "");
        const auto exact = unwind(snap.process);
        const auto device = mortix::analysis::unwind_device(messages_of(snap.process),
                                                            device_map_of(snap.process));
        ASSERT_EQ(device.size(), exact.size());
        // The fault task's: the others may wait in the vDSO, whose bytes
        // only a capture has.
        for (size_t t = static_cast<size_t>(snap.fault_index); t == static_cast<size_t>(snap.fault_index); ++t) {
            SCOPED_TRACE(mortix::analysis::format_backtrace(device[t]));
            ASSERT_EQ(device[t].frames.size(), exact[t].frames.size());
            for (size_t i = 0; i < exact[t].frames.size(); ++i) {
                EXPECT_EQ(device[t].frames[i].pc, exact[t].frames[i].pc);
                EXPECT_EQ(device[t].frames[i].function, exact[t].frames[i].function);
                EXPECT_EQ(device[t].frames[i].module, exact[t].frames[i].module);
                EXPECT_EQ(device[t].frames[i].offset, exact[t].frames[i].offset);
                EXPECT_FALSE(device[t].frames[i].approximate);
            }
        }
        const auto &fault = device.at(static_cast<size_t>(snap.fault_index));
        ASSERT_GE(fault.frames.size(), 4u);
        EXPECT_EQ(fault.frames[0].function, "crash_here");

        mortix::analysis::UnwindOptions none;
        none.no_files = true;
        const auto bare = mortix::analysis::unwind_device(messages_of(snap.process),
                                                          device_map_of(snap.process), none);
        const auto &f = bare.at(static_cast<size_t>(snap.fault_index));
        SCOPED_TRACE(mortix::analysis::format_backtrace(f));
        ASSERT_GE(f.frames.size(), 1u);
        EXPECT_EQ(f.frames[0].module, program);
        EXPECT_EQ(f.frames[0].offset, fault.frames[0].offset);
        EXPECT_EQ(f.frames[0].function, "");
        // Without files, any further frame is a frame-pointer guess.
        for (size_t i = 1; i < f.frames.size(); ++i)
            EXPECT_TRUE(f.frames[i].approximate) << i;
    }
}

// Where the unwinding stops at the pc (no CFI, frame pointer gone), at
// most 16 stack words follow, marked approximate, each a return address
// into a file's code: the callers' among them, nothing from data.
TEST_F(UnwindTest, DeviceScanGivesOnlyReturnAddresses)
{
    const auto snap = snapshot_crash({LEVELS_NOCFI});
    ASSERT_EQ(snap.error, "");
    const auto exact = fault_backtrace(snap);
    ASSERT_GE(exact.frames.size(), 4u);
    auto process = messages_of(snap.process);
    auto &task = process.tasks.at(static_cast<size_t>(snap.fault_index));
    // rbp, word 4 of the block, is what the frame-pointer walk follows.
    std::memset(task.regs.data() + 4 * 8, 0, 8);
    const auto bts = mortix::analysis::unwind_device(process, device_map_of(snap.process));
    const Backtrace &bt = bts.at(static_cast<size_t>(snap.fault_index));
    SCOPED_TRACE(mortix::analysis::format_backtrace(bt));
    ASSERT_GE(bt.frames.size(), 4u);
    EXPECT_LE(bt.frames.size(), 17u);
    EXPECT_FALSE(bt.frames[0].approximate);
    for (size_t i = 1; i < bt.frames.size(); ++i) {
        EXPECT_TRUE(bt.frames[i].approximate);
        EXPECT_FALSE(bt.frames[i].module.empty());
    }
    for (size_t i = 1; i < 4; ++i) {
        bool found = false;
        for (const auto &g : bt.frames)
            found = found || (g.pc == exact.frames[i].pc && g.function == exact.frames[i].function);
        EXPECT_TRUE(found) << "return address of frame " << i;
    }
}

// A call through NULL: the pc is 0, the caller's return address at the
// stack pointer is frame 1 (marked "sp"), and the walk goes on from it,
// from a capture as from device messages alone.
TEST_F(UnwindTest, CallThroughNullKeepsTheCaller)
{
    const auto snap = snapshot_crash({NULL_CALL});
    ASSERT_EQ(snap.error, "");
    const auto fault = static_cast<size_t>(snap.fault_index);
    const auto device = mortix::analysis::unwind_device(messages_of(snap.process),
                                                        device_map_of(snap.process));
    for (const Backtrace &bt : {fault_backtrace(snap), device.at(fault)}) {
        SCOPED_TRACE(mortix::analysis::format_backtrace(bt));
        ASSERT_GE(bt.frames.size(), 4u);
        EXPECT_EQ(bt.frames[0].pc, 0u);
        EXPECT_EQ(bt.frames[1].function, "shutdown_dev");
        EXPECT_EQ(bt.frames[1].origin, "sp");
        EXPECT_FALSE(bt.frames[1].approximate);
        EXPECT_EQ(bt.frames[2].function, "stop_all");
        EXPECT_EQ(bt.frames[3].function, "main");
    }
}

// Inlined helpers are frames of their own, each with its call site's
// line, marked inline; the real frame follows at the outermost call site.
TEST_F(UnwindTest, InlineFramesWithTheirOwnLines)
{
    const auto snap = snapshot_crash({INLINED});
    ASSERT_EQ(snap.error, "");
    const Backtrace bt = fault_backtrace(snap);
    SCOPED_TRACE(mortix::analysis::format_backtrace(bt));
    struct Want {
        const char *function;
        int line;
        bool inlined;
    } want[] = {{"store", 7, true}, {"weigh", 12, true}, {"scale", 17, true}, {"apply", 22, false},
                {"main", 28, false}};
    ASSERT_GE(bt.frames.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(bt.frames[i].function, want[i].function) << i;
        EXPECT_EQ(bt.frames[i].line, want[i].line) << i;
        EXPECT_EQ(bt.frames[i].inlined, want[i].inlined) << i;
        EXPECT_EQ(bt.frames[i].pc, bt.frames[0].pc + (i < 4 ? 0 : bt.frames[4].pc - bt.frames[0].pc)) << i;
    }
}

// A crash in a signal handler: the signal's return trampoline says so,
// and the frames of the interrupted code follow it, the first exact.
TEST_F(UnwindTest, SignalHandlerCalledIsShown)
{
    const auto snap = snapshot_crash({SIG_HANDLER});
    ASSERT_EQ(snap.error, "");
    const Backtrace bt = fault_backtrace(snap);
    const std::string text = mortix::analysis::format_backtrace(bt);
    SCOPED_TRACE(text);
    ASSERT_GE(bt.frames.size(), 4u);
    EXPECT_EQ(bt.frames[0].function, "on_usr1");
    EXPECT_EQ(bt.frames[0].origin, "");
    EXPECT_EQ(bt.frames[1].origin, "signal handler called");
    EXPECT_NE(text.find("<signal handler called>"), std::string::npos);
    bool trigger = false;
    for (size_t i = 2; i < bt.frames.size(); ++i)
        trigger = trigger || bt.frames[i].function == "trigger";
    EXPECT_TRUE(trigger);
}

// A program without CFI: the frame-pointer chain still walks it; with
// the frame pointer gone the walk stops at once and says why.
TEST_F(UnwindTest, WithoutCfiFramePointersWalkOrTheReasonIsGiven)
{
    auto snap = snapshot_crash({LEVELS_NOCFI});
    ASSERT_EQ(snap.error, "");
    Backtrace bt = fault_backtrace(snap);
    {
        SCOPED_TRACE(mortix::analysis::format_backtrace(bt));
        ASSERT_GE(bt.frames.size(), 4u);
        const char *want[] = {"crash_here", "level2", "level1", "worker"};
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(bt.frames[i].function, want[i]) << i;
    }
    // RBP is word 4 of the x86-64 block.
    auto &regs = snap.process.tasks.at(static_cast<size_t>(snap.fault_index)).regs;
    std::fill(regs.begin() + 4 * 8, regs.begin() + 5 * 8, 0);
    bt = fault_backtrace(snap);
    SCOPED_TRACE(mortix::analysis::format_backtrace(bt));
    ASSERT_EQ(bt.frames.size(), 1u);
    EXPECT_EQ(bt.frames[0].function, "crash_here");
    EXPECT_EQ(bt.stop_reason,
              "no CFI in " + std::string(LEVELS_NOCFI) + " and no usable frame pointer");
}

} // namespace
