// The spool on a scratch directory: crash ids, atomic publishing, the
// start-up sweep, and the refusals that keep writes inside the spool.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "collect_stats.h"
#include "spool.h"
#include "tool_run.h"

namespace {

using mortix_tool::CrashId;
using mortix_tool::Spool;

time_t utc(int y, int mo, int d, int h, int mi, int s)
{
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

mode_t mode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    EXPECT_NE(d, nullptr) << dir;
    while (d != nullptr && readdir(d) != nullptr) {
    }
    if (d != nullptr)
        rewinddir(d);
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    if (d != nullptr)
        closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CrashIds, FormAndStrictParse)
{
    const CrashId id = mortix_tool::make_crash_id(utc(2026, 12, 22, 10, 15, 0), 1234, 7);
    EXPECT_EQ(id.text, "20261222T101500Z-1234-7");
    EXPECT_EQ(mortix_tool::rfc3339_utc(id.time), "2026-12-22T10:15:00Z");

    CrashId back;
    ASSERT_TRUE(mortix_tool::parse_crash_id(id.text, &back));
    EXPECT_EQ(back.time, id.time);
    EXPECT_EQ(back.pid, 1234);
    EXPECT_EQ(back.seq, 7u);
    // The header's pid as it came, negative ones too.
    ASSERT_TRUE(mortix_tool::parse_crash_id("20261222T101500Z--1-8", &back));
    EXPECT_EQ(back.pid, -1);
    EXPECT_EQ(mortix_tool::make_crash_id(id.time, -1, 8).text, "20261222T101500Z--1-8");

    // Anything but the one form: a name that is no id is never opened.
    for (const char *bad : {"", "latest", "20261222T101500Z-1234", "20261222T101500Z-1234-7.json",
                            "20261222T101500Z-01234-7", "20261222T101500Z-1234-07",
                            "20261222T101500Z-1234-", "20260230T101500Z-1-1",
                            "20261222T251500Z-1-1", "20261222t101500Z-1-1", "../20261222T101500Z-1-1",
                            "20261222T101500Z-1-1/x", "20261222T101500Z-4294967296-1",
                            "20261222T101500Z---1-1", "20261222T101500Z--0-1", "20261222T101500Z-+1-1",
                            "20261222T101500Z--2147483649-1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(mortix_tool::parse_crash_id(bad, &back));
    }
}

// Every id the collector can write parses back to its parts: the whole
// pid and sequence ranges, negative pids in their "--" form.
TEST(CrashIds, EveryWrittenIdParses)
{
    const time_t t = utc(2026, 12, 24, 0, 0, 0);
    for (const int32_t pid : {INT32_MIN, -6, -1, 0, 1, INT32_MAX}) {
        for (const uint64_t seq : {uint64_t{0}, uint64_t{1}, uint64_t{9999999999999999999u},
                                   uint64_t{10000000000000000000u}, UINT64_MAX}) {
            const CrashId id = mortix_tool::make_crash_id(t, pid, seq);
            SCOPED_TRACE(id.text);
            CrashId back;
            ASSERT_TRUE(mortix_tool::parse_crash_id(id.text, &back));
            EXPECT_EQ(back.pid, pid);
            EXPECT_EQ(back.seq, seq);
            EXPECT_EQ(back.time, t);
        }
    }
    // A clock out of the four-digit years gives the range's end.
    for (const time_t wild : {time_t{-86400}, time_t{1} << 40}) {
        CrashId back;
        EXPECT_TRUE(mortix_tool::parse_crash_id(mortix_tool::make_crash_id(wild, 1, 1).text, &back)) << wild;
    }
    CrashId back;
    EXPECT_FALSE(mortix_tool::parse_crash_id("20261224T000000Z-1-18446744073709551616", &back));
    EXPECT_FALSE(mortix_tool::parse_crash_id("20261224T000000Z-1-100000000000000000000", &back));
}

// Oldest first by time, then by the sequence number (not as text: 10
// comes after 9).
TEST(CrashIds, OrderIsTimeThenSequence)
{
    CrashId a, b, c;
    ASSERT_TRUE(mortix_tool::parse_crash_id("20261222T101500Z-99-9", &a));
    ASSERT_TRUE(mortix_tool::parse_crash_id("20261222T101500Z-1-10", &b));
    ASSERT_TRUE(mortix_tool::parse_crash_id("20261222T101501Z-5-3", &c));
    EXPECT_TRUE(mortix_tool::crash_before(a, b));
    EXPECT_TRUE(mortix_tool::crash_before(b, c));
    EXPECT_FALSE(mortix_tool::crash_before(c, a));
}

class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_umask_ = umask(077); // modes must not depend on it
        dir_ = mortix_test::scratch_dir();
        spool_ = dir_ + "/spool";
    }
    void TearDown() override
    {
        umask(old_umask_);
        mortix_test::run_command({"rm", "-rf", dir_});
    }
    std::string dir_, spool_;
    mode_t old_umask_ = 0;
};

TEST_F(SpoolTest, CreatedPrivateAndFilesPublishedWhole)
{
    Spool s;
    std::string err;
    ASSERT_TRUE(s.open(spool_, true, &err)) << err;
    EXPECT_EQ(mode_of(spool_), 0750u);
    ASSERT_TRUE(s.lock(&err)) << err;
    ASSERT_TRUE(s.writable(&err)) << err;

    const CrashId id = mortix_tool::make_crash_id(utc(2026, 12, 22, 10, 15, 0), 42, 3);
    ASSERT_TRUE(s.publish_crash(id, "text\n", std::string("MCAP\1\0\0\0", 8), "{}\n", false, &err)) << err;
    EXPECT_EQ(mortix_test::read_file(spool_ + "/" + id.text + ".txt"), "text\n");
    EXPECT_EQ(mortix_test::read_file(spool_ + "/" + id.text + ".mcap"), std::string("MCAP\1\0\0\0", 8));
    EXPECT_EQ(mortix_test::read_file(spool_ + "/" + id.text + ".json"), "{}\n");
    for (const char *ext : {".txt", ".mcap", ".json"})
        EXPECT_EQ(mode_of(spool_ + "/" + id.text + ext), 0640u) << ext;
    // Nothing else: no temporary is left behind (the probe included).
    EXPECT_EQ(names_in(spool_).size(), 3u);

    // A crash id is published once; the counters file is replaced.
    EXPECT_FALSE(s.publish(id.text + ".txt", "other", false, &err));
    EXPECT_EQ(mortix_test::read_file(spool_ + "/" + id.text + ".txt"), "text\n");
    ASSERT_TRUE(s.publish(mortix_tool::kStatsFile, "1", true, &err)) << err;
    ASSERT_TRUE(s.publish(mortix_tool::kStatsFile, "2", true, &err)) << err;
    EXPECT_EQ(mortix_test::read_file(spool_ + "/stats.json"), "2");
    EXPECT_EQ(mode_of(spool_ + "/stats.json"), 0640u);

    ASSERT_EQ(s.crashes().size(), 1u);
    EXPECT_EQ(s.crashes()[0].text, id.text);
    EXPECT_EQ(s.next_seq(), 4u);

    // A second collector on the same spool is refused.
    Spool other;
    ASSERT_TRUE(other.open(spool_, false, &err)) << err;
    EXPECT_FALSE(other.lock(&err));
    EXPECT_NE(err.find("another collector"), std::string::npos) << err;
}

// What a collector killed while publishing leaves: temporaries, and the
// files of a crash whose .json never appeared.  The sweep takes those and
// nothing else.
// A planted name with a huge sequence number neither hides the crashes
// numbered after it nor stops the numbering: the next ids still parse,
// list, and at the very end of the range wrap to 0.
TEST_F(SpoolTest, PlantedSequenceNumberHidesNoLaterCrash)
{
    Spool s;
    std::string err;
    ASSERT_TRUE(s.open(spool_, true, &err)) << err;
    for (const char *planted : {"20261224T000000Z-1-9999999999999999999", "20261224T000000Z-1-18446744073709551615"}) {
        SCOPED_TRACE(planted);
        CrashId id;
        ASSERT_TRUE(mortix_tool::parse_crash_id(planted, &id));
        ASSERT_TRUE(s.publish_crash(id, "t", "m", "{}\n", false, &err)) << err;
        const uint64_t next = s.next_seq();
        const CrashId fresh = mortix_tool::make_crash_id(utc(2026, 12, 24, 0, 0, 1), 2, next);
        ASSERT_TRUE(s.publish_crash(fresh, "t", "m", "{}\n", false, &err)) << err;
        const std::vector<CrashId> listed = s.crashes();
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(listed.back().text, fresh.text);
        bool missing = false;
        ASSERT_TRUE(s.remove(fresh, &missing, &err)) << err;
    }
    EXPECT_EQ(s.next_seq(), 10000000000000000000u) << "the wrapped one is not past the other";
}

TEST_F(SpoolTest, SweepRemovesLeftoversOnly)
{
    Spool s;
    std::string err;
    ASSERT_TRUE(s.open(spool_, true, &err)) << err;
    const std::string whole = "20261222T101500Z-10-1", half = "20261222T101501Z-11-2";
    for (const std::string &name :
         {whole + ".txt", whole + ".mcap", whole + ".json", half + ".txt", half + ".mcap",
          std::string(".tmp-") + half + ".json-99-1", std::string("stats.json"), std::string("notes")})
        mortix_test::write_file(spool_ + "/" + name, "x");
    EXPECT_EQ(s.sweep(), 3u);
    EXPECT_EQ(names_in(spool_), (std::vector<std::string>{whole + ".json", whole + ".mcap",
                                                          whole + ".txt", "notes", "stats.json"}));
    // The sequence goes on past every crash file that was there.
    EXPECT_EQ(s.next_seq(), 2u);
}

TEST_F(SpoolTest, RefusesLinksOthersWritableAndNonDirectories)
{
    const std::string target = dir_ + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0750), 0);
    const std::string link = dir_ + "/link", open_dir = dir_ + "/open", file = dir_ + "/file";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(open_dir.c_str(), 0750), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    mortix_test::write_file(file, "");
    struct Case {
        std::string path;
        bool create;
        std::string why;
    } cases[] = {
        {link, true, "is a symbolic link; refusing it"},
        {link, false, "is a symbolic link; refusing it"},
        {open_dir, true, "writable by others; refusing it"},
        {file, true, "not a directory"},
        {dir_ + "/missing", false, "No such file or directory"},
        {dir_ + "/no/parent", true, "cannot create it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Spool s;
        std::string err;
        EXPECT_FALSE(s.open(c.path, c.create, &err));
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
    }
    EXPECT_TRUE(names_in(target).empty());
}

// A spool replaced while open: the crash is refused, and nothing is
// written into the directory the new link points to.
TEST_F(SpoolTest, ReplacedSpoolIsNeverWrittenThroughTheLink)
{
    Spool s;
    std::string err;
    ASSERT_TRUE(s.open(spool_, true, &err)) << err;
    ASSERT_TRUE(s.still_there(&err)) << err;
    const std::string elsewhere = dir_ + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(rename(spool_.c_str(), (dir_ + "/moved").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), spool_.c_str()), 0);

    const CrashId id = mortix_tool::make_crash_id(utc(2026, 12, 22, 10, 15, 0), 42, 1);
    EXPECT_FALSE(s.publish_crash(id, "t", "m", "j", false, &err));
    EXPECT_NE(err.find("replaced by a symbolic link"), std::string::npos) << err;
    EXPECT_TRUE(names_in(elsewhere).empty());
    EXPECT_TRUE(names_in(dir_ + "/moved").empty());
}

// A rewrite of a crash's document (a repeat counted) never recreates a
// crash removed meanwhile, and leaves no temporary either way.
TEST_F(SpoolTest, UpdateNeverRecreatesARemovedFile)
{
    Spool s;
    std::string err;
    ASSERT_TRUE(s.open(spool_, true, &err)) << err;
    CrashId id;
    ASSERT_TRUE(mortix_tool::parse_crash_id("20261222T101500Z-1-1", &id));
    ASSERT_TRUE(s.publish_crash(id, "t", "m", "{\"repeats\":0}\n", false, &err)) << err;
    ASSERT_TRUE(s.update(id.text + ".json", "{\"repeats\":1}\n", &err)) << err;
    std::string back;
    ASSERT_TRUE(s.read(id.text + ".json", &back, &err)) << err;
    EXPECT_EQ(back, "{\"repeats\":1}\n");
    EXPECT_EQ(mode_of(spool_ + "/" + id.text + ".json"), 0640u);

    bool missing = false;
    ASSERT_TRUE(s.remove(id, &missing, &err)) << err;
    EXPECT_FALSE(s.update(id.text + ".json", "{\"repeats\":2}\n", &err));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(err, id.text + ".json is gone");
    EXPECT_EQ(names_in(spool_), std::vector<std::string>{}) << "nothing recreated, no temporary left";
}

TEST_F(SpoolTest, RemoveTakesEveryFileOfTheCrash)
{
    Spool s;
    std::string err;
    ASSERT_TRUE(s.open(spool_, true, &err)) << err;
    const CrashId a = mortix_tool::make_crash_id(utc(2026, 12, 22, 10, 15, 0), 1, 1);
    const CrashId b = mortix_tool::make_crash_id(utc(2026, 12, 22, 10, 15, 0), 2, 2);
    ASSERT_TRUE(s.publish_crash(a, "t", "m", "j", false, &err)) << err;
    ASSERT_TRUE(s.publish_crash(b, "t", "m", "j", false, &err)) << err;
    bool missing = true;
    ASSERT_TRUE(s.remove(a, &missing, &err)) << err;
    EXPECT_FALSE(missing);
    EXPECT_FALSE(exists(spool_ + "/" + a.text + ".txt"));
    EXPECT_FALSE(exists(spool_ + "/" + a.text + ".mcap"));
    EXPECT_EQ(names_in(spool_).size(), 3u);
    EXPECT_FALSE(s.remove(a, &missing, &err));
    EXPECT_TRUE(missing);
    EXPECT_EQ(err, "no such crash: " + a.text);
}

// Nearest-rank percentiles; the window keeps the newest latencies while
// the maximum covers the whole run.
TEST(CollectStats, LatencyPercentiles)
{
    mortix_tool::CollectStats none;
    EXPECT_EQ(none.latency_percentile(50), 0u);

    mortix_tool::CollectStats s;
    for (uint64_t ms = 100; ms >= 1; --ms)
        s.add_latency(ms);
    EXPECT_EQ(s.latency_percentile(50), 50u);
    EXPECT_EQ(s.latency_percentile(99), 99u);
    EXPECT_EQ(s.latency_max(), 100u);

    mortix_tool::CollectStats w;
    w.add_latency(30000);
    for (size_t i = 0; i < mortix_tool::CollectStats::kLatencyWindow; ++i)
        w.add_latency(2);
    EXPECT_EQ(w.latency_percentile(99), 2u);
    EXPECT_EQ(w.latency_max(), 30000u);
}

} // namespace
