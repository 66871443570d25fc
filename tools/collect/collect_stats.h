// The collector's counters, kept in DIR/stats.json for `mortix stats`.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <vector>

#include <nlohmann/json.hpp>

namespace mortix_tool {

struct CollectStats {
    time_t started = 0;
    uint64_t messages = 0;
    uint64_t bad_messages = 0;
    uint64_t records = 0;
    uint64_t partial_records = 0;
    uint64_t releases = 0;
    uint64_t release_failures = 0;
    uint64_t stored = 0;
    uint64_t storage_failures = 0;
    uint64_t suppressed = 0; // past the flood limit, counted as repeats
    uint64_t evicted = 0;    // removed by retention

    // A crash that could not be stored: its summary is kept (the last
    // kUnstoredKept) and goes into stats.json once the disk has room.
    void add_unstored(nlohmann::ordered_json summary);
    static constexpr size_t kUnstoredKept = 32;

    // Release latency of one record, from its first message to its release.
    void add_latency(uint64_t ms);
    // Percentiles over the last kLatencyWindow records; max over the run.
    uint64_t latency_percentile(unsigned pct) const;
    uint64_t latency_max() const { return latency_max_; }

    nlohmann::ordered_json to_json() const;

    // A bounded window keeps a long-running collector's memory flat.
    static constexpr size_t kLatencyWindow = 4096;

private:
    std::deque<nlohmann::ordered_json> unstored_;
    std::vector<uint64_t> latencies_; // ring of the last kLatencyWindow
    size_t next_ = 0;
    uint64_t latency_max_ = 0;
};

} // namespace mortix_tool
