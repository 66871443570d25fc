// mortix watch against a real /dev/mortix0 served by the stand-in device
// (mortixdev, in a private mount namespace; skipped with the reason where
// none can be made): its output must be the report of the same messages,
// and every record must be released through the device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.h"
#include "mortixdev.h"
#include "msg_builder.h"
#include "tool_run.h"

namespace {

using mortix_test::Msg;
using mortix_test::RunResult;

const std::string kData = MORTIX_DATA_DIR;

std::string capture_of(const std::vector<std::vector<uint8_t>> &msgs)
{
    std::vector<uint8_t> file = mortix_tool::encode_file_header();
    for (const auto &m : msgs)
        mortix_tool::append_message(file, m.data(), static_cast<uint32_t>(m.size()), 0);
    return std::string(file.begin(), file.end());
}

// The release lines the device writes for records with these pids.
std::string release_lines(const std::vector<std::vector<int32_t>> &records)
{
    std::string s;
    for (const auto &pids : records) {
        s += "unit 0 count " + std::to_string(pids.size()) + ":";
        for (int32_t pid : pids)
            s += " " + std::to_string(pid);
        s += "\n";
    }
    return s;
}

// The records of a capture, in the order they complete: the opening pid
// and its announced tasks.  Messages of tasks already announced join
// their record.
std::vector<std::vector<int32_t>> capture_records(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    std::vector<std::vector<int32_t>> records;
    if (f == nullptr)
        return records;
    mortix_tool::CaptureReader reader(f);
    mortix_tool::CapturedMessage m;
    std::vector<int32_t> announced;
    while (reader.next(m) == mortix_tool::CaptureReader::Result::Message) {
        const int32_t pid = m.msg()->pid;
        bool joins = false;
        for (int32_t a : announced)
            joins = joins || a == pid;
        if (joins)
            continue;
        uint32_t n = 0;
        const uint32_t *ids = mortix_get_thread_ids(m.msg(), &n);
        std::vector<int32_t> pids{pid};
        for (uint32_t i = 0; i < n; ++i)
            pids.push_back(static_cast<int32_t>(ids[i]));
        announced.insert(announced.end(), pids.begin() + 1, pids.end());
        records.push_back(pids);
    }
    std::fclose(f);
    return records;
}

class WatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = mortix_test::scratch_dir();
        const RunResult probe = mortix_test::run_command({MORTIXDEV, "--", "true"});
        if (probe.exit_code == 125)
            GTEST_SKIP() << "no private mount namespace for the device: " << probe.err;
        ASSERT_EQ(probe.exit_code, 0) << probe.err;
    }
    void TearDown() override
    {
        for (const std::string &f : files_)
            std::remove(f.c_str());
        rmdir(dir_.c_str());
    }

    std::string file(const std::string &bytes)
    {
        const std::string path = dir_ + "/f" + std::to_string(files_.size());
        mortix_test::write_file(path, bytes);
        files_.push_back(path);
        return path;
    }

    // mortixdev with these queue files (and extra device options) running
    // `mortix watch ARGS`; the release log lands in releases_.
    std::vector<std::string> device_argv(const std::vector<std::string> &queues,
                                         const std::vector<std::string> &dev_opts,
                                         const std::vector<std::string> &watch_args)
    {
        releases_ = file("");
        std::vector<std::string> argv{MORTIXDEV, "--unit", "0", "--releases", releases_};
        for (const std::string &q : queues) {
            argv.push_back("--queue");
            argv.push_back(q);
        }
        argv.insert(argv.end(), dev_opts.begin(), dev_opts.end());
        argv.push_back("--");
        argv.push_back(MORTIX_TOOL);
        argv.push_back("watch");
        argv.insert(argv.end(), watch_args.begin(), watch_args.end());
        return argv;
    }

    RunResult watch(const std::vector<std::string> &queues, const std::vector<std::string> &args,
                    const std::vector<std::string> &dev_opts = {})
    {
        return mortix_test::run_command(device_argv(queues, dev_opts, args));
    }

    std::string released() const { return mortix_test::read_file(releases_); }

    std::string dir_;
    std::vector<std::string> files_;
    std::string releases_;
};

// Each capture through the device gives, byte for byte, what report gives
// from the file, in text, JSON and traced form; each record is released
// once with all its pids.  The built capture leaves a record waiting at
// the end: its announced task never reports.
TEST_F(WatchTest, SameOutputAsReportAndEveryRecordReleased)
{
    const std::string waiting = file(capture_of({
        Msg(300, 0x0b).threads({301, 302}).cwd("/srv").bytes(),
        Msg(301, 0x0b).cwd("/srv").bytes(),
        Msg(400, 0x8b).cwd("/").bytes(),
    }));
    struct Case {
        std::string capture;
        std::string releases;
    };
    std::vector<Case> cases;
    for (const char *name : {"crash_threads", "abort", "exit_code"}) {
        const std::string path = kData + "/" + name + ".mcap";
        cases.push_back({path, release_lines(capture_records(path))});
    }
    // The complete record goes first; the waiting one at the end, with the
    // task that never reported.
    cases.push_back({waiting, "unit 0 count 1: 400\nunit 0 count 3: 300 301 302\n"});
    const std::vector<std::vector<std::string>> forms{{}, {"--json"}, {"--trace"}};
    for (const Case &c : cases) {
        for (const auto &form : forms) {
            std::vector<std::string> args = form;
            args.push_back("--drain");
            args.push_back("0");
            SCOPED_TRACE(c.capture + (form.empty() ? "" : " " + form[0]));
            std::vector<std::string> report_args{"report"};
            report_args.insert(report_args.end(), form.begin(), form.end());
            report_args.push_back(c.capture);
            const RunResult want = mortix_test::run_tool(report_args);
            ASSERT_EQ(want.exit_code, 0) << want.err;

            const RunResult got = watch({c.capture}, args);
            EXPECT_EQ(got.exit_code, 0) << got.err;
            EXPECT_EQ(got.out, want.out);
            EXPECT_EQ(got.err, want.err); // the trace lines, or nothing
            EXPECT_EQ(want.err.empty(), form.empty() || form[0] != "--trace");
            EXPECT_EQ(released(), c.releases);
        }
    }
}

// A device that refuses releases: every report is still printed, each
// failure is named on stderr, and the status says the device failed.
TEST_F(WatchTest, FailedReleasesStillReportEverything)
{
    const std::string capture = kData + "/crash_threads.mcap";
    const RunResult want = mortix_test::run_tool({"report", capture});
    const std::vector<std::vector<int32_t>> records = capture_records(capture);
    ASSERT_FALSE(records.empty());

    const RunResult got = watch({capture, kData + "/abort.mcap"}, {"--drain"},
                                {"--release-error", "5"});
    EXPECT_EQ(got.exit_code, 3);
    const RunResult abort_report = mortix_test::run_tool({"report", kData + "/abort.mcap"});
    EXPECT_EQ(got.out, want.out + abort_report.out);
    const std::vector<std::vector<int32_t>> aborts = capture_records(kData + "/abort.mcap");
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(got.err, "mortix watch: /dev/mortix0: release of pid " + std::to_string(records[0][0]) +
                           " failed: Input/output error\n"
                           "mortix watch: /dev/mortix0: release of pid " +
                           std::to_string(aborts[0][0]) + " failed: Input/output error\n");
    // The requests reached the device all the same.
    std::vector<std::vector<int32_t>> all = records;
    all.insert(all.end(), aborts.begin(), aborts.end());
    EXPECT_EQ(released(), release_lines(all));
}

// A damaged message in the middle of the stream is named and skipped; the
// messages around it are reported as if it had never come, and the status
// says one was bad.
TEST_F(WatchTest, BadMessageIsSkippedAndTheLoopGoesOn)
{
    const std::vector<uint8_t> good = Msg(500, 0x0b).cwd("/tmp").bytes();
    std::vector<uint8_t> overrun = good;
    overrun[28] = 9; // tlv_count: records past the bytes read
    std::vector<uint8_t> trailing = good;
    trailing.resize(good.size() + 8);
    const std::vector<uint8_t> short_one(16, 0);
    struct Case {
        const char *name;
        std::vector<uint8_t> bad;
        std::string why;
    } cases[] = {
        {"records past the end", overrun, "its records run past its end"},
        {"bytes after the records", trailing,
         "its records end at byte " + std::to_string(good.size()) + " of " +
             std::to_string(trailing.size())},
        {"shorter than a header", short_one, "shorter than a message header"},
    };
    const std::vector<uint8_t> before = Msg(600, 0x0b).threads({601}).cwd("/a").bytes();
    const std::vector<uint8_t> before2 = Msg(601, 0x0b).cwd("/a").bytes();
    const std::vector<uint8_t> after = Msg(700, 0x8b).cwd("/b").bytes();
    const std::string clean = file(capture_of({before, before2, after}));
    const RunResult want = mortix_test::run_tool({"report", clean});
    ASSERT_EQ(want.exit_code, 0) << want.err;

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string damaged = file(capture_of({before, c.bad, before2, after}));
        const RunResult got = watch({damaged}, {"--drain"});
        EXPECT_EQ(got.exit_code, 1);
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.err, "mortix watch: /dev/mortix0: message 1 (" + std::to_string(c.bad.size()) +
                               " bytes): corrupt message: " + c.why + "; skipped\n");
        EXPECT_EQ(released(), "unit 0 count 2: 600 601\nunit 0 count 1: 700\n");
    }
}

// Raw message files still queue as before, beside captures.
TEST_F(WatchTest, RawMessageFileQueuesLikeItsCapture)
{
    const std::vector<std::vector<uint8_t>> msgs{Msg(800, 0x0b).threads({801}).cwd("/r").bytes(),
                                                 Msg(801, 0x0b).cwd("/r").bytes()};
    std::string raw;
    for (const auto &m : msgs)
        raw.append(m.begin(), m.end());
    const std::string capture = file(capture_of(msgs));
    const RunResult want = mortix_test::run_tool({"report", capture});

    const RunResult got = watch({file(raw)}, {"--drain"});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(released(), "unit 0 count 2: 800 801\n");
}

// Blocking reads: --count stops after that many records and leaves the
// rest of the queue alone.
TEST_F(WatchTest, CountStopsAfterThatManyRecords)
{
    const std::string first = kData + "/crash_threads.mcap";
    const RunResult want = mortix_test::run_tool({"report", first});
    const RunResult got = watch({first, kData + "/abort.mcap"}, {"--count", "1"});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(released(), release_lines(capture_records(first)));
}

// SIGINT, SIGTERM or SIGHUP ends a blocked watch cleanly: status 0, the
// records reported before it kept, and a record still waiting for a task
// printed and released.
TEST_F(WatchTest, SignalEndsABlockedWatchCleanly)
{
    const std::string capture = kData + "/abort.mcap";
    // Queued first, so it has been read once the abort is reported.
    const std::string waiting = file(capture_of({Msg(900, 0x0b).threads({901}).bytes()}));
    const RunResult want = mortix_test::run_tool({"report", capture});
    const RunResult want_all = mortix_test::run_tool({"report", waiting, capture});
    std::vector<std::vector<int32_t>> records = capture_records(capture);
    records.push_back({900, 901});
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::vector<std::string> argv = device_argv({waiting, capture}, {}, {});
        const std::string out = file("");
        mortix_test::SpawnIo io;
        io.out_path = out;
        const pid_t pid = mortix_test::spawn_child(argv, io);
        ASSERT_GT(pid, 0);
        // Once the report is out, the handlers are in place and the next
        // read waits (or is about to): the signal must end it either way.
        // mortixdev passes the signal on to the watch.
        bool printed = false;
        for (int i = 0; i < 20000 && !printed; ++i) {
            printed = mortix_test::read_file(out) == want.out;
            if (!printed)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(printed);
        kill(pid, sig);
        EXPECT_EQ(mortix_test::wait_child(pid), 0);
        EXPECT_EQ(mortix_test::read_file(out), want_all.out);
        EXPECT_EQ(released(), release_lines(records));
    }
}


// A reader that has gone away is a write error like a full disk: the
// watch names it, releases every record it read and exits 3, instead of
// dying of SIGPIPE with its records held.
TEST_F(WatchTest, ClosedPipeReleasesWhatWasRead)
{
    const std::string first = kData + "/crash_threads.mcap";
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[0]); // nobody will read
    const std::string err = file("");
    const std::vector<std::string> argv = device_argv({first, kData + "/abort.mcap"}, {}, {"--drain"});
    mortix_test::SpawnIo io;
    io.out_fd = pipe_fds[1];
    io.err_path = err;
    const pid_t pid = mortix_test::spawn_child(argv, io);
    ASSERT_GT(pid, 0);
    close(pipe_fds[1]);
    EXPECT_EQ(mortix_test::wait_child(pid), 3);
    EXPECT_EQ(mortix_test::read_file(err), "mortix watch: write error on standard output\n");
    // The first record was read, shown in vain and released; the watch
    // stopped before the second.
    EXPECT_EQ(released(), release_lines(capture_records(first)));
}

// A message of pid -1 waiting for its thread comes back from the intake
// as null with result -1, like an allocation failure; the watch goes on.
TEST_F(WatchTest, PidMinusOneIsFiledAndReleased)
{
    const std::string minus_one = file(capture_of({Msg(-1, 0x0b).threads({5}).bytes()}));
    const std::string capture = kData + "/abort.mcap";
    const RunResult want = mortix_test::run_tool({"report", minus_one, capture});
    ASSERT_EQ(want.exit_code, 0) << want.err;
    const RunResult got = watch({minus_one, capture}, {"--drain"});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.out, want.out);
    std::vector<std::vector<int32_t>> records = capture_records(capture);
    records.push_back({-1, 5});
    EXPECT_EQ(released(), release_lines(records));
}

// Usage errors and a missing node, without a device for the node.
TEST(WatchArgs, UsageAndMissingNode)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_part; // names what is wrong
    } cases[] = {
        {{"watch", "--count", "0"}, 2, "--count: expects a whole number of at least 1, not '0'"},
        {{"watch", "--count=0"}, 2, "--count: expects a whole number of at least 1, not '0'"},
        {{"watch", "--count", "abc"}, 2, "--count: expects a whole number of at least 1, not 'abc'"},
        {{"watch", "--count"}, 2, "--count"},
        {{"watch", "--bogus"}, 2, "unexpected argument: --bogus"},
        {{"watch", "1", "2"}, 2, "unexpected argument: 2"},
        {{"watch", "99999999999"}, 2,
         "UNIT: expects a whole number from -2147483648 to 2147483647, not '99999999999'"},
        {{"watch", "--help"}, 0, ""},
        {{"help", "watch"}, 0, ""},
        {{"watch", "7654321"}, 3, "/dev/mortix7654321"}, // no such node on this machine
        {{"watch", "--count=2", "--", "-7654321"}, 3, "/dev/mortix-7654321"},
        {{"watch", "--count", "2", "-7654321"}, 3, "/dev/mortix-7654321"},
    };
    for (const Case &c : cases) {
        std::string name;
        for (const std::string &a : c.args)
            name += " " + a;
        SCOPED_TRACE(name);
        const RunResult r = mortix_test::run_tool(c.args);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
    const RunResult help = mortix_test::run_tool({"watch", "--help"});
    EXPECT_NE(help.out.find("Usage: mortix watch [OPTIONS] [UNIT]\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("  --count N "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Exit status: 0 done;"), std::string::npos) << help.out;
    // A usage error names the option, then the synopsis and where the help is.
    const RunResult bad = mortix_test::run_tool({"watch", "--bogus"});
    EXPECT_EQ(bad.err, "mortix watch: unexpected argument: --bogus\n"
                       "Usage: mortix watch [OPTIONS] [UNIT]\n"
                       "Run 'mortix watch --help' for more.\n");
}

} // namespace
