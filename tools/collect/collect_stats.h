// The collector's counters, kept in DIR/stats.json for `mortix stats`.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mortix_tool {

// Percentiles of the last kWindow values; the max over the run.  A bounded
// window keeps a long-running collector's memory flat.
class LatencyWindow {
public:
    static constexpr size_t kWindow = 4096;
    void add(uint64_t ms);
    uint64_t percentile(unsigned pct) const;
    uint64_t max() const { return max_; }
    nlohmann::ordered_json to_json() const;

private:
    std::vector<uint64_t> values_; // ring of the last kWindow
    size_t next_ = 0;
    uint64_t max_ = 0;
};

struct CollectStats {
    time_t started = 0;
    uint64_t messages = 0;
    uint64_t bad_messages = 0;
    uint64_t records = 0;
    uint64_t partial_records = 0;
    uint64_t releases = 0;
    uint64_t release_failures = 0;
    uint64_t release_retries = 0;
    uint64_t stored = 0;
    uint64_t storage_failures = 0; // queue_full and stopped included
    uint64_t queue_full = 0;       // not stored: the store's queue was full
    uint64_t stopped = 0;          // not stored: still queued when the stop time ran out
    uint64_t suppressed = 0; // past the flood limit, counted as repeats
    uint64_t evicted = 0;    // removed by retention
    // The store's queue, as last seen, and the most it held this run.
    size_t queue_jobs = 0, queue_bytes = 0, queue_high_jobs = 0, queue_high_bytes = 0;

    // A crash that could not be stored: its summary is kept (the last
    // kUnstoredKept) and goes into stats.json once the disk has room.
    void add_unstored(nlohmann::ordered_json summary);
    static constexpr size_t kUnstoredKept = 32;

    // From the collector's first read of a record's first message to its release.
    LatencyWindow release_latency;
    // How long a record's first message may have waited in the device before
    // that read: the time since the device was last seen empty.
    LatencyWindow queue_wait;

    static constexpr size_t kLatencyWindow = LatencyWindow::kWindow;
    void add_latency(uint64_t ms) { release_latency.add(ms); }
    uint64_t latency_percentile(unsigned pct) const { return release_latency.percentile(pct); }
    uint64_t latency_max() const { return release_latency.max(); }

    nlohmann::ordered_json to_json() const;
    // The service manager's STATUS= line.
    std::string status_line() const;

private:
    std::deque<nlohmann::ordered_json> unstored_;
};

// The counters both threads of the collector update.
struct SharedStats {
    std::mutex mu;
    CollectStats stats;
    bool unstored_pending = false; // summaries not yet in stats.json
};

} // namespace mortix_tool
