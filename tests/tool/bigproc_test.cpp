// A crash of 4096 threads end to end: mortixdev --hold runs it, mortix
// collect reads its 4097 messages and releases the record, and every pid
// reaches the device in that one release (the kernel hands a FUSE device
// only 851 of them; the stand-in reads the rest from the caller, as a
// driver would).  Counted from the stand-in's release log.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "skip.h"
#include "tool_run.h"

namespace {

TEST(BigProcess, FourThousandThreadsHeldAndReleasedWhole)
{
    if (!mortix_test::can_trace_child())
        MORTIX_SKIP_OR_FAIL("ptrace of a child is not permitted here");
    const auto probe = mortix_test::run_command({MORTIXDEV, "--", "true"});
    if (probe.exit_code == 125)
        MORTIX_SKIP_OR_FAIL("no private mount namespace for the device: " << probe.err);
    mortix_test::leave_no_cores();

    const std::string dir = mortix_test::scratch_dir();
    const std::string releases = dir + "/releases", spool = dir + "/spool", log = dir + "/log";
    const auto r = mortix_test::run_command(
        {MORTIXDEV, "--hold", "--hold-limit", "300", "--kill-after", "300", "--releases", releases, "--run",
         std::string(MANY_THREADS) + " 4096", "--", MORTIX_TOOL, "collect", "--spool", spool, "--log", log});
    // A slow build may take long to store the crash once told to stop.
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    int pid = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str(), "mortixdev: run pid %d:", &pid), 1) << r.err.substr(0, 2000);
    EXPECT_NE(r.err.find("mortixdev: pid " + std::to_string(pid) + " stopped at exit (signal 11): "
                         "4097 messages queued on /dev/mortix0"),
              std::string::npos);
    EXPECT_EQ(r.err.find("never released"), std::string::npos);
    EXPECT_NE(r.err.find("mortixdev: pid " + std::to_string(pid) + " ended: signal 11\n"), std::string::npos);

    // One release of the whole record, every pid in it once.  Read word
    // by word: a regex recurses per character of a 30 KB line.
    const std::string text = mortix_test::read_file(releases);
    std::istringstream in(text);
    std::set<int> released;
    size_t lines = 0, named = 0;
    for (std::string l; std::getline(in, l);) {
        ++lines;
        std::istringstream words(l);
        std::string unit, zero, count, n, w;
        words >> unit >> zero >> count >> n;
        EXPECT_EQ(unit + " " + zero + " " + count + " " + n, "unit 0 count 4097:");
        std::vector<std::string> tail;
        while (words >> w) {
            if (w.rfind("held_ms=", 0) == 0 || w.rfind("view=", 0) == 0) {
                tail.push_back(w.substr(0, w.find('=')));
                if (tail.back() == "view") {
                    EXPECT_EQ(w, "view=851");
                }
                continue;
            }
            ++named;
            released.insert(std::stoi(w));
        }
        EXPECT_EQ(tail, (std::vector<std::string>{"held_ms", "view"}));
    }
    EXPECT_EQ(lines, 1u) << text.substr(0, 300);
    EXPECT_EQ(named, 4097u);
    ASSERT_EQ(released.size(), 4097u);
    EXPECT_EQ(released.count(pid), 1u);
    std::filesystem::remove_all(dir);
}

} // namespace
