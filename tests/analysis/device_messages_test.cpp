// Device messages of x86-64 and i386 crashes, as a collector stored them,
// analysed with the small ELF files they name (committed beside them):
// the same exact backtrace on every build, the armhf one included.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "capture_file.h"
#include "records.h"
#include "summary.h"

namespace {

// Runs stored captures through the reader, the message filing and the crash analysis, and compares
// the summaries with literal text. Both tests go through analyse(), which turns a capture's path
// and a set of options into one CrashAnalysis. They differ in the options: one points at a sysroot
// holding the named files, the other forbids reading files. Records pass through the shared
// database, so analyse() removes each one after its analysis and before the next message is read.
const std::string kData = MORTIX_DEVICE_DATA;

// The summary of the one record of a capture of device messages.
mortix_tool::CrashAnalysis analyse(const std::string &capture, const mortix_tool::AnalysisOptions &opt)
{
    mortix_tool::CrashAnalysis a;
    FILE *in = std::fopen(capture.c_str(), "rb");
    // EXPECT, because ASSERT returns without a value and does not compile in a function that
    // returns one; the check below keeps a null file from the reader.
    EXPECT_NE(in, nullptr) << capture;
    if (in == nullptr)
        return a;
    mortix_tool::CaptureReader reader(in);
    mortix_tool::CapturedMessage m;
    while (reader.next(m) == mortix_tool::CaptureReader::Result::Message) {
        bool oom = false;
        mortix_entry_t *record = mortix_tool::file_message(m.msg(), &oom);
        if (record == nullptr)
            continue;
        // A later record would overwrite an earlier one. If no message yields a record, the
        // default-constructed result goes back and the callers' comparisons fail.
        a = mortix_tool::analyse_crash(record, nullptr, opt);
        uint32_t n = 0;
        // Removal is by the record's own pid array, so it has to follow the analysis that reads
        // the record.
        libmortix_database_remove_entry(&database, libmortix_get_pid_array(record, &n));
    }
    // Asked once the loop has read the capture to its end; kNoFacts is the summary's line for the
    // same condition.
    EXPECT_TRUE(reader.take_facts().empty());
    std::fclose(in);
    return a;
}

const char kNoFacts[] = "no capture facts (a version-1 capture or device messages alone): modules "
                        "from the device's map and the files it names\n";

TEST(DeviceMessagesTest, ExactBacktraceFromTheNamedFiles)
{
    struct Case {
        const char *arch, *summary, *signature;
    } cases[] = {
        {"x86_64",
         "pid 8665 killed by SIGSEGV in task 8665\n"
         "task 8665 (received SIGSEGV):\n"
         "#0  0x00007fc64d46e000 in crash_here (crash.c:4) [/usr/local/bin/crash-x86_64+0x1000]\n"
         "#1  0x00007fc64d46e00c in middle+0x5 (crash.c:9) [/usr/local/bin/crash-x86_64+0x100c]\n"
         "#2  0x00007fc64d46e017 in _start+0xa (crash.c:15) [/usr/local/bin/crash-x86_64+0x1017]\n"
         "Backtrace stopped: return address 0x1 is in no mapping\n",
         "crash-x86_64!crash_here"},
        {"i386",
         "pid 8666 killed by SIGSEGV in task 8666\n"
         "task 8666 (received SIGSEGV):\n"
         "#0  0x08049004 in crash_here+0x4 (crash.c:4) [/usr/local/bin/crash-i386+0x1004]\n"
         "#1  0x08049014 in middle+0x9 (crash.c:9) [/usr/local/bin/crash-i386+0x1014]\n"
         "#2  0x0804901f in _start+0x7 (crash.c:15) [/usr/local/bin/crash-i386+0x101f]\n"
         "Backtrace stopped: return address 0x1 is in no mapping\n",
         "crash-i386!crash_here"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arch);
        mortix_tool::AnalysisOptions opt;
        opt.sysroot = kData + "/sysroot";
        const auto a = analyse(kData + "/crash-" + c.arch + ".mcap", opt);
        std::string want = c.summary;
        // The facts line belongs after the first line, so it goes in just past the first newline,
        // between "pid 8665 killed..." and "task 8665 (received SIGSEGV)".
        want.insert(want.find('\n') + 1, kNoFacts);
        EXPECT_EQ(a.summary, want);
        EXPECT_EQ(a.signature, c.signature);
        EXPECT_EQ(a.crash["approximate"], false);
    }
}

// Without the files: the pc as module + offset (the 64-bit one placed by
// its own high half), and nothing guessed from the stack.
TEST(DeviceMessagesTest, WithoutTheFilesOnlyThePc)
{
    struct Case {
        const char *arch, *frame;
    } cases[] = {
        {"x86_64", "#0  0x00007fc64d46e000 in ?? [/usr/local/bin/crash-x86_64+0x1000]"},
        {"i386", "#0  0x08049004 in ?? [/usr/local/bin/crash-i386+0x1004]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arch);
        mortix_tool::AnalysisOptions opt;
        opt.no_files = true;
        const auto a = analyse(kData + "/crash-" + std::string(c.arch) + ".mcap", opt);
        // Frame and stop reason are searched for as one string, so nothing may stand between them.
        EXPECT_NE(a.summary.find(std::string(c.frame) + " (no symbols: no file read (--no-files))\n"
                                 "Backtrace stopped: no file read (--no-files)\n"),
                  std::string::npos)
            << a.summary;
        EXPECT_EQ(a.summary.find("#1 "), std::string::npos) << a.summary;
    }
}

} // namespace
