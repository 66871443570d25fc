// mortix collect within its limits, against a live /dev/mortix0 served by
// the device stand-in in this process's private mount namespace: flood
// control, retention, a full or read-only spool, the report cap,
// compression, the configuration and SIGHUP, dropped privileges and the
// service manager's notifications.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "report_output.h"
#include "capture_file.h"
#include "limits_test.h"
#include "msg_builder.h"
#include "child_process.h"
#include "mortixdev.h"
#include "small_fs.h"
#include "spool.h"
#include "wait_until.h"

namespace {

using json = nlohmann::json;
using limits_test::read_file;
using limits_test::write_file;
using mortix_test::Msg;

using mortix_test::wait_until;

// The report libmortix prints for a record of one message.
std::string library_report(const std::vector<uint8_t> &bytes)
{
    std::vector<uint32_t> words((bytes.size() + 3) / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    int32_t result = 0;
    mortix_entry_t *record =
        libmortix_process_msg(reinterpret_cast<const mortix_msg_t *>(words.data()), &result);
    const std::string text = mortix_test::record_report(record);
    uint32_t n = 0;
    libmortix_database_remove_entry(&database, libmortix_get_pid_array(record, &n));
    return text;
}

struct Ran {
    int status = -1;
    std::string out, err;
};

// Runs argv to its end with output in files of dir.
Ran run(const std::vector<std::string> &argv, const std::string &dir,
        const std::vector<std::string> &env = {})
{
    mortix_test::SpawnIo io;
    io.out_path = dir + "/run.out";
    io.err_path = dir + "/run.err";
    io.env = env;
    Ran r;
    const pid_t pid = mortix_test::spawn_child(argv, io);
    if (pid > 0)
        r.status = mortix_test::wait_child(pid);
    r.out = read_file(io.out_path);
    r.err = read_file(io.err_path);
    return r;
}

class CollectLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!mortixdev::enter_private_dev(&why))
            LIMITS_SKIP("no private mount namespace for the device: " + why);
        dev_ = mortixdev::Device::start({0}, &why);
        ASSERT_NE(dev_, nullptr) << why;
        // Reachable by an unprivileged collector too.
        chmod(dir_.path().c_str(), 0755);
        spool_ = dir_ / "spool";
        conf_ = dir_ / "collect.conf";
        log_ = dir_ / "log";
        // No limit but those a test sets: the machine's free space must
        // not decide what stays.
        config("");
    }
    void TearDown() override
    {
        if (collector_ > 0)
            stop();
        if (mounted_)
            umount2(spool_.c_str(), MNT_DETACH);
    }

    void config(const std::string &lines)
    {
        write_file(conf_, "[Collect]\nKeepFree=0\nMaxUse=0\nRateLimitBurst=0\n" + lines);
    }

    void start(const std::vector<std::string> &env = {}, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv{MORTIX_TOOL, "collect", "--config", conf_, "--spool", spool_,
                                      "--log", log_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        mortix_test::SpawnIo io;
        io.err_path = dir_ / "stderr";
        io.append_err = true;
        io.env = env;
        collector_ = mortix_test::spawn_child(argv, io);
        ASSERT_GT(collector_, 0);
        ASSERT_TRUE(wait_until([&] { return dev_->opens(0) >= 1; })) << read_file(dir_ / "stderr");
    }

    int stop()
    {
        kill(collector_, SIGTERM);
        int st = 0;
        while (waitpid(collector_, &st, 0) < 0) {
        }
        collector_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    void queue(const std::vector<uint8_t> &msg) { ASSERT_TRUE(dev_->queue(0, msg.data(), msg.size())); }

    // Every pid released so far, in order.
    std::vector<int32_t> released() const
    {
        std::vector<int32_t> pids;
        for (const mortixdev::Release &r : dev_->releases())
            pids.insert(pids.end(), r.pids.begin(), r.pids.end());
        return pids;
    }
    bool released_count(size_t n) const { return released().size() >= n; }

    std::vector<mortix_tool::CrashId> crashes() const
    {
        mortix_tool::Spool s;
        std::string err;
        return s.open(spool_, false, &err) ? s.crashes() : std::vector<mortix_tool::CrashId>{};
    }
    json doc_of(const mortix_tool::CrashId &id) const
    {
        return json::parse(read_file(spool_ + "/" + id.text + ".json"));
    }
    std::string log() const { return read_file(log_); }
    size_t log_count(const std::string &needle) const
    {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(needle); at != std::string::npos; at = l.find(needle, at + 1))
            ++n;
        return n;
    }
    Ran tool(std::vector<std::string> args) const
    {
        args.insert(args.begin(), MORTIX_TOOL);
        args.insert(args.begin() + 2, {"--spool", spool_});
        return run(args, dir_.path());
    }

    // A small tmpfs on the spool, private to this process's namespace.
    bool small_spool()
    {
        mkdir(spool_.c_str(), 0750);
        const std::string why = limits_test::mount_small_fs(spool_, "256k");
        if (!why.empty()) {
            ADD_FAILURE() << why;
            return false;
        }
        mounted_ = true;
        return chmod(spool_.c_str(), 0750) == 0;
    }

    limits_test::ScratchDir dir_;
    std::unique_ptr<mortixdev::Device> dev_;
    std::string spool_, conf_, log_;
    pid_t collector_ = -1;
    bool mounted_ = false;
};

// A crash of one task: pid, signal with a core; one signature per signal.
std::vector<uint8_t> crash(int32_t pid, int sig = 11)
{
    return Msg(pid, 0x80 | sig).cwd("/srv").bytes();
}

// 30 crashes of one program with a burst of 3: three stored in full, the
// newest of them counts 27 repeats, all 30 released at once, one
// 'suppressed' line each; a different crash after them is stored.
TEST_F(CollectLimits, FloodOfOneSignatureCountedAsRepeats)
{
    config("RateLimitBurst=3\nRateLimitIntervalSec=3600\n");
    start();
    for (int i = 0; i < 30; ++i)
        queue(crash(1000 + i));
    queue(crash(2000, 6));
    ASSERT_TRUE(wait_until([&] { return released_count(31) && crashes().size() == 4; })) << log();
    ASSERT_TRUE(wait_until([&] { return log_count("pid 2000 ") == 1; })) << log();
    EXPECT_EQ(stop(), 0);

    std::vector<int32_t> want;
    for (int i = 0; i < 30; ++i)
        want.push_back(1000 + i);
    want.push_back(2000);
    EXPECT_EQ(released(), want);
    const std::vector<mortix_tool::CrashId> ids = crashes();
    ASSERT_EQ(ids.size(), 4u);
    std::vector<int32_t> stored;
    for (const auto &id : ids)
        stored.push_back(id.pid);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<int32_t>{1000, 1001, 1002, 2000}));
    for (const auto &id : ids) {
        const json doc = doc_of(id);
        EXPECT_EQ(doc["repeats"], id.pid == 1002 ? 27 : 0) << id.text;
        EXPECT_EQ(doc["last_seen"].is_string(), id.pid == 1002) << id.text;
    }
    EXPECT_EQ(log_count(", suppressed: a repeat of "), 27u) << log();

    const Ran listed = tool({"list", "--no-legend", "--pid", "1002"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("  1002  SIGSEGV  ?  1  "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("B  +27 repeats\n"), std::string::npos) << listed.out;
    const json stats = json::parse(read_file(spool_ + "/stats.json"));
    EXPECT_EQ(stats["suppressed"], 27);
    EXPECT_EQ(stats["stored"], 4);
    EXPECT_EQ(stats["releases"], 31);
}

// Retention through the collector, before and after each crash: by count,
// by size, and by age (the crash time in the JSON).
TEST_F(CollectLimits, RetentionWhileCollecting)
{
    struct Case {
        const char *name;
        std::string conf;
        bool old_crash; // an old crash already in the spool
        std::vector<int32_t> kept;
    } cases[] = {
        {"count", "MaxCount=2\n", false, {103, 104}},
        // Each crash is three small files, 12K on disk; 30K holds two.
        {"size", "MaxUse=30K\n", false, {103, 104}},
        {"age", "MaxAgeSec=86400\n", true, {100, 101, 102, 103, 104}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dev_.reset();
        std::string why;
        dev_ = mortixdev::Device::start({0}, &why);
        ASSERT_NE(dev_, nullptr) << why;
        std::system(("rm -rf '" + spool_ + "' '" + log_ + "'").c_str());
        ASSERT_EQ(mkdir(spool_.c_str(), 0750), 0);
        if (c.old_crash)
            write_file(spool_ + "/20200101T000000Z-7-1.json",
                       "{\"time\":\"2020-01-01T00:00:00Z\",\"signature\":\"old:11:?\"}\n");
        config(c.conf);
        start();
        for (int i = 0; i < 5; ++i) {
            queue(crash(100 + i, 1 + i)); // five signatures
            ASSERT_TRUE(wait_until([&] { return log_count("pid " + std::to_string(100 + i) + " ") == 1; }))
                << log();
        }
        EXPECT_EQ(stop(), 0);
        std::vector<int32_t> kept;
        for (const auto &id : crashes())
            kept.push_back(id.pid);
        EXPECT_EQ(kept, c.kept) << log();
        EXPECT_EQ(released().size(), 5u);
        const size_t evicted = 5 + (c.old_crash ? 1 : 0) - c.kept.size();
        EXPECT_EQ(log_count(" (retention)\n"), evicted) << log();
        if (c.old_crash) {
            EXPECT_FALSE(limits_test::exists(spool_ + "/20200101T000000Z-7-1.json"));
        }
    }
}

// A spool on a full disk, then on a read-only one: every crash is still
// released at once and logged 'not stored', counted, and nothing of it
// lists; once there is room again storage resumes and the lost crashes'
// summaries reach stats.json.
TEST_F(CollectLimits, FullOrReadOnlySpoolKeepsReleasing)
{
    struct Case {
        const char *name;
        const char *reason;
    } cases[] = {{"full", "No space left on device"}, {"read-only", "Read-only file system"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool full = std::strcmp(c.name, "full") == 0;
        dev_.reset();
        std::string why;
        dev_ = mortixdev::Device::start({0}, &why);
        ASSERT_NE(dev_, nullptr) << why;
        if (mounted_) {
            umount2(spool_.c_str(), MNT_DETACH);
            mounted_ = false;
        }
        std::remove(log_.c_str());
        ASSERT_TRUE(small_spool());
        const std::string filler = spool_ + "/filler";
        if (full) {
            const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            const std::string block(4096, 'f');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            close(fd);
        } else {
            ASSERT_EQ(limits_test::make_read_only(spool_), "");
        }
        start();
        for (int i = 0; i < 3; ++i)
            queue(Msg(300 + i, 0x8b).cwd(std::string(2000, 'c')).bytes());
        ASSERT_TRUE(wait_until([&] { return released_count(3) && log_count(", not stored: ") == 3; }))
            << log();
        EXPECT_EQ(released(), (std::vector<int32_t>{300, 301, 302}));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(log_count("pid " + std::to_string(300 + i) + " (?) signal 11 (core dumped), 1 task, "
                                "released in "),
                      1u);
        size_t because = 0;
        std::istringstream lines(log());
        for (std::string l; std::getline(lines, l);)
            because += l.find(", not stored: ") != std::string::npos && l.find(c.reason) != std::string::npos;
        EXPECT_EQ(because, 3u) << log();
        EXPECT_EQ(tool({"list"}).status, 1);
        // Nothing half-written: no crash file at all.
        std::string names;
        for (const auto &id : crashes())
            names += id.text + " ";
        EXPECT_EQ(names, "");
        const Ran ls = run({"/bin/ls", "-A", spool_}, dir_.path());
        for (const std::string &line : {std::string("txt"), std::string("mcap"), std::string(".tmp-")})
            EXPECT_EQ(ls.out.find(line), std::string::npos) << ls.out;

        // Room again: the next crash is stored, and stats.json tells of the
        // three that were not.
        if (full)
            ASSERT_EQ(unlink(filler.c_str()), 0);
        else
            ASSERT_EQ(mount(nullptr, spool_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr), 0);
        queue(crash(400));
        ASSERT_TRUE(wait_until([&] { return crashes().size() == 1; })) << log();
        ASSERT_TRUE(wait_until([&] {
            const json s = json::parse(read_file(spool_ + "/stats.json"), nullptr, false);
            return s.is_object() && s["stored"] == 1;
        }));
        const json stats = json::parse(read_file(spool_ + "/stats.json"));
        EXPECT_EQ(stats["storage_failures"], 3);
        EXPECT_EQ(stats["releases"], 4);
        ASSERT_EQ(stats["not_stored"].size(), 3u);
        EXPECT_EQ(stats["not_stored"][0]["pid"], 300);
        EXPECT_NE(stats["not_stored"][2]["reason"].get<std::string>().find(c.reason), std::string::npos);
        EXPECT_EQ(stop(), 0);
    }
}

// One huge report is cut at a line boundary and says so; its capture
// stays whole and replays the whole report.
TEST_F(CollectLimits, HugeReportTruncated)
{
    const std::vector<uint8_t> big =
        Msg(500, 0x8b).cwd("/srv").tlv(MORTIX_TLV_STACK, std::vector<uint8_t>(60000, 0xab)).bytes();
    const std::string whole = library_report(big);
    ASSERT_GT(whole.size(), 64u * 1024) << "the fixture must make a big report";
    config("MaxReportSize=16K\n");
    start();
    queue(big);
    ASSERT_TRUE(wait_until([&] { return crashes().size() == 1; })) << log();
    EXPECT_EQ(stop(), 0);
    const mortix_tool::CrashId id = crashes()[0];
    EXPECT_EQ(doc_of(id)["truncated"], true);
    const std::string text = read_file(spool_ + "/" + id.text + ".txt");
    EXPECT_LE(text.size(), 16u * 1024);
    const size_t last = text.rfind('\n', text.size() - 2) + 1;
    const std::string kept = text.substr(0, last);
    EXPECT_EQ(text.substr(last),
              "[report truncated: " + std::to_string(whole.size() - kept.size()) + " bytes left out]\n");
    EXPECT_EQ(whole.compare(0, kept.size(), kept), 0);
    EXPECT_EQ(whole[kept.size() - 1], '\n');
    const Ran replay = run({MORTIX_TOOL, "report", spool_ + "/" + id.text + ".mcap"}, dir_.path());
    EXPECT_EQ(replay.out, whole);
    EXPECT_NE(log().find(", report truncated\n"), std::string::npos) << log();
}

// Compress=yes: .txt.zst and .mcap.zst only; show gives the report back,
// show --mcap the plain capture, whose replay is the same report and whose
// message is the one queued, byte for byte.
TEST_F(CollectLimits, CompressedCrashShownAndReplayed)
{
    config("Compress=yes\n");
    start();
    const std::vector<uint8_t> msg = Msg(600, 0x86).cwd("/compressed/" + std::string(500, 'z')).bytes();
    queue(msg);
    ASSERT_TRUE(wait_until([&] { return crashes().size() == 1; })) << log();
    EXPECT_EQ(stop(), 0);
    const mortix_tool::CrashId id = crashes()[0];
    const std::string base = spool_ + "/" + id.text;
    EXPECT_TRUE(limits_test::exists(base + ".txt.zst"));
    EXPECT_TRUE(limits_test::exists(base + ".mcap.zst"));
    EXPECT_FALSE(limits_test::exists(base + ".txt"));
    EXPECT_FALSE(limits_test::exists(base + ".mcap"));
    EXPECT_LT(read_file(base + ".txt.zst").size(), library_report(msg).size());

    const Ran shown = tool({"show", id.text});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, library_report(msg));
    const Ran mcap = tool({"show", "--mcap", id.text});
    ASSERT_EQ(mcap.status, 0) << mcap.err;
    write_file(dir_ / "plain.mcap", mcap.out);
    const Ran replay = run({MORTIX_TOOL, "report", dir_ / "plain.mcap"}, dir_.path());
    EXPECT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(replay.out, shown.out);
    // report reads the stored .mcap.zst itself, as text and as JSON.
    const Ran packed = run({MORTIX_TOOL, "report", base + ".mcap.zst"}, dir_.path());
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.out, shown.out);
    const Ran packed_json = run({MORTIX_TOOL, "report", "--json", base + ".mcap.zst"}, dir_.path());
    EXPECT_EQ(packed_json.status, 0) << packed_json.err;
    EXPECT_EQ(packed_json.out, run({MORTIX_TOOL, "report", "--json", dir_ / "plain.mcap"}, dir_.path()).out);
    FILE *f = std::fopen((dir_ / "plain.mcap").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    mortix_tool::CaptureReader reader(f);
    mortix_tool::CapturedMessage m;
    ASSERT_EQ(reader.next(m), mortix_tool::CaptureReader::Result::Message);
    const auto *at = reinterpret_cast<const uint8_t *>(m.words.data());
    EXPECT_EQ(std::vector<uint8_t>(at, at + m.size), msg);
    EXPECT_EQ(reader.next(m), mortix_tool::CaptureReader::Result::End);
    std::fclose(f);
}

// The command line overrides the file; a bad key or value names file:line
// and the key and exits 2.
TEST(CollectConfigCli, PrecedenceAndErrors)
{
    limits_test::ScratchDir dir;
    const std::string conf = dir / "c.conf";
    write_file(conf, "[Collect]\nTimeout=7\nMaxCount=9\nSpool=/var/spool/x\n");
    Ran r = run({MORTIX_TOOL, "collect", "--config", conf, "--timeout", "12", "--print-config"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nTimeout=12\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nMaxCount=9\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nSpool=/var/spool/x\n"), std::string::npos) << r.out;

    struct Case {
        std::string file;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"[Collect]\nTimeout=7\nMaxCont=3\n", {}, "mortix collect: " + conf + ":3: unknown key 'MaxCont'\n"},
        {"[Collect]\n\nMaxUse=lots\n", {},
         "mortix collect: " + conf + ":3: MaxUse=lots: not a size (like 64M) or a percentage (like 10%)\n"},
        {"[Collect]\n", {"--spool", "relative"}, "mortix collect: --spool relative: not an absolute path\n"},
        {"[Collect]\nUser=no-such-user-here\n", {}, "mortix collect: User=no-such-user-here: no such user\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        write_file(conf, c.file);
        std::vector<std::string> argv{MORTIX_TOOL, "collect", "--config", conf};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        r = run(argv, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
    }
}

// A spool that belongs to another user is refused before the device is
// opened; one that is merely read-only is not (see above).
TEST(CollectSpoolOwner, AnotherUsersSpoolRefused)
{
    if (geteuid() != 0)
        LIMITS_SKIP("giving the spool to another user needs root");
    limits_test::ScratchDir dir;
    const std::string spool = dir / "spool", conf = dir / "c.conf";
    ASSERT_EQ(mkdir(spool.c_str(), 0750), 0);
    ASSERT_EQ(chown(spool.c_str(), 12345, 12345), 0);
    write_file(conf, "[Collect]\n");
    const Ran r = run({MORTIX_TOOL, "collect", "--config", conf, "--spool", spool}, dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "mortix: spool " + spool + ": owned by uid 12345, not by this collector; refusing it\n");
}

// SIGHUP with a good file applies it (a report cap from then on); with a
// bad one the running configuration stays and the log says why.
TEST_F(CollectLimits, HangupReloadsAGoodFileAndKeepsTheRunningOneOnABadFile)
{
    const std::vector<uint8_t> msg = Msg(0, 0x8b).cwd("/" + std::string(3000, 'w')).bytes();
    auto numbered = [&](int32_t pid) {
        std::vector<uint8_t> m = msg;
        std::memcpy(m.data(), &pid, sizeof pid);
        return m;
    };
    start();
    queue(numbered(700));
    ASSERT_TRUE(wait_until([&] { return crashes().size() == 1; })) << log();

    config("MaxReportSize=1K\n");
    kill(collector_, SIGHUP);
    ASSERT_TRUE(wait_until([&] { return log_count("mortix: configuration reloaded\n") == 1; })) << log();
    queue(numbered(701));
    ASSERT_TRUE(wait_until([&] { return crashes().size() == 2; })) << log();

    write_file(conf_, "[Collect]\nMaxReportSize=1K\nRateLimitBurst=many\n");
    kill(collector_, SIGHUP);
    ASSERT_TRUE(wait_until([&] { return log_count("configuration not reloaded") == 1; })) << log();
    EXPECT_EQ(log_count("mortix: configuration not reloaded: " + conf_ +
                        ":3: RateLimitBurst=many: not a whole number (0: no rate limit); keeping the "
                        "running one\n"),
              1u)
        << log();
    queue(numbered(702));
    ASSERT_TRUE(wait_until([&] { return crashes().size() == 3; })) << log();
    EXPECT_EQ(stop(), 0);

    for (const auto &id : crashes()) {
        SCOPED_TRACE(id.text);
        EXPECT_EQ(doc_of(id)["truncated"], id.pid != 700);
        EXPECT_EQ(read_file(spool_ + "/" + id.text + ".txt").size() <= 1024, id.pid != 700);
    }
}

// As root with User=nobody and a group that owns the spool: the files
// are nobody's, 0640, of that group, and the collector holds no
// capability.  A user that cannot write the spool is refused.
TEST_F(CollectLimits, DropsToUserAndGroup)
{
    if (geteuid() != 0)
        LIMITS_SKIP("dropping privileges needs root");
    const struct passwd *pw = getpwnam("nobody");
    const struct group *gr = getgrnam("nogroup");
    if (pw == nullptr || gr == nullptr)
        LIMITS_SKIP("no user nobody or group nogroup");
    const uid_t nobody = pw->pw_uid;
    const gid_t nogroup = gr->gr_gid;

    // Root's spool, 0750: nobody cannot write it.
    ASSERT_EQ(mkdir(spool_.c_str(), 0750), 0);
    config("User=nobody\n");
    const Ran refused = run({MORTIX_TOOL, "collect", "--config", conf_, "--spool", spool_}, dir_.path());
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("spool " + spool_ + " is not writable by user nobody"), std::string::npos)
        << refused.err;

    // A spool nobody may write, behind a directory nobody may not search:
    // refused at start rather than every crash failing to store.
    const std::string hidden = dir_ / "hidden";
    const std::string hidden_spool = hidden + "/spool";
    ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(hidden_spool.c_str(), 0750), 0);
    ASSERT_EQ(chown(hidden_spool.c_str(), nobody, nogroup), 0);
    // A collector that wrongly starts would run on: bounded by timeout(1).
    const Ran unreachable =
        run({"/usr/bin/timeout", "-s", "KILL", "20", MORTIX_TOOL, "collect", "--config", conf_, "--spool", hidden_spool},
            dir_.path());
    EXPECT_EQ(unreachable.status, 3);
    EXPECT_NE(unreachable.err.find("spool " + hidden_spool + ": this user cannot search the directory " + hidden_spool.substr(0, hidden_spool.rfind('/')) + " above it"), std::string::npos)
        << unreachable.err;

    ASSERT_EQ(chown(spool_.c_str(), 0, nogroup), 0);
    ASSERT_EQ(chmod(spool_.c_str(), 0770), 0);
    config("User=nobody\nGroup=nogroup\n");
    start();
    queue(crash(800));
    ASSERT_TRUE(wait_until([&] { return crashes().size() == 1; })) << log();
    const std::string status = read_file("/proc/" + std::to_string(collector_) + "/status");
    for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_NE(status.find(std::string(set) + ":\t0000000000000000\n"), std::string::npos)
            << set << "\n" << status;
    EXPECT_NE(status.find("Uid:\t" + std::to_string(nobody) + "\t" + std::to_string(nobody)), std::string::npos)
        << status;
    EXPECT_EQ(stop(), 0);
    const mortix_tool::CrashId id = crashes()[0];
    for (const char *suffix : {".txt", ".mcap", ".json"}) {
        struct stat st {};
        ASSERT_EQ(stat((spool_ + "/" + id.text + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_uid, nobody) << suffix;
        EXPECT_EQ(st.st_gid, nogroup) << suffix;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << suffix;
    }
}

#ifdef MORTIX_HAVE_SYSTEMD
// A test socket as NOTIFY_SOCKET: READY=1 once the device is open,
// STATUS= with the counters, RELOADING=1 then READY=1 around SIGHUP, and
// WATCHDOG=1 when the manager asks for it.
TEST_F(CollectLimits, TellsTheServiceManager)
{
    const std::string path = dir_ / "notify";
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const timeval tv{0, 100000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::string> got;
    auto receive_until = [&](const std::function<bool(const std::string &)> &want) {
        return wait_until([&] {
            char buf[4096];
            const ssize_t n = recv(sock, buf, sizeof buf, 0);
            if (n > 0)
                got.emplace_back(buf, static_cast<size_t>(n));
            return std::any_of(got.begin(), got.end(), want);
        });
    };
    auto is = [](const char *text) { return [text](const std::string &m) { return m == text; }; };

    start({"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=200000"});
    ASSERT_TRUE(receive_until(is("READY=1")));
    queue(crash(900));
    ASSERT_TRUE(receive_until([](const std::string &m) {
        return m == "STATUS=1 crash, 1 stored, 0 suppressed, 0 not stored, 0 release failures, queue 0 (high 1)";
    })) << ::testing::PrintToString(got);
    ASSERT_TRUE(receive_until(is("WATCHDOG=1")));
    got.clear();
    kill(collector_, SIGHUP);
    ASSERT_TRUE(receive_until(is("READY=1"))) << ::testing::PrintToString(got);
    const auto reloading = std::find_if(got.begin(), got.end(), [](const std::string &m) {
        return m.rfind("RELOADING=1\nMONOTONIC_USEC=", 0) == 0;
    });
    ASSERT_NE(reloading, got.end()) << ::testing::PrintToString(got);
    EXPECT_LT(reloading - got.begin(), std::find(got.begin(), got.end(), "READY=1") - got.begin());
    EXPECT_EQ(stop(), 0);
    close(sock);
}
#endif

} // namespace
