// Flood control: a burst per signature within the interval is stored,
// the rest are counted as repeats on the newest stored crash's JSON.
#include "flood.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "limits_test.h"

using namespace mortix_tool;
using limits_test::read_file;
using limits_test::SpoolDir;

namespace {

// Publishes as the collector does: a temporary file renamed into place.
bool publish_by_rename(int dirfd, const std::string &name, const std::string &content, std::string *err)
{
    const std::string tmp = ".tmp-" + name;
    const int fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        *err = "write failed";
        if (fd >= 0)
            close(fd);
        return false;
    }
    close(fd);
    return renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) == 0;
}

// Thirty crashes arrive one second apart, so all fall inside the 3600 second window. With a burst
// of 3, i = 0, 1 and 2 are stored and i = 3 to 29 give 27 repeats.
TEST(Flood, ThirtyCrashesOfOneProgramWithABurstOfThree)
{
    SpoolDir spool;
    FloodGate gate(3600, 3);
    const std::string sig = "app 11 app+0x1234";
    int stored = 0, repeats = 0;
    std::string newest;
    const int64_t t0 = 1797934500;
    for (int i = 0; i < 30; i++) {
        const int64_t now = t0 + i;
        // The gate is used in two steps, because the id it must remember exists only once the
        // crash has been written: admit() gives the decision, then stored() records the time and
        // the new id.
        if (gate.admit(sig, now)) {
            newest = spool.add_crash(rfc3339_utc(static_cast<time_t>(now)), sig, 100 + i);
            gate.stored(sig, now, newest);
            stored++;
        } else {
            // A repeat does not move the newest id, so all 27 are added to the third crash's JSON.
            ASSERT_EQ(gate.newest(sig), newest);
            std::string err;
            ASSERT_TRUE(count_repeat(spool.fd(), gate.newest(sig), now, publish_by_rename, &err)) << err;
            repeats++;
        }
    }
    EXPECT_EQ(stored, 3);
    EXPECT_EQ(repeats, 27);
    const auto doc = nlohmann::json::parse(read_file(spool / (newest + ".json")));
    EXPECT_EQ(doc["repeats"], 27);
    // The last repeat comes at i = 29, and its time replaces the previous one at each count.
    EXPECT_EQ(doc["last_seen"], rfc3339_utc(static_cast<time_t>(t0 + 29)));
    EXPECT_EQ(doc["id"], newest) << "the rest of the record is kept";
    // The pid was written as 100 + i, so 102 shows that the record is the one stored at i = 2 and
    // that its other fields survived the rewriting.
    EXPECT_EQ(doc["pid"], 102);

    // A different crash that follows is stored.
    EXPECT_TRUE(gate.admit("other 6 other+0x10", t0 + 30));
}

// With a 60 second window and a burst of 2, the stores at 0 and 30 both still count at 59. At 60
// the first is exactly 60 seconds old and no longer counts, so the window's old end is exclusive.
TEST(Flood, WindowSlidesAndZeroTurnsItOff)
{
    FloodGate gate(60, 2);
    gate.stored("s", 0, "a");
    gate.stored("s", 30, "b");
    EXPECT_FALSE(gate.admit("s", 59));
    EXPECT_TRUE(gate.admit("s", 60)) << "the first one left the window";
    gate.stored("s", 60, "c");
    // The store at 30 is 59 seconds old here and still counts along with the one at 60, so the
    // burst is used up again.
    EXPECT_FALSE(gate.admit("s", 89));
    EXPECT_EQ(gate.newest("s"), "c");
    EXPECT_EQ(gate.newest("unknown"), "");

    // Either value being zero is enough to disable the gate. Ten crashes within ten seconds would
    // exceed a burst of 2, yet each one must be admitted.
    for (FloodGate off : {FloodGate(0, 2), FloodGate(60, 0)}) {
        for (int i = 0; i < 10; i++) {
            EXPECT_TRUE(off.admit("s", i));
            off.stored("s", i, std::to_string(i));
        }
    }
}

// Both "s" crashes, at 100 and 200, are within 1000 seconds of 300 and fill the burst of 2. At
// 1100 the first is exactly 1000 seconds old and drops out.
TEST(Flood, SeededFromTheSpoolAfterARestart)
{
    std::vector<SpoolCrash> crashes(3);
    crashes[0] = {"old", 100, "s", 0, {}};
    crashes[1] = {"new", 200, "s", 0, {}};
    // This one has no signature and the same time as "new", so it must neither count for "s" nor
    // be taken as its newest crash.
    crashes[2] = {"unsigned", 200, "", 0, {}};
    FloodGate gate(1000, 2);
    gate.seed(crashes);
    EXPECT_FALSE(gate.admit("s", 300));
    EXPECT_EQ(gate.newest("s"), "new");
    EXPECT_TRUE(gate.admit("s", 1100)) << "the older one left the window";
}

TEST(Flood, RepeatCountErrors)
{
    SpoolDir spool;
    std::string err;
    EXPECT_FALSE(count_repeat(spool.fd(), "20261222T101500Z-1-1", 0, publish_by_rename, &err));
    EXPECT_EQ(err, "cannot open 20261222T101500Z-1-1.json: No such file or directory");

    // An array parses as valid JSON but has no named fields to hold a count, so it gets an error
    // of its own.
    limits_test::write_file(spool / "20261222T101500Z-1-2.json", "[1,2]");
    EXPECT_FALSE(count_repeat(spool.fd(), "20261222T101500Z-1-2", 0, publish_by_rename, &err));
    EXPECT_EQ(err, "20261222T101500Z-1-2.json is not a JSON object");

    // A failing publish is passed on, and the file stays as it was.
    const std::string id = spool.add_crash("2026-12-22T10:15:00Z", "s", 1);
    const std::string before = read_file(spool / (id + ".json"));
    // This publisher leaves the directory alone and only reports an error, so any change to the
    // file would have to come from count_repeat() writing to it directly.
    auto fail = [](int, const std::string &, const std::string &, std::string *why) {
        *why = "No space left on device";
        return false;
    };
    EXPECT_FALSE(count_repeat(spool.fd(), id, 0, fail, &err));
    EXPECT_EQ(err, "No space left on device");
    EXPECT_EQ(read_file(spool / (id + ".json")), before);
}

} // namespace
