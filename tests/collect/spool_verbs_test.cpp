// list, show, rm and stats on a spool laid out here by hand, file by file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.h"
#include "spool.h"
#include "tool_run.h"

namespace {

using mortix_test::RunResult;

struct Crash {
    const char *id;
    const char *json;
};

// Three crashes: two of app (one partial), one exit of a tool.  Written
// out of order: listing sorts them.
const Crash kCrashes[] = {
    {"20261222T101500Z-1234-7",
     R"({"pid":1234,"pids":[1234,1235,1236],"id":"20261222T101500Z-1234-7","time":"2026-12-22T10:15:00Z","signal":11,"exit_code":null,"core_dumped":true,"exe":"/usr/bin/app","partial":false})"},
    {"20261221T080000Z-77-3",
     R"({"pid":77,"pids":[77],"id":"20261221T080000Z-77-3","time":"2026-12-21T08:00:00Z","signal":null,"exit_code":3,"core_dumped":false,"exe":"/sbin/tool","partial":false})"},
    {"20261222T101500Z-1300-10",
     R"({"pid":1300,"pids":[1300,1301],"id":"20261222T101500Z-1300-10","time":"2026-12-22T10:15:00Z","signal":6,"exit_code":null,"core_dumped":false,"exe":"/usr/bin/app","partial":true})"},
};

const std::string kLine77 = "20261221T080000Z-77-3  2026-12-21T08:00:00Z  pid 77  tool  exit status 3  1 task\n";
const std::string kLine1234 =
    "20261222T101500Z-1234-7  2026-12-22T10:15:00Z  pid 1234  app  signal 11 (core dumped)  3 tasks\n";
const std::string kLine1300 =
    "20261222T101500Z-1300-10  2026-12-22T10:15:00Z  pid 1300  app  signal 6  2 tasks  partial\n";

class SpoolVerbs : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = mortix_test::scratch_dir();
        spool_ = dir_ + "/spool";
        mortix_tool::Spool s;
        std::string err;
        ASSERT_TRUE(s.open(spool_, true, &err)) << err;
        for (const Crash &c : kCrashes) {
            mortix_tool::CrashId id;
            ASSERT_TRUE(mortix_tool::parse_crash_id(c.id, &id));
            ASSERT_TRUE(s.publish_crash(id, std::string("report of ") + c.id + "\n",
                                        std::string("capture of ") + c.id, std::string(c.json) + "\n",
                                        false, &err))
                << err;
        }
    }
    void TearDown() override { mortix_test::run_command({"rm", "-rf", dir_}); }

    RunResult tool(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"--spool", spool_});
        return mortix_test::run_tool(args);
    }

    std::string dir_, spool_;
};

TEST_F(SpoolVerbs, ListFiltersAndOrder)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"list"}, 0, kLine77 + kLine1234 + kLine1300},
        {{"list", "-r"}, 0, kLine1300 + kLine1234 + kLine77},
        {{"list", "-n", "1"}, 0, kLine1300},
        {{"list", "-n", "2", "-r"}, 0, kLine1300 + kLine1234},
        {{"list", "--pid", "77"}, 0, kLine77},
        {{"list", "--pid=1234"}, 0, kLine1234},
        {{"list", "--exe", "app"}, 0, kLine1234 + kLine1300},
        {{"list", "--exe", "/sbin/tool"}, 0, kLine77},
        {{"list", "--signal", "SEGV"}, 0, kLine1234},
        {{"list", "--signal", "sigabrt"}, 0, kLine1300},
        {{"list", "--signal", "6"}, 0, kLine1300},
        {{"list", "--since", "2026-12-22"}, 0, kLine1234 + kLine1300},
        {{"list", "--until", "2026-12-22T10:14:59Z"}, 0, kLine77},
        {{"list", "--since", "2026-12-22 10:15:00", "--until", "2026-12-22T10:15:00Z"}, 0,
         kLine1234 + kLine1300},
        {{"list", "--since", "@1797934501"}, 1, ""},
        {{"list", "--pid", "5"}, 1, ""},
        {{"list", "--exe", "other", "--json"}, 1, "[]\n"},
        {{"list", "--signal", "NOPE"}, 2, ""},
        {{"list", "--since", "yesterday"}, 2, ""},
        {{"list", "-n", "0"}, 2, ""},
        {{"list", "extra"}, 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " " + c.args.back() : "list");
        const RunResult r = tool(c.args);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.empty(), c.status != 2) << r.err;
    }
}

// One summary object per crash, not the whole documents; size is the
// bytes of its files (report, capture, document).
TEST_F(SpoolVerbs, ListJsonIsOneSummaryPerCrash)
{
    RunResult r = tool({"list", "--json", "--exe", "tool"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const size_t size = std::strlen("report of 20261221T080000Z-77-3\n") +
                        std::strlen("capture of 20261221T080000Z-77-3") + std::strlen(kCrashes[1].json) + 1;
    EXPECT_EQ(r.out, R"([{"id":"20261221T080000Z-77-3","time":"2026-12-21T08:00:00Z","pid":77,"exe":"/sbin/tool",)"
                     R"("signal":null,"signal_name":null,"exit_code":3,"tasks":1,"partial":false,"signature":null,)"
                     R"("repeats":0,"size":)" +
                         std::to_string(size) + "}]\n");
    r = tool({"list", "--json", "-n", "1"});
    EXPECT_EQ(r.out.rfind(R"([{"id":"20261222T101500Z-1300-10","time":"2026-12-22T10:15:00Z")", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(R"("signal":6,"signal_name":"SIGABRT","exit_code":null,"tasks":2,"partial":true,)"),
              std::string::npos)
        << r.out;
}

// A field of the wrong type counts as missing: the crash is still listed
// with that field unknown, and a warning names the file; nothing aborts.
TEST_F(SpoolVerbs, WronglyTypedFieldsAreShownAsUnknown)
{
    struct Case {
        const char *json, *line, *warning;
    } cases[] = {
        {R"({"signal":11,"exit_code":null,"core_dumped":false,"exe":"/bin/a","pids":[5],"partial":"no"})",
         "20261223T000000Z-5-20  2026-12-23T00:00:00Z  pid 5  a  signal 11  1 task  partial: ?",
         "partial is a string, not true or false"},
        {R"({"signal":11,"exit_code":null,"core_dumped":"yes","exe":"/bin/a","pids":[5],"partial":false})",
         "20261223T000000Z-5-20  2026-12-23T00:00:00Z  pid 5  a  signal 11 (core dumped: ?)  1 task",
         "core_dumped is a string, not true or false"},
        {R"({"signal":"SEGV","exit_code":null,"exe":7,"pids":{},"repeats":-1})",
         "20261223T000000Z-5-20  2026-12-23T00:00:00Z  pid 5  ?  ?  ? tasks",
         "signal is a string, not an integer"},
        {"[1,2]", "20261223T000000Z-5-20  2026-12-23T00:00:00Z  pid 5  ?  stopped  ? tasks",
         "20261223T000000Z-5-20.json: not a JSON object"},
    };
    mortix_tool::Spool s;
    std::string err;
    ASSERT_TRUE(s.open(spool_, false, &err)) << err;
    mortix_tool::CrashId id;
    ASSERT_TRUE(mortix_tool::parse_crash_id("20261223T000000Z-5-20", &id));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        ASSERT_TRUE(s.publish(id.text + ".json", std::string(c.json) + "\n", true, &err)) << err;
        RunResult r = tool({"list", "--pid", "5"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, std::string(c.line) + "\n");
        EXPECT_EQ(r.err.rfind("mortix list: 20261223T000000Z-5-20.json: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        r = tool({"list", "--json", "--pid", "5"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.rfind(R"([{"id":"20261223T000000Z-5-20","time":"2026-12-23T00:00:00Z","pid":5,)", 0), 0u)
            << r.out;
    }
}

TEST_F(SpoolVerbs, ShowByIdAndLatest)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"show", "20261222T101500Z-1234-7"}, 0, "report of 20261222T101500Z-1234-7\n"},
        {{"show", "latest"}, 0, "report of 20261222T101500Z-1300-10\n"},
        {{"show", "--json", "20261221T080000Z-77-3"}, 0, std::string(kCrashes[1].json) + "\n"},
        {{"show", "--mcap", "latest"}, 0, "capture of 20261222T101500Z-1300-10"},
        {{"show", "20261222T101500Z-1234-8"}, 1, ""},
        {{"show", "../stats"}, 2, ""},
        {{"show", "--json", "--mcap", "latest"}, 2, ""},
        {{"show"}, 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        const RunResult r = tool(c.args);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    // A crash without its .json is not present, whatever else lies there.
    mortix_test::write_file(spool_ + "/20261223T000000Z-5-11.txt", "orphan");
    EXPECT_EQ(tool({"show", "20261223T000000Z-5-11"}).exit_code, 1);
    EXPECT_EQ(tool({"show", "latest"}).out, "report of 20261222T101500Z-1300-10\n");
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
    const std::string index =
        R"({"pid":20072,"pids":[20072,20074,20073],"tasks":[{"pid":20072,"backtrace":[{"pc":1}],)"
        R"("backtrace_stopped":null},{"pid":20073,"backtrace":[],"backtrace_stopped":"left out"}],"tasks_left_out":1})";
    ASSERT_TRUE(s.publish_crash(id, "report\n", mcap, index + "\n", false, &err)) << err;

    RunResult r = tool({"show", "--json", id.text});
    EXPECT_EQ(r.out, index + "\n");
    r = tool({"show", "--json", "--full", id.text});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out);
    ASSERT_EQ(doc["tasks"].size(), 3u);
    EXPECT_FALSE(doc.contains("tasks_left_out"));
    const auto &tasks = doc["tasks"];
    EXPECT_EQ(tasks[0]["pid"], 20072);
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
    RunResult r = tool({"rm", "20261222T101500Z-1234-7", "20261221T080000Z-77-3"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tool({"list"}).out, kLine1300);
    struct stat st {};
    EXPECT_NE(stat((spool_ + "/20261222T101500Z-1234-7.txt").c_str(), &st), 0);

    r = tool({"rm", "20261221T080000Z-77-3", "20261222T101500Z-1300-10"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mortix rm: no such crash: 20261221T080000Z-77-3\n");
    EXPECT_EQ(tool({"list"}).exit_code, 1);

    // Without its .json a crash may be being published: its files stay.
    mortix_test::write_file(spool_ + "/20261223T000000Z-5-11.txt", "publishing");
    EXPECT_EQ(tool({"rm", "20261223T000000Z-5-11"}).exit_code, 1);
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
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
}

TEST(SpoolVerbsArgs, MissingOrUnsafeSpool)
{
    const std::string dir = mortix_test::scratch_dir();
    ASSERT_EQ(symlink(dir.c_str(), (dir + "/link").c_str()), 0);
    for (const char *verb : {"list", "show", "rm", "stats"}) {
        SCOPED_TRACE(verb);
        std::vector<std::string> args{verb, "--spool", dir + "/none"};
        if (std::string(verb) == "show" || std::string(verb) == "rm")
            args.push_back(std::string(verb) == "show" ? "latest" : "20261222T101500Z-1-1");
        RunResult r = mortix_test::run_tool(args);
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(r.err.rfind(std::string("mortix ") + verb + ": spool " + dir + "/none: ", 0), 0u)
            << r.err;
        args[2] = dir + "/link";
        r = mortix_test::run_tool(args);
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_NE(r.err.find("is a symbolic link; refusing it"), std::string::npos) << r.err;
        EXPECT_EQ(mortix_test::run_tool({verb, "--help"}).exit_code, 0);
    }
    mortix_test::run_command({"rm", "-rf", dir});
}

} // namespace
