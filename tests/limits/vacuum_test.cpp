// mortix vacuum on real spools: options override the configuration, the
// oldest crashes go first, and errors name the option or the spool.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "limits_test.h"
#include "tool_run.h"

using limits_test::exists;
using limits_test::ScratchDir;
using limits_test::SpoolDir;
using limits_test::write_file;
using mortix_test::run_tool;

namespace {

// A configuration file that no machine default can change.
std::string config_in(const ScratchDir &dir, const std::string &body)
{
    const std::string path = dir / "collect.conf";
    write_file(path, "[Collect]\n" + body);
    return path;
}

TEST(Vacuum, OptionsOverrideTheConfigurationAndOldestGoFirst)
{
    SpoolDir spool;
    ScratchDir etc;
    // Far in the future, so no age limit applies on its own.
    const std::string a1 = spool.add_crash("2090-01-01T00:00:01Z", "a", 1);
    const std::string b1 = spool.add_crash("2090-01-01T00:00:02Z", "b", 2);
    const std::string a2 = spool.add_crash("2090-01-01T00:00:03Z", "a", 3);
    const std::string a3 = spool.add_crash("2090-01-01T00:00:04Z", "a", 4);
    // Zero turns the size and free-space limits off, so the disk of the machine cannot change the
    // result and only the count acts.
    const std::string conf = config_in(etc, "Spool=" + spool.path() + "\nMaxCount=3\nMaxUse=0\nKeepFree=0\n");

    auto r = run_tool({"vacuum", "--config", conf});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Four crashes against a limit of 3: the oldest a goes, as newer ones of that signature exist.
    EXPECT_EQ(r.out, "removed " + a1 + "\n");
    EXPECT_EQ(r.err, "");

    // The option's 1 replaces the file's MaxCount=3. Of b1, a2 and a3, the newest of all, a3, is
    // left.
    r = run_tool({"vacuum", "--config=" + conf, "--max-count=1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "removed " + a2 + "\nremoved " + b1 + "\n")
        << "the older a goes before the only b, then the oldest of the rest";
    for (const std::string &id : {a1, b1, a2})
        EXPECT_FALSE(exists(spool / (id + ".json")));
    EXPECT_TRUE(exists(spool / (a3 + ".json")));

    // The same limit again, with each value as a separate argument this time, finds one crash and
    // prints nothing.
    r = run_tool({"vacuum", "--config", conf, "--max-count", "1"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "") << "nothing over the limits";
}

TEST(Vacuum, AgeFromTheCrashTimesAndSizeLimits)
{
    SpoolDir spool;
    ScratchDir etc;
    // Old by any present-day clock, while the two crashes of 2090 are too new for an age limit.
    const std::string old = spool.add_crash("2001-01-01T00:00:00Z", "a", 1);
    const std::string big = spool.add_crash("2090-01-01T00:00:00Z", "b", 2, 200000);
    const std::string small = spool.add_crash("2090-01-01T00:00:01Z", "c", 3);
    // The file names no spool here, so --spool has to supply it, and each limit starts switched
    // off.
    const std::string conf = config_in(etc, "MaxCount=0\nMaxUse=0\nKeepFree=0\nMaxAgeSec=0\n");

    auto r = run_tool({"vacuum", "--config", conf, "--spool", spool.path(), "--max-age", "86400"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "removed " + old + "\n");

    // The 200000 bytes given to big are over 100K. Both crashes are the only ones of their
    // signature, so the older, big, goes first, and small alone fits.
    r = run_tool({"vacuum", "--config", conf, "--spool", spool.path(), "--max-use", "100K"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "removed " + big + "\n");
    EXPECT_TRUE(exists(spool / (small + ".txt")));
}

// Negative pids ("--" ids) are crashes like any other.
TEST(Vacuum, NegativePidsAreRemovedToo)
{
    SpoolDir spool;
    ScratchDir etc;
    std::vector<std::string> ids;
    // The seconds rise from 02 to 06 as the pids fall, so ids is already in the order of removal.
    for (int pid = -2; pid >= -6; --pid)
        ids.push_back(spool.add_crash("2090-01-01T00:00:0" + std::to_string(-pid) + "Z", "n", pid));
    // MaxCount is not set in the file; the limit of 1 comes from the option.
    const std::string conf = config_in(etc, "MaxUse=0\nKeepFree=0\n");
    const auto r = run_tool({"vacuum", "--config", conf, "--spool", spool.path(), "--max-count", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string expected;
    // Leaves out the last id, the newest, which is kept. Writing i + 1 on the left avoids size() -
    // 1, which would wrap round for an empty list.
    for (size_t i = 0; i + 1 < ids.size(); ++i)
        expected += "removed " + ids[i] + "\n";
    EXPECT_EQ(r.out, expected);
}

TEST(Vacuum, UsageAndSpoolErrors)
{
    SpoolDir spool;
    ScratchDir etc;
    const std::string conf = config_in(etc, "");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    };
    const std::string link = etc / "link";
    // The link leads to a real spool, so it is refused for being a link and not for a missing
    // target.
    ASSERT_EQ(symlink(spool.path().c_str(), link.c_str()), 0);
    const std::string bad_conf = etc / "bad.conf";
    write_file(bad_conf, "[Collect]\nMaxUse=lots\n");
    // Exit code 2 stands for a bad option value and 3 for a spool that cannot be used. The message
    // shows option and value with a space between them, even when they were given as
    // --keep-free=200%. 99999999999 is a whole number but over 4294967295, so it is out of range
    // and not malformed.
    const Case cases[] = {
        {{"--max-use", "64Q"}, 2, "mortix vacuum: --max-use 64Q: not a size (like 64M) or a percentage (like 10%)\n"},
        {{"--max-count", "-3"}, 2, "mortix vacuum: --max-count -3: not a whole number (0: no limit)\n"},
        {{"--keep-free=200%"}, 2, "mortix vacuum: --keep-free 200%: out of range: 0% to 100%\n"},
        {{"--max-count", "99999999999"}, 2, "mortix vacuum: --max-count 99999999999: out of range: 0 to 4294967295\n"},
        {{"--max-age", "soon"}, 2, "mortix vacuum: --max-age soon: not a number of seconds (0: no limit)\n"},
        {{"--spool", "relative"}, 2, "mortix vacuum: --spool relative: not an absolute path\n"},
        {{"--spool", link}, 3, "mortix vacuum: spool " + link + ": is a symbolic link; refusing it\n"},
        {{"--spool", etc / "none"}, 3, "mortix vacuum: spool " + etc / "none" + ": No such file or directory\n"},
    };
    for (const Case &c : cases) {
        // The configuration is valid and comes first, so the one thing wrong in each run is what
        // the case adds.
        std::vector<std::string> args{"vacuum", "--config", conf};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_tool(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }

    // A bad value in the file ends with the same code as a bad option, but the message gives the
    // path, the line and the key.
    auto r = run_tool({"vacuum", "--config", bad_conf});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "mortix vacuum: " + bad_conf +
                         ":2: MaxUse=lots: not a size (like 64M) or a percentage (like 10%)\n");

    r = run_tool({"vacuum", "--no-such-option"});
    EXPECT_EQ(r.exit_code, 2);
    // Only the option's name is looked for, which leaves the rest of the wording free.
    EXPECT_NE(r.err.find("--no-such-option"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");

    // Help that was asked for is a success, so it goes to standard output and leaves standard
    // error empty.
    r = run_tool({"vacuum", "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("--max-use"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

} // namespace
