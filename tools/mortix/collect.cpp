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

#include "capture_file.h"
#include "collect_cli.h"
#include "collect_options.h"
#include "collect_stats.h"
#include "crash_json.h"
#include "json.h"
#include "mortix.h"
#include "spool.h"
#include "tool.h"

namespace mortix_tool {

namespace {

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
    bool open(const CollectOptions &opt, std::string *err)
    {
        syslog_ = opt.syslog;
        path_ = opt.log_file;
        if (syslog_)
            openlog("mortix", LOG_PID | LOG_NDELAY, LOG_DAEMON);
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

class Collector {
public:
    Collector(const CollectOptions &opt, int fd, Spool &spool, Log &log, uint64_t first_seq)
        : opt_(opt), fd_(fd), node_("/dev/mortix" + std::to_string(opt.unit)), spool_(spool),
          log_(log), seq_(first_seq)
    {
        stats_.started = std::time(nullptr);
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
    void expire();
    // SIGHUP.
    void reload();
    int poll_timeout() const;
    void release_pid(int32_t pid, const std::string &why);
    void device_failed(const std::string &what);

    const CollectOptions &opt_;
    const int fd_;
    const std::string node_;
    Spool &spool_;
    Log &log_;
    CollectStats stats_;
    uint64_t seq_ = 1;
    std::map<int32_t, Waiting> waiting_; // by the record's first pid
    std::vector<uint32_t> buf_ = std::vector<uint32_t>(kBufferBytes / sizeof(uint32_t));
    uint64_t next_stats_ms_ = 0;
    bool stats_failing_ = false;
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
    for (const auto &w : waiting_)
        due = std::min<uint64_t>(due, w.second.first_ms + opt_.timeout_sec * 1000ull);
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
        std::vector<uint8_t> file = encode_file_header();
        size_t i = 0;
        for (mortix_payload_t *p = libmortix_get_first_payload(record); p != nullptr;
             p = libmortix_get_next_payload(p), ++i) {
            const mortix_msg_t *m = libmortix_get_msg(p);
            append_message(file, m, 32u + libmortix_get_tlv_size(m),
                           i < w.stamps.size() ? w.stamps[i] : wall_ns());
        }
        mcap.assign(file.begin(), file.end());
        doc = crash_json(record, sum, id.text, w.first_time);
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

    // Only now the disk.
    std::string why = "out of memory";
    bool stored = false;
    if (built) {
        try {
            doc["release_ms"] = release_ms;
            stored = spool_.publish_crash(id, text, mcap, json_line(doc) + "\n", &why);
        } catch (const std::bad_alloc &) {
            why = "out of memory";
        }
    }
    if (stored) {
        ++stats_.stored;
    } else {
        ++stats_.storage_failures;
        line += ", not stored: " + why;
    }
    log_.line(!stored || drop != 0 ? LOG_ERR : sum.missing.empty() ? LOG_INFO : LOG_WARNING, line);
}

void Collector::expire()
{
    const uint64_t now = monotonic_ms();
    std::vector<int32_t> due;
    for (const auto &w : waiting_)
        if (now - w.second.first_ms >= opt_.timeout_sec * 1000ull)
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
    // One line when writing starts to fail, not one every interval.
    if (!ok && !stats_failing_)
        log_.line(LOG_ERR, std::string(kStatsFile) + " not written: " + err);
    stats_failing_ = !ok;
}

void Collector::reload()
{
    std::string err;
    if (!log_.reopen(&err))
        log_.line(LOG_ERR, "cannot re-open the log: " + err);
    // The options file, once the collector has one, is re-read here too.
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

    write_stats();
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
        if (monotonic_ms() >= next_stats_ms_)
            write_stats();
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

} // namespace

int collect_main(int argc, char **argv)
{
    CollectOptions opt;
    CLI::App app("Reads the crash-report device as a daemon: releases every crashed task and\n"
                 "stores each crash in the spool (ID.txt, ID.mcap, ID.json).",
                 "mortix collect");
    app.add_option("--unit", opt.unit, "read /dev/mortixN")->default_val(0);
    add_spool_option(app, opt.spool);
    app.add_option("--timeout", opt.timeout_sec,
                   "seconds an incomplete record waits from its first message")
        ->check(CLI::Range(1u, 86400u))
        ->default_val(30);
    app.add_flag("--syslog", opt.syslog, "log through syslog(3) instead of standard error");
    app.add_option("--log", opt.log_file, "append log lines to FILE (re-opened on SIGHUP)");
    app.footer("Exit status: 0 after SIGTERM or SIGINT (every waiting record released and\n"
               "stored as partial); 2 usage error; 3 the spool is refused or unwritable, the\n"
               "device cannot be opened or fails.");
    int status = 0;
    if (!parse_verb(app, argc, argv, &status))
        return status;

    signal(SIGPIPE, SIG_IGN);
    Log log;
    std::string err;
    if (!log.open(opt, &err)) {
        std::fprintf(stderr, "mortix collect: %s\n", err.c_str());
        return kExitSystem;
    }
    Spool spool;
    if (!spool.open(opt.spool, true, &err) || !spool.lock(&err) || !spool.writable(&err)) {
        log.line(LOG_ERR, err);
        return kExitSystem;
    }
    // Numbered on past every crash file, those swept now included.
    const uint64_t first_seq = spool.next_seq();
    if (const size_t swept = spool.sweep())
        log.line(LOG_INFO, "swept " + std::to_string(swept) + " left-over files from " + opt.spool);

    const std::string node = "/dev/mortix" + std::to_string(opt.unit);
    const int fd = mortix_open(opt.unit);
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

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: the wait must end
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_hup;
    sigaction(SIGHUP, &sa, nullptr);

    log.line(LOG_INFO, "collecting from " + node + " into " + opt.spool);
    Collector collector(opt, fd, spool, log, first_seq);
    collector.run();
    collector.finish();
    close(fd);
    return collector.status();
}

} // namespace mortix_tool
