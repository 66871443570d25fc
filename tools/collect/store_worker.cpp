#include "store_worker.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "capture_file.h"
#include "compress.h"
#include "crash_doc.h"
#include "crash_model.h"
#include "device_reader.h"
#include "journal.h"
#include "json.h"
#include "records.h"
#include "report_cap.h"
#include "retention.h"
#include "store_capture.h"
#include "summary.h"

namespace mortix_tool {
namespace {

using json = nlohmann::ordered_json;

// What a big crash's step freed goes back to the system before the next
// step allocates as much again: freed chunks of the release loop's arena
// (the copies) and of libdw's are never reused by this thread's.
void give_back(bool big)
{
#ifdef __GLIBC__
    if (big)
        malloc_trim(0);
#else
    (void)big;
#endif
}

// The queue's figures as the counters report them.
void set_queue_depth(CollectStats *s, const StoreQueue::Depth &d)
{
    s->queue_jobs = d.jobs;
    s->queue_bytes = d.bytes;
    s->queue_high_jobs = d.high_jobs;
    s->queue_high_bytes = d.high_bytes;
}

// The text report of a crash's messages, as the library reports their
// record, cut to max_bytes: packed (a zstd frame) where the build has
// zstd, so that the text is never held whole.
struct StoredText {
    std::string bytes;
    bool packed = false;
    uint64_t text_bytes = 0;
    bool truncated = false;
};

bool report_capture(const EachMessage &each, uint64_t max_bytes, StoredText *out)
{
    out->packed = have_zstd();
    ReportBuffer report(max_bytes, out->packed);
    bool ok = report.stream() != nullptr;
    if (ok) {
        std::vector<const mortix_msg_t *> one(1);
        each([&](const mortix_msg_t *m) {
            one[0] = m;
            report_copies(report.stream(), one);
        });
        out->truncated = report.finish(&out->bytes, &ok);
        out->text_bytes = report.text_bytes();
    }
    return ok;
}

} // namespace

void log_outcome(Log &log, SharedStats &shared, const StoreJob &job, const StoreOutcome &out)
{
    std::string line = "crash " + job.id.text;
    int priority = LOG_INFO;
    switch (out.kind) {
    case StoreOutcome::Stored:
        line += out.truncated ? ", stored, report truncated" : ", stored";
        break;
    case StoreOutcome::Repeat:
        line += ", suppressed: a repeat of " + out.reason;
        break;
    case StoreOutcome::NotStored:
        line += ", not stored: " + out.reason;
        priority = LOG_ERR;
        break;
    }
    log.line(priority, line);
    std::lock_guard<std::mutex> lock(shared.mu);
    CollectStats &s = shared.stats;
    if (out.kind == StoreOutcome::Stored)
        ++s.stored;
    if (out.kind == StoreOutcome::Repeat)
        ++s.suppressed;
    if (out.kind != StoreOutcome::NotStored)
        return;
    ++s.storage_failures;
    try {
        json u;
        u["id"] = job.id.text;
        u["time"] = rfc3339_utc(job.first_time);
        u["pid"] = job.sum.pid;
        u["exe"] = job.sum.has_exe ? json(job.sum.exe) : json(nullptr);
        u["end"] = describe_end(job.sum);
        u["tasks"] = job.sum.task_count;
        u["signature"] = job.sum.signature;
        u["reason"] = out.reason;
        s.add_unstored(std::move(u));
        shared.unstored_pending = true;
    } catch (const std::bad_alloc &) {
    }
}

StoreWorker::StoreWorker(const CollectConfig &cfg, Spool &spool, Log &log, Notifier &notify, SharedStats &stats,
                         StoreQueue &queue)
    : cfg_(cfg), spool_(spool), log_(log), notify_(notify), shared_(stats), queue_(queue),
      flood_(cfg.rate_limit_interval_sec, cfg.rate_limit_burst)
{
}

StoreWorker::~StoreWorker()
{
    if (thread_.joinable())
        thread_.detach();
}

void StoreWorker::start()
{
    thread_ = std::thread([this] { run(); });
}

void StoreWorker::update_config(const CollectConfig &cfg)
{
    std::lock_guard<std::mutex> lock(cfg_mu_);
    next_cfg_ = cfg;
    cfg_pending_ = true;
}

void StoreWorker::take_config()
{
    CollectConfig next;
    {
        std::lock_guard<std::mutex> lock(cfg_mu_);
        if (!cfg_pending_)
            return;
        next = next_cfg_;
        cfg_pending_ = false;
    }
    const bool flood_changed = next.rate_limit_interval_sec != cfg_.rate_limit_interval_sec ||
                               next.rate_limit_burst != cfg_.rate_limit_burst;
    cfg_ = next;
    if (flood_changed)
        seed_flood();
}

void StoreWorker::join()
{
    if (thread_.joinable())
        thread_.join();
}

std::string StoreWorker::current()
{
    std::lock_guard<std::mutex> lock(current_mu_);
    return current_;
}

void StoreWorker::abandon()
{
    if (thread_.joinable())
        thread_.detach();
}

void StoreWorker::seed_flood()
{
    flood_ = FloodGate(cfg_.rate_limit_interval_sec, cfg_.rate_limit_burst);
    flood_.seed(index_.crashes());
}

void StoreWorker::send_status()
{
    const StoreQueue::Depth d = queue_.depth();
    std::string line;
    {
        std::lock_guard<std::mutex> lock(shared_.mu);
        CollectStats &s = shared_.stats;
        set_queue_depth(&s, d);
        line = s.status_line();
    }
    notify_.status(line);
}

void StoreWorker::run()
{
    // The store's CPU work yields to the release loop and to the crashing
    // processes the device holds.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    // Even the one scan waits on the disk: not on the release loop's time.
    std::string err;
    if (!index_.build(spool_.fd(), spool_.path(), &err))
        log_.line(LOG_ERR, "spool index: " + err);
    seed_flood();
    write_stats();
    for (;;) {
        std::unique_ptr<StoreJob> job = queue_.pop(next_stats_ms_);
        take_config();
        if (job) {
            {
                std::lock_guard<std::mutex> lock(current_mu_);
                current_ = job->id.text;
            }
            StoreOutcome out;
            try {
                out = store(*job);
            } catch (const std::bad_alloc &) {
                out = StoreOutcome{StoreOutcome::NotStored, "out of memory", false};
            }
            {
                std::lock_guard<std::mutex> lock(current_mu_);
                current_.clear();
            }
            log_outcome(log_, shared_, *job, out);
            const bool big = job->bytes >= kTrimBytes;
            job.reset();
            queue_.job_done();
            bool pending = false;
            {
                std::lock_guard<std::mutex> lock(shared_.mu);
                pending = shared_.unstored_pending;
            }
            // Once the disk has room again, the crashes it lost are on record.
            if (out.kind != StoreOutcome::NotStored && pending)
                write_stats();
            send_status();
#ifdef __GLIBC__
            // A big crash's memory goes back to the system, not only to
            // malloc.  Not after every small one: the trim locks every arena.
            if (big && queue_.depth().jobs == 0)
                malloc_trim(0);
#else
            (void)big;
#endif
        } else if (queue_.drained()) {
            break;
        }
        if (monotonic_ms() >= next_stats_ms_) {
            write_stats();
            send_status();
        }
    }
    write_stats();
}

StoreOutcome StoreWorker::store(StoreJob &job)
{
    StoreOutcome out;
    out.kind = StoreOutcome::NotStored;
    CrashSummary &sum = job.sum;
    // The crash is never held twice over: its capture goes to a file of
    // the spool (memory only when the spool cannot take it) and the copies
    // go; the analysis (module + offset of every task from the device's
    // own map) loads each task's stack from the file as it walks it; the
    // JSON and the text report read the messages from it one at a time.
    // The text comes last, once the analysis's debug files are closed,
    // and not at all for a repeat.
    const bool big = job.bytes >= kTrimBytes;
    StoreCapture capture;
    RecordModel model;
    if (!spill(job, &capture, &model, &out.reason))
        return out;
    std::vector<std::vector<uint32_t>>().swap(job.copies);
    give_back(big);
    CrashAnalysis analysis;
    bool analysed = false;
    try {
        analysis = analyse_crash(model, job.pids.empty() ? sum.pid : job.pids[0], nullptr, index_analysis_options());
        analysed = true;
    } catch (const std::bad_alloc &) {
        // Without the analysis the signature stays the device map's.
    }
    model = RecordModel{};
    give_back(big);
    std::string read_err;
    const auto each = [&capture, &read_err](const std::function<void(const mortix_msg_t *)> &fn) {
        if (read_err.empty())
            capture.each_message(fn, &read_err);
    };
    json doc = crash_json(job.pids, each, sum, job.id.text, job.first_time);
    if (!read_err.empty()) {
        out.reason = read_err;
        return out;
    }
    if (analysed) {
        try {
            take_analysis(&sum, analysis);
            add_analysis(&doc, sum, std::move(analysis), cfg_.max_report_size);
        } catch (const std::bad_alloc &) {
        }
    }
    analysis = CrashAnalysis{};
    doc["release_ms"] = job.release_ms;
    doc["queue_wait_ms"] = job.queue_wait_ms;

    // Nothing is evicted for a crash that cannot be stored here.
    if (!spool_.still_there(&out.reason))
        return out;
    index_.notice_removals(spool_.fd());

    const int64_t now = static_cast<int64_t>(job.id.time);
    if (!flood_.admit(sum.signature, now)) {
        const std::string newest = flood_.newest(sum.signature);
        // Its newest crash may have been removed meanwhile: then in full.
        if (!newest.empty() && index_.contains(newest)) {
            // Replaced only while it exists: a crash that `mortix rm`
            // removed meanwhile is never brought back.
            const PublishFn publish = [this](int, const std::string &name, const std::string &content,
                                             std::string *err) {
                return spool_.update(name, content, err) && spool_.sync_dir(err);
            };
            if (count_repeat(spool_.fd(), newest, now, publish, &out.reason)) {
                index_.refresh(spool_.fd(), newest);
                out.kind = StoreOutcome::Repeat;
                out.reason = newest;
                // The fleet counts every crash, the suppressed ones too.
                json summary = crash_summary(crash_doc(job.id, doc, nullptr), 0);
                summary["id"] = newest;
                journal(journal_repeat_fields(summary));
                return out;
            }
            // Removed while it was counted on: this one is stored in full.
            index_.notice_removals(spool_.fd());
            if (index_.contains(newest)) {
                out.reason = "suppressed, " + out.reason;
                return out;
            }
            out.reason.clear();
        }
    }

    StoredText text;
    if (!report_capture(each, cfg_.max_report_size, &text)) {
        out.reason = "out of memory";
        return out;
    }
    if (!read_err.empty()) {
        out.reason = read_err;
        return out;
    }
    out.truncated = text.truncated;
    give_back(big);

    doc["repeats"] = 0;
    doc["last_seen"] = nullptr;
    FsSpace space;
    std::string space_err;
    const uint64_t max_use = spool_space(spool_.fd(), &space, &space_err) ? cfg_.max_use.resolve(space.size) : 0;
    const uint64_t mcap_bytes = capture.kept(max_use);
    doc["truncated"] = out.truncated || mcap_bytes < capture.size();
    // Compress=yes needs a build with zstd, whose text is packed already.
    std::string mcap_packed;
    if (cfg_.compress && !capture.compress(mcap_bytes, &mcap_packed, &out.reason))
        return out;
    std::string json_text = json_line(doc);
    json_text += '\n';

    // Room for it first: retention may free what a full disk needs.
    Reserve reserve;
    reserve.bytes = (cfg_.compress ? text.bytes.size() : text.text_bytes) +
                    (cfg_.compress ? mcap_packed.size() : mcap_bytes) + json_text.size();
    reserve.count = 1;
    retention(reserve);
    // A packed text stored plain is inflated as it is written.
    std::string inflate_err;
    const FileWriter write_text = [&](int fd) {
        if (cfg_.compress || !text.packed)
            return write_all(fd, text.bytes.data(), text.bytes.size());
        const bool ok = zstd_decompress_to(
            text.bytes.data(), text.bytes.size(), [fd](const char *p, size_t n) { return write_all(fd, p, n); },
            &inflate_err);
        if (!ok && !inflate_err.empty())
            errno = EIO;
        return ok;
    };
    const FileWriter write_mcap = [&](int fd) {
        return cfg_.compress ? write_all(fd, mcap_packed.data(), mcap_packed.size())
                             : capture.copy_to(fd, mcap_bytes);
    };
    if (!spool_.publish_crash(job.id, write_text, write_mcap, json_text, cfg_.compress, &out.reason)) {
        if (!inflate_err.empty())
            out.reason += " (" + inflate_err + ")";
        return out;
    }
    out.kind = StoreOutcome::Stored;
    out.reason.clear();
    index_.add(spool_.fd(), job.id.text, now, sum.signature);
    flood_.stored(sum.signature, now, job.id.text);
    journal(journal_fields(crash_summary(crash_doc(job.id, doc, nullptr), reserve.bytes), doc));
    doc = json();
    retention(Reserve{});
    return out;
}

bool StoreWorker::spill(const StoreJob &job, StoreCapture *capture, RecordModel *model, std::string *err)
{
    // Where the disk has room for it: a disk it would fill keeps it in
    // memory, so that retention can still make room before the publishing.
    constexpr uint64_t kSlack = 1u << 20;
    FsSpace space;
    std::string why;
    const int fd = spool_space(spool_.fd(), &space, &why) && space.avail > job.bytes + kSlack
                       ? spool_.scratch_file(&why)
                       : -1;
    const uint64_t later = wall_ns();
    if (fd >= 0 && capture->write(fd, job.copies, job.stamps, later, model, &why))
        return true;
    const int mem = memfd_create("crash", MFD_CLOEXEC);
    if (mem < 0) {
        *err = std::string("capture: ") + std::strerror(errno);
        return false;
    }
    return capture->write(mem, job.copies, job.stamps, later, model, err);
}

void StoreWorker::journal(const std::vector<JournalField> &fields)
{
    std::string err;
    const bool ok = journal_send(fields, cfg_.journal, &err);
    // One line when sending starts to fail, not one per crash.
    if (!ok && !journal_failing_)
        log_.line(LOG_ERR, "journal: " + err);
    journal_failing_ = !ok;
}

void StoreWorker::retention(const Reserve &reserve)
{
    std::string err;
    FsSpace space;
    bool ok = spool_space(spool_.fd(), &space, &err);
    std::vector<std::string> evicted;
    if (ok) {
        const std::vector<SpoolCrash> &crashes = index_.crashes();
        const std::vector<size_t> plan = plan_evictions(crashes, retention_limits(cfg_), space,
                                                        static_cast<int64_t>(std::time(nullptr)), reserve);
        for (size_t i : plan) {
            std::string why;
            if (!evict_crash(spool_.fd(), crashes[i], &why)) {
                if (ok)
                    err = why;
                ok = false;
                continue;
            }
            evicted.push_back(crashes[i].id);
        }
    }
    for (const std::string &id : evicted) {
        index_.remove(id);
        log_.line(LOG_INFO, "evicted " + id + " (retention)");
    }
    if (!evicted.empty())
        fsync(spool_.fd());
    {
        std::lock_guard<std::mutex> lock(shared_.mu);
        shared_.stats.evicted += evicted.size();
    }
    if (!ok && !retention_failing_)
        log_.line(LOG_ERR, "retention: " + err);
    retention_failing_ = !ok;
}

void StoreWorker::write_stats()
{
    next_stats_ms_ = monotonic_ms() + kStatsIntervalSec * 1000ull;
    const StoreQueue::Depth d = queue_.depth();
    std::string err;
    bool ok = false;
    try {
        std::string text;
        {
            std::lock_guard<std::mutex> lock(shared_.mu);
            CollectStats &s = shared_.stats;
            set_queue_depth(&s, d);
            text = json_line(s.to_json()) + "\n";
        }
        ok = spool_.still_there(&err) && spool_.publish(kStatsFile, text, true, &err);
    } catch (const std::bad_alloc &) {
        err = "out of memory";
    }
    if (ok) {
        std::lock_guard<std::mutex> lock(shared_.mu);
        shared_.unstored_pending = false;
    }
    // One line when writing starts to fail, not one every interval.
    if (!ok && !stats_failing_)
        log_.line(LOG_ERR, std::string(kStatsFile) + " not written: " + err);
    stats_failing_ = !ok;
}

} // namespace mortix_tool
