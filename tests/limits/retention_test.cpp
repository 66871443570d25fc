// Retention: which crashes a spool holds and which go, by count, size,
// age and free space; the newest crash of each signature is kept while
// an older one can go; a crash's .json goes first.
#include "retention.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "limits_test.h"

using namespace mortix_tool;
using limits_test::exists;
using limits_test::SpoolDir;
using limits_test::write_file;

namespace {

// Checks which crashes retention picks, in what order, and what is left on disk afterwards. Some
// tests fill a SpoolDir and hand its fd to scan_spool, enforce_retention or evict_crash; others
// build a list in memory and give it to plan_evictions, which returns indexes into that list in
// order of removal. The current time is passed in as an argument, so the expected ages are fixed
// numbers. Most expected times come from at(), which uses the same parse_rfc3339 that the first
// test pins to known seconds.
int64_t at(const char *rfc3339)
{
    int64_t t = 0;
    EXPECT_TRUE(parse_rfc3339(rfc3339, &t)) << rfc3339;
    return t;
}

// Keeps the order of which, so comparing the result checks the order of eviction as well as the
// choice. Each index must be below crashes.size(), because operator[] does not check it.
std::vector<std::string> ids(const std::vector<SpoolCrash> &crashes, const std::vector<size_t> &which)
{
    std::vector<std::string> out;
    for (size_t i : which)
        out.push_back(crashes[i].id);
    return out;
}

TEST(Retention, Rfc3339Times)
{
    EXPECT_EQ(at("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(at("2026-12-22T10:15:00Z"), 1797934500);
    // A fraction is accepted but adds nothing to the whole seconds.
    EXPECT_EQ(at("2026-12-22T10:15:00.250Z"), 1797934500);
    // The offset is taken away from the local time to get UTC: 11:15 at +01:00 and 09:45 at -00:30
    // are both 10:15Z.
    EXPECT_EQ(at("2026-12-22T11:15:00+01:00"), 1797934500);
    EXPECT_EQ(at("2026-12-22T09:45:00-00:30"), 1797934500);
    EXPECT_EQ(at("2026-12-22 10:15:00z"), 1797934500);
    EXPECT_EQ(at("2028-02-29T00:00:00Z"), 1835395200);
    // -1 is a valid time, one second before the epoch, so failure shows only in the bool that
    // parse_rfc3339 returns.
    EXPECT_EQ(at("1969-12-31T23:59:59Z"), -1);
    EXPECT_EQ(rfc3339_utc(static_cast<time_t>(1797934500)), "2026-12-22T10:15:00Z");
    int64_t t = 0;
    // In order: nothing, no time, no zone, month 13, an unknown zone letter, an offset without its
    // colon, a point without digits, 29 February in a common year, 31 April, hour 24, and an
    // offset of a full day.
    for (const char *bad : {"", "2026-12-22", "2026-12-22T10:15:00", "2026-13-22T10:15:00Z", "2026-12-22T10:15:00Q",
                            "2026-12-22T10:15:00+0100", "2026-12-22T10:15:00.Z", "2026-02-29T10:15:00Z",
                            "2026-04-31T10:15:00Z", "2026-12-22T24:00:00Z", "2026-12-22T10:15:00+24:00"})
        EXPECT_FALSE(parse_rfc3339(bad, &t)) << bad;
}

TEST(Retention, ScanFindsCrashesByTheirJsonOldestFirst)
{
    SpoolDir spool;
    // The later crash is added first, so the expected order cannot come from the order of
    // creation.
    const std::string b = spool.add_crash("2026-12-22T10:00:02Z", "app SIGSEGV app+0x10", 2, 1000);
    const std::string a = spool.add_crash("2026-12-22T10:00:01Z", "app SIGSEGV app+0x10", 1);
    // Not crashes: the counters, a temporary file, a .txt whose .json is
    // not published yet, a name that is not an id.
    write_file(spool / "stats.json", "{}");
    write_file(spool / ".tmp-123", "x");
    write_file(spool / "20261222T100003Z-3-9.txt", "half");
    write_file(spool / "notes.json", "{\"time\":\"2026-12-22T10:00:00Z\"}");
    // Damaged JSON: its time comes from the id.
    write_file(spool / "20261222T095959Z-4-1.json", "{not json");

    std::vector<SpoolCrash> crashes;
    std::string err;
    ASSERT_TRUE(scan_spool(spool.fd(), &crashes, &err)) << err;
    // The two added crashes and the damaged one; the four other files must not be counted.
    ASSERT_EQ(crashes.size(), 3u);
    EXPECT_EQ(crashes[0].id, "20261222T095959Z-4-1");
    EXPECT_EQ(crashes[0].time, at("2026-12-22T09:59:59Z"));
    EXPECT_EQ(crashes[0].signature, "");
    EXPECT_EQ(crashes[1].id, a);
    EXPECT_EQ(crashes[2].id, b);
    EXPECT_EQ(crashes[2].signature, "app SIGSEGV app+0x10");
    // The .json leads the list, and a .txt and .mcap belong to the same crash by sharing its id.
    EXPECT_EQ(crashes[2].files, (std::vector<std::string>{b + ".json", b + ".txt", b + ".mcap"}));

    // Sizes are what the files take on disk.
    uint64_t expect = 0;
    for (const std::string &f : crashes[2].files) {
        struct stat st;
        ASSERT_EQ(stat((spool / f).c_str(), &st), 0);
        // st_blocks counts units of 512 bytes whatever the block size of the filesystem, so this
        // is space taken, not the length st_size would give.
        expect += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    EXPECT_EQ(crashes[2].bytes, expect);
}

// Crashes in memory: time, signature and size are all the plan looks at.
std::vector<SpoolCrash> crashes_of(const std::vector<std::pair<const char *, uint64_t>> &sig_bytes)
{
    std::vector<SpoolCrash> out;
    // Each crash is one second newer than the one before and has its time as its id, so "1002" in
    // an expected list is the third crash given.
    int64_t t = 1000;
    for (const auto &sb : sig_bytes) {
        SpoolCrash c;
        c.id = std::to_string(t);
        c.time = t++;
        c.signature = sb.first;
        c.bytes = sb.second;
        out.push_back(c);
    }
    return out;
}

TEST(Retention, PlanByCountSizeFreeSpaceAndAge)
{
    // Five crashes, 10 bytes each, all of different signatures except
    // that "a" crashed three times.
    const auto crashes = crashes_of({{"a", 10}, {"b", 10}, {"a", 10}, {"c", 10}, {"a", 10}});
    // 1000 bytes in all, 500 of them free. The shares are taken of the total: 3% allows 30 bytes
    // of crashes, 52% asks for 520 bytes free.
    const FsSpace space{1000, 500};
    // With an age limit of 8, crashes 1000 and 1001 are 10 and 9 seconds old and go, while 1002 is
    // exactly 8 and stays.
    const int64_t now = 1010;
    struct Case {
        const char *what;
        RetentionLimits limits;
        Reserve reserve;
        std::vector<std::string> evicted;
    };
    // Limits are given as count, size, free space and age, and 0 turns one off. Reaching a limit
    // exactly evicts nothing, as the first case shows. A limit of 35 bytes takes the 50 in use to
    // 40, then 30, so two go. A reserve of 15 counts as if already used: 65 falls to 55, then 45,
    // under 50. Free space rises from 500 to 510, then 520, to pass 515. At 90% even removing all
    // five gives only 550 of 900, so nothing is spared.
    const Case cases[] = {
        {"within every limit", {5, {50, 0, false}, {500, 0, false}, 0}, {}, {}},
        {"no limits at all", {}, {}, {}},
        {"count: the older a's go before b", {3, {}, {}, 0}, {}, {"1000", "1002"}},
        {"count: then the oldest of the rest", {2, {}, {}, 0}, {}, {"1000", "1002", "1001"}},
        {"count: all but one", {1, {}, {}, 0}, {}, {"1000", "1002", "1001", "1003"}},
        {"room for one more", {5, {}, {}, 0}, {0, 1}, {"1000"}},
        {"size in bytes", {0, {35, 0, false}, {}, 0}, {}, {"1000", "1002"}},
        {"size as a share of the filesystem", {0, {0, 3, true}, {}, 0}, {}, {"1000", "1002"}},
        {"size with a reserve", {0, {50, 0, false}, {}, 0}, {15, 0}, {"1000", "1002"}},
        {"free space in bytes", {0, {}, {515, 0, false}, 0}, {}, {"1000", "1002"}},
        {"free space as a share", {0, {}, {0, 52, true}, 0}, {}, {"1000", "1002"}},
        {"age: all older than the limit go, newest of a sig or not", {0, {}, {}, 8}, {}, {"1000", "1001"}},
        {"age and count together", {2, {}, {}, 8}, {}, {"1000", "1001", "1002"}},
        {"free space never reached: everything goes", {0, {}, {0, 90, true}, 0}, {},
         {"1000", "1002", "1001", "1003", "1004"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ids(crashes, plan_evictions(crashes, c.limits, space, now, c.reserve)), c.evicted) << c.what;
    }
}

TEST(Retention, LoopingProgramCannotEvictTheOnlyReportOfAnotherCrash)
{
    // One crash of "other", then twenty of "loop".
    std::vector<std::pair<const char *, uint64_t>> list{{"other", 10}};
    for (int i = 0; i < 20; i++)
        list.push_back({"loop", 10});
    const auto crashes = crashes_of(list);
    // Only the count is limited; size, free space and age keep their defaults, so they cannot add
    // evictions here.
    RetentionLimits limits;
    limits.max_count = 5;
    const auto plan = plan_evictions(crashes, limits, FsSpace{1 << 20, 1 << 20}, 2000);
    // 21 crashes less the 5 allowed.
    ASSERT_EQ(plan.size(), 16u);
    // Index 0 is the only "other", kept although it is the oldest of all. Indexes 1 to 16 go, and
    // the four newest loops, 17 to 20, stay.
    for (size_t i = 0; i < plan.size(); i++)
        EXPECT_EQ(plan[i], i + 1) << "the oldest loop crashes go, the older other crash stays";
}

TEST(Retention, VacuumOnARealSpoolRemovesJsonFirst)
{
    SpoolDir spool;
    const std::string old1 = spool.add_crash("2026-12-01T00:00:00Z", "x", 1);
    const std::string old2 = spool.add_crash("2026-12-02T00:00:00Z", "x", 2);
    const std::string keep = spool.add_crash("2026-12-21T00:00:00Z", "x", 3);
    // A compressed report beside the plain one has to go with the same crash.
    write_file(spool / (old2 + ".txt.zst"), "z");
    RetentionLimits limits;
    // Ten days before 22 December is the 12th, so the crashes of the 1st and 2nd are too old and
    // that of the 21st is not.
    limits.max_age_sec = 10 * 86400;
    RetentionResult result;
    std::string err;
    ASSERT_TRUE(enforce_retention(spool.fd(), limits, at("2026-12-22T00:00:00Z"), &result, &err)) << err;
    EXPECT_EQ(result.evicted, (std::vector<std::string>{old1, old2}));
    EXPECT_GT(result.freed, 0u);
    for (const std::string &id : {old1, old2})
        for (const char *suffix : {".json", ".txt", ".txt.zst", ".mcap"})
            EXPECT_FALSE(exists(spool / (id + suffix))) << id << suffix;
    EXPECT_TRUE(exists(spool / (keep + ".json")));
    EXPECT_TRUE(exists(spool / (keep + ".txt")));

    // When the marker cannot be removed, nothing else is: a crash is
    // never left listed with its files gone.
    const std::string stuck = "20261222T000000Z-9-1";
    // A directory with a file inside cannot be removed by unlink or rmdir, even by root, whom file
    // permissions would not stop.
    ASSERT_EQ(mkdir((spool / (stuck + ".json")).c_str(), 0755), 0);
    write_file(spool / (stuck + ".json/inside"), "x");
    write_file(spool / (stuck + ".txt"), "t");
    // Only the id is set and files stays empty, so the name in the error has to be built from the
    // id.
    SpoolCrash c;
    c.id = stuck;
    EXPECT_FALSE(evict_crash(spool.fd(), c, &err));
    // rfind with position 0 tests for a prefix; the system's reason after it is left open.
    EXPECT_EQ(err.rfind("cannot remove " + stuck + ".json: ", 0), 0u) << err;
    EXPECT_TRUE(exists(spool / (stuck + ".txt")));
}

// Negative pids have ids of the "--" form; retention takes them like any
// other (one grammar of ids for writer and readers).
TEST(Retention, NegativePidsAreCrashesToo)
{
    SpoolDir spool;
    std::vector<std::string> made;
    // The seconds follow the pid, 02 to 06, so made runs from oldest to newest.
    for (int pid = -2; pid >= -6; --pid)
        made.push_back(spool.add_crash("2026-12-22T10:00:0" + std::to_string(-pid) + "Z", "neg", pid));
    // The second dash is the minus sign of pid -2.
    EXPECT_EQ(made[0], "20261222T100002Z--2-1");
    std::vector<SpoolCrash> crashes;
    std::string err;
    ASSERT_TRUE(scan_spool(spool.fd(), &crashes, &err)) << err;
    ASSERT_EQ(crashes.size(), 5u);
    EXPECT_EQ(crashes[0].pid, -2);
    RetentionLimits limits;
    limits.max_count = 1;
    RetentionResult result;
    ASSERT_TRUE(enforce_retention(spool.fd(), limits, at("2026-12-22T10:00:10Z"), &result, &err)) << err;
    // All five share one signature, so with room for one the newest stays and the other four go,
    // oldest first.
    EXPECT_EQ(result.evicted, (std::vector<std::string>(made.begin(), made.end() - 1)));
    EXPECT_TRUE(exists(spool / (made.back() + ".json")));
}

// A field of the wrong type counts as missing: the crash is still found,
// by its id's time, and a warning names the file.
TEST(Retention, WronglyTypedFieldsCountAsMissing)
{
    SpoolDir spool;
    write_file(spool / "20261222T100000Z-1-1.json", R"({"time":5,"signature":["x"]})");
    write_file(spool / "20261222T100001Z-2-2.json", R"({"time":"2026-12-22T09:00:00Z","signature":"s"})");
    std::vector<SpoolCrash> crashes;
    std::vector<std::string> warnings;
    std::string err;
    ASSERT_TRUE(scan_spool(spool.fd(), &crashes, &err, nullptr, &warnings)) << err;
    ASSERT_EQ(crashes.size(), 2u);
    // A usable time in the .json wins over the id: 09:00:00 puts this crash first, though its id
    // says 10:00:01.
    EXPECT_EQ(crashes[0].id, "20261222T100001Z-2-2");
    EXPECT_EQ(crashes[1].time, at("2026-12-22T10:00:00Z"));
    EXPECT_EQ(crashes[1].signature, "");
    // One warning for each bad field, and none for the second file, whose fields are both strings.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "20261222T100000Z-1-1.json: time is a number, not a string; taken as unknown",
                            "20261222T100000Z-1-1.json: signature is an array, not a string; taken as unknown"}));
}

TEST(Retention, OrphanedFilesGoOnceTheyAreOld)
{
    SpoolDir spool;
    const std::string kept = spool.add_crash("2026-12-22T10:00:00Z", "s", 1);
    // Left by an eviction cut short, and one of a crash being published.
    write_file(spool / "20261222T090000Z-2-1.txt", "old");
    write_file(spool / "20261222T090000Z-2-1.mcap.zst", "old");
    write_file(spool / "20261222T100000Z-3-1.mcap", "new");
    write_file(spool / "notes.txt", "not a crash file");
    const int64_t now = at("2026-12-22T10:30:00Z");
    // One hour and five seconds lie on either side of the age at which an orphan is removed.
    const time_t old_t = static_cast<time_t>(now - 3600), new_t = static_cast<time_t>(now - 5);
    // utimensat takes the access time first, then the modification time; both are set alike.
    const struct timespec old_time[2] = {{old_t, 0}, {old_t, 0}};
    const struct timespec new_time[2] = {{new_t, 0}, {new_t, 0}};
    // notes.txt is made just as old, so only its name, which is no crash id, can save it.
    for (const char *name : {"20261222T090000Z-2-1.txt", "20261222T090000Z-2-1.mcap.zst", "notes.txt"})
        ASSERT_EQ(utimensat(spool.fd(), name, old_time, 0), 0);
    ASSERT_EQ(utimensat(spool.fd(), "20261222T100000Z-3-1.mcap", new_time, 0), 0);

    RetentionResult result;
    std::string err;
    // No limit is set, so orphans must be cleared even when no crash has to go.
    ASSERT_TRUE(enforce_retention(spool.fd(), RetentionLimits{}, now, &result, &err)) << err;
    // Expected in order of name, .mcap.zst before .txt, although the files were written the other
    // way round.
    EXPECT_EQ(result.orphans, (std::vector<std::string>{"20261222T090000Z-2-1.mcap.zst", "20261222T090000Z-2-1.txt"}));
    EXPECT_TRUE(result.evicted.empty());
    EXPECT_FALSE(exists(spool / "20261222T090000Z-2-1.txt"));
    EXPECT_TRUE(exists(spool / "20261222T100000Z-3-1.mcap"));
    EXPECT_TRUE(exists(spool / "notes.txt"));
    // Its .json is there, so this .txt is part of a crash and no orphan.
    EXPECT_TRUE(exists(spool / (kept + ".txt")));
}

} // namespace
