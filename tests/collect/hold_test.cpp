// Real crashes through the collector: mortixdev --hold runs real programs
// under ptrace, queues their tasks' messages on /dev/mortix0 and holds the
// tasks at exit until mortix collect releases them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "skip.h"
#include "spool.h"
#include "tool_run.h"

namespace {

using json = nlohmann::json;
using mortix_test::RunResult;

// The pids of the "run pid P: ..." lines, in the order of the --run options.
std::vector<pid_t> run_pids(const std::string &err)
{
    std::vector<pid_t> pids;
    const std::regex line("mortixdev: run pid ([0-9]+): ");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
        pids.push_back(std::stoi((*it)[1]));
    return pids;
}

struct ReleaseLine {
    std::vector<int> pids;
    long held_ms = -1;
};

// "unit 0 count C: P1 P2 ... held_ms=N" lines.
std::vector<ReleaseLine> release_lines(const std::string &text)
{
    std::vector<ReleaseLine> lines;
    const std::regex line("unit 0 count ([0-9]+):([ 0-9]*) held_ms=([0-9]+)\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
         ++it) {
        ReleaseLine r;
        const std::vector<std::string> words = mortix_test::split_words((*it)[2]);
        for (const std::string &w : words)
            r.pids.push_back(std::stoi(w));
        r.held_ms = std::stol((*it)[3]);
        EXPECT_EQ(std::stoul((*it)[1]), r.pids.size()) << it->str();
        lines.push_back(r);
    }
    return lines;
}

class HoldTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!mortix_test::can_trace_child())
            MORTIX_SKIP_OR_FAIL("ptrace of a child is not permitted here");
        const RunResult probe = mortix_test::run_command({MORTIXDEV, "--", "true"});
        if (probe.exit_code == 125)
            MORTIX_SKIP_OR_FAIL("no private mount namespace for the device: " << probe.err);
        ASSERT_EQ(probe.exit_code, 0) << probe.err;
        mortix_test::leave_no_cores();
        dir_ = mortix_test::scratch_dir();
        spool_ = dir_ + "/spool";
        releases_ = dir_ + "/releases";
        log_ = dir_ + "/log";
    }
    void TearDown() override
    {
        if (!dir_.empty())
            mortix_test::run_command({"rm", "-rf", dir_});
    }

    std::vector<std::string> collect_argv() const
    {
        return {MORTIX_TOOL, "collect", "--spool", spool_, "--log", log_};
    }

    // mortixdev --hold running each command, then the collector.
    std::vector<std::string> hold_argv(const std::vector<std::string> &runs) const
    {
        std::vector<std::string> argv{MORTIXDEV, "--hold", "--releases", releases_};
        for (const std::string &run : runs)
            argv.insert(argv.end(), {"--run", run});
        argv.push_back("--");
        for (const std::string &a : collect_argv())
            argv.push_back(a);
        return argv;
    }

    std::vector<json> docs() const
    {
        mortix_tool::Spool s;
        std::string err;
        std::vector<json> out;
        if (!s.open(spool_, false, &err))
            return out;
        for (const mortix_tool::CrashId &id : s.crashes())
            out.push_back(json::parse(mortix_test::read_file(spool_ + "/" + id.text + ".json")));
        return out;
    }

    std::string dir_, spool_, releases_, log_;
};

// Four real ends in one run: a threaded program writing through a null
// pointer, python3 sending SIGSEGV to its second thread, a shell aborting
// itself and a clean exit 3.  Each is one crash holding the process's pid,
// every task is released exactly once, and every process then finishes.
// When all are released the collector gets SIGTERM and exits 0.
TEST_F(HoldTest, RealCrashesEachStoredReleasedOnceAndFinished)
{
    struct Case {
        std::string run;
        json signal, exit_code;
        size_t tasks;
        std::string end;
    } cases[] = {
        {CRASH_THREADS, 11, nullptr, 3, "signal 11"},
        {"python3 -c 'import signal, threading; t = threading.Thread(target=lambda: "
         "signal.pthread_kill(threading.get_ident(), signal.SIGSEGV)); t.start(); t.join()'",
         11, nullptr, 2, "signal 11"},
        {"sh -c 'kill -ABRT $$'", 6, nullptr, 1, "signal 6"},
        {"sh -c 'exit 3'", nullptr, 3, 1, "exit 3"},
    };
    std::vector<std::string> runs;
    for (const Case &c : cases)
        runs.push_back(c.run);
    const RunResult r = mortix_test::run_command(hold_argv(runs));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<pid_t> pids = run_pids(r.err);
    ASSERT_EQ(pids.size(), std::size(cases)) << r.err;
    const std::vector<json> stored = docs();
    EXPECT_EQ(stored.size(), std::size(cases)) << mortix_test::read_file(log_);
    std::map<int, int> released;
    for (const ReleaseLine &l : release_lines(mortix_test::read_file(releases_)))
        for (const int p : l.pids)
            ++released[p];

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.run);
        std::vector<json> mine;
        for (const json &d : stored)
            for (const json &p : d["pids"])
                if (p == pids[i])
                    mine.push_back(d);
        ASSERT_EQ(mine.size(), 1u);
        const json &doc = mine[0];
        EXPECT_EQ(doc["signal"], c.signal);
        EXPECT_EQ(doc["exit_code"], c.exit_code);
        EXPECT_EQ(doc["partial"], false);
        EXPECT_EQ(doc["pids"].size(), c.tasks) << doc["pids"];
        EXPECT_EQ(doc["tasks"].size(), c.tasks);
        for (const json &p : doc["pids"])
            EXPECT_EQ(released[p.get<int>()], 1) << "pid " << p;
        EXPECT_NE(r.err.find("mortixdev: pid " + std::to_string(pids[i]) + " ended: " + c.end + "\n"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(r.err.find("never released"), std::string::npos) << r.err;
}

// While the tasks are held the collector reads /proc.  A process whose
// leader ended first has the worker's message first: the crash is still
// named after the process (its id and "pid"), with the record's first pid
// beside it, and carries the executable, command line and task names.
TEST_F(HoldTest, CrashNamedAfterTheProcessWithItsProcFacts)
{
    const std::string progs[] = {LEADER_GONE, CRASH_THREADS};
    const RunResult r = mortix_test::run_command(hold_argv({progs[0], progs[1]}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<pid_t> pids = run_pids(r.err);
    ASSERT_EQ(pids.size(), std::size(progs)) << r.err;
    const std::vector<json> stored = docs();
    ASSERT_EQ(stored.size(), std::size(progs)) << mortix_test::read_file(log_);
    for (size_t i = 0; i < std::size(progs); ++i) {
        SCOPED_TRACE(progs[i]);
        const json *doc = nullptr;
        for (const json &d : stored)
            if (d["pid"] == pids[i])
                doc = &d;
        ASSERT_NE(doc, nullptr) << r.err;
        const json &d = *doc;
        EXPECT_EQ(d["first_pid"], d["pids"][0]);
        EXPECT_NE(d["id"].get<std::string>().find("-" + std::to_string(pids[i]) + "-"), std::string::npos)
            << d["id"];
        char *real = realpath(progs[i].c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        EXPECT_EQ(d["exe"], std::string(real));
        free(real);
        EXPECT_EQ(d["cmdline"], json::array({progs[i]}));
        // The name the kernel keeps: the base name, cut to 15 bytes.
        const std::string comm = progs[i].substr(progs[i].rfind('/') + 1).substr(0, 15);
        for (const json &t : d["tasks"])
            EXPECT_EQ(t["name"], comm) << t;
    }
    // The leader had ended: the record is its worker's alone.
    const json &gone = stored[0]["pid"] == pids[0] ? stored[0] : stored[1];
    ASSERT_EQ(gone["pids"].size(), 1u) << gone["pids"];
    EXPECT_NE(gone["first_pid"], pids[0]);
}

// ProcFacts=no: nothing is read from /proc, so the crash whose leader
// ended first is named after its record's first pid, with no command line
// and no task names.
TEST_F(HoldTest, ProcFactsOffNamesTheCrashAfterItsFirstPid)
{
    const std::string conf = dir_ + "/collect.conf";
    mortix_test::write_file(conf, "[Collect]\nProcFacts=no\nKeepFree=0\n");
    std::vector<std::string> argv = hold_argv({LEADER_GONE});
    argv.insert(argv.end(), {"--config", conf});
    const RunResult r = mortix_test::run_command(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<pid_t> pids = run_pids(r.err);
    ASSERT_EQ(pids.size(), 1u) << r.err;
    const std::vector<json> stored = docs();
    ASSERT_EQ(stored.size(), 1u) << mortix_test::read_file(log_);
    const json &d = stored[0];
    EXPECT_EQ(d["pid"], d["first_pid"]);
    EXPECT_NE(d["pid"], pids[0]);
    EXPECT_TRUE(d["cmdline"].is_null()) << d["cmdline"];
    for (const json &t : d["tasks"])
        EXPECT_FALSE(t.contains("name")) << t;
}

// The tasks stay stopped at exit while nobody releases them: here the
// collector's shell holds the node open for two seconds before the collector
// starts.  The release line tells how long they were held.
TEST_F(HoldTest, HeldAtExitUntilTheCollectorReleases)
{
    const std::string collector = "exec 3</dev/mortix0; sleep 2; exec " + std::string(MORTIX_TOOL) +
                                  " collect --spool " + spool_ + " --log " + log_;
    const std::vector<std::string> argv{MORTIXDEV, "--hold", "--releases", releases_,
                                        "--run", "sh -c 'kill -SEGV $$'", "--", "sh", "-c", collector};
    const std::string err_path = dir_ + "/err";
    const pid_t dev = mortix_test::spawn_command(argv, err_path);
    ASSERT_GT(dev, 0);

    // Before the release: the process is there, stopped (tracing stop).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<pid_t> pids;
    while (std::chrono::steady_clock::now() < until &&
           mortix_test::read_file(err_path).find(" stopped at exit ") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pids = run_pids(mortix_test::read_file(err_path));
    ASSERT_EQ(pids.size(), 1u) << mortix_test::read_file(err_path);
    const std::string stat = mortix_test::read_file("/proc/" + std::to_string(pids[0]) + "/stat");
    const size_t paren = stat.rfind(')');
    ASSERT_NE(paren, std::string::npos) << stat;
    EXPECT_EQ(stat.substr(paren + 2, 1), "t") << stat;
    EXPECT_EQ(mortix_test::read_file(releases_), "");

    int st = 0;
    while (waitpid(dev, &st, 0) < 0) {
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const std::string err = mortix_test::read_file(err_path);
    const std::vector<ReleaseLine> lines = release_lines(mortix_test::read_file(releases_));
    ASSERT_EQ(lines.size(), 1u) << mortix_test::read_file(releases_);
    EXPECT_EQ(lines[0].pids, std::vector<int>{pids[0]});
    EXPECT_GE(lines[0].held_ms, 1000);
    EXPECT_LT(lines[0].held_ms, 20000);
    EXPECT_NE(err.find("mortixdev: pid " + std::to_string(pids[0]) + " ended: signal 11\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(docs().size(), 1u);
}

// A process with 60 threads that kills itself with SIGSEGV.
const char *const kSixtyThreads =
    "python3 -c 'import os, signal, threading, time; "
    "[threading.Thread(target=time.sleep, args=(30,), daemon=True).start() for _ in range(60)]; "
    "os.kill(os.getpid(), signal.SIGSEGV)'";

// mortixdev --hold's argv for n one-task crashes and m of 60 threads, then
// the collector's argv.
std::vector<std::string> storm_argv(const std::string &releases, int n, int m, const std::vector<std::string> &collector)
{
    std::vector<std::string> argv{MORTIXDEV, "--hold", "--hold-limit", "120", "--releases", releases};
    // The threaded ones spread over the storm.
    const int total = n + m, every = total / std::max(m, 1);
    for (int i = 0; i < total; ++i)
        argv.insert(argv.end(), {"--run", i % every == every - 1 && m-- > 0 ? kSixtyThreads : "sh -c 'kill -SEGV $$'"});
    argv.push_back("--");
    argv.insert(argv.end(), collector.begin(), collector.end());
    return argv;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A storm of 110 crashing processes, ten of them with 60 threads, with
// retention and flood control at work: every process is released exactly
// once, every crash is stored or logged with a reason, no temporary file
// is left, and the collector exits 0.
TEST_F(HoldTest, StormEveryProcessReleasedEveryCrashAccountedFor)
{
    const std::string conf = dir_ + "/collect.conf";
    mortix_test::write_file(conf, "[Collect]\nMaxCount=20\nRateLimitBurst=20\nKeepFree=0\nStopTimeoutSec=60\n");
    std::vector<std::string> collector = collect_argv();
    collector.insert(collector.end(), {"--config", conf});
    const RunResult r = mortix_test::run_command(storm_argv(releases_, 100, 10, collector));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<pid_t> pids = run_pids(r.err);
    ASSERT_EQ(pids.size(), 110u) << r.err;
    EXPECT_EQ(r.err.find("never released"), std::string::npos) << r.err;
    std::map<int, int> released;
    for (const ReleaseLine &l : release_lines(mortix_test::read_file(releases_)))
        for (const int p : l.pids)
            ++released[p];
    for (const pid_t p : pids)
        EXPECT_EQ(released[p], 1) << "pid " << p;

    const std::string log = mortix_test::read_file(log_);
    EXPECT_EQ(count_of(log, ", released in "), 110u) << log;
    EXPECT_EQ(count_of(log, ", stored") + count_of(log, ", suppressed: a repeat of ") +
                  count_of(log, ", not stored: "),
              110u)
        << log;
    // A slow build may still be storing at the stop time: that is the one
    // reason allowed.
    EXPECT_EQ(count_of(log, ", not stored: "), count_of(log, ", not stored: stopped")) << log;
    const size_t stored = count_of(log, ", stored");
    EXPECT_EQ(count_of(log, " (retention)"), stored > 20 ? stored - 20 : 0) << log;
    EXPECT_EQ(docs().size(), std::min<size_t>(stored, 20));
    for (const std::string &name : mortix_test::split_words(mortix_test::run_command({"ls", "-A", spool_}).out))
        EXPECT_NE(name[0], '.') << name;
    if (count_of(log, "stopped while being stored") == 0) {
        const json stats = json::parse(mortix_test::read_file(spool_ + "/stats.json"));
        EXPECT_EQ(stats["records"], 110);
        EXPECT_EQ(stats["releases"], 110);
    }
}

// A storm of crashes that queue up in the device, one-task shells and
// three-task programs in turn: a stored crash carries the /proc facts of
// its own process, read while its tasks were held, never another one's:
// its pid, executable, command line and task names.  Within its 1 ms budget
// a slow build may leave some out.
TEST_F(HoldTest, StormEachCrashCarriesItsOwnProcFacts)
{
    const std::string conf = dir_ + "/collect.conf";
    mortix_test::write_file(conf, "[Collect]\nRateLimitBurst=0\nKeepFree=0\nMaxUse=0\nStopTimeoutSec=60\n");
    std::vector<std::string> runs;
    for (int i = 0; i < 60; ++i)
        runs.push_back(i % 3 == 2 ? std::string(CRASH_THREADS) : "sh -c 'kill -SEGV $$' crash" + std::to_string(i));
    std::vector<std::string> argv = hold_argv(runs);
    argv.insert(argv.end(), {"--config", conf});
    const RunResult r = mortix_test::run_command(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<pid_t> pids = run_pids(r.err);
    ASSERT_EQ(pids.size(), runs.size()) << r.err;
    const std::vector<json> stored = docs();
    ASSERT_EQ(stored.size(), runs.size()) << mortix_test::read_file(log_);
    char *sh = realpath("/bin/sh", nullptr), *threads = realpath(CRASH_THREADS, nullptr);
    ASSERT_NE(sh, nullptr);
    ASSERT_NE(threads, nullptr);
    const std::string sh_exe = sh, threads_exe = threads;
    free(sh);
    free(threads);
    std::map<pid_t, size_t> run_of;
    for (size_t i = 0; i < pids.size(); ++i)
        run_of[pids[i]] = i;
    // Left out or null when /proc did not answer in time.
    auto has = [](const json &o, const char *key) { return o.contains(key) && !o[key].is_null(); };
    size_t with_facts = 0;
    for (const json &d : stored) {
        SCOPED_TRACE(d.dump());
        const auto it = run_of.find(d.value("pid", 0));
        ASSERT_NE(it, run_of.end());
        const size_t i = it->second;
        const bool shell = i % 3 != 2;
        ASSERT_EQ(d.value("tasks", json::array()).size(), shell ? 1u : 3u);
        if (has(d, "exe")) {
            EXPECT_EQ(d["exe"], shell ? sh_exe : threads_exe);
        }
        if (has(d, "cmdline")) {
            ++with_facts;
            EXPECT_EQ(d["cmdline"], shell ? json::array({"sh", "-c", "kill -SEGV $$", "crash" + std::to_string(i)})
                                          : json::array({CRASH_THREADS}));
        }
        for (const json &t : d["tasks"]) {
            if (has(t, "name")) {
                EXPECT_EQ(t["name"], shell ? "sh" : "example_crash_t") << t;
            }
        }
    }
    EXPECT_GE(with_facts, runs.size() / 2);
}

// SIGTERM in the middle of a storm: the collector stops reading, releases
// every record it read (partial ones too), and exits 0 within
// StopTimeoutSec plus 2 s.
TEST_F(HoldTest, StopDuringAStormExitsInTimeAndReleasesWhatItRead)
{
    const std::string conf = dir_ + "/collect.conf", pid_file = dir_ + "/collector.pid";
    mortix_test::write_file(conf, "[Collect]\nStopTimeoutSec=2\nKeepFree=0\n");
    std::string collector = "echo $$ > " + pid_file + "; exec";
    for (const std::string &a : collect_argv())
        collector += " " + a;
    collector += " --config " + conf;
    const std::vector<std::string> argv = storm_argv(releases_, 300, 20, {"sh", "-c", collector});
    const std::string err_path = dir_ + "/err";
    const pid_t dev = mortix_test::spawn_command(argv, err_path);
    ASSERT_GT(dev, 0);

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until &&
           count_of(mortix_test::read_file(log_), ", released in ") < 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const pid_t collector_pid = std::atoi(mortix_test::read_file(pid_file).c_str());
    ASSERT_GT(collector_pid, 0);
    const auto t0 = std::chrono::steady_clock::now();
    kill(collector_pid, SIGTERM);
    int st = 0;
    while (waitpid(dev, &st, 0) < 0) {
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << mortix_test::read_file(err_path);
    EXPECT_LT(took, std::chrono::seconds(2 + 2));

    // Each record read has its release line and its one release request.
    const std::string log = mortix_test::read_file(log_);
    const size_t read = count_of(log, ", released in ");
    EXPECT_GE(read, 20u);
    EXPECT_EQ(count_of(log, "release failed"), 0u);
    EXPECT_EQ(release_lines(mortix_test::read_file(releases_)).size(), read) << log;
    const std::regex crash_line("crash [^:]+: pid ([0-9]+) ");
    std::map<int, int> released;
    for (const ReleaseLine &l : release_lines(mortix_test::read_file(releases_)))
        for (const int p : l.pids)
            ++released[p];
    for (auto it = std::sregex_iterator(log.begin(), log.end(), crash_line); it != std::sregex_iterator(); ++it)
        EXPECT_EQ(released[std::stoi((*it)[1])], 1) << it->str();
}

} // namespace
