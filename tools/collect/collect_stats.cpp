// Counters of the collector and the release-latency percentiles.
#include "collect_stats.h"

#include <algorithm>

#include "spool.h"
#include "tool.h"

namespace mortix_tool {

// Turns the collector's counters into a JSON document and a one-line status. Latency samples go
// into a ring of kWindow values, from which percentiles are worked out on request, while the
// maximum covers samples that have left the ring too. The last kUnstoredKept summaries are kept
// beside the counters and go out with the document.
void LatencyWindow::add(uint64_t ms)
{
    if (values_.size() < kWindow)
        values_.push_back(ms);
    else
        values_[next_] = ms;
    next_ = (next_ + 1) % kWindow;
    max_ = std::max(max_, ms);
}

uint64_t LatencyWindow::percentile(unsigned pct) const
{
    if (values_.empty())
        return 0;
    // Works on a copy, because nth_element reorders and the ring's order tells add what to
    // replace.
    std::vector<uint64_t> sorted = values_;
    // Nearest rank: the smallest value with at least pct% at or below it.
    size_t rank = (sorted.size() * pct + 99) / 100;
    // For 10 values and 50% the rank is (500 + 99) / 100 = 5, the fifth smallest; for 4 values and
    // 99% it is 4, the largest. A pct of 0 gives rank 0, raised to 1 so that rank - 1 stays valid.
    // pct must not pass 100.
    rank = std::max<size_t>(rank, 1);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank - 1), sorted.end());
    return sorted[rank - 1];
}

nlohmann::ordered_json LatencyWindow::to_json() const
{
    return {{"p50", percentile(50)}, {"p99", percentile(99)}, {"max", max_}};
}

void CollectStats::add_unstored(nlohmann::ordered_json summary)
{
    // Summaries come in one at a time, so testing for equality is enough to hold the limit; the
    // oldest goes first.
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
    doc["release_retries"] = release_retries;
    doc["stored"] = stored;
    doc["storage_failures"] = storage_failures;
    doc["queue_full"] = queue_full;
    doc["stopped"] = stopped;
    doc["suppressed"] = suppressed;
    doc["evicted"] = evicted;
    doc["release_latency_ms"] = release_latency.to_json();
    doc["queue_wait_ms"] = queue_wait.to_json();
    doc["store_queue"] = {{"jobs", queue_jobs},
                          {"bytes", queue_bytes},
                          {"high_jobs", queue_high_jobs},
                          {"high_bytes", queue_high_bytes}};
    // Set as an array up front, so that a run with no such summaries gives [] instead of leaving
    // the key out.
    doc["not_stored"] = nlohmann::ordered_json::array();
    for (const auto &u : unstored_)
        doc["not_stored"].push_back(u);
    return doc;
}

std::string CollectStats::status_line() const
{
    return count_of(records, "crash", "crashes") + ", " + std::to_string(stored) + " stored, " +
           std::to_string(suppressed) + " suppressed, " + std::to_string(storage_failures) + " not stored, " +
           count_of(release_failures, "release failure", "release failures") + ", queue " +
           std::to_string(queue_jobs) + " (high " + std::to_string(queue_high_jobs) + ")";
}

} // namespace mortix_tool
