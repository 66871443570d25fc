// Counters of the collector and the release-latency percentiles.
#include "collect_stats.h"

#include <algorithm>

#include "spool.h"

namespace mortix_tool {

void CollectStats::add_latency(uint64_t ms)
{
    if (latencies_.size() < kLatencyWindow)
        latencies_.push_back(ms);
    else
        latencies_[next_] = ms;
    next_ = (next_ + 1) % kLatencyWindow;
    latency_max_ = std::max(latency_max_, ms);
}

uint64_t CollectStats::latency_percentile(unsigned pct) const
{
    if (latencies_.empty())
        return 0;
    std::vector<uint64_t> sorted = latencies_;
    // Nearest rank: the smallest value with at least pct% at or below it.
    size_t rank = (sorted.size() * pct + 99) / 100;
    rank = std::max<size_t>(rank, 1);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank - 1),
                     sorted.end());
    return sorted[rank - 1];
}

void CollectStats::add_unstored(nlohmann::ordered_json summary)
{
    if (unstored_.size() == kUnstoredKept)
        unstored_.pop_front();
    unstored_.push_back(std::move(summary));
}

nlohmann::ordered_json CollectStats::to_json() const
{
    nlohmann::ordered_json doc;
    doc["started"] = rfc3339_utc(started);
    doc["messages"] = messages;
    doc["bad_messages"] = bad_messages;
    doc["records"] = records;
    doc["partial_records"] = partial_records;
    doc["releases"] = releases;
    doc["release_failures"] = release_failures;
    doc["stored"] = stored;
    doc["storage_failures"] = storage_failures;
    doc["suppressed"] = suppressed;
    doc["evicted"] = evicted;
    doc["release_latency_ms"] = {{"p50", latency_percentile(50)},
                                 {"p99", latency_percentile(99)},
                                 {"max", latency_max_}};
    doc["not_stored"] = nlohmann::ordered_json::array();
    for (const auto &u : unstored_)
        doc["not_stored"].push_back(u);
    return doc;
}

} // namespace mortix_tool
