#include "release_loop.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <new>

#include "crash_json.h"
#include "device_reader.h"
#include "notify.h"
#include "proc_facts.h"
#include "records.h"
#include "store_queue.h"
#include "store_worker.h"
#include "tool.h"

namespace mortix_tool {

namespace {

std::string tasks_text(uint32_t n)
{
    return std::to_string(n) + (n == 1 ? " task" : " tasks");
}

// What reading /proc may add to a record's hold.
constexpr uint64_t kProcFactsBudgetNs = 1000000;

// The working directory the record's first message reports; "" for none.
std::string first_cwd(mortix_entry_t *record)
{
    const mortix_payload_t *p = libmortix_get_first_payload(record);
    const mortix_tlv_t *tlv = p != nullptr ? get_mortix_tlv(libmortix_get_msg(p), MORTIX_TLV_CWD) : nullptr;
    if (tlv == nullptr)
        return "";
    const char *value = reinterpret_cast<const char *>(tlv + 1);
    return std::string(value, strnlen(value, tlv->length));
}

// A refused release is tried again this many times, after 1, 2, 4... ms.
constexpr unsigned kReleaseRetries = 5;

bool retryable(int e)
{
    return e == EAGAIN || e == EINTR || e == ENOMEM;
}

// A release request of our own, for pids copied before the record went.
int release_pids(int fd, const std::vector<int32_t> &pids)
{
    // The request code declares this many bytes, whatever the count.
    constexpr size_t kRequestBytes = 3410;
    std::vector<uint32_t> req(std::max<size_t>((kRequestBytes + 3) / 4, 1 + pids.size()));
    req[0] = static_cast<uint32_t>(pids.size());
    std::memcpy(&req[1], pids.data(), pids.size() * sizeof(int32_t));
    return ioctl(fd, MORTIX_IOCTL_DROP, req.data());
}

class ReleaseLoop {
public:
    ReleaseLoop(Settings &set, DeviceReader &reader, int fd, Log &log, Notifier &notify, StoreQueue &queue,
                StoreWorker &worker, SharedStats &shared, uint64_t first_seq)
        : set_(set), cfg_(set.cfg), reader_(reader), fd_(fd), log_(log), notify_(notify), queue_(queue),
          worker_(worker), shared_(shared), seq_(first_seq)
    {
    }

    // Runs until SIGTERM or SIGINT, or until the device fails.
    void run();
    // Releases every record still waiting and queues it, as partial.
    void finish();
    int status() const { return status_; }

private:
    struct Waiting {
        uint64_t first_ms = 0;        // monotonic, at its first message
        uint64_t queue_wait_ms = 0;   // its first message's possible wait in the device
        time_t first_time = 0;        // wall clock, for its id and "time"
        std::vector<uint64_t> stamps; // arrival of each filed message, ns
    };

    void handle(size_t bytes);
    void bad_message(size_t index, size_t bytes, const std::string &why);
    Waiting &track(mortix_entry_t *record, uint64_t stamp);
    void complete(mortix_entry_t *record, bool stopping);
    // Releases the record, retrying a refusal with the copied pids.
    int release(mortix_entry_t *record, const std::vector<int32_t> &pids, const std::string &id,
                uint64_t first_ms, std::string *note);
    void expire();
    void reload();
    int poll_timeout() const;
    void release_pid(int32_t pid, const std::string &why);
    template <typename F> void count(F f)
    {
        std::lock_guard<std::mutex> lock(shared_.mu);
        f(shared_.stats);
    }

    Settings &set_;
    CollectConfig &cfg_;
    DeviceReader &reader_;
    const int fd_;
    Log &log_;
    Notifier &notify_;
    StoreQueue &queue_;
    StoreWorker &worker_;
    SharedStats &shared_;
    uint64_t seq_ = 1;
    std::map<int32_t, Waiting> waiting_; // by the record's first pid
    uint64_t next_watchdog_ms_ = UINT64_MAX;
    int status_ = kExitOk;
};

void ReleaseLoop::release_pid(int32_t pid, const std::string &why)
{
    if (mortix_drop(fd_, pid) == 0) {
        count([](CollectStats &s) { ++s.releases; });
        log_.line(LOG_WARNING, why + "; released pid " + std::to_string(pid));
    } else {
        const int e = errno;
        count([](CollectStats &s) { ++s.release_failures; });
        log_.line(LOG_ERR, why + "; release of pid " + std::to_string(pid) + " failed: " + std::strerror(e));
    }
}

int ReleaseLoop::poll_timeout() const
{
    const uint64_t now = monotonic_ms();
    uint64_t due = std::min<uint64_t>(next_watchdog_ms_, now + 60000);
    for (const auto &w : waiting_)
        due = std::min<uint64_t>(due, w.second.first_ms + cfg_.timeout_sec * 1000ull);
    return due <= now ? 0 : static_cast<int>(due - now);
}

void ReleaseLoop::bad_message(size_t index, size_t bytes, const std::string &why)
{
    count([](CollectStats &s) { ++s.bad_messages; });
    const std::string what =
        "bad message " + std::to_string(index) + " (" + std::to_string(bytes) + " bytes): " + why;
    if (bytes < sizeof(mortix_msg_t)) {
        log_.line(LOG_WARNING, what + "; no whole header, no pid to release");
        return;
    }
    int32_t pid = 0;
    std::memcpy(&pid, reader_.data(), sizeof pid);
    release_pid(pid, what);
}

ReleaseLoop::Waiting &ReleaseLoop::track(mortix_entry_t *record, uint64_t stamp)
{
    uint32_t n = 0;
    const int32_t first = libmortix_get_pid_array(record, &n)[0];
    auto it = waiting_.find(first);
    if (it == waiting_.end()) {
        Waiting w;
        w.first_ms = monotonic_ms();
        w.queue_wait_ms = w.first_ms - std::min(w.first_ms, reader_.empty_ms());
        w.first_time = static_cast<time_t>(stamp / 1000000000u);
        it = waiting_.emplace(first, std::move(w)).first;
    }
    // One stamp per message the record holds: a message that memory ran
    // out for adds none.
    while (it->second.stamps.size() < record->msgs_recvd)
        it->second.stamps.push_back(stamp);
    return it->second;
}

void ReleaseLoop::handle(size_t bytes)
{
    const size_t index = reader_.count() - 1;
    count([](CollectStats &s) { ++s.messages; });
    const uint64_t stamp = wall_ns();
    size_t size = 0;
    const int rc = mortix_msg_check(reader_.data(), bytes, &size);
    if (rc != MORTIX_MSG_OK) {
        bad_message(index, bytes, msg_check_text(rc));
        return;
    }
    if (size != bytes) {
        bad_message(index, bytes,
                    "its records end at byte " + std::to_string(size) + " of " + std::to_string(bytes));
        return;
    }
    const mortix_msg_t *msg = reader_.msg();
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
        complete(record, false);
}

int ReleaseLoop::release(mortix_entry_t *record, const std::vector<int32_t> &pids, const std::string &id,
                         uint64_t first_ms, std::string *note)
{
    // The record is gone whatever the device answers.
    int rc = libmortix_drop(fd_, record);
    int e = errno;
    const uint64_t limit = first_ms + cfg_.timeout_sec * 1000ull;
    unsigned tries = 0;
    while (rc != 0 && retryable(e) && !pids.empty() && tries < kReleaseRetries) {
        const uint64_t wait = 1ull << tries;
        // Within the record's time limit; one retry at least.
        if (tries > 0 && monotonic_ms() + wait > limit)
            break;
        ++tries;
        log_.line(LOG_WARNING, "crash " + id + ": release refused: " + std::strerror(e) + "; retry " +
                                   std::to_string(tries) + " in " + std::to_string(wait) + " ms");
        count([](CollectStats &s) { ++s.release_retries; });
        usleep(static_cast<useconds_t>(wait * 1000));
        rc = release_pids(fd_, pids);
        e = errno;
    }
    if (tries > 0)
        *note = rc == 0 ? " on retry " + std::to_string(tries)
                        : " after " + std::to_string(tries) + (tries == 1 ? " retry" : " retries");
    errno = e;
    return rc;
}

void ReleaseLoop::complete(mortix_entry_t *record, bool stopping)
{
    const Waiting w = track(record, wall_ns());
    count([](CollectStats &s) { ++s.records; });

    // Everything the store has to give, taken before the release frees it.
    auto job = std::make_unique<StoreJob>();
    bool built = false;
    uint32_t n = 0;
    const int32_t *pid_array = libmortix_get_pid_array(record, &n);
    const int32_t first = pid_array[0];
    CrashSummary &sum = job->sum;
    sum.pid = first; // what the log names should the summary fail
    sum.task_count = n;
    try {
        job->pids.assign(pid_array, pid_array + n);
        sum = summarize(record);
        // While the tasks are held /proc still has them: the process id
        // (the first message may be any thread's), exe, cmdline, names.
        if (cfg_.proc_facts)
            sum.proc = read_proc_facts(job->pids, first_cwd(record), kProcFactsBudgetNs);
        if (sum.proc.tgid > 0)
            sum.pid = sum.proc.tgid;
        job->id = make_crash_id(w.first_time, sum.pid, seq_++);
        job->first_time = w.first_time;
        size_t bytes = 0;
        // The messages, copied for what can wait until after the release:
        // the store builds everything else from these alone.
        job->copies.reserve(record->msgs_recvd);
        for (mortix_payload_t *p = libmortix_get_first_payload(record); p != nullptr;
             p = libmortix_get_next_payload(p)) {
            const mortix_msg_t *m = libmortix_get_msg(p);
            const size_t size = 32u + libmortix_get_tlv_size(m);
            job->copies.emplace_back((size + 3) / 4);
            std::memcpy(job->copies.back().data(), m, size);
            bytes += size;
        }
        job->stamps = w.stamps;
        job->bytes = bytes;
        built = true;
    } catch (const std::bad_alloc &) {
        // Nothing to store, but the release below still happens.
    }
    if (!sum.missing.empty())
        count([](CollectStats &s) { ++s.partial_records; });
    libmortix_tracef(0, record);

    std::string retried;
    const int drop = release(record, job->pids, built ? job->id.text : std::to_string(first), w.first_ms,
                             &retried);
    const int drop_errno = errno;
    const uint64_t release_ms = monotonic_ms() - w.first_ms;
    waiting_.erase(first);
    std::string line = "crash " + (built ? job->id.text : std::string("(no id)")) + ": pid " +
                       std::to_string(sum.pid) + " (" + (sum.has_exe ? base_name(sum.exe) : std::string("?")) +
                       ") " + (built ? describe_end(sum) : std::string("?")) + ", " + tasks_text(sum.task_count) +
                       ", ";
    if (drop == 0) {
        count([&](CollectStats &s) {
            ++s.releases;
            s.add_latency(release_ms);
            s.queue_wait.add(w.queue_wait_ms);
        });
        line += "released in " + std::to_string(release_ms) + " ms" + retried;
    } else {
        count([](CollectStats &s) { ++s.release_failures; });
        line += std::string("release failed: ") + std::strerror(drop_errno) + retried;
    }
    if (!sum.missing.empty()) {
        line += ", partial: never reported:";
        for (int32_t pid : sum.missing)
            line += " " + std::to_string(pid);
    }
    if (!built) {
        line += ", not stored: out of memory";
        count([](CollectStats &s) { ++s.storage_failures; });
    }
    log_.line(!built || drop != 0 ? LOG_ERR : sum.missing.empty() ? LOG_INFO : LOG_WARNING, line);
    if (!built)
        return;

    job->release_ms = release_ms;
    job->queue_wait_ms = w.queue_wait_ms;
#ifdef __GLIBC__
    // The released record's memory goes back to the system before the
    // store, whose thread allocates from an arena of its own, needs as much
    // again.  After the release: the time is not the crash's.
    if (job->bytes >= kTrimBytes)
        malloc_trim(0);
#endif
    const StoreJob &left = *job;
    if (!queue_.push(job, stopping)) {
        count([](CollectStats &s) { ++s.queue_full; });
        log_outcome(log_, shared_, left, StoreOutcome{StoreOutcome::NotStored, "queue full", false});
    }
}

void ReleaseLoop::expire()
{
    const uint64_t now = monotonic_ms();
    std::vector<int32_t> due;
    for (const auto &w : waiting_)
        if (now - w.second.first_ms >= cfg_.timeout_sec * 1000ull)
            due.push_back(w.first);
    for (int32_t first : due) {
        mortix_entry_t *record = database != nullptr ? libmortix_database_get_pid_entry(database, first) : nullptr;
        if (record != nullptr)
            complete(record, false);
        else
            waiting_.erase(first);
    }
}

void ReleaseLoop::reload()
{
    notify_.reloading();
    std::string err;
    CollectConfig next;
    if (!load_collect_config(set_.sources, &next, &err) || !apply_overrides(&next, set_.overrides, &err)) {
        log_.line(LOG_ERR, "configuration not reloaded: " + err + "; keeping the running one");
    } else {
        // What the device, the spool and the dropped privileges were set up
        // with stays for the run.
        for (const std::string &line : keep_restart_keys(&next, cfg_))
            log_.line(LOG_WARNING, line);
        next.log_file = cfg_.log_file;
        cfg_ = next;
        queue_.set_limits(static_cast<size_t>(cfg_.max_queue_jobs), cfg_.max_queue_size);
        worker_.update_config(cfg_);
        log_.line(LOG_INFO, "configuration reloaded");
    }
    if (!log_.open(cfg_, &err))
        log_.line(LOG_ERR, "cannot re-open the log: " + err);
    notify_.ready();
}

void ReleaseLoop::run()
{
    if (notify_.watchdog_usec() != 0) {
        notify_.watchdog();
        next_watchdog_ms_ = monotonic_ms() + std::max<uint64_t>(notify_.watchdog_usec() / 2000, 1);
    }
    for (;;) {
        // Between messages too: a device that always has one queued must
        // not keep a stop or a reload waiting.
        reader_.poll_signals();
        if (reader_.caught(SIGTERM) || reader_.caught(SIGINT))
            break;
        if (reader_.take(SIGHUP))
            reload();
        size_t bytes = 0;
        const DeviceReader::Got got = reader_.next(poll_timeout(), &bytes);
        if (got == DeviceReader::Got::Stop) {
            log_.line(LOG_ERR, reader_.node() + ": " + reader_.error());
            status_ = kExitSystem;
            break;
        }
        if (got == DeviceReader::Got::Message) {
            // The store waits for a quiet device: its work would slow
            // the releases of a storm.
            queue_.message_read();
            handle(bytes);
        }
        expire();
        const uint64_t now = monotonic_ms();
        if (now >= next_watchdog_ms_) {
            notify_.watchdog();
            next_watchdog_ms_ = now + std::max<uint64_t>(notify_.watchdog_usec() / 2000, 1);
        }
    }
}

void ReleaseLoop::finish()
{
    // Partial or not, nothing stays held.
    while (database != nullptr && database->next != nullptr)
        complete(libmortix_database_get_local_entry(database->next), true);
}

} // namespace

int run_collector(Settings &set, int fd, Spool &spool, Log &log, uint64_t first_seq)
{
    const CollectConfig &cfg = set.cfg;
#ifdef __GLIBC__
    // A crash's big buffers (report, copies' index, capture, compressed
    // files) are mapped on their own and go back to the system when freed.
    // Left dynamic, the threshold rises to the largest freed buffer, and
    // the next crash's buffers stay in the heap for good.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    DeviceReader reader(fd, "/dev/mortix" + std::to_string(cfg.unit));
    // Caught (and blocked) before the store's thread starts, so that only
    // this one takes them.
    reader.catch_signals({SIGINT, SIGTERM, SIGHUP});

    Notifier notify;
    SharedStats shared;
    shared.stats.started = std::time(nullptr);
    StoreQueue queue;
    queue.set_limits(static_cast<size_t>(cfg.max_queue_jobs), cfg.max_queue_size);
    StoreWorker worker(cfg, spool, log, notify, shared, queue);
    worker.start();

    ReleaseLoop loop(set, reader, fd, log, notify, queue, worker, shared, first_seq);
    notify.ready();
    loop.run();
    notify.stopping();
    loop.finish();
    queue.close();
    const uint64_t deadline = monotonic_ms() + set.cfg.stop_timeout_sec * 1000ull;
    if (queue.wait_idle(deadline)) {
        worker.join();
        return loop.status();
    }
    // The disk is too slow for what is queued: the rest is on record in
    // the log, and the store's thread is left to the exit.
    for (const auto &job : queue.take_all()) {
        {
            std::lock_guard<std::mutex> lock(shared.mu);
            ++shared.stats.stopped;
        }
        log_outcome(log, shared, *job, StoreOutcome{StoreOutcome::NotStored, "stopped", false});
    }
    const std::string busy = worker.current();
    worker.abandon();
    if (!busy.empty())
        log.line(LOG_ERR, "crash " + busy + ", not stored: stopped while being stored (StopTimeoutSec=" +
                              std::to_string(set.cfg.stop_timeout_sec) + ")");
    std::_Exit(loop.status());
}

} // namespace mortix_tool
