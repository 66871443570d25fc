// mortix collect against a real /dev/mortix0 served by the device
// stand-in (mortixdev, in a private mount namespace): every record is
// released, then stored in the spool whole, and the spool's readers see
// what the collector stored.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "report_output.h"
#include "capture_file.h"
#include "msg_builder.h"
#include "skip.h"
#include "spool.h"
#include "tool_run.h"
#include "wait_until.h"

namespace {

using mortix_test::Msg;
using mortix_test::RunResult;
using json = nlohmann::json;

const std::string kData = MORTIX_DATA_DIR;

std::string capture_of(const std::vector<std::vector<uint8_t>> &msgs)
{
    std::vector<uint8_t> file = mortix_tool::encode_file_header();
    for (const auto &m : msgs)
        mortix_tool::append_message(file, m.data(), static_cast<uint32_t>(m.size()), 0);
    return std::string(file.begin(), file.end());
}

using mortix_test::wait_until;

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The report libmortix prints for a record of these messages.
std::string library_report(const std::vector<std::vector<uint8_t>> &msgs)
{
    mortix_entry_t *record = nullptr;
    for (const auto &bytes : msgs) {
        std::vector<uint32_t> words((bytes.size() + 3) / 4);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        int32_t result = 0;
        if (mortix_entry_t *r =
                libmortix_process_msg(reinterpret_cast<const mortix_msg_t *>(words.data()), &result))
            record = r;
    }
    const std::string text = mortix_test::record_report(record);
    uint32_t n = 0;
    libmortix_database_remove_entry(&database, libmortix_get_pid_array(record, &n));
    return text;
}

class CollectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = mortix_test::scratch_dir();
        spool_ = dir_ + "/spool";
        releases_ = dir_ + "/releases";
        log_ = dir_ + "/log";
        const RunResult probe = mortix_test::run_command({MORTIXDEV, "--", "true"});
        if (probe.exit_code == 125) {
            const char *ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true")
                FAIL() << "no private mount namespace for the device: " << probe.err;
            GTEST_SKIP() << "no private mount namespace for the device: " << probe.err;
        }
        ASSERT_EQ(probe.exit_code, 0) << probe.err;
    }
    void TearDown() override
    {
        // A test that failed half-way leaves no collector running.
        while (!running_.empty())
            stop(*running_.begin());
        mortix_test::run_command({"rm", "-rf", dir_});
    }

    std::string file(const std::string &bytes)
    {
        const std::string path = dir_ + "/q" + std::to_string(++files_);
        mortix_test::write_file(path, bytes);
        return path;
    }

    std::vector<std::string> argv(const std::vector<std::string> &queues,
                                  const std::vector<std::string> &args, bool log_file = true)
    {
        // No retention or flood limit: these tests count every crash stored.
        const std::string conf = dir_ + "/collect.conf";
        mortix_test::write_file(conf, "[Collect]\nMaxCount=0\nMaxUse=0\nKeepFree=0\nRateLimitBurst=0\n" + conf_);
        std::vector<std::string> a{MORTIXDEV, "--unit", "0", "--releases", releases_};
        for (const std::string &q : queues) {
            a.push_back("--queue");
            a.push_back(q);
        }
        a.push_back("--");
        // A slow disk: the collector's fsync calls delayed as fsync_inject says.
        if (!fsync_inject_.empty()) {
            // A sanitizer's leak check cannot run under ptrace.
            const char *asan = std::getenv("ASAN_OPTIONS");
            const std::string opts =
                std::string(asan != nullptr && *asan != 0 ? std::string(asan) + ":" : "") + "detect_leaks=0";
            a.insert(a.end(), {"strace", "-f", "--seccomp-bpf", "-o", "/dev/null", "-E", "ASAN_OPTIONS=" + opts,
                               "-e", "trace=fsync,fdatasync", "-e", "inject=fsync:" + fsync_inject_});
        }
        a.insert(a.end(), {MORTIX_TOOL, "collect", "--config", conf, "--spool", spool_});
        if (log_file)
            a.insert(a.end(), {"--log", log_});
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }

    // Starts argv with stderr on err_fd, else in a file of its own (the
    // traces go there).
    pid_t start(const std::vector<std::string> &a, int err_fd = -1)
    {
        mortix_test::SpawnIo io;
        io.err_fd = err_fd;
        io.err_path = dir_ + "/stderr";
        io.append_err = true;
        const pid_t pid = mortix_test::spawn_child(a, io);
        EXPECT_GT(pid, 0);
        running_.insert(pid);
        return pid;
    }

    // SIGTERM (mortixdev passes it on) and the exit status.
    int stop(pid_t pid, int sig = SIGTERM)
    {
        // strace does not pass a signal on: straight to the collector.
        kill(fsync_inject_.empty() || sig == 0 ? pid : collector_of(pid), sig);
        int st = 0;
        while (waitpid(pid, &st, 0) < 0) {
        }
        running_.erase(pid);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    std::vector<mortix_tool::CrashId> crashes(const std::string &spool = "") const
    {
        mortix_tool::Spool s;
        std::string err;
        if (!s.open(spool.empty() ? spool_ : spool, false, &err))
            return {};
        return s.crashes();
    }

    bool have_crashes(size_t n) const { return crashes().size() >= n; }

    json doc_of(const mortix_tool::CrashId &id) const
    {
        return json::parse(mortix_test::read_file(spool_ + "/" + id.text + ".json"));
    }

    std::string released() const { return mortix_test::read_file(releases_); }
    std::string log() const { return mortix_test::read_file(log_); }

    RunResult tool(std::vector<std::string> args) const
    {
        args.insert(args.begin() + 1, {"--spool", spool_});
        return mortix_test::run_tool(args);
    }

    // The collector's pid under mortixdev (and strace, with fsync_inject_).
    pid_t collector_of(pid_t dev) const
    {
        pid_t p = dev;
        for (int depth = fsync_inject_.empty() ? 1 : 2; depth > 0; --depth) {
            pid_t child = -1;
            wait_until([&] {
                const std::string c = mortix_test::read_file("/proc/" + std::to_string(p) + "/task/" +
                                                             std::to_string(p) + "/children");
                child = c.empty() ? -1 : std::stoi(c);
                return child > 0;
            });
            p = child;
        }
        return p;
    }

    size_t log_count(const std::string &text) const
    {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
            ++n;
        return n;
    }

    bool have_strace()
    {
        return mortix_test::run_command({"strace", "-V"}).exit_code == 0;
    }

    std::string dir_, spool_, releases_, log_;
    std::string conf_;         // more of the configuration
    std::string fsync_inject_; // strace's injection for fsync, e.g. "delay_enter=1000000"
    int files_ = 0;
    std::set<pid_t> running_;
};

// A task that never reports: the record goes at the time limit with the
// tasks it has, stored partial and naming the missing one.  A record
// opened by pid -1 is found in the store too (-1 is also what the intake
// gives for out of memory).
TEST_F(CollectTest, IncompleteRecordReleasedAtItsTimeLimit)
{
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> msgs;
        std::string releases;
        json pids, missing;
        std::string line_head, line_tail;
    } cases[] = {
        {"a task never reports",
         {Msg(300, 0x0b).threads({301, 302}).cwd("/srv").bytes(), Msg(301, 0x0b).cwd("/srv").bytes()},
         "unit 0 count 3: 300 301 302\n", {300, 301, 302}, {302},
         ": pid 300 (?) signal 11, 3 tasks, released in ", " ms, partial: never reported: 302\n"},
        {"pid -1", {Msg(-1, 0x0b).threads({5}).bytes()}, "unit 0 count 2: -1 5\n", {-1, 5}, {5},
         ": pid -1 (?) signal 11, 2 tasks, released in ", " ms, partial: never reported: 5\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mortix_test::run_command({"rm", "-rf", spool_, log_, releases_});
        const pid_t pid = start(argv({file(capture_of(c.msgs))}, {"--timeout", "1"}));
        ASSERT_TRUE(wait_until([&] { return have_crashes(1); }));
        EXPECT_EQ(stop(pid), 0);

        EXPECT_EQ(released(), c.releases);
        const std::vector<mortix_tool::CrashId> ids = crashes();
        ASSERT_EQ(ids.size(), 1u);
        const json doc = doc_of(ids[0]);
        EXPECT_EQ(doc["partial"], true);
        EXPECT_EQ(doc["missing_pids"], c.missing);
        EXPECT_EQ(doc["pids"], c.pids);
        const int ms = doc["release_ms"].get<int>();
        EXPECT_GE(ms, 1000);
        EXPECT_LT(ms, 10000);
        const std::string line =
            "mortix: crash " + ids[0].text + c.line_head + std::to_string(ms) + c.line_tail;
        EXPECT_NE(log().find(line), std::string::npos) << log();
        const json stats = json::parse(mortix_test::read_file(spool_ + "/stats.json"));
        EXPECT_EQ(stats["records"], 1);
        EXPECT_EQ(stats["partial_records"], 1);
        EXPECT_EQ(stats["releases"], 1);
        EXPECT_EQ(stats["stored"], 1);
    }
}

#ifdef FAIL_MALLOC
// Out of memory while a message is filed: a new record's pid is released
// at once.  A waiting record's lost message still counts as arrived, so
// the record completes without it, stored naming the task as missing.
// The collector goes on with the next record either way.
TEST_F(CollectTest, OutOfMemoryInIntakeHoldsNoTask)
{
    const auto big = [](int32_t pid, int32_t status) {
        return Msg(pid, status).cwd(std::string(3001, 'd')).bytes(); // 3040 bytes, a rare size
    };
    ASSERT_EQ(big(1, 0).size(), 3040u);
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> msgs;
        std::string releases, line;
        json missing;
    } cases[] = {
        {"a new record", {big(500, 0x8b), Msg(700, 0x8b).bytes()},
         "unit 0 count 1: 500\nunit 0 count 1: 700\n",
         "mortix: message 0: out of memory while filing it; released pid 500\n", json::array()},
        {"a waiting record's last task",
         {Msg(300, 0x0b).threads({301}).bytes(), big(301, 0x0b), Msg(700, 0x8b).bytes()},
         "unit 0 count 2: 300 301\nunit 0 count 1: 700\n", ", partial: never reported: 301\n",
         json::array({301})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mortix_test::run_command({"rm", "-rf", spool_, log_, releases_});
        std::vector<std::string> a = argv({file(capture_of(c.msgs))}, {"--timeout", "1"});
        const size_t dash = std::find(a.begin(), a.end(), std::string("--")) - a.begin();
        a.insert(a.begin() + static_cast<std::ptrdiff_t>(dash) + 1,
                 {"env", std::string("LD_PRELOAD=") + FAIL_MALLOC, "MORTIX_FAIL_MALLOC_SIZE=3040"});
        const pid_t pid = start(a);
        const size_t want = c.missing.empty() ? 1 : 2;
        ASSERT_TRUE(wait_until([&] { return have_crashes(want); }));
        EXPECT_EQ(stop(pid), 0);
        EXPECT_EQ(released(), c.releases);
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
        const std::vector<mortix_tool::CrashId> ids = crashes();
        ASSERT_EQ(ids.size(), want);
        if (!c.missing.empty()) {
            const json doc = doc_of(ids[0].pid == 300 ? ids[0] : ids[1]);
            EXPECT_EQ(doc["missing_pids"], c.missing);
        }
    }
}
#endif

// SIGHUP re-opens the log file, as a log rotation needs.
TEST_F(CollectTest, HangupReopensTheLog)
{
    const std::string q = file(capture_of({Msg(300, 0x0b).threads({301}).bytes(), Msg(400, 0x8b).bytes()}));
    const pid_t pid = start(argv({q}, {}));
    ASSERT_TRUE(wait_until([&] { return have_crashes(1); }));
    ASSERT_EQ(rename(log_.c_str(), (log_ + ".1").c_str()), 0);
    kill(pid, SIGHUP);
    struct stat st {};
    ASSERT_TRUE(wait_until([&] { return stat(log_.c_str(), &st) == 0; }));
    EXPECT_EQ(stop(pid), 0);
    const std::string old_log = mortix_test::read_file(log_ + ".1");
    EXPECT_NE(old_log.find(": pid 400 (?) signal 11 (core dumped), 1 task, released in "), std::string::npos)
        << old_log;
    EXPECT_NE(log().find(": pid 300 (?) signal 11, 2 tasks, released in "), std::string::npos) << log();
    EXPECT_EQ(log().find("pid 400"), std::string::npos) << log();
}

// A damaged message between two records: its pid is released at once
// (when it has a whole header), and the records around it are stored.
TEST_F(CollectTest, DamagedMessageReleasedAndRecordsAroundItStored)
{
    const std::vector<uint8_t> good = Msg(500, 0x0b).cwd("/tmp").bytes();
    std::vector<uint8_t> overrun = good;
    overrun[28] = 9; // tlv_count: records past the bytes read
    struct Case {
        const char *name;
        std::vector<uint8_t> bad;
        std::string release, line;
    } cases[] = {
        {"records past the end", overrun, "unit 0 count 1: 500\n",
         "mortix: bad message 1 (" + std::to_string(overrun.size()) +
             " bytes): its records run past its end; released pid 500\n"},
        {"shorter than a header", std::vector<uint8_t>(16, 0), "",
         "mortix: bad message 1 (16 bytes): shorter than a message header; no whole header, no pid "
         "to release\n"},
    };
    const std::vector<uint8_t> before = Msg(600, 0x0b).threads({601}).cwd("/a").bytes();
    const std::vector<uint8_t> before2 = Msg(601, 0x0b).cwd("/a").bytes();
    const std::vector<uint8_t> after = Msg(700, 0x8b).cwd("/b").bytes();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mortix_test::run_command({"rm", "-rf", spool_, log_, releases_});
        const pid_t pid = start(argv({file(capture_of({before, c.bad, before2, after}))}, {}));
        ASSERT_TRUE(wait_until([&] { return have_crashes(2); }));
        EXPECT_EQ(stop(pid), 0);
        EXPECT_EQ(released(), c.release + "unit 0 count 2: 600 601\nunit 0 count 1: 700\n");
        const std::vector<mortix_tool::CrashId> ids = crashes();
        ASSERT_EQ(ids.size(), 2u);
        EXPECT_EQ(mortix_test::read_file(spool_ + "/" + ids[0].text + ".txt"),
                  library_report({before, before2}));
        EXPECT_EQ(mortix_test::read_file(spool_ + "/" + ids[1].text + ".txt"), library_report({after}));
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
        const json stats = json::parse(mortix_test::read_file(spool_ + "/stats.json"));
        EXPECT_EQ(stats["messages"], 4);
        EXPECT_EQ(stats["bad_messages"], 1);
    }
}

// A message far above the few KiB most are, past what the reader offers a
// first read: still read whole, stored and released.
TEST_F(CollectTest, LargeMessageReadWhole)
{
    std::vector<uint8_t> stack(40000);
    for (size_t i = 0; i < stack.size(); ++i)
        stack[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> big =
        Msg(800, 0x0b).cwd("/big").tlv(MORTIX_TLV_STACK, stack).tlv(MORTIX_TLV_STACK, stack).bytes();
    ASSERT_GT(big.size(), 64u * 1024);
    const std::vector<uint8_t> small = Msg(900, 0x0b).cwd("/small").bytes();
    const pid_t pid = start(argv({file(capture_of({big, small}))}, {}));
    ASSERT_TRUE(wait_until([&] { return have_crashes(2); }));
    EXPECT_EQ(stop(pid), 0);
    EXPECT_EQ(released(), "unit 0 count 1: 800\nunit 0 count 1: 900\n");
    const std::vector<mortix_tool::CrashId> ids = crashes();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(mortix_test::read_file(spool_ + "/" + ids[0].text + ".txt"), library_report({big}));
    EXPECT_EQ(mortix_test::read_file(spool_ + "/" + ids[1].text + ".txt"), library_report({small}));
}

// 200 crashes in a row: none lost, each released once, and a reader
// polling the spool meanwhile never sees a .json without its .txt and
// .mcap, nor any file less than whole.
TEST_F(CollectTest, TwoHundredCrashesNoneLostNoneSeenHalfPublished)
{
    constexpr int kCount = 200;
    std::vector<std::vector<uint8_t>> msgs;
    std::map<int32_t, std::string> want_text;
    std::string want_releases;
    for (int i = 0; i < kCount; ++i) {
        const int32_t p = 2000 + i;
        msgs.push_back(Msg(p, 0x8b).cwd("/crash/" + std::to_string(i)).bytes());
        want_text[p] = library_report({msgs.back()});
        want_releases += "unit 0 count 1: " + std::to_string(p) + "\n";
    }
    const std::string q = file(capture_of(msgs));
    ASSERT_EQ(mkdir(spool_.c_str(), 0750), 0);

    std::atomic<bool> done{false};
    std::vector<std::string> faults;
    size_t polls = 0;
    std::thread reader([&] {
        while (!done) {
            ++polls;
            for (const std::string &name : names_in(spool_)) {
                if (name[0] == '.' || !ends_with(name, ".json") || name == "stats.json")
                    continue;
                const std::string id = name.substr(0, name.size() - 5);
                mortix_tool::CrashId cid;
                if (!mortix_tool::parse_crash_id(id, &cid)) {
                    faults.push_back("odd name " + name);
                    continue;
                }
                const json doc = json::parse(mortix_test::read_file(spool_ + "/" + name), nullptr, false);
                if (doc.is_discarded())
                    faults.push_back(name + " not whole");
                if (mortix_test::read_file(spool_ + "/" + id + ".txt") != want_text[cid.pid])
                    faults.push_back(id + ".txt missing or not whole");
                FILE *f = std::fopen((spool_ + "/" + id + ".mcap").c_str(), "rb");
                if (f == nullptr) {
                    faults.push_back(id + ".mcap missing");
                    continue;
                }
                mortix_tool::CaptureReader r(f);
                mortix_tool::CapturedMessage m;
                if (r.next(m) != mortix_tool::CaptureReader::Result::Message ||
                    r.next(m) != mortix_tool::CaptureReader::Result::End)
                    faults.push_back(id + ".mcap not whole");
                std::fclose(f);
            }
        }
    });
    const pid_t pid = start(argv({q}, {}));
    const bool all = wait_until([&] { return have_crashes(kCount); }, 60);
    done = true;
    reader.join();
    EXPECT_TRUE(all);
    EXPECT_EQ(stop(pid), 0);
    EXPECT_GT(polls, 1u);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults[0];

    EXPECT_EQ(released(), want_releases);
    const std::vector<mortix_tool::CrashId> ids = crashes();
    ASSERT_EQ(ids.size(), static_cast<size_t>(kCount));
    std::set<int32_t> pids;
    for (const auto &id : ids)
        pids.insert(id.pid);
    EXPECT_EQ(pids.size(), static_cast<size_t>(kCount));
    const json stats = json::parse(mortix_test::read_file(spool_ + "/stats.json"));
    EXPECT_EQ(stats["stored"], kCount);
    EXPECT_EQ(stats["releases"], kCount);
    EXPECT_EQ(stats["storage_failures"], 0);
    // The store's queue: empty at the end, and it held one at least.
    EXPECT_EQ(stats["store_queue"]["jobs"], 0);
    EXPECT_GE(stats["store_queue"]["high_jobs"], 1);
    EXPECT_TRUE(stats["queue_wait_ms"]["max"].is_number_unsigned()) << stats;
    EXPECT_TRUE(doc_of(ids[0])["queue_wait_ms"].is_number_unsigned());
}

// SIGTERM while a record waits: released, stored partial, exit 0.  A
// restart sweeps what a killed run left and numbers on past it.
TEST_F(CollectTest, StopReleasesWaitingRecordsAndRestartSweeps)
{
    const std::string q = file(capture_of({Msg(300, 0x0b).threads({301}).bytes(), Msg(400, 0x8b).bytes()}));
    pid_t pid = start(argv({q}, {}));
    ASSERT_TRUE(wait_until([&] { return have_crashes(1); }));
    EXPECT_EQ(stop(pid), 0);
    EXPECT_EQ(released(), "unit 0 count 1: 400\nunit 0 count 2: 300 301\n");
    std::vector<mortix_tool::CrashId> ids = crashes();
    ASSERT_EQ(ids.size(), 2u);
    const json waiting = doc_of(ids[0].pid == 300 ? ids[0] : ids[1]);
    EXPECT_EQ(waiting["partial"], true);
    EXPECT_EQ(waiting["missing_pids"], json::array({301}));

    // What a run killed while publishing would leave.
    mortix_test::write_file(spool_ + "/.tmp-20261222T000000Z-9-99.json-1-1", "{");
    mortix_test::write_file(spool_ + "/20261222T000000Z-9-99.txt", "half");
    pid = start(argv({file(capture_of({Msg(500, 0x8b).bytes()}))}, {}));
    ASSERT_TRUE(wait_until([&] { return have_crashes(3); }));
    EXPECT_EQ(stop(pid, SIGINT), 0);
    EXPECT_NE(log().find("mortix: swept 2 left-over files from " + spool_ + "\n"), std::string::npos)
        << log();
    ids = crashes();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids.back().pid, 500);
    EXPECT_EQ(ids.back().seq, 100u);
    for (const std::string &name : names_in(spool_))
        EXPECT_TRUE(name[0] != '.' && name.find("-9-99") == std::string::npos) << name;
}

// The log on a pipe nobody reads: the collector goes on releasing and
// storing.
TEST_F(CollectTest, ClosedLogPipeDoesNotStopReleases)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    const pid_t pid = start(argv({kData + "/crash_threads.mcap", kData + "/abort.mcap"}, {}, false), fds[1]);
    close(fds[1]);
    ASSERT_TRUE(wait_until([&] { return have_crashes(2); }));
    EXPECT_EQ(stop(pid), 0);
    const std::string lines = released();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    EXPECT_EQ(crashes().size(), 2u);
}

// A device that refuses releases: each failure is logged and counted,
// and the crash is stored all the same.
TEST_F(CollectTest, RefusedReleaseLoggedCountedAndStillStored)
{
    std::vector<std::string> a = argv({file(capture_of({Msg(800, 0x8b).bytes()}))}, {});
    a.insert(a.begin() + 1, {"--release-error", "5"});
    const pid_t pid = start(a);
    ASSERT_TRUE(wait_until([&] { return have_crashes(1); }));
    EXPECT_EQ(stop(pid), 0);
    const std::vector<mortix_tool::CrashId> ids = crashes();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_NE(log().find("mortix: crash " + ids[0].text +
                         ": pid 800 (?) signal 11 (core dumped), 1 task, release failed: "
                         "Input/output error\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(released(), "unit 0 count 1: 800\n");
    const json stats = json::parse(mortix_test::read_file(spool_ + "/stats.json"));
    EXPECT_EQ(stats["releases"], 0);
    EXPECT_EQ(stats["release_failures"], 1);
    EXPECT_EQ(stats["stored"], 1);
}

// A spool that is a link, and one replaced by a link while the collector
// runs: a clear error, never a write through the link, and nothing
// evicted for the crash that is not stored.  A read-only
// spool is no error: crashes are released and logged as not stored.
TEST_F(CollectTest, UnwritableOrLinkedSpoolRefused)
{
    const std::string target = dir_ + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0750), 0);
    ASSERT_EQ(symlink(target.c_str(), spool_.c_str()), 0);
    RunResult r = mortix_test::run_command(argv({kData + "/abort.mcap"}, {}, false));
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "mortix: spool " + spool_ + ": is a symbolic link; refusing it\n");
    EXPECT_TRUE(names_in(target).empty());
    EXPECT_EQ(released(), ""); // the device was never read
    ASSERT_EQ(unlink(spool_.c_str()), 0);

    // Read-only: a bind mount inside the stand-in's own mount namespace.
    ASSERT_EQ(mkdir(spool_.c_str(), 0750), 0);
    std::vector<std::string> a = argv({kData + "/abort.mcap"}, {}, false);
    const size_t dash = std::find(a.begin(), a.end(), std::string("--")) - a.begin();
    std::string cmd = "mount --bind -o ro '" + spool_ + "' '" + spool_ + "' || { echo exit 99 >&2; exit 99; }; exec";
    for (size_t i = dash + 1; i < a.size(); ++i)
        cmd += " '" + a[i] + "'";
    a.resize(dash + 1);
    a.insert(a.end(), {"sh", "-c", cmd});
    const pid_t pid = start(a);
    ASSERT_TRUE(wait_until([&] {
        return released() != "" || mortix_test::read_file(dir_ + "/stderr").find("exit 99") != std::string::npos;
    }));
    // Not refused: the crash is released and logged as not stored.
    ASSERT_TRUE(wait_until([&] {
        return mortix_test::read_file(dir_ + "/stderr").find(", not stored: ") != std::string::npos;
    }));
    EXPECT_EQ(stop(pid), 0);
    const std::string err = mortix_test::read_file(dir_ + "/stderr");
    EXPECT_NE(err.find("mortix: spool " + spool_ +
                       ": cannot write to it: Read-only file system; crashes are released, and "
                       "stored once it can be written\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(", released in "), std::string::npos) << err;
    EXPECT_EQ(released().find("unit 0 count 1: "), 0u) << released();
}

TEST_F(CollectTest, SpoolReplacedByALinkWhileRunning)
{
    // Room for one: the crash that then cannot be stored must not evict it.
    conf_ = "MaxCount=1\n";
    const std::string q = file(capture_of({Msg(500, 0x8b).bytes(), Msg(600, 0x0b).threads({601}).bytes()}));
    const pid_t pid = start(argv({q}, {"--timeout", "2"}));
    ASSERT_TRUE(wait_until([&] { return have_crashes(1); }));
    const std::string moved = dir_ + "/moved", elsewhere = dir_ + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0750), 0);
    ASSERT_EQ(rename(spool_.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), spool_.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return released().find("600 601") != std::string::npos; }));
    EXPECT_EQ(stop(pid), 0);

    EXPECT_EQ(released(), "unit 0 count 1: 500\nunit 0 count 2: 600 601\n");
    EXPECT_TRUE(names_in(elsewhere).empty());
    EXPECT_EQ(crashes(moved).size(), 1u);
    EXPECT_NE(log().find(", not stored: spool " + spool_ +
                         " was replaced by a symbolic link; writing nothing through it\n"),
              std::string::npos)
        << log();
}

// What the collector stored reads back: list names each crash, show gives
// the report, and a replay of show --mcap prints the same report.
TEST_F(CollectTest, StoredCrashesReadBack)
{
    const std::vector<std::string> caps{kData + "/crash_threads.mcap", kData + "/abort.mcap",
                                        kData + "/exit_code.mcap"};
    const pid_t pid = start(argv(caps, {}));
    ASSERT_TRUE(wait_until([&] { return have_crashes(3); }));
    EXPECT_EQ(stop(pid), 0);

    const std::vector<mortix_tool::CrashId> ids = crashes();
    ASSERT_EQ(ids.size(), 3u);
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i].text);
        const RunResult shown = tool({"show", ids[i].text});
        EXPECT_EQ(shown.exit_code, 0) << shown.err;
        EXPECT_EQ(shown.out, mortix_test::run_tool({"report", caps[i]}).out);
        const RunResult mcap = tool({"show", "--mcap", ids[i].text});
        const RunResult replay = mortix_test::run_tool({"report", file(mcap.out)});
        EXPECT_EQ(replay.exit_code, 0) << replay.err;
        EXPECT_EQ(replay.out, shown.out);
        // The stored JSON carries the analysis as the report's JSON gives
        // it for the stored messages (no capture facts: from the device's
        // map; this machine's files are not those of the captures').
        const RunResult js = mortix_test::run_tool({"report", "--json", file(mcap.out)});
        ASSERT_EQ(js.exit_code, 0) << js.err;
        const json reported = json::parse(js.out);
        const json stored = doc_of(ids[i]);
        EXPECT_EQ(stored["crash"], reported["crash"]);
        ASSERT_EQ(stored["tasks"].size(), reported["tasks"].size());
        for (size_t t = 0; t < stored["tasks"].size(); ++t) {
            EXPECT_EQ(stored["tasks"][t]["backtrace"], reported["tasks"][t]["backtrace"]);
            EXPECT_EQ(stored["tasks"][t]["backtrace_stopped"], reported["tasks"][t]["backtrace_stopped"]);
        }
    }
    EXPECT_EQ(tool({"show", "latest"}).out, tool({"show", ids[2].text}).out);

    RunResult r = tool({"list", "--no-legend", "--signal", "ABRT"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind(ids[1].text + "  ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  SIGABRT  example_abort  "), std::string::npos) << r.out;
    r = tool({"list", "--json"});
    const json all = json::parse(r.out);
    ASSERT_EQ(all.size(), 3u);
    // The faulting task, from the messages (no core bit here, but the
    // only task in no system call), names the crash: not the first task,
    // waiting in libc.
    EXPECT_EQ(doc_of(ids[0])["crash"]["signature"], "example_crash_threads+0x11d2");
    EXPECT_EQ(all[0]["signature"], "example_crash_threads:11:example_crash_threads+0x11d2");
    EXPECT_EQ(all[2]["exit_code"], doc_of(ids[2])["exit_code"]);
    EXPECT_TRUE(all[2]["signal"].is_null());

    r = tool({"stats"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("records            3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stored             3\n"), std::string::npos) << r.out;
}

// SIGTERM while the device still has thousands of messages queued: the
// loop stops between messages, not once the device is empty.  Every record
// read is released and has its outcome logged, and the exit is 0.
TEST_F(CollectTest, StopWhileMessagesQueueEndsTheReading)
{
    constexpr size_t kCount = 20000;
    std::vector<std::vector<uint8_t>> msgs;
    for (size_t i = 0; i < kCount; ++i)
        msgs.push_back(Msg(static_cast<int32_t>(10000 + i), 0x8b).bytes());
    const pid_t pid = start(argv({file(capture_of(msgs))}, {}));
    ASSERT_TRUE(wait_until([&] { return log().find(", released in ") != std::string::npos; }));
    EXPECT_EQ(stop(pid), 0);
    const size_t read = log_count(", released in ");
    EXPECT_LT(read, kCount);
    const std::string r = released();
    EXPECT_EQ(static_cast<size_t>(std::count(r.begin(), r.end(), '\n')), read);
    EXPECT_EQ(log_count(", stored") + log_count(", not stored: "), read) << log();
    EXPECT_EQ(log_count("release failed"), 0u);
}

// Every fsync takes 8 s: the crashes are all released at once all the
// same, those the queue cannot hold are logged 'not stored: queue full',
// and SIGTERM ends the run within StopTimeoutSec (plus the start of the
// exit), the rest logged 'not stored: stopped'.
TEST_F(CollectTest, ReleaseNeverWaitsOnTheDisk)
{
    if (!have_strace())
        MORTIX_SKIP_OR_FAIL("no strace to slow the disk down");
    conf_ = "MaxQueueJobs=2\nStopTimeoutSec=1\n";
    fsync_inject_ = "delay_enter=8000000";
    constexpr int kCount = 6;
    std::vector<std::vector<uint8_t>> msgs;
    std::string want;
    for (int i = 0; i < kCount; ++i) {
        msgs.push_back(Msg(700 + i, 0x8b).bytes());
        want += "unit 0 count 1: " + std::to_string(700 + i) + "\n";
    }
    const pid_t dev = start(argv({file(capture_of(msgs))}, {}));
    ASSERT_TRUE(wait_until([&] { return released() == want; }, 5)) << released() << log();
    EXPECT_TRUE(crashes().empty());
    ASSERT_TRUE(wait_until([&] { return log_count(", not stored: queue full") >= 3; }, 5)) << log();
    const pid_t collector = collector_of(dev);
    ASSERT_GT(collector, 0);
    kill(collector, SIGTERM);
    // Ended (a zombie until strace, itself held up by its delay, reaps it).
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string stat = mortix_test::read_file("/proc/" + std::to_string(collector) + "/stat");
            const size_t paren = stat.rfind(')');
            return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
        },
        3));
    EXPECT_EQ(stop(dev, 0), 0);
    EXPECT_EQ(log_count(", not stored: queue full") + log_count(", not stored: stopped"),
              static_cast<size_t>(kCount))
        << log();
    EXPECT_EQ(log_count(", released in "), static_cast<size_t>(kCount));
}

// `mortix rm` of a crash while a repeat is being counted on it (its fsync
// slowed): the crash stays removed - no lone ID.json comes back - and the
// repeat is stored in full instead.
TEST_F(CollectTest, RemovedWhileItsRepeatIsCountedStaysRemoved)
{
    if (!have_strace())
        MORTIX_SKIP_OR_FAIL("no strace to slow the disk down");
    conf_ = "RateLimitBurst=1\n";
    // The 7th fsync is the repeat's rewrite of the first crash's JSON.
    fsync_inject_ = "delay_enter=3000000:when=7";
    const std::string q = file(capture_of({Msg(800, 0x8b).bytes(), Msg(801, 0x8b).bytes()}));
    const pid_t pid = start(argv({q}, {}));
    ASSERT_TRUE(wait_until([&] { return have_crashes(1); }));
    const std::string first = crashes()[0].text;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const RunResult rm = tool({"rm", first});
    EXPECT_EQ(rm.exit_code, 0) << rm.err;
    ASSERT_TRUE(wait_until([&] { return log_count("crash ") >= 4; })) << log();
    EXPECT_EQ(stop(pid), 0);
    for (const std::string &name : names_in(spool_))
        EXPECT_EQ(name.find(first), std::string::npos) << name << "\n" << log();
    const std::vector<mortix_tool::CrashId> ids = crashes();
    ASSERT_EQ(ids.size(), 1u) << log();
    EXPECT_EQ(ids[0].pid, 801);
    EXPECT_EQ(log_count(", suppressed"), 0u) << log();
}

// A release the device refuses with EAGAIN is tried again, each retry
// logged, with the pids copied before the record was freed; the outcome
// is logged once, on the crash's line.
TEST_F(CollectTest, RefusedReleaseRetried)
{
    std::vector<std::string> a = argv({file(capture_of({Msg(820, 0x8b).threads({821}).bytes(),
                                                        Msg(821, 0x8b).bytes()}))},
                                      {});
    a.insert(a.begin() + 1, {"--release-error", "11"});
    const pid_t pid = start(a);
    ASSERT_TRUE(wait_until([&] { return have_crashes(1); }));
    EXPECT_EQ(stop(pid), 0);
    std::string want;
    for (int i = 0; i < 6; ++i)
        want += "unit 0 count 2: 820 821\n";
    EXPECT_EQ(released(), want);
    const std::string id = crashes()[0].text;
    for (int i = 1; i <= 5; ++i)
        EXPECT_NE(log().find("mortix: crash " + id + ": release refused: Resource temporarily unavailable; retry " +
                             std::to_string(i) + " in " + std::to_string(1 << (i - 1)) + " ms\n"),
                  std::string::npos)
            << log();
    EXPECT_NE(log().find(", release failed: Resource temporarily unavailable after 5 retries\n"), std::string::npos)
        << log();
    const json stats = json::parse(mortix_test::read_file(spool_ + "/stats.json"));
    EXPECT_EQ(stats["release_retries"], 5);
    EXPECT_EQ(stats["release_failures"], 1);
}

TEST(CollectArgs, UsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_has;
    } cases[] = {
        {{"collect", "--timeout", "0"}, 2, "--timeout"},
        {{"collect", "--timeout=abc"}, 2, "--timeout"},
        {{"collect", "--unit"}, 2, "--unit"},
        {{"collect", "--bogus"}, 2, "--bogus"},
        {{"collect", "--help"}, 0, ""},
        {{"help", "collect"}, 0, ""},
        {{"help", "list"}, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        const RunResult r = mortix_test::run_tool(c.args);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
}

} // namespace
