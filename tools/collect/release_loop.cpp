// mortix collect: the daemon a device runs.  Reads /dev/mortixN one
// message per read(), files each message, and for every record that
// completes (or whose time limit passes) reports it into memory, releases
// its tasks through the device, and only then stores it in the spool.
// The release never waits on the disk.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include "capture_file.h"
#include "collect_config.h"
#include "collect_stats.h"
#include "compress.h"
#include "crash_json.h"
#include "crash_model.h"
#include "flood.h"
#include "json.h"
#include "mortix.h"
#include "notify.h"
#include "privileges.h"
#include "report_cap.h"
#include "retention.h"
#include "spool.h"
#include "summary.h"
#include "tool.h"

namespace mortix_tool {

namespace {

using json = nlohmann::ordered_json;

// Big enough for any message the device hands out; uint32_t keeps it
// 4-byte aligned for the message check.
constexpr size_t kBufferBytes = 1024 * 1024;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_hup = 0;

void on_stop(int)
{
    g_stop = 1;
}

void on_hup(int)
{
    g_hup = 1;
}

uint64_t monotonic_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

uint64_t wall_ns()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Where log lines go: standard error, a file (re-opened on SIGHUP, for
// log rotation) or syslog.  A failing stream is ignored: logging never
// stops a release.
class Log {
public:
    bool open(const CollectConfig &cfg, std::string *err)
    {
        if (cfg.syslog && !syslog_)
            openlog("mortix", LOG_PID | LOG_NDELAY, LOG_DAEMON);
        else if (!cfg.syslog && syslog_)
            closelog();
        syslog_ = cfg.syslog;
        path_ = cfg.log_file;
        return path_.empty() || reopen(err);
    }

    bool reopen(std::string *err)
    {
        if (path_.empty())
            return true;
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) {
            *err = path_ + ": " + std::strerror(errno);
            return false;
        }
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
        return true;
    }

    // text without "mortix: " and without the newline.
    void line(int priority, const std::string &text)
    {
        if (syslog_) {
            ::syslog(priority, "%s", text.c_str());
            return;
        }
        const std::string l = "mortix: " + text + "\n";
        const int fd = fd_ >= 0 ? fd_ : STDERR_FILENO;
        // One write per line, so lines of concurrent writers never mix.
        if (write(fd, l.data(), l.size()) < 0) {
            // EPIPE and the like: nobody is listening; carry on.
        }
    }

private:
    bool syslog_ = false;
    std::string path_;
    int fd_ = -1;
};

std::string tasks_text(uint32_t n)
{
    return std::to_string(n) + (n == 1 ? " task" : " tasks");
}

// A command-line option that overrides a configuration key.
struct Override {
    const char *option;
    const char *key;
    std::string value;
};

// The configuration with the command line on top; errors name the option.
bool apply_overrides(CollectConfig *cfg, const std::vector<Override> &overrides, std::string *err)
{
    for (const Override &o : overrides) {
        std::string why;
        if (apply_setting(cfg, o.key, o.value, &why))
            continue;
        // apply_setting says "Key=value: reason"; name the option instead.
        const std::string prefix = std::string(o.key) + "=" + o.value + ": ";
        if (why.compare(0, prefix.size(), prefix) == 0)
            why.erase(0, prefix.size());
        *err = std::string(o.option) + " " + o.value + ": " + why;
        return false;
    }
    return true;
}

// Where the configuration comes from, kept for SIGHUP.
struct Settings {
    CollectConfig cfg;
    ConfigSources sources;
    std::vector<Override> overrides;
};

bool storage_errno(int e)
{
    return e == ENOSPC || e == EDQUOT || e == EIO || e == EROFS;
}

class Collector {
public:
    Collector(Settings &set, int fd, Spool &spool, Log &log, Notifier &notify, uint64_t first_seq)
        : set_(set), cfg_(set.cfg), fd_(fd), node_("/dev/mortix" + std::to_string(set.cfg.unit)),
          spool_(spool), log_(log), notify_(notify), seq_(first_seq),
          flood_(set.cfg.rate_limit_interval_sec, set.cfg.rate_limit_burst)
    {
        stats_.started = std::time(nullptr);
        seed_flood();
    }

    // Runs until SIGTERM or SIGINT, or until the device fails.
    void run();
    // Releases and stores every record still waiting, as partial.
    void finish();
    void write_stats();
    int status() const { return status_; }

private:
    struct Waiting {
        uint64_t first_ms = 0;        // monotonic, at its first message
        time_t first_time = 0;        // wall clock, for its id and "time"
        std::vector<uint64_t> stamps; // arrival of each filed message, ns
    };
    enum class Got { Message, Retry, Stop };

    Got next(size_t *bytes);
    void handle(size_t bytes);
    void bad_message(size_t index, size_t bytes, const std::string &why);
    Waiting &track(mortix_entry_t *record, uint64_t stamp);
    void complete(mortix_entry_t *record);
    // After the release: the flood limit, retention, the caps and the
    // spool.  Returns the log line's tail; *failed when it was not stored.
    std::string store(const CrashId &id, const CrashSummary &sum, std::string text, std::string mcap,
                      nlohmann::ordered_json doc, bool *failed);
    void retention(const Reserve &reserve);
    void seed_flood();
    void expire();
    // SIGHUP.
    void reload();
    int poll_timeout() const;
    void release_pid(int32_t pid, const std::string &why);
    void device_failed(const std::string &what);
    void send_status();

    Settings &set_;
    CollectConfig &cfg_;
    const int fd_;
    const std::string node_;
    Spool &spool_;
    Log &log_;
    Notifier &notify_;
    CollectStats stats_;
    uint64_t seq_ = 1;
    FloodGate flood_;
    std::map<int32_t, Waiting> waiting_; // by the record's first pid
    std::vector<uint32_t> buf_ = std::vector<uint32_t>(kBufferBytes / sizeof(uint32_t));
    uint64_t next_stats_ms_ = 0;
    uint64_t next_watchdog_ms_ = UINT64_MAX;
    bool stats_failing_ = false;
    bool retention_failing_ = false;
    bool unstored_pending_ = false; // summaries not yet in stats.json
    int status_ = kExitOk;
    sigset_t poll_mask_{};
};

void Collector::device_failed(const std::string &what)
{
    log_.line(LOG_ERR, node_ + ": " + what);
    status_ = kExitSystem;
}

void Collector::release_pid(int32_t pid, const std::string &why)
{
    if (mortix_drop(fd_, pid) == 0) {
        ++stats_.releases;
        log_.line(LOG_WARNING, why + "; released pid " + std::to_string(pid));
    } else {
        ++stats_.release_failures;
        log_.line(LOG_ERR, why + "; release of pid " + std::to_string(pid) +
                               " failed: " + std::strerror(errno));
    }
}

int Collector::poll_timeout() const
{
    const uint64_t now = monotonic_ms();
    uint64_t due = next_stats_ms_;
    due = std::min(due, next_watchdog_ms_);
    for (const auto &w : waiting_)
        due = std::min<uint64_t>(due, w.second.first_ms + cfg_.timeout_sec * 1000ull);
    return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 60000));
}

Collector::Got Collector::next(size_t *bytes)
{
    if (g_stop != 0)
        return Got::Stop;
    // SIGINT, SIGTERM and SIGHUP are blocked outside this wait, so one that
    // comes just before it still ends it.
    pollfd p{fd_, POLLIN, 0};
    const int ms = poll_timeout();
    const timespec limit{ms / 1000, (ms % 1000) * 1000000L};
    const int n = ppoll(&p, 1, &limit, &poll_mask_);
    if (n < 0) {
        if (errno == EINTR)
            return Got::Retry;
        device_failed(std::string("poll: ") + std::strerror(errno));
        return Got::Stop;
    }
    if (n == 0)
        return Got::Retry;
    if (p.revents & POLLNVAL) {
        device_failed("poll: invalid descriptor");
        return Got::Stop;
    }
    const ssize_t got = read(fd_, buf_.data(), kBufferBytes);
    if (got > 0) {
        *bytes = static_cast<size_t>(got);
        return Got::Message;
    }
    if (got == 0) {
        device_failed("the device gave end of file");
        return Got::Stop;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        return Got::Retry;
    if (errno == EMSGSIZE) {
        device_failed("a message larger than " + std::to_string(kBufferBytes) + " bytes");
        return Got::Stop;
    }
    device_failed(std::string("read: ") + std::strerror(errno));
    return Got::Stop;
}

void Collector::bad_message(size_t index, size_t bytes, const std::string &why)
{
    ++stats_.bad_messages;
    const std::string what = "bad message " + std::to_string(index) + " (" + std::to_string(bytes) +
                             " bytes): " + why;
    if (bytes < sizeof(mortix_msg_t)) {
        log_.line(LOG_WARNING, what + "; no whole header, no pid to release");
        return;
    }
    int32_t pid = 0;
    std::memcpy(&pid, buf_.data(), sizeof pid);
    release_pid(pid, what);
}

Collector::Waiting &Collector::track(mortix_entry_t *record, uint64_t stamp)
{
    uint32_t n = 0;
    const int32_t first = libmortix_get_pid_array(record, &n)[0];
    auto it = waiting_.find(first);
    if (it == waiting_.end()) {
        Waiting w;
        w.first_ms = monotonic_ms();
        w.first_time = static_cast<time_t>(stamp / 1000000000u);
        it = waiting_.emplace(first, std::move(w)).first;
    }
    // One stamp per message the record holds: a message that memory ran
    // out for adds none.
    while (it->second.stamps.size() < record->msgs_recvd)
        it->second.stamps.push_back(stamp);
    return it->second;
}

void Collector::handle(size_t bytes)
{
    const size_t index = stats_.messages++;
    const uint64_t stamp = wall_ns();
    size_t size = 0;
    const int rc = mortix_msg_check(buf_.data(), bytes, &size);
    if (rc != MORTIX_MSG_OK) {
        bad_message(index, bytes, msg_check_text(rc));
        return;
    }
    if (size != bytes) {
        bad_message(index, bytes,
                    "its records end at byte " + std::to_string(size) + " of " + std::to_string(bytes));
        return;
    }
    const auto *msg = reinterpret_cast<const mortix_msg_t *>(buf_.data());
    int32_t result = 0;
    mortix_entry_t *record = libmortix_process_msg(msg, &result);
    if (record == nullptr && result == 0)
        return; // a stopped task: not filed, nothing held
    if (record == nullptr) {
        // Waiting for further tasks, a pid of -1, or out of memory: the
        // store tells which.  A record held under the pid was filed (or
        // at least holds the task, which its release then covers).
        record = database != nullptr ? libmortix_database_get_pid_entry(database, msg->pid) : nullptr;
        if (record == nullptr) {
            release_pid(msg->pid, "message " + std::to_string(index) + ": out of memory while filing it");
            return;
        }
    }
    track(record, stamp);
    // An exited task's message hands its record over before its threads
    // have reported; it waits for them or for its time limit.
    if (libmortix_check_if_all_msgs_recvd(record))
        complete(record);
}

void Collector::complete(mortix_entry_t *record)
{
    const Waiting w = track(record, wall_ns());
    ++stats_.records;

    // Everything the store has to give, taken before the release frees it.
    bool built = false;
    CrashSummary sum;
    uint32_t n = 0;
    const int32_t first = libmortix_get_pid_array(record, &n)[0];
    sum.pid = first; // what the log names should the summary fail
    sum.task_count = n;
    CrashId id;
    std::string text, mcap;
    nlohmann::ordered_json doc;
    RecordModel model; // the messages' copy the analysis reads after the release
    std::vector<std::vector<uint32_t>> copies; // whole messages, 4-byte aligned
    std::vector<int32_t> pids;
    try {
        sum = summarize(record);
        id = make_crash_id(w.first_time, sum.pid, seq_++);
        char *buf = nullptr;
        size_t len = 0;
        FILE *mem = open_memstream(&buf, &len);
        if (mem == nullptr)
            throw std::bad_alloc();
        libmortix_dump_logs(mem, record);
        const bool mem_ok = std::fclose(mem) == 0;
        if (buf != nullptr)
            text.assign(buf, len);
        std::free(buf);
        if (!mem_ok)
            throw std::bad_alloc();
        // The messages, copied for what can wait until after the release.
        for (mortix_payload_t *p = libmortix_get_first_payload(record); p != nullptr;
             p = libmortix_get_next_payload(p)) {
            const mortix_msg_t *m = libmortix_get_msg(p);
            const size_t bytes = 32u + libmortix_get_tlv_size(m);
            copies.emplace_back((bytes + 3) / 4);
            std::memcpy(copies.back().data(), m, bytes);
        }
        const int32_t *pid_array = libmortix_get_pid_array(record, &n);
        pids.assign(pid_array, pid_array + n);
        model = record_model(record, nullptr);
        built = true;
    } catch (const std::bad_alloc &) {
        // Nothing to store, but the release below still happens.
    }
    if (!sum.missing.empty())
        ++stats_.partial_records;
    libmortix_tracef(0, record);

    // The release: the record is gone whatever the device answers.
    const int drop = libmortix_drop(fd_, record);
    const int drop_errno = errno;
    const uint64_t release_ms = monotonic_ms() - w.first_ms;
    waiting_.erase(first);
    std::string line = "crash " + (built ? id.text : std::string("(no id)")) + ": pid " +
                       std::to_string(sum.pid) + " (" +
                       (sum.has_exe ? base_name(sum.exe) : std::string("?")) + ") " +
                       (built ? describe_end(sum) : std::string("?")) + ", " +
                       tasks_text(sum.task_count) + ", ";
    if (drop == 0) {
        ++stats_.releases;
        stats_.add_latency(release_ms);
        line += "released in " + std::to_string(release_ms) + " ms";
    } else {
        ++stats_.release_failures;
        line += std::string("release failed: ") + std::strerror(drop_errno);
    }
    if (!sum.missing.empty()) {
        line += ", partial: never reported:";
        for (int32_t pid : sum.missing)
            line += " " + std::to_string(pid);
    }

    // Only now the analysis (CPU work: module + offset of every task from
    // the device's own map) and the disk.  Without the analysis the
    // signature stays the device map's.
    if (built) {
        try {
            std::vector<uint8_t> file = encode_file_header();
            std::vector<const mortix_msg_t *> msgs;
            for (size_t i = 0; i < copies.size(); ++i) {
                const mortix_msg_t *m = reinterpret_cast<const mortix_msg_t *>(copies[i].data());
                msgs.push_back(m);
                append_message(file, m, 32u + libmortix_get_tlv_size(m),
                               i < w.stamps.size() ? w.stamps[i] : wall_ns());
            }
            mcap.assign(file.begin(), file.end());
            doc = crash_json(pids, msgs, sum, id.text, w.first_time);
        } catch (const std::bad_alloc &) {
            built = false;
        }
        copies.clear();
    }
    if (built) {
        try {
            const CrashAnalysis analysis = analyse_crash(model, first, nullptr);
            take_analysis(&sum, analysis);
            add_analysis(&doc, sum, analysis);
        } catch (const std::bad_alloc &) {
        }
        model = RecordModel{};
    }
    bool failed = true;
    if (built) {
        try {
            doc["release_ms"] = release_ms;
            line += store(id, sum, std::move(text), std::move(mcap), std::move(doc), &failed);
        } catch (const std::bad_alloc &) {
            line += ", not stored: out of memory";
        }
    } else {
        line += ", not stored: out of memory";
    }
    if (failed) {
        ++stats_.storage_failures;
        try {
            nlohmann::ordered_json u;
            u["id"] = built ? json(id.text) : json(nullptr);
            u["time"] = rfc3339_utc(w.first_time);
            u["pid"] = sum.pid;
            u["exe"] = sum.has_exe ? json(sum.exe) : json(nullptr);
            u["end"] = built ? describe_end(sum) : std::string("?");
            u["tasks"] = sum.task_count;
            u["signature"] = sum.signature;
            u["reason"] = line.substr(line.rfind(", not stored: ") + 14);
            stats_.add_unstored(std::move(u));
            unstored_pending_ = true;
        } catch (const std::bad_alloc &) {
        }
    }
    log_.line(failed || drop != 0 ? LOG_ERR : sum.missing.empty() ? LOG_INFO : LOG_WARNING, line);
    // Once the disk has room again, the crashes it lost are on record.
    if (!failed && unstored_pending_)
        write_stats();
    send_status();
}

std::string Collector::store(const CrashId &id, const CrashSummary &sum, std::string text,
                             std::string mcap, nlohmann::ordered_json doc, bool *failed)
{
    *failed = true;
    const int64_t now = static_cast<int64_t>(id.time);
    std::string why;
    if (!flood_.admit(sum.signature, now)) {
        const std::string newest = flood_.newest(sum.signature);
        struct stat st {};
        // Its newest crash may have been evicted meanwhile: then in full.
        if (!newest.empty() &&
            fstatat(spool_.fd(), (newest + ".json").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            ++stats_.suppressed;
            const PublishFn publish = [this](int, const std::string &name, const std::string &content,
                                             std::string *err) {
                return spool_.still_there(err) && spool_.publish(name, content, true, err) &&
                       spool_.sync_dir(err);
            };
            if (!count_repeat(spool_.fd(), newest, now, publish, &why))
                return ", suppressed, not stored: " + why;
            *failed = false;
            return ", suppressed: a repeat of " + newest;
        }
    }

    doc["repeats"] = 0;
    doc["last_seen"] = nullptr;
    const bool cut = cap_report(&text, cfg_.max_report_size);
    FsSpace space;
    std::string space_err;
    const uint64_t max_use =
        spool_space(spool_.fd(), &space, &space_err) ? cfg_.max_use.resolve(space.size) : 0;
    const bool mcap_cut = cap_capture(&mcap, max_use);
    doc["truncated"] = cut || mcap_cut;
    if (cfg_.compress) {
        std::string packed;
        if (!zstd_compress(text.data(), text.size(), &packed, &why))
            return ", not stored: " + why;
        text.swap(packed);
        if (!zstd_compress(mcap.data(), mcap.size(), &packed, &why))
            return ", not stored: " + why;
        mcap.swap(packed);
    }
    const std::string json_text = json_line(doc) + "\n";

    // Room for it first: retention may free what a full disk needs.
    Reserve reserve;
    reserve.bytes = text.size() + mcap.size() + json_text.size();
    reserve.count = 1;
    retention(reserve);
    if (!spool_.publish_crash(id, text, mcap, json_text, cfg_.compress, &why))
        return ", not stored: " + why;
    *failed = false;
    ++stats_.stored;
    flood_.stored(sum.signature, now, id.text);
    retention(Reserve{});
    return cut ? ", report truncated" : "";
}

void Collector::retention(const Reserve &reserve)
{
    RetentionResult result;
    std::string err;
    const bool ok = enforce_retention(spool_.fd(), retention_limits(cfg_),
                                      static_cast<int64_t>(std::time(nullptr)), &result, &err, reserve);
    for (const std::string &id : result.evicted)
        log_.line(LOG_INFO, "evicted " + id + " (retention)");
    stats_.evicted += result.evicted.size();
    if (!ok && !retention_failing_)
        log_.line(LOG_ERR, "retention: " + err);
    retention_failing_ = !ok;
}

void Collector::seed_flood()
{
    flood_ = FloodGate(cfg_.rate_limit_interval_sec, cfg_.rate_limit_burst);
    std::vector<SpoolCrash> crashes;
    std::string err;
    if (scan_spool(spool_.fd(), &crashes, &err))
        flood_.seed(crashes);
}

void Collector::send_status()
{
    notify_.status(count_of(stats_.records, "crash", "crashes") + ", " + std::to_string(stats_.stored) +
                   " stored, " + std::to_string(stats_.suppressed) + " suppressed, " +
                   std::to_string(stats_.storage_failures) + " not stored, " +
                   count_of(stats_.release_failures, "release failure", "release failures"));
}

void Collector::expire()
{
    const uint64_t now = monotonic_ms();
    std::vector<int32_t> due;
    for (const auto &w : waiting_)
        if (now - w.second.first_ms >= cfg_.timeout_sec * 1000ull)
            due.push_back(w.first);
    for (int32_t first : due) {
        mortix_entry_t *record =
            database != nullptr ? libmortix_database_get_pid_entry(database, first) : nullptr;
        if (record != nullptr)
            complete(record);
        else
            waiting_.erase(first);
    }
}

void Collector::write_stats()
{
    next_stats_ms_ = monotonic_ms() + kStatsIntervalSec * 1000ull;
    std::string err;
    bool ok = false;
    try {
        ok = spool_.still_there(&err) &&
             spool_.publish(kStatsFile, json_line(stats_.to_json()) + "\n", true, &err);
    } catch (const std::bad_alloc &) {
        err = "out of memory";
    }
    if (ok)
        unstored_pending_ = false;
    // One line when writing starts to fail, not one every interval.
    if (!ok && !stats_failing_)
        log_.line(LOG_ERR, std::string(kStatsFile) + " not written: " + err);
    stats_failing_ = !ok;
}

void Collector::reload()
{
    notify_.reloading();
    std::string err;
    CollectConfig next;
    if (!load_collect_config(set_.sources, &next, &err) || !apply_overrides(&next, set_.overrides, &err)) {
        log_.line(LOG_ERR, "configuration not reloaded: " + err + "; keeping the running one");
    } else {
        // What the device, the spool and the dropped privileges were set up
        // with stays for the run.
        auto keep = [&](const char *key, std::string *now, const std::string &was) {
            if (*now != was)
                log_.line(LOG_WARNING, std::string(key) + "=" + *now + " needs a restart; keeping " + was);
            *now = was;
        };
        keep("Spool", &next.spool, cfg_.spool);
        keep("User", &next.user, cfg_.user);
        keep("Group", &next.group, cfg_.group);
        if (next.unit != cfg_.unit)
            log_.line(LOG_WARNING, "Unit=" + std::to_string(next.unit) + " needs a restart; keeping " +
                                       std::to_string(cfg_.unit));
        next.unit = cfg_.unit;
        next.log_file = cfg_.log_file;
        const bool flood_changed = next.rate_limit_interval_sec != cfg_.rate_limit_interval_sec ||
                                   next.rate_limit_burst != cfg_.rate_limit_burst;
        cfg_ = next;
        if (flood_changed)
            seed_flood();
        log_.line(LOG_INFO, "configuration reloaded");
    }
    if (!log_.open(cfg_, &err))
        log_.line(LOG_ERR, "cannot re-open the log: " + err);
    notify_.ready();
}

void Collector::run()
{
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigprocmask(SIG_BLOCK, &blocked, &old);
    poll_mask_ = old;
    sigdelset(&poll_mask_, SIGINT);
    sigdelset(&poll_mask_, SIGTERM);
    sigdelset(&poll_mask_, SIGHUP);

    if (notify_.watchdog_usec() != 0) {
        notify_.watchdog();
        next_watchdog_ms_ = monotonic_ms() + std::max<uint64_t>(notify_.watchdog_usec() / 2000, 1);
    }
    write_stats();
    send_status();
    for (;;) {
        size_t bytes = 0;
        const Got got = next(&bytes);
        if (got == Got::Stop)
            break;
        if (got == Got::Message)
            handle(bytes);
        if (g_hup != 0) {
            g_hup = 0;
            reload();
        }
        expire();
        const uint64_t now = monotonic_ms();
        if (now >= next_stats_ms_) {
            write_stats();
            send_status();
        }
        if (now >= next_watchdog_ms_) {
            notify_.watchdog();
            next_watchdog_ms_ = now + std::max<uint64_t>(notify_.watchdog_usec() / 2000, 1);
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void Collector::finish()
{
    // Partial or not, nothing stays held.
    while (database != nullptr && database->next != nullptr)
        complete(libmortix_database_get_local_entry(database->next));
    write_stats();
}

// The verb's options; the limits only come from the configuration.
struct Args {
    std::string config, unit, spool, timeout, log_file;
    bool syslog = false;
    bool print_config = false;
};

void make_app(CLI::App &app, Args &a)
{
    app.description("Reads the crash-report device as a daemon: releases every crashed task and\n"
                    "stores each crash in the spool (ID.txt, ID.mcap, ID.json), within the\n"
                    "limits of its configuration: /etc/mortix/collect.conf, then\n"
                    "/etc/mortix/collect.conf.d/*.conf; the options below override them.\n"
                    "SIGHUP re-reads the configuration and re-opens the log.");
    app.name("mortix collect");
    app.add_option("--config", a.config, "read FILE instead of /etc/mortix/collect.conf")
        ->type_name("FILE");
    app.add_option("--unit", a.unit, "read /dev/mortixN (Unit=)")
        ->type_name("N")
        ->check(whole_number(0, INT32_MAX).description(""));
    app.add_option("--spool", a.spool, "the crash spool directory (Spool=)")->type_name("DIR");
    app.add_option("--timeout", a.timeout,
                   "seconds an incomplete record waits from its first message (Timeout=)")
        ->type_name("SEC")
        ->check(whole_number(1, 86400).description(""));
    app.add_flag("--syslog", a.syslog, "log through syslog(3) instead of standard error (Syslog=)");
    app.add_option("--log", a.log_file, "append log lines to FILE (re-opened on SIGHUP)")
        ->type_name("FILE");
    app.add_flag("--print-config", a.print_config, "print the effective configuration and exit");
    app.footer("Exit status: 0 after SIGTERM or SIGINT (every waiting record released and\n"
               "stored as partial), or after --print-config; 2 usage or configuration\n"
               "error; 3 the spool is refused (a link, writable by others, not ours, not\n"
               "writable by User=), the device cannot be opened or fails.  A read-only or\n"
               "full spool is not refused: each crash is released and logged 'not stored'.");
}

void collect_usage(bool full)
{
    Args a;
    CLI::App app;
    make_app(app, a);
    print_app_usage(full, app, "collect");
}

} // namespace

int collect_main(int argc, char **argv)
{
    Args a;
    CLI::App app;
    make_app(app, a);
    const int rc = parse_verb_options(app, argc, argv, collect_usage);
    if (rc != kParsed)
        return rc;

    Settings set;
    set.sources = config_sources(a.config);
    std::string err;
    if (!load_collect_config(set.sources, &set.cfg, &err)) {
        std::fprintf(stderr, "mortix collect: %s\n", err.c_str());
        return kExitUsage;
    }
    if (!a.unit.empty())
        set.overrides.push_back({"--unit", "Unit", a.unit});
    if (!a.spool.empty())
        set.overrides.push_back({"--spool", "Spool", a.spool});
    if (!a.timeout.empty())
        set.overrides.push_back({"--timeout", "Timeout", a.timeout});
    if (a.syslog)
        set.overrides.push_back({"--syslog", "Syslog", "yes"});
    if (!apply_overrides(&set.cfg, set.overrides, &err)) {
        std::fprintf(stderr, "mortix collect: %s\n", err.c_str());
        return kExitUsage;
    }
    set.cfg.log_file = a.log_file;
    CollectConfig &cfg = set.cfg;
    if (a.print_config) {
        std::fputs(format_config(cfg).c_str(), stdout);
        return std::fflush(stdout) == 0 ? kExitOk : kExitSystem;
    }
    Identity identity;
    if (!resolve_identity(cfg.user, cfg.group, &identity, &err)) {
        std::fprintf(stderr, "mortix collect: %s\n", err.c_str());
        return kExitUsage;
    }

    signal(SIGPIPE, SIG_IGN);
    Log log;
    if (!log.open(cfg, &err)) {
        std::fprintf(stderr, "mortix collect: %s\n", err.c_str());
        return kExitSystem;
    }
    Spool spool;
    struct stat st {};
    const bool existed = lstat(cfg.spool.c_str(), &st) == 0;
    if (!spool.open(cfg.spool, true, &err) || !spool.lock(&err)) {
        log.line(LOG_ERR, err);
        return kExitSystem;
    }
    if (fstat(spool.fd(), &st) != 0) {
        log.line(LOG_ERR, "spool " + cfg.spool + ": " + std::strerror(errno));
        return kExitSystem;
    }
    const bool dropping = !identity.user.empty() && identity.uid != geteuid();
    if (!existed && dropping && fchown(spool.fd(), identity.uid, identity.gid) != 0) {
        log.line(LOG_ERR, "spool " + cfg.spool + ": cannot give it to " + identity.user + ": " +
                              std::strerror(errno));
        return kExitSystem;
    }
    if (existed && st.st_uid != 0 && st.st_uid != geteuid() && !(dropping && st.st_uid == identity.uid)) {
        log.line(LOG_ERR, "spool " + cfg.spool + ": owned by uid " + std::to_string(st.st_uid) +
                              ", not by this collector; refusing it");
        return kExitSystem;
    }
    // A read-only or full spool is no reason to leave tasks held: the
    // collector runs and logs each crash it cannot store.
    if (!spool.writable(&err)) {
        if (!storage_errno(errno)) {
            log.line(LOG_ERR, err);
            return kExitSystem;
        }
        log.line(LOG_WARNING, err + "; crashes are released, and stored once it can be written");
    }
    // Numbered on past every crash file, those swept now included.
    const uint64_t first_seq = spool.next_seq();
    if (const size_t swept = spool.sweep())
        log.line(LOG_INFO, "swept " + std::to_string(swept) + " left-over files from " + cfg.spool);

    const std::string node = "/dev/mortix" + std::to_string(cfg.unit);
    const int fd = mortix_open(cfg.unit);
    if (fd < 0) {
        log.line(LOG_ERR, node + ": " + std::strerror(errno));
        return kExitSystem;
    }
    // ppoll decides when to read; a read never blocks the time limits.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        log.line(LOG_ERR, node + ": fcntl: " + std::strerror(errno));
        close(fd);
        return kExitSystem;
    }
    // The device and the spool are open: nothing more needs root.
    // Each crash checks that the spool's path still names the directory
    // opened, so the dropped user must be able to reach it by that path.
    if (!drop_privileges(identity, &err) || !check_spool_writable(spool.fd(), cfg.spool, &err) ||
        !spool.still_there(&err)) {
        log.line(LOG_ERR, err);
        close(fd);
        return kExitSystem;
    }

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: the wait must end
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_hup;
    sigaction(SIGHUP, &sa, nullptr);

    log.line(LOG_INFO, "collecting from " + node + " into " + cfg.spool);
    Notifier notify;
    Collector collector(set, fd, spool, log, notify, first_seq);
    notify.ready();
    collector.run();
    notify.stopping();
    collector.finish();
    close(fd);
    return collector.status();
}

} // namespace mortix_tool
