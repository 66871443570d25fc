// mortix report, run as a child process on captures built here and on the
// captures of real crashes kept in data/.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture_file.h"
#include "compress.h"
#include "msg_builder.h"
#include "report_checks.h"
#include "report_text.h"
#include "tool_run.h"

namespace {

using mortix_test::Msg;
using mortix_test::run_tool;

// The result is a whole capture in memory: the file header first, then each message behind its own
// frame header. With an empty list only the file header remains, which the exit code test uses as
// its capture without messages.
std::string capture_bytes(const std::vector<Msg> &msgs)
{
    std::vector<uint8_t> file = mortix_tool::encode_file_header();
    for (const Msg &m : msgs)
        mortix_tool::append_message(file, m.bytes().data(), static_cast<uint32_t>(m.size()), 0);
    return std::string(file.begin(), file.end());
}

// Each test gets its own scratch directory, and file() records what it writes there so that
// TearDown can remove it. The directory goes last because rmdir only removes an empty one; a file
// put there without file() would keep it in place.
class ReportTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = mortix_test::scratch_dir(); }
    void TearDown() override
    {
        for (const std::string &f : files_)
            std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    // The name comes from the count of files written so far, so the first is c0.mcap and the
    // second c1.mcap. EmptyInputsAndExitCodes relies on this when it looks for c1.mcap in an
    // error, so the order of calls matters there.
    std::string file(const std::string &bytes)
    {
        const std::string path = dir_ + "/c" + std::to_string(files_.size()) + ".mcap";
        mortix_test::write_file(path, bytes);
        files_.push_back(path);
        return path;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

// Each register word holds its own index, so the expected text shows which slot is printed under
// which label: slot 6 must appear as R10 and slot 7 as R11. A swapped pair in the report would
// show as swapped numbers.
std::vector<uint64_t> numbered_regs()
{
    std::vector<uint64_t> w(21);
    for (uint64_t k = 0; k < 21; ++k)
        w[k] = k;
    // Slot 19 is printed as RSP and also gives the stack dump its start. Its low 32 bits,
    // 12345670, are what the Stack line and the dump addresses show, while the register set shows
    // all 64.
    w[19] = 0x00007FFF12345670ull;
    return w;
}

// Builds one map entry, which is the name, a zero byte and the four address bytes as they lie in
// memory, then a lone zero byte: an empty name, which ends the list. For /lib/a.so that is 9 + 1 +
// 4 + 1 = 15 bytes.
std::vector<uint8_t> map_entry_then_end(const std::string &name, uint32_t addr)
{
    std::vector<uint8_t> v(name.begin(), name.end());
    v.push_back(0);
    const auto *p = reinterpret_cast<const uint8_t *>(&addr);
    v.insert(v.end(), p, p + 4);
    v.push_back(0);
    return v;
}

// Expected texts written from the report formats.
TEST_F(ReportTest, TextOfBuiltCaptures)
{
    // The last word of the VM record below is 256 pages, and the report prints it in KB by the
    // page size of the machine. With 4096-byte pages this gives 1024, but a literal would fail
    // where pages are larger.
    const std::string total_kb = std::to_string(256 * getpagesize() / 1024);
    struct Case {
        const char *name;
        std::vector<Msg> msgs;
        std::string expected;
    };
    // The second argument of Msg is a raw wait status. 0x0b is signal 11, 0x8b adds the core bit
    // 0x80, and 0x100 is printed undivided as exit 256. 0x137f has the low byte 0x7f of a stopped
    // task and must leave no block at all. In the stack dump the bytes ABCD read as the
    // little-endian word 44434241, and the short second line is padded so that its text starts in
    // the same column as the first.
    const std::vector<Case> cases = {
        {"two tasks",
         {Msg(100, 0x0b).threads({101}).cwd("/x"), Msg(101, 0x100).u32s(MORTIX_TLV_RLIMIT_AS, {0xFFFFFFFFu})},
         "\nPID: 100 \nExit code: signal 11 (no core)\n\nThreads: 101\n\nCWD: /x\n\n"
         "\nPID: 101 \nExit code: exit 256\n\nRLIMIT_AS:\t4294967295\n\n"},
        // An exited task's record is kept until its threads have reported.
        {"exited opener waits for its thread",
         {Msg(300, 0).threads({301}), Msg(301, 0x0b)},
         "\nPID: 300 \nExit code: exit 0\n\nThreads: 301\n\n"
         "\nPID: 301 \nExit code: signal 11 (no core)\n\n"},
        {"never completed",
         {Msg(200, 0x0b).threads({201, 202}).cwd("/y"), Msg(202, 0x0b)},
         "\nIncomplete record of pid 200: tasks that never reported: 201\n"
         "\nPID: 200 \nExit code: signal 11 (no core)\n\nThreads: 201 202\n\nCWD: /y\n\n"
         "\nPID: 202 \nExit code: signal 11 (no core)\n\n"},
        {"stopped task is not filed", {Msg(600, 0x137f), Msg(601, 0x0b)},
         "\nPID: 601 \nExit code: signal 11 (no core)\n\n"},
        {"registers and stack",
         {Msg(400, 0x8b)
              .u32s(MORTIX_TLV_VM, {0x400000, 0x401000, 0x600000, 0x601000, 0x602000, 0x623000, 0x12346000, 256})
              .u64s(MORTIX_TLV_REGS, numbered_regs())
              .bytes_tlv(MORTIX_TLV_STACK, "ABCDEFGHIJKLMNOPQRST")
              .tlv(MORTIX_TLV_MEMMAP, map_entry_then_end("/lib/a.so", 0x1000))},
         "\nPID: 400 \nExit code: signal 11 (core dumped)\n\n"
         "Virtual Memory:\n\n"
         "    CODE      00400000 - 00401000\n"
         "    DATA      00600000 - 00601000\n"
         "    BRK       00602000 - 00623000\n"
         "    STACK     12346000\n"
         "    TOTAL     " + total_kb + " KB\n\n"
         "Register Set: \n\n"
         "    R15 0000000000000000       R14 0000000000000001\n"
         "    R13 0000000000000002       R12 0000000000000003\n"
         "    RBP 0000000000000004       RBX 0000000000000005\n"
         "    R11 0000000000000007       R10 0000000000000006\n"
         "    R9  0000000000000008       R8  0000000000000009\n"
         "    RAX 000000000000000A       RCX 000000000000000B\n"
         "    RDX 000000000000000C       RSI 000000000000000D\n"
         "    RDI 000000000000000E       RDX 000000000000000F (orig)\n"
         "    RIP 0000000000000010       CS  0000000000000011\n"
         "    EFL 0000000000000012       RSP 00007FFF12345670\n"
         "    SS  0000000000000014\n\n"
         "Stack: 20 bytes. RSP 12345670, TOP 12346000\n\n"
         "0x12345670: 44434241 48474645 4C4B4A49 504F4E4D ABCDEFGHIJKLMNOP\n"
         "0x12345680: 54535251                            QRST\n"
         "Memory Map: 00001000 /lib/a.so \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_tool({"report", file(capture_bytes(c.msgs))});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
        // Standard error stays empty even for a record that never completed: that is part of the
        // report, and the exit code is still 0.
        EXPECT_EQ(r.err, "");
    }
}

// A damaged capture: everything before the fault is reported (complete
// records as they complete, waiting ones at the end), then the error.
TEST_F(ReportTest, DamagedCapturesReportWhatCameBefore)
{
    // Task 101 completes the record of 100, while 500 is left waiting for 501. The damaged message
    // appended later is the one from 501, so 500 must still be reported as incomplete in every
    // case.
    const std::vector<Msg> before = {Msg(100, 0x0b).threads({101}), Msg(101, 0x0b),
                                     Msg(500, 0x0b).threads({501})};
    const std::string good = capture_bytes(before);
    // The tail is appended right after the last good byte, so the size of the good part is the
    // offset the error has to name. Messages count from 0, which makes the damaged one, after
    // three good ones, message 3.
    const size_t fault_at = good.size();
    const std::string report_before =
        "\nPID: 100 \nExit code: signal 11 (no core)\n\nThreads: 101\n\n"
        "\nPID: 101 \nExit code: signal 11 (no core)\n\n"
        "\nIncomplete record of pid 500: tasks that never reported: 501\n"
        "\nPID: 500 \nExit code: signal 11 (no core)\n\nThreads: 501\n\n";
    // Dropping the 8 bytes of the file header leaves a bare frame header and message that can
    // follow the good ones. With the header kept, the reader would stop at a second file header
    // instead.
    const std::string next = capture_bytes({Msg(501, 0x0b).cwd("/z")}).substr(8);
    // The first byte of the frame header is the low byte of the message length. The message is
    // shorter than 256 bytes, so the other length bytes are zero and the length becomes exactly 3.
    std::string bad_length = next;
    bad_length[0] = 3;
    std::string bad_count = next;
    // The 12 bytes of frame header are skipped to reach offset 28 of the message, which holds its
    // count of records. Raised to 9, it claims more records than the message has room for,
    // although the frame length is still right.
    bad_count[12 + 28] = 9;
    struct Case {
        const char *name;
        std::string tail;
        std::string error;
    };
    const Case cases[] = {
        {"truncated frame header", next.substr(0, 7), "truncated frame header (7 of 12 bytes)"},
        {"truncated message", next.substr(0, next.size() - 1), "truncated message"},
        {"bad length", bad_length, "bad message length 3"},
        {"records past the message", bad_count, "corrupt message"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file(good + c.tail);
        const auto r = run_tool({"report", path});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, report_before);
        // Finding the text at position 0 makes this a prefix check, so the message may go on after
        // the part compared here.
        EXPECT_EQ(r.err.rfind("mortix report: " + path + ": message 3 at byte offset " +
                                  std::to_string(fault_at) + ": " + c.error,
                              0),
                  0u)
            << r.err;
        // Together these two checks demand exactly one line: it ends in a newline, and there is no
        // other newline before it.
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    }
}

// A capture from a pipe (bash's <(cat x.mcap)) reads as from its file,
// plain or compressed, whatever the form.
TEST_F(ReportTest, CaptureFromAPipe)
{
    const std::string plain = capture_bytes({Msg(100, 0x0b).threads({101}), Msg(101, 0x0b).cwd("/w")});
    // The plain file is tried in any build, and the compressed one joins it only where zstd is
    // built in.
    std::vector<std::string> inputs{file(plain)};
    if (mortix_tool::have_zstd()) {
        std::string packed, err;
        ASSERT_TRUE(mortix_tool::zstd_compress(plain.data(), plain.size(), &packed, &err)) << err;
        inputs.push_back(file(packed));
    }
    for (const std::string &input : inputs)
        for (const char *flag : {"", "--json", "--summary"}) {
            SCOPED_TRACE(input + " " + flag);
            // The expected output comes from the plain file even when the input is compressed. An
            // empty string would reach the tool as an argument of its own, so the run without a
            // form passes --trace instead, which leaves standard output as it is.
            const auto want = run_tool({"report", flag[0] ? flag : "--trace", file(plain)});
            // After the script, bash takes its next arguments as $0 and $1, here the tool and the
            // capture, so quoting them inside the script keeps paths with spaces whole.
            // MORTIX_EMULATOR has to be a string literal, as it is joined to its neighbours at
            // compile time, and it stands unquoted so that the shell splits it into words.
            const auto got = mortix_test::run_command(
                {"bash", "-c", std::string("exec " MORTIX_EMULATOR " \"$0\" report ") + (flag[0] ? flag : "--trace") +
                                   " <(cat \"$1\")",
                 MORTIX_TOOL, input});
            EXPECT_EQ(got.exit_code, 0) << got.err;
            EXPECT_EQ(got.out, want.out);
        }
}

// A zstd-compressed capture reads as the plain one, a damaged capture
// inside one included; a damaged compressed stream is unreadable input.
// A build without zstd says so for any compressed file.
TEST_F(ReportTest, CompressedCaptures)
{
    const std::string whole = capture_bytes({Msg(100, 0x0b).threads({101}), Msg(101, 0x0b).cwd("/w")});
    // One byte short, the last message is truncated, so the capture itself is damaged while its
    // compressed stream is intact. This is the case where both runs must fail in the same way.
    const std::string cut = whole.substr(0, whole.size() - 1);
    // The check inside is an EXPECT because the lambda returns a string, and a fatal ASSERT can
    // only be used where the function returns void.
    auto pack = [](const std::string &plain) {
        std::string packed, err;
        EXPECT_TRUE(mortix_tool::zstd_compress(plain.data(), plain.size(), &packed, &err)) << err;
        return packed;
    };
    if (!mortix_tool::have_zstd()) {
        // The four magic bytes are enough for the tool to recognise the format, so no real
        // compressed data is needed, which this build could not make anyway.
        const std::string path = file(std::string("\x28\xb5\x2f\xfd", 4) + "rest");
        const auto r = run_tool({"report", path});
        // Input that cannot be read gives 3, unlike a damaged capture, which gives 1.
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(r.err, "mortix report: " + path +
                             ": zstd-compressed, and this build has no zstd (libzstd) to read it; "
                             "decompress it first (zstd -d)\n");
        GTEST_SKIP() << "this build has no zstd";
    }
    for (const std::string &plain : {whole, cut}) {
        SCOPED_TRACE(plain.size());
        const std::string plain_path = file(plain), packed_path = file(pack(plain));
        // The empty list stands for the plain report, so each capture is compared in all three
        // forms.
        for (const std::vector<std::string> &flags :
             std::vector<std::vector<std::string>>{{}, {"--json"}, {"--summary"}}) {
            std::vector<std::string> want_args{"report"}, got_args{"report"};
            want_args.insert(want_args.end(), flags.begin(), flags.end());
            got_args.insert(got_args.end(), flags.begin(), flags.end());
            want_args.push_back(plain_path);
            got_args.push_back(packed_path);
            const auto want = run_tool(want_args);
            const auto got = run_tool(got_args);
            EXPECT_EQ(got.exit_code, want.exit_code);
            EXPECT_EQ(got.out, want.out);
            // Only the file's name differs in an error.
            std::string err = want.err;
            // The search starts again from the front after each replacement. It ends because the
            // packed path does not contain the plain one: the two names differ in their number, as
            // c0.mcap and c1.mcap do.
            for (size_t at; (at = err.find(plain_path)) != std::string::npos;)
                err.replace(at, plain_path.size(), packed_path);
            EXPECT_EQ(got.err, err);
        }
    }
    const std::string packed = pack(whole);
    // The second case compares only the zstd prefix, so the wording that follows it is left open.
    struct Case {
        const char *name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"stream cut short", packed.substr(0, packed.size() - 3), "zstd: the data ends inside a frame"},
        {"magic then garbage", std::string("\x28\xb5\x2f\xfd", 4) + std::string(16, '\xff'), "zstd: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file(c.bytes);
        const auto r = run_tool({"report", path});
        EXPECT_EQ(r.exit_code, 3);
        // Nothing is reported from a broken stream, even when only its last bytes are lost. A
        // capture damaged inside an intact stream differs: its earlier messages are reported
        // first.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("mortix report: " + path + ": " + c.error, 0), 0u) << r.err;
    }
}

// One table holds the exit codes: 0 for a finished run, 1 for input that is empty, without
// messages or not a capture, 2 for wrong usage, and 3 for a file that cannot be opened or read.
// Output is only tested for being empty or not.
TEST_F(ReportTest, EmptyInputsAndExitCodes)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string stdin_path;
        int exit_code;
        bool out_empty;
        // An empty string is found in any text, so a case that leaves this empty makes no demand
        // on standard error.
        std::string err_part;
    };
    const std::string empty = file("");
    // This must stay the second call of file(), because the header only case expects the name
    // c1.mcap in the error.
    const std::string header_only = file(capture_bytes({}));
    const std::string one = file(capture_bytes({Msg(7, 0x0b)}));
    // Some rows sit right at a limit: 65536 is one more than the largest stack size taken. In the
    // row with a missing second file the output is not empty, since the first file is reported
    // before the second fails to open, and the exit code is still 3.
    const Case cases[] = {
        {"empty file", {"report", empty}, "", 1, true, "empty input: no capture file header"},
        {"empty stdin", {"report", "-"}, empty, 1, true, "<stdin>: empty input"},
        {"header only", {"report", header_only}, "", 1, true, "c1.mcap: no messages in the capture"},
        {"header only on stdin", {"report"}, header_only, 1, true, "<stdin>: no messages in the capture"},
        {"stdin by default", {"report"}, one, 0, false, ""},
        {"stdin after --", {"report", "--json", "--", "-"}, one, 0, false, ""},
        {"missing file", {"report", dir_ + "/none.mcap"}, "", 3, true, "No such file"},
        {"directory", {"report", dir_}, "", 3, true, "Is a directory"},
        {"missing second file", {"report", one, dir_ + "/none.mcap"}, "", 3, false, "No such file"},
        {"not a capture", {"report", file("hello, world\n")}, "", 1, true, "not a capture file"},
        {"unknown option", {"report", "--bogus"}, "", 2, true, "unexpected argument: --bogus"},
        {"two files", {"report", one, one}, "", 0, false, ""},
        {"no command", {}, "", 2, true, "Usage: mortix COMMAND"},
        {"unknown command", {"frobnicate"}, "", 2, true, "no such command: frobnicate"},
        {"help", {"--help"}, "", 0, false, ""},
        {"help report", {"help", "report"}, "", 0, false, ""},
        {"report help", {"report", "--help"}, "", 0, false, ""},
        {"capture help", {"capture", "--help"}, "", 0, false, ""},
        {"capture without command", {"capture"}, "", 2, true, "no command given"},
        {"capture bad stack size", {"capture", "--stack-bytes", "65536", "--", "true"}, "", 2, true,
         "--stack-bytes takes 0 to 65535"},
        {"capture unknown option", {"capture", "-x", "--", "true"}, "", 2, true, "unknown option: -x"},
        {"summary and json", {"report", "--summary", "--json", one}, "", 2, true,
         "--summary and --json exclude each other"},
        {"sysroot missing", {"report", "--summary", "--sysroot", dir_ + "/none", one}, "", 2, true,
         "--sysroot: Directory does not exist"},
        {"sysroot alone", {"report", "--sysroot", dir_, one}, "", 2, true,
         "--sysroot, --no-files and --debuginfod need --summary or --json"},
        {"no-files alone", {"report", "--no-files", one}, "", 2, true,
         "--sysroot, --no-files and --debuginfod need --summary or --json"},
        {"sysroot and no-files", {"report", "--summary", "--no-files", "--sysroot", dir_, one}, "", 2,
         true, "--sysroot and --no-files exclude each other"},
        {"summary", {"report", "--summary", one}, "", 0, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_tool(c.args, c.stdin_path);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out.empty(), c.out_empty) << r.out;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
#if !defined(__x86_64__)
    // The tool built for this machine cannot capture; it says so.
    const auto cap = run_tool({"capture", "--", "true"});
    // Not being able to capture at all has its own code, 125, apart from the 2 that wrong usage
    // gives.
    EXPECT_EQ(cap.exit_code, 125);
    EXPECT_NE(cap.err.find("x86-64 only"), std::string::npos) << cap.err;
#endif
    const auto version = run_tool({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // Only the start of the line is fixed, so a new version number does not break the test.
    EXPECT_EQ(version.out.rfind("mortix ", 0), 0u) << version.out;
    const auto help = run_tool({"report", "--help"});
    EXPECT_NE(help.out.find("Usage: mortix report [OPTIONS] [FILE...]\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("what crashed and where instead of the report"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
}

// Several files are one stream of messages, read in order: a process
// whose tasks are spread over them gives one report.  Captures joined into
// one stream are named as such, after what came before them is reported.
// Messages alone (no facts): the pc and the stack words that fall in a
// mapping of the device's map, by module + offset, approximate.
TEST_F(ReportTest, SummaryFromMessagesAlone)
{
    std::vector<uint32_t> regs(16, 0);
    regs[11] = 0x08049123; // eip
    regs[14] = 0xbf000000; // esp
    // The explicit lengths keep the zero byte after each name, which a plain C string conversion
    // would drop. The addresses are little-endian, so 00 80 04 08 is 0x08048000, and the pc
    // 0x08049123 lies 0x1123 past it, the offset expected below. The last zero byte ends the list.
    const std::string map = std::string("/bin/app\0", 9) + std::string("\x00\x80\x04\x08", 4) +
                            std::string("/lib/libc.so\0", 13) + std::string("\x00\x00\x00\x40", 4) +
                            std::string("[stack]\0", 8) + std::string("\x00\x00\x00\xbf", 4) +
                            std::string(1, '\0');
    // The second stack word, 0x40001234, falls inside the mapping of /lib/libc.so and looks like a
    // return address. The expected text has no frame for it.
    const Msg m = Msg(7, 0x0b, MORTIX_ARCH_I386)
                      .u32s(MORTIX_TLV_REGS, regs)
                      .u32s(MORTIX_TLV_STACK, {0x00001000, 0x40001234, 0xbf000010})
                      .tlv(MORTIX_TLV_MEMMAP, std::vector<uint8_t>(map.begin(), map.end()));
    const auto r = run_tool({"report", "--summary", file(capture_bytes({m}))});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // No file to be found: the pc as module + offset, and no stack word,
    // as nothing tells a return address from a number there.
    EXPECT_EQ(r.out, "\n"
                     "pid 7 killed by SIGSEGV in task 7\n"
                     "no capture facts (a version-1 capture or device messages alone): modules from "
                     "the device's map and the files it names\n"
                     "task 7 (received SIGSEGV):\n"
                     "#0  0x08049123 in ?? [/bin/app+0x1123] (no symbols: file not found: /bin/app)\n"
                     "Backtrace stopped: file not found: /bin/app\n");
    const auto j = run_tool({"report", "--json", file(capture_bytes({m}))});
    // What the messages do not carry has to appear as null and not be left out. The signature
    // takes the last part of the module path, so /bin/app becomes app+0x1123.
    EXPECT_NE(j.out.find("\"crash\":{\"pid\":7,\"signal\":\"SIGSEGV\",\"signal_number\":11,"
                         "\"code\":null,\"code_number\":null,\"fault_address\":null,\"task\":7,"
                         "\"task_name\":null,\"exit_code\":null,\"exe\":null,\"cmdline\":null,"
                         "\"time\":null,\"abort_message\":null,\"stack_overflow\":null,\"signature\":\"app+0x1123\",\"approximate\":false}"),
              std::string::npos)
        << j.out;
}

// A map name that is not UTF-8 gives a signature that is, in the JSON as
// in the text.
TEST_F(ReportTest, SignatureOfABadNameIsValidUtf8)
{
    std::vector<uint32_t> regs(16, 0);
    regs[11] = 0x08049123; // eip
    regs[14] = 0xbf000000; // esp
    // The literal is split after \xff because a hex escape takes as many hex digits as follow, and
    // the a of app would become part of it. The length 10 counts the bad byte as one, along with
    // the zero byte at the end.
    const std::string map = std::string("/bin/\xff" "app\0", 10) + std::string("\x00\x80\x04\x08", 4) +
                            std::string("[stack]\0", 8) + std::string("\x00\x00\x00\xbf", 4) +
                            std::string(1, '\0');
    const Msg m = Msg(7, 0x0b, MORTIX_ARCH_I386)
                      .u32s(MORTIX_TLV_REGS, regs)
                      .tlv(MORTIX_TLV_MEMMAP, std::vector<uint8_t>(map.begin(), map.end()));
    const auto j = run_tool({"report", "--json", file(capture_bytes({m}))});
    ASSERT_EQ(j.exit_code, 0) << j.err;
    // In JSON two backslashes stand for one, so the decoded signature reads \xffapp+0x1123, with
    // the bad byte written out in ASCII characters.
    EXPECT_NE(j.out.find(R"("signature":"\\xffapp+0x1123")"), std::string::npos) << j.out;
}

// The faulting task from the messages alone: of the tasks whose status
// carries the signal, the one with the core bit, then the one that was in
// no system call (orig_eax -1), whatever the message order.
TEST_F(ReportTest, FaultingTaskFromMessages)
{
    struct Case {
        const char *what;
        // Each pair is a wait status and the orig_eax value of the task.
        std::vector<std::pair<int32_t, int32_t>> status_orig; // per task 7, 8, 9
        const char *task;
    } cases[] = {
        {"the one not in a system call", {{0x0b, 240}, {0x0b, 240}, {0x0b, -1}}, "9"},
        {"the core bit first", {{0x0b, 240}, {0x8b, 240}, {0x0b, -1}}, "8"},
        {"only the signalled", {{0x0b, 240}, {0x00, -1}, {0x7f, -1}}, "7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Msg> msgs;
        for (int32_t i = 0; i < 3; ++i) {
            std::vector<uint32_t> regs(16, 0);
            regs[10] = static_cast<uint32_t>(c.status_orig[static_cast<size_t>(i)].second); // orig_eax
            // Each task gets a pc of its own, so the three register sets can be told apart.
            regs[11] = 0x08049123 + static_cast<uint32_t>(i);                                // eip
            regs[14] = 0xbf000000;                                                          // esp
            Msg m(7 + i, c.status_orig[static_cast<size_t>(i)].first, MORTIX_ARCH_I386);
            m.u32s(MORTIX_TLV_REGS, regs);
            // Task 7 lists the other two as its threads, which makes the three messages one
            // process. Without this each would be a crash of its own.
            if (i == 0)
                m.threads({8, 9});
            msgs.push_back(m);
        }
        const auto j = run_tool({"report", "--json", file(capture_bytes(msgs))});
        // The comma, like the newline and the bracket in the checks below, ends the number, so
        // task 7 cannot match a longer one such as 70.
        EXPECT_NE(j.out.find(std::string("\"task\":") + c.task + ","), std::string::npos) << j.out;
        const auto r = run_tool({"report", "--summary", file(capture_bytes(msgs))});
        EXPECT_NE(r.out.find(std::string(" in task ") + c.task + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("task ") + c.task + " (received "), std::string::npos) << r.out;
    }
}

// The record opened in the first file waits for task 101, which only arrives in the second, so the
// reader has to keep waiting records from one file to the next. Had it closed them at the end of
// each file, pid 100 would be reported as incomplete.
TEST_F(ReportTest, SeveralFilesInOrder)
{
    const std::string opening = capture_bytes({Msg(100, 0x0b).threads({101})});
    const std::string closing = capture_bytes({Msg(101, 0x0b), Msg(7, 0x06)});
    const std::string a = file(opening), b = file(closing);
    const auto r = run_tool({"report", a, b});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "\nPID: 100 \nExit code: signal 11 (no core)\n\nThreads: 101\n\n"
                     "\nPID: 101 \nExit code: signal 11 (no core)\n\n"
                     "\nPID: 7 \nExit code: signal 6 (no core)\n\n");
    EXPECT_EQ(r.err, "");

    // The first capture is 60 bytes: 8 of file header, 12 of frame header and a 40-byte message.
    // The second file header therefore stands at offset 60, where message 1 should begin. Reading
    // stops there, so task 101 is never seen and pid 100 comes out as incomplete.
    const std::string joined = file(opening + closing);
    const auto j = run_tool({"report", joined});
    EXPECT_EQ(j.exit_code, 1);
    EXPECT_EQ(j.out, "\nIncomplete record of pid 100: tasks that never reported: 101\n"
                     "\nPID: 100 \nExit code: signal 11 (no core)\n\nThreads: 101\n\n");
    EXPECT_NE(j.err.find("message 1 at byte offset 60: a second capture file header"),
              std::string::npos)
        << j.err;
}

// A message of pid -1 that waits for its threads gives null with result -1,
// as an allocation failure does; it was filed, and the report goes on.
TEST_F(ReportTest, PidMinusOneIsNotOutOfMemory)
{
    std::string bytes;
    const std::string hex = "4d43415001000000280000000000000000000000ffffffff0b00000000000000"
                            "00000000000000000000000004000000010000000000040005000000";
    // Each pair of hex digits becomes one byte. The condition i + 1 < size keeps a full pair
    // available at every step.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const std::string path = file(bytes);
    // The second file shows that reading goes on after the message of pid -1. Its pid 7 is printed
    // first because it waits for nobody, while -1 is held until the end of all input.
    const auto r = run_tool({"report", path, file(capture_bytes({Msg(7, 0x06)}))});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "\nPID: 7 \nExit code: signal 6 (no core)\n\n"
                     "\nIncomplete record of pid -1: tasks that never reported: 5\n"
                     "\nPID: -1 \nExit code: signal 11 (no core)\n\nThreads: 5\n\n");
    EXPECT_EQ(r.err, "");
}

// Reading a terminal, the report says what it waits for.
TEST_F(ReportTest, TerminalInputIsAnnounced)
{
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        // A run marked as CI fails here instead of skipping, so that the test cannot drop out
        // there unnoticed. Elsewhere a machine without pseudo-terminals just skips it.
        if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true")
            FAIL() << "no pseudo-terminal";
        GTEST_SKIP() << "no pseudo-terminal here";
    }
    // ptsname returns a buffer that a later call may overwrite, so the name is copied into a
    // string at once.
    const std::string slave = ptsname(master);
    // Ctrl-D at the start of a line: end of input for the reader.
    ASSERT_EQ(write(master, "\x04", 1), 1);
    const auto r = run_tool({"report"}, slave);
    // The master stays open until the tool has finished. Closed earlier, it would hang up the
    // terminal, and the waiting Ctrl-D would not be read as a normal end of input.
    close(master);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("reading a capture file from the terminal"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("<stdin>: empty input"), std::string::npos) << r.err;
}

// The trace prints the raw wait status in decimal: 0x8b, signal 11 with the core bit, is 128 + 11
// = 139.
TEST_F(ReportTest, TraceGoesToStderrAndLeavesTheReportAlone)
{
    const std::string path = file(capture_bytes({Msg(100, 0x8b).threads({101}).cwd("/x"), Msg(101, 0x0b)}));
    const auto plain = run_tool({"report", path});
    const auto traced = run_tool({"report", "--trace", path});
    EXPECT_EQ(traced.exit_code, 0);
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_NE(traced.err.find("libmortix_tracef: pid: 101"), std::string::npos) << traced.err;
    EXPECT_NE(traced.err.find("libmortix_tracef: MSG for pid: 100, exit_code: 139, cwd: /x"),
              std::string::npos)
        << traced.err;
}

// Captures of the examples taken once on x86-64 and kept.  The pids and
// statuses below were read from the files' message headers.
struct KeptCapture {
    const char *file;
    // In order of arrival, which need not be numeric: in crash_threads.mcap 20074 comes before
    // 20073.
    std::vector<int> pids;
    // Runs parallel to pids, one line for each, and is read with the same index.
    std::vector<std::string> exit_lines;
    // The thread list of the first task only; it is empty for a process with a single task.
    std::vector<uint32_t> threads;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KeptCapture. Without it a failure would show the parameter as raw bytes.
void PrintTo(const KeptCapture &k, std::ostream *os)
{
    *os << k.file;
}

// This does not build on ReportTest, as the captures already lie in the data directory and nothing
// is written.
class KeptCaptures : public ::testing::TestWithParam<KeptCapture> {};

TEST_P(KeptCaptures, ReportHasEveryTaskInArrivalOrder)
{
    const KeptCapture &k = GetParam();
    const std::string path = std::string(MORTIX_DATA_DIR) + "/" + k.file;
    const auto text = run_tool({"report", path});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    const auto rep = mortix_test::parse_report(text.out);
    // This has to be fatal: the loop below indexes the parsed tasks by the expected count and
    // would run past the end if the report had fewer.
    ASSERT_EQ(rep.tasks.size(), k.pids.size());
    for (size_t i = 0; i < k.pids.size(); ++i) {
        EXPECT_EQ(rep.tasks[i].pid, k.pids[i]);
        EXPECT_EQ(rep.tasks[i].exit_line, k.exit_lines[i]);
        // The working directory, the 128 stack bytes and the unlimited address space are the same
        // in all of the kept captures, so they are fixed here and not part of the parameter.
        EXPECT_EQ(rep.tasks[i].cwd, "/tmp");
        EXPECT_EQ(rep.tasks[i].stack_bytes, 128u);
        EXPECT_EQ(rep.tasks[i].rlimit, 0xFFFFFFFFu);
        EXPECT_GT(rep.tasks[i].memmap_entries, 3);
    }
    EXPECT_EQ(rep.tasks[0].threads, k.threads);
    EXPECT_TRUE(rep.incomplete_lines.empty());
    // The second argument is read from the capture file itself, so the report is compared with its
    // source and not only with the numbers in this table.
    mortix_test::check_x86_64_report(rep, mortix_test::capture_headers(path));

    const auto json = run_tool({"report", "--json", path});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1); // one process
    mortix_test::check_json_matches_text(json.out, rep);
}

INSTANTIATE_TEST_SUITE_P(
    Data, KeptCaptures,
    ::testing::Values(
        KeptCapture{"crash_threads.mcap",
                    {20072, 20074, 20073},
                    {"Exit code: signal 11 (no core)", "Exit code: signal 11 (no core)",
                     "Exit code: signal 11 (no core)"},
                    {20074, 20073}},
        KeptCapture{"abort.mcap", {20076}, {"Exit code: signal 6 (no core)"}, {}},
        KeptCapture{"exit_code.mcap", {20078}, {"Exit code: exit 1280"}, {}}),
    [](const ::testing::TestParamInfo<KeptCapture> &p) {
        // Test names may hold only letters, digits and underscores, so the extension is cut off
        // with its dot: crash_threads.mcap gives crash_threads.
        std::string name = p.param.file;
        return name.substr(0, name.find('.'));
    });

} // namespace
