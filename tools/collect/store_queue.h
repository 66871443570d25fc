// What the release loop hands the store: an owned copy of a released
// crash, and the bounded queue between the two threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crash_json.h"
#include "spool.h"

namespace mortix_tool {

struct StoreJob {
    CrashId id;
    CrashSummary sum;
    time_t first_time = 0;
    std::vector<std::vector<uint32_t>> copies; // whole messages, 4-byte aligned
    std::vector<uint64_t> stamps;              // each message's arrival, ns
    std::vector<int32_t> pids;
    uint64_t release_ms = 0;
    uint64_t queue_wait_ms = 0;
    size_t bytes = 0;      // what it holds, for the queue's bound
    uint64_t queued_ms = 0; // monotonic, when it was queued
};

// A job holding this much is followed by a malloc_trim, on each thread
// once it is done with it; not after every small one, as a trim locks
// every arena.
constexpr size_t kTrimBytes = 1u << 20;

// How long the device must have been quiet before the store starts a job,
// and the longest a job waits for that.
constexpr uint64_t kStoreQuietMs = 100;
constexpr uint64_t kStoreDeferMs = 1000;

// How the store ended for one crash.
struct StoreOutcome {
    enum Kind { Stored, Repeat, NotStored } kind = NotStored;
    std::string reason; // NotStored: why; Repeat: the crash it counted on
    bool truncated = false;
};

class StoreQueue {
public:
    struct Depth {
        size_t jobs = 0, bytes = 0;
        size_t high_jobs = 0, high_bytes = 0; // the most at once this run
    };

    void set_limits(size_t max_jobs, uint64_t max_bytes);
    // False, leaving the job with the caller, when it would pass a bound.
    // A job alone in the queue always fits; with force, any does.
    bool push(std::unique_ptr<StoreJob> &job, bool force = false);
    // The next job, or null once closed and empty, or when due passes
    // (a steady_clock time point in ms; 0: wait without limit).  While the
    // release loop reads messages, a job waits until the device has been
    // quiet for kStoreQuietMs, as the store's work would slow the releases
    // of a storm; but no longer than kStoreDeferMs, nor once the queue is
    // half full.
    std::unique_ptr<StoreJob> pop(uint64_t due_ms);
    // The release loop read a message.
    void message_read();
    // No more jobs come; pop drains what is left.
    void close();
    // Closed and empty.
    bool drained();
    // Whatever is still queued, taken out.
    std::deque<std::unique_ptr<StoreJob>> take_all();
    Depth depth();
    // Waits until the queue is empty and the last job popped is done, or
    // until deadline_ms (monotonic); whether it got there.
    bool wait_idle(uint64_t deadline_ms);
    void job_done();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<StoreJob>> jobs_;
    Depth depth_;
    size_t max_jobs_ = 256;
    uint64_t max_bytes_ = 64u << 20;
    bool closed_ = false;
    bool busy_ = false;
    uint64_t last_message_ms_ = 0;
};

} // namespace mortix_tool
