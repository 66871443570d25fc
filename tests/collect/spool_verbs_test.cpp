// list, show, rm, stats and vacuum on a spool laid out here by hand, file by
// file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.h"
#include "spool.h"
#include "tool_run.h"

namespace {

using mortix_test::RunResult;

// One crash as SetUp publishes it: json is the stored document without its final newline, and size
// is the total that capture_of pads up to. The sizes exercise three forms of SIZE: 812 shows as
// 812B, 55296 is 54 * 1024 and shows as 54K, and 5530 / 1024 is just over 5.4 and shows as 5.4K.
struct Crash {
    const char *id;
    const char *json;
    size_t size; // of its three files, so that SIZE shows each unit
};

// Three crashes: two of app (one partial, one with repeats), one exit of
// a tool.  Written out of order: listing sorts them.
const Crash kCrashes[] = {
    {"20261222T101500Z-1234-7",
     R"({"pid":1234,"pids":[1234,1235,1236],"id":"20261222T101500Z-1234-7","time":"2026-12-22T10:15:00Z","signal":11,"exit_code":null,"core_dumped":true,"exe":"/usr/bin/app","partial":false,"repeats":27})",
     812},
    {"20261221T080000Z-77-3",
     R"({"pid":77,"pids":[77],"id":"20261221T080000Z-77-3","time":"2026-12-21T08:00:00Z","signal":null,"exit_code":3,"core_dumped":false,"exe":"/sbin/tool","partial":false})",
     55296},
    {"20261222T101500Z-1300-10",
     R"({"pid":1300,"pids":[1300,1301],"id":"20261222T101500Z-1300-10","time":"2026-12-22T10:15:00Z","signal":6,"exit_code":null,"core_dumped":false,"exe":"/usr/bin/app","partial":true})",
     5530},
};
// These follow the positions in kCrashes, which are not in time order: index 1 is the oldest
// crash. Reordering the array without changing this line would make the names point at the wrong
// crashes.
const char *const kId1234 = kCrashes[0].id, *const kId77 = kCrashes[1].id, *const kId1300 = kCrashes[2].id;

// Serves both as the report SetUp stores and as the text the show tests expect back, so both sides
// change together.
std::string report_of(const Crash &c)
{
    return std::string("report of ") + c.id + "\n";
}

// The capture, padded to make up the crash's size.
std::string capture_of(const Crash &c)
{
    // The head carries the id, so show --mcap can be checked to return this crash's capture and
    // not another's.
    const std::string head = std::string("capture of ") + c.id;
    // The 1 is the newline SetUp adds after the JSON. For the tool crash: 55296 - 32 (report) - 32
    // (head) - 164 (JSON) - 1 leaves 55067 dots. A crash's size must be at least the sum of those
    // parts, because the subtraction is unsigned and would wrap to a huge count.
    return head + std::string(c.size - report_of(c).size() - head.size() - std::strlen(c.json) - 1, '.');
}

// Local time is one without a zone file, so the emulator needs none.
constexpr const char *kZone = "CET-1";

// The table as a person reads it, in local time and in UTC.
const std::string kTable =
    "ID                        TIME                      PID  SIGNAL   EXE   TASKS  SIZE  NOTE\n"
    "20261221T080000Z-77-3     2026-12-21 09:00:00 CET    77  exit 3   tool      1   54K\n"
    "20261222T101500Z-1234-7   2026-12-22 11:15:00 CET  1234  SIGSEGV  app       3  812B  +27 repeats\n"
    "20261222T101500Z-1300-10  2026-12-22 11:15:00 CET  1300  SIGABRT  app       2  5.4K  partial\n";
// What -r -n 2 gives: the newest two, newest first. Both crashes fall in the same second, so the
// rest of the id decides their order. EXE is one column narrower than in kTable because the row
// with tool is gone.
const std::string kTableUtcNewestTwo =
    "ID                        TIME                      PID  SIGNAL   EXE  TASKS  SIZE  NOTE\n"
    "20261222T101500Z-1300-10  2026-12-22 10:15:00 UTC  1300  SIGABRT  app      2  5.4K  partial\n"
    "20261222T101500Z-1234-7   2026-12-22 10:15:00 UTC  1234  SIGSEGV  app      3  812B  +27 repeats\n";

// Gives each test its own spool holding the three crashes, and a fixed time zone. Tests may add,
// remove or overwrite files freely, since nothing carries over to the next one.
class SpoolVerbs : public ::testing::Test {
protected:
    // A failed ASSERT here ends SetUp and makes gtest skip the test body, but TearDown still runs
    // and restores the zone.
    void SetUp() override
    {
        // The value is copied before setenv, which may invalidate the pointer getenv returned.
        // had_tz_ keeps an unset TZ apart from an empty one, so that TearDown can restore either.
        const char *tz = std::getenv("TZ");
        saved_tz_ = tz != nullptr ? tz : "";
        had_tz_ = tz != nullptr;
        // POSIX zone strings count hours west of UTC, so CET-1 lies one hour ahead: 10:15:00Z is
        // shown as 11:15:00 CET. It has no daylight saving rule, so the offset is the same for
        // every date.
        setenv("TZ", kZone, 1);
        dir_ = mortix_test::scratch_dir();
        spool_ = dir_ + "/spool";
        mortix_tool::Spool s;
        std::string err;
        // Passes true because the spool directory does not exist yet; put_json opens the same path
        // later with false.
        ASSERT_TRUE(s.open(spool_, true, &err)) << err;
        for (const Crash &c : kCrashes) {
            mortix_tool::CrashId id;
            ASSERT_TRUE(mortix_tool::parse_crash_id(c.id, &id));
            // The newline added to the JSON is the one capture_of subtracts; leaving it out would
            // make each total one byte short of the size in kCrashes.
            ASSERT_TRUE(s.publish_crash(id, report_of(c), capture_of(c), std::string(c.json) + "\n", false, &err))
                << err;
        }
    }
    // Removes the whole scratch directory, and with it the spool and any config file a test wrote
    // beside it.
    void TearDown() override
    {
        mortix_test::run_command({"rm", "-rf", dir_});
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
    }

    // Runs the tool on this test's spool by putting --spool right after the verb: {"list", "-r"}
    // becomes {"list", "--spool", spool_, "-r"}. The first argument must therefore be the verb,
    // and args must not be empty.
    RunResult tool(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"--spool", spool_});
        return mortix_test::run_tool(args);
    }

    // The ids that list prints, by the first word of each line.
    std::vector<std::string> listed(std::vector<std::string> args, int *status)
    {
        // The header has to be left out, or its first word, ID, would be taken for a crash id.
        args.insert(args.begin(), {"list", "--no-legend"});
        const RunResult r = tool(args);
        *status = r.exit_code;
        std::vector<std::string> ids;
        std::istringstream lines(r.out);
        // A line without a space is kept whole, since find then returns npos. Empty output gives
        // an empty vector, which is how the tests express that nothing matched.
        for (std::string line; std::getline(lines, line);)
            ids.push_back(line.substr(0, line.find(' ')));
        // Any warning fails the calling test, so this helper suits only spools whose documents are
        // all well formed. Tests that expect warnings call tool directly.
        EXPECT_EQ(r.err, "");
        return ids;
    }

    // Publishes ID.json alone.
    void put_json(const std::string &id, const std::string &json)
    {
        // An ASSERT that fails in here returns from this helper only; the calling test goes on
        // with the document missing.
        mortix_tool::Spool s;
        std::string err;
        ASSERT_TRUE(s.open(spool_, false, &err)) << err;
        // WronglyTypedFieldsAreShownAsUnknown publishes the same name once per case, so this call
        // has to replace a document that is already there.
        ASSERT_TRUE(s.publish(id + ".json", json + "\n", true, &err)) << err;
    }

    // dir_ is the scratch root and spool_ a directory inside it. saved_tz_ means something only
    // while had_tz_ is true.
    std::string dir_, spool_, saved_tz_;
    bool had_tz_ = false;
};

// The table: a header, local time or UTC, signal names, human sizes, the
// note; columns as wide as what they hold; --no-legend leaves the header out.
TEST_F(SpoolVerbs, ListTable)
{
    // Whole outputs are compared, so the spacing is part of the check. Without the header, columns
    // shrink to their values: TASKS is five wide in kTable but one wide in the --no-legend rows.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"list"}, kTable},
        {{"list", "--utc", "-r", "-n", "2"}, kTableUtcNewestTwo},
        {{"list", "--no-legend", "--exe", "tool"},
         "20261221T080000Z-77-3  2026-12-21 09:00:00 CET  77  exit 3  tool  1  54K\n"},
        {{"list", "--no-legend", "--utc", "--pid", "1300"},
         "20261222T101500Z-1300-10  2026-12-22 10:15:00 UTC  1300  SIGABRT  app  2  5.4K  partial\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        const RunResult r = tool(c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // A realtime signal has no name; a stopped task neither signal nor exit.
    put_json("20261223T000000Z-5-20", R"({"signal":40,"exit_code":null,"exe":"/bin/a","pids":[5]})");
    put_json("20261223T000000Z-6-21", R"({"signal":null,"exit_code":null,"exe":"/bin/a\u001b[2J","pids":[6]})");
    // Both documents lack a time, so it comes from the id. It equals the --since bound exactly,
    // which shows that the bound is inclusive. With only a .json present, SIZE is that document
    // plus its newline: 56 + 1 gives 57B.
    const RunResult r = tool({"list", "--no-legend", "--utc", "--since", "2026-12-23T00:00:00Z"});
    EXPECT_EQ(r.out, "20261223T000000Z-5-20  2026-12-23 00:00:00 UTC  5  signal 40  a         1  57B\n"
                     "20261223T000000Z-6-21  2026-12-23 00:00:00 UTC  6  stopped    a\\x1b[2J  1  68B\n");
}

// Oldest first is the default order. -n picks the newest crashes and -r only turns the order
// round, wherever it stands on the command line. --signal takes a number or a name, with or
// without SIG and in either case; --exe takes a base name or a full path.
TEST_F(SpoolVerbs, ListFiltersAndOrder)
{
    const std::vector<std::string> all{kId77, kId1234, kId1300};
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> ids;
    } cases[] = {
        {{}, 0, all},
        {{"-r"}, 0, {kId1300, kId1234, kId77}},
        {{"-n", "1"}, 0, {kId1300}},
        {{"-n", "2", "-r"}, 0, {kId1300, kId1234}},
        {{"--pid", "77"}, 0, {kId77}},
        {{"--pid=1234"}, 0, {kId1234}},
        {{"--exe", "app"}, 0, {kId1234, kId1300}},
        {{"--exe", "/sbin/tool"}, 0, {kId77}},
        {{"--signal", "SEGV"}, 0, {kId1234}},
        {{"--signal", "sigabrt"}, 0, {kId1300}},
        {{"--signal", "6"}, 0, {kId1300}},
        {{"--pid", "5"}, 1, {}},
    };
    for (const Case &c : cases) {
        // The first case has no arguments, and calling back() on an empty vector is undefined,
        // hence the separate label.
        SCOPED_TRACE(c.args.empty() ? "list" : c.args[0] + " " + c.args.back());
        // Starts at a value no case expects, so a status that was never set cannot pass for a real
        // one.
        int status = -1;
        EXPECT_EQ(listed(c.args, &status), c.ids);
        EXPECT_EQ(status, c.status);
    }
    // With --json an empty result is still a valid document, an empty array, while the exit status
    // of 1 reports that nothing matched.
    const RunResult r = tool({"list", "--exe", "other", "--json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "[]\n");
}

// Every form of a time argument, local ones in the zone set; the crash
// an hour old places the relative forms.
TEST_F(SpoolVerbs, ListTimeArguments)
{
    // The relative cases leave wide margins around the hour: -2h reaches back past the crash and
    // -30min does not, so a slow run does not change the result. The expected lists also count on
    // the fixed crashes being older than this one, which comes last wherever it appears with them.
    const time_t now = std::time(nullptr);
    const mortix_tool::CrashId recent = mortix_tool::make_crash_id(now - 3600, 42, 50);
    put_json(recent.text, R"({"time":")" + mortix_tool::rfc3339_utc(recent.time) + R"(","pids":[42]})");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> ids;
    } cases[] = {
        {{"--since", "-2h"}, {recent.text}},
        {{"--since", "-30min"}, {}},
        {{"--since", "now"}, {}},
        {{"--until", "-2h"}, {kId77, kId1234, kId1300}},
        {{"--until", "yesterday"}, {kId77, kId1234, kId1300}},
        {{"--since", "-1d", "--until", "-10s"}, {recent.text}},
        {{"--since", "2026-12-22"}, {kId1234, kId1300, recent.text}}, // 2026-12-21T23:00:00Z
        {{"--since", "2026-12-22 11:15"}, {kId1234, kId1300, recent.text}},
        {{"--until", "2026-12-22 11:14:59"}, {kId77}},
        {{"--until", "2026-12-22T10:14:59Z"}, {kId77}},
        {{"--since", "2026-12-22T11:15:00+01:00", "--until", "2026-12-22T10:15:00Z"}, {kId1234, kId1300}},
        {{"--since", "@1797934501"}, {recent.text}},
        {{"--until=@1797934500"}, {kId77, kId1234, kId1300}},
    };
    // Both bounds are inclusive. @1797934500 is 2026-12-22T10:15:00Z, the second of two crashes:
    // --until with that value keeps them, and --since one second later drops them. The case with
    // +01:00 and Z names that same instant twice, a window of one second that still holds both.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        int status = -1;
        EXPECT_EQ(listed(c.args, &status), c.ids);
        EXPECT_EQ(status, c.ids.empty() ? 1 : 0);
    }
}

// Usage errors say what would be right: an example of each time form, a
// pid of at least 1, and no range nobody can read.
TEST_F(SpoolVerbs, ListUsageErrors)
{
    // Kept in one place because both time options must end their message with the same list. The T
    // form needs a zone: 2026-12-24T04:40 is refused, while the same time written with a space is
    // one of the examples.
    const std::string examples = "(examples: 2026-12-24T04:40:00Z, 2026-12-24 04:40, 2026-12-24, today, "
                                 "yesterday, now, -30min, -2h, -3d, @1766551200)";
    const std::string usage = "Usage: mortix list [OPTIONS]\nRun 'mortix list --help' for more.\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--pid", "0"}, "--pid: expects a pid of at least 1, not '0'"},
        {{"--pid=-4"}, "--pid: expects a pid of at least 1, not '-4'"},
        {{"--pid", "99999999999999999999"}, "--pid: expects a pid of at least 1, not '99999999999999999999'"},
        {{"-n", "0"}, "-n: expects a whole number of at least 1, not '0'"},
        {{"--since", "tomorrow"}, "--since: not a time: 'tomorrow' " + examples},
        {{"--until", "2026-12-24T04:40"}, "--until: not a time: '2026-12-24T04:40' " + examples},
        {{"--signal", "NOPE"}, "--signal: not a signal: NOPE"},
        {{"extra"}, "unexpected argument: extra"},
    };
    // Each message is compared in full, with stdout empty and status 2, which keeps a usage error
    // apart from the 1 of a search without matches. The pid of twenty nines does not fit in 64
    // bits; it must be refused with its text quoted, not cut down to some other pid.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args{"list"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = tool(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "mortix list: " + c.err + "\n" + usage);
    }
}

// One summary object per crash, not the whole documents; size is the
// bytes of its files (report, capture, document).
TEST_F(SpoolVerbs, ListJsonIsOneSummaryPerCrash)
{
    // The stored document has neither signature nor repeats, so they appear as null and 0. tasks
    // is the number of entries in pids, and signal_name is null because the tool exited without a
    // signal.
    RunResult r = tool({"list", "--json", "--exe", "tool"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, R"([{"id":"20261221T080000Z-77-3","time":"2026-12-21T08:00:00Z","pid":77,"exe":"/sbin/tool",)"
                     R"("signal":null,"signal_name":null,"exit_code":3,"tasks":1,"partial":false,"signature":null,)"
                     R"("repeats":0,"size":55296}])"
                     "\n");
    r = tool({"list", "--json", "-n", "1"});
    // rfind with position 0 can match only at the start, so this is a test for a prefix. The same
    // idiom is used further down.
    EXPECT_EQ(r.out.rfind(R"([{"id":"20261222T101500Z-1300-10","time":"2026-12-22T10:15:00Z")", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(R"("signal":6,"signal_name":"SIGABRT","exit_code":null,"tasks":2,"partial":true,)"),
              std::string::npos)
        << r.out;
}

// A field of the wrong type counts as missing: the crash is still listed
// with that field unknown, and a warning names the file; nothing aborts.
TEST_F(SpoolVerbs, WronglyTypedFieldsAreShownAsUnknown)
{
    // The pid column shows 5 in every row, though no document has a pid field and two have no
    // usable pids: it comes from the id. Sizes count the newline put_json adds, so [1,2] is 6B.
    struct Case {
        const char *json, *line, *warning;
    } cases[] = {
        {R"({"signal":11,"exit_code":null,"core_dumped":false,"exe":"/bin/a","pids":[5],"partial":"no"})",
         "20261223T000000Z-5-20  2026-12-23 00:00:00 UTC  5  SIGSEGV  a  1  92B  partial: ?",
         "partial is a string, not true or false"},
        {R"({"signal":11,"exit_code":null,"core_dumped":"yes","exe":"/bin/a","pids":[5],"partial":false})",
         "20261223T000000Z-5-20  2026-12-23 00:00:00 UTC  5  SIGSEGV  a  1  93B",
         "core_dumped is a string, not true or false"},
        {R"({"signal":"SEGV","exit_code":null,"exe":7,"pids":{},"repeats":-1})",
         "20261223T000000Z-5-20  2026-12-23 00:00:00 UTC  5  ?  ?  ?  66B  repeats: ?",
         "signal is a string, not an integer"},
        {"[1,2]", "20261223T000000Z-5-20  2026-12-23 00:00:00 UTC  5  ?  ?  ?  6B",
         "20261223T000000Z-5-20.json: not a JSON object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        put_json("20261223T000000Z-5-20", c.json);
        RunResult r = tool({"list", "--no-legend", "--utc", "--pid", "5"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, std::string(c.line) + "\n");
        EXPECT_EQ(r.err.rfind("mortix list: 20261223T000000Z-5-20.json: ", 0), 0u) << r.err;
        // Searches instead of comparing, because one document can have several bad fields; the
        // third case has four.
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        r = tool({"list", "--json", "--pid", "5"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.rfind(R"([{"id":"20261223T000000Z-5-20","time":"2026-12-23T00:00:00Z","pid":5,)", 0), 0u)
            << r.out;
    }
}

// MATCH: an id, a unique prefix, latest, a pid, an executable's name or
// path; the newest match is taken.
TEST_F(SpoolVerbs, ShowByMatch)
{
    // 20261221 is all digits, yet it has to find the crash whose id starts with it, while 77 and
    // 1234 are taken as pids. app fits two crashes, and the newer, kId1300, must win.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"show", kId1234}, 0, report_of(kCrashes[0])},
        {{"show", "20261222T101500Z-1234"}, 0, report_of(kCrashes[0])},
        {{"show", "20261221"}, 0, report_of(kCrashes[1])},
        {{"show", "latest"}, 0, report_of(kCrashes[2])},
        {{"show", "77"}, 0, report_of(kCrashes[1])},
        {{"show", "1234"}, 0, report_of(kCrashes[0])},
        {{"show", "app"}, 0, report_of(kCrashes[2])},
        {{"show", "/usr/bin/app"}, 0, report_of(kCrashes[2])},
        {{"show", "tool"}, 0, report_of(kCrashes[1])},
        {{"show", "--json", kId77}, 0, std::string(kCrashes[1].json) + "\n"},
        {{"show", "--mcap", "latest"}, 0, capture_of(kCrashes[2])},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        const RunResult r = tool(c.args);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // A crash without its .json is not present, whatever else lies there.
    mortix_test::write_file(spool_ + "/20261223T000000Z-5-11.txt", "orphan");
    // The orphan's id is newer than any real crash's, so it would also become latest if a .txt
    // alone counted as a crash.
    EXPECT_EQ(tool({"show", "20261223T000000Z-5-11"}).exit_code, 1);
    EXPECT_EQ(tool({"show", "latest"}).out, report_of(kCrashes[2]));
}

// What went wrong, in words a person can act on.
TEST_F(SpoolVerbs, ShowErrors)
{
    // The link leads to a valid document in the same spool, so only its being a link can cause the
    // refusal, not a missing or broken target.
    ASSERT_EQ(symlink((spool_ + "/" + kId77 + ".json").c_str(), (spool_ + "/20261223T000000Z-5-20.json").c_str()), 0);
    const std::string usage = "Usage: mortix show [OPTIONS] [MATCH]\nRun 'mortix show --help' for more.\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"show", "20261222T1015"}, 1,
         "mortix show: 20261222T1015 names 2 crashes; give more of the id:\n"
         "  20261222T101500Z-1234-7\n"
         "  20261222T101500Z-1300-10\n"},
        {{"show", "--json", "20261223T000000Z-5-20"}, 3,
         "mortix show: 20261223T000000Z-5-20.json is a symbolic link; refusing it\n"},
        {{"show", "20261222T101500Z-1234-8"}, 1, "mortix show: no such crash: 20261222T101500Z-1234-8\n"},
        {{"show", "0"}, 2, "mortix show: a pid is at least 1, not 0\n"},
        {{"show", "../stats"}, 1,
         "mortix show: no crash matches ../stats (an id, an id prefix, latest, a pid or an executable)\n"},
        {{"show", "--json", "--mcap", "latest"}, 2, "mortix show: --json excludes --mcap\n" + usage},
        {{"show"}, 2,
         "mortix show: MATCH is required (a crash id, an id prefix, latest, a pid or an executable)\n" + usage},
    };
    // Status 1 means no single crash was found, 2 a wrong command line and 3 a spool file that is
    // refused. stdout has to stay empty in each case, so that a script never takes an error for a
    // report.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        const RunResult r = tool(c.args);
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // list names the link and goes on with what the id says.
    const RunResult r = tool({"list", "--no-legend", "--utc", "--pid", "5"});
    // One bad entry does not fail the listing. Its fields are unknown and its size is 0B, so the
    // bytes of the link's target are not counted.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "20261223T000000Z-5-20  2026-12-23 00:00:00 UTC  5  ?  ?  ?  0B\n");
    EXPECT_EQ(r.err, "mortix list: 20261223T000000Z-5-20.json is a symbolic link; refusing it\n");
}

// vacuum --before TIME: every crash older than TIME goes, whatever its
// signature; TIME takes the forms list takes.
TEST_F(SpoolVerbs, VacuumBefore)
{
    // With every limit at 0, no limit removes anything, and each removal below is due to --before
    // alone. The spool comes from this file, which is why these runs call run_tool directly and
    // not the fixture's tool().
    const std::string conf = dir_ + "/collect.conf";
    mortix_test::write_file(conf, "[Collect]\nSpool=" + spool_ + "\nMaxCount=0\nMaxUse=0\nKeepFree=0\nMaxAgeSec=0\n");
    RunResult r = mortix_test::run_tool({"vacuum", "--config", conf, "--before", "2026-12-22 11:15"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("removed ") + kId77 + "\n") << "the two at 11:15 itself stay";
    r = mortix_test::run_tool({"vacuum", "--config", conf, "--before", "tomorrow"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind("mortix vacuum: --before: not a time: 'tomorrow' (examples: ", 0), 0u) << r.err;
    // A bound of now would take in every crash, so it is refused as a usage error. The last run
    // still finds both remaining crashes, which shows that neither refused run removed them.
    r = mortix_test::run_tool({"vacuum", "--config", conf, "--before", "now"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "mortix vacuum: --before: now is not in the past\n"
                     "Usage: mortix vacuum [OPTIONS]\nRun 'mortix vacuum --help' for more.\n");
    // One second past the two crashes at 1797934500. The comparison is strict, so the first run,
    // with the bound at exactly their time, had to leave them.
    r = mortix_test::run_tool({"vacuum", "--config", conf, "--before=@1797934501"});
    EXPECT_EQ(r.out, std::string("removed ") + kId1234 + "\nremoved " + kId1300 + "\n");
}

// --json --full puts back what the index leaves to the capture, and
// keeps the index's backtraces; tasks the cap left out come back too.
TEST_F(SpoolVerbs, ShowFullPutsTheCaptureBack)
{
    mortix_tool::Spool s;
    std::string err;
    ASSERT_TRUE(s.open(spool_, false, &err)) << err;
    mortix_tool::CrashId id;
    ASSERT_TRUE(mortix_tool::parse_crash_id("20261222T101500Z-20072-30", &id));
    const std::string mcap = mortix_test::read_file(MORTIX_DATA_DIR "/crash_threads.mcap");
    ASSERT_FALSE(mcap.empty());
    // The index lists three pids but only two tasks: 20074 is the one counted by tasks_left_out,
    // and its data can come only from the capture.
    const std::string index =
        R"({"pid":20072,"pids":[20072,20074,20073],"tasks":[{"pid":20072,"backtrace":[{"pc":1}],)"
        R"("backtrace_stopped":null},{"pid":20073,"backtrace":[],"backtrace_stopped":"left out"}],"tasks_left_out":1})";
    ASSERT_TRUE(s.publish_crash(id, "report\n", mcap, index + "\n", false, &err)) << err;

    // Without --full the stored document comes back byte for byte, even though it is incomplete.
    RunResult r = tool({"show", "--json", id.text});
    EXPECT_EQ(r.out, index + "\n");
    r = tool({"show", "--json", "--full", id.text});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out);
    // An ASSERT, because the checks below index up to tasks[2]. The tasks come back in the order
    // of pids (20072, 20074, 20073), so the restored task stands in the middle and not at the end.
    ASSERT_EQ(doc["tasks"].size(), 3u);
    EXPECT_FALSE(doc.contains("tasks_left_out"));
    const auto &tasks = doc["tasks"];
    EXPECT_EQ(tasks[0]["pid"], 20072);
    // This is the frame written into the index above, so the merge must not replace it with
    // anything taken from the capture.
    EXPECT_EQ(tasks[0]["backtrace"], nlohmann::ordered_json::parse(R"([{"pc":1}])"));
    EXPECT_TRUE(tasks[0]["registers"].is_object());
    EXPECT_TRUE(tasks[0]["stack"]["bytes"].is_string());
    EXPECT_EQ(tasks[1]["pid"], 20074);
    EXPECT_FALSE(tasks[1].contains("backtrace")) << "left out of the index";
    EXPECT_EQ(tasks[2]["backtrace_stopped"], "left out");
    EXPECT_EQ(tool({"show", "--full", id.text}).exit_code, 2) << "--full needs --json";
}

TEST_F(SpoolVerbs, RmRemovesAndNamesTheMissing)
{
    // A crash has to go with all its files, so the .txt is checked as well as the listing.
    RunResult r = tool({"rm", "20261222T101500Z-1234-7", "20261221T080000Z-77-3"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    int listed_status = -1;
    EXPECT_EQ(listed({}, &listed_status), std::vector<std::string>{kId1300});
    struct stat st {};
    EXPECT_NE(stat((spool_ + "/20261222T101500Z-1234-7.txt").c_str(), &st), 0);

    // The first id is already gone, but the second must still be removed: the missing one is
    // named, the status becomes 1, and the list that follows exits with 1 because no crash is
    // left.
    r = tool({"rm", "20261221T080000Z-77-3", "20261222T101500Z-1300-10"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mortix rm: no such crash: 20261221T080000Z-77-3\n");
    EXPECT_EQ(tool({"list"}).exit_code, 1);

    // Without its .json a crash may be being published: its files stay.
    mortix_test::write_file(spool_ + "/20261223T000000Z-5-11.txt", "publishing");
    EXPECT_EQ(tool({"rm", "20261223T000000Z-5-11"}).exit_code, 1);
    // stat returns 0 only if the file is still there.
    EXPECT_EQ(stat((spool_ + "/20261223T000000Z-5-11.txt").c_str(), &st), 0);

    // A bad id removes nothing at all.
    EXPECT_EQ(tool({"rm", "stats.json"}).exit_code, 2);
    EXPECT_EQ(tool({"rm"}).exit_code, 2);
}

TEST_F(SpoolVerbs, StatsTextAndJson)
{
    RunResult r = tool({"stats"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mortix stats: no counters in " + spool_ + " yet\n");

    // suppressed and evicted are left out on purpose of the check below: a counter the document
    // lacks is shown as 0, not as unknown.
    const std::string doc =
        R"({"started":"2026-12-22T10:00:00Z","messages":12,"bad_messages":1,"records":5,)"
        R"("partial_records":2,"releases":6,"release_failures":0,"stored":4,"storage_failures":1,)"
        R"("release_latency_ms":{"p50":2,"p99":1001,"max":30004}})"
        "\n";
    mortix_test::write_file(spool_ + "/stats.json", doc);
    r = tool({"stats"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "since              2026-12-22T10:00:00Z\n"
                     "messages           12\n"
                     "bad messages       1\n"
                     "records            5\n"
                     "partial records    2\n"
                     "releases           6\n"
                     "release failures   0\n"
                     "stored             4\n"
                     "storage failures   1\n"
              "suppressed         0\n"
              "evicted            0\n"
                     "release latency    p50 2 ms, p99 1001 ms, max 30004 ms\n");
    r = tool({"stats", "--json"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, doc);
}

// Wrongly typed counters are shown as "?" and named; nothing aborts.
TEST_F(SpoolVerbs, StatsWithWronglyTypedFields)
{
    // A value of the wrong type shows as ?, a missing one as 0: in the second case p50 is ? while
    // max, which is absent, is 0. If release_latency_ms itself is not an object, all three values
    // count as missing and show 0.
    struct Case {
        const char *doc, *shown, *warning;
    } cases[] = {
        {R"({"started":5})", "since              ?\n", "mortix stats: stats.json: started is a number, not a string"},
        {R"({"release_latency_ms":{"p50":"x","p99":3}})", "release latency    p50 ? ms, p99 3 ms, max 0 ms\n",
         "mortix stats: stats.json: release_latency_ms.p50 is a string, not a whole number"},
        {R"({"not_stored":[{"time":5,"pid":9,"reason":"full"}]})", "not stored         ? pid 9: full\n",
         "mortix stats: stats.json: not_stored[0].time is a number, not a string"},
        {R"({"not_stored":[7],"stored":"many"})", "stored             ?\n",
         "mortix stats: stats.json: not_stored[0] is not an object"},
        {R"({"release_latency_ms":[]})", "release latency    p50 0 ms, p99 0 ms, max 0 ms\n",
         "mortix stats: stats.json: release_latency_ms is an array, not an object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.doc);
        mortix_test::write_file(spool_ + "/stats.json", c.doc);
        const RunResult r = tool({"stats"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The other rows are printed too, so only the one under test is looked for. The status
        // stays 0, as a bad field is a warning and not a failure.
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
}

// Uses plain TEST because the fixture would create a good spool; here the path must be missing or
// a link. It therefore makes and removes its own scratch directory.
TEST(SpoolVerbsArgs, MissingOrUnsafeSpool)
{
    const std::string dir = mortix_test::scratch_dir();
    // The link points to an existing directory, so following it would work; the refusal has to
    // come from the link itself.
    ASSERT_EQ(symlink(dir.c_str(), (dir + "/link").c_str()), 0);
    for (const char *verb : {"list", "show", "rm", "stats"}) {
        SCOPED_TRACE(verb);
        std::vector<std::string> args{verb, "--spool", dir + "/none"};
        // show and rm need an operand, or they would stop at a usage error with status 2 before
        // the spool is opened. The crash named here need not exist.
        if (std::string(verb) == "show" || std::string(verb) == "rm")
            args.push_back(std::string(verb) == "show" ? "latest" : "20261222T101500Z-1-1");
        RunResult r = mortix_test::run_tool(args);
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(r.err.rfind(std::string("mortix ") + verb + ": spool " + dir + "/none: ", 0), 0u)
            << r.err;
        // Index 2 is the path after the verb and --spool, so the same command runs again on the
        // link.
        args[2] = dir + "/link";
        r = mortix_test::run_tool(args);
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_NE(r.err.find("is a symbolic link; refusing it"), std::string::npos) << r.err;
        // Help has to work without any spool being named.
        EXPECT_EQ(mortix_test::run_tool({verb, "--help"}).exit_code, 0);
    }
    mortix_test::run_command({"rm", "-rf", dir});
}

} // namespace
