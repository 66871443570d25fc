// The store: a thread of its own that takes released crashes from the
// queue and does everything that may wait - the analysis, the JSON, flood
// control, the caps, compression, publishing and retention - so that the
// release loop never does.  It uses only its own copies of the messages
// and the library's single-message calls, never the library's store.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "collect_config.h"
#include "collect_stats.h"
#include "flood.h"
#include "journal.h"
#include "log.h"
#include "notify.h"
#include "spool.h"
#include "spool_index.h"
#include "store_capture.h"
#include "store_queue.h"

namespace mortix_tool {

// Logs how the store ended for a crash ("crash ID, stored", "crash ID,
// not stored: WHY", ...) and counts it; a crash not stored is kept in
// stats.json's "not_stored".  For the release loop's outcomes too.
void log_outcome(Log &log, SharedStats &shared, const StoreJob &job, const StoreOutcome &out);

class StoreWorker {
public:
    StoreWorker(const CollectConfig &cfg, Spool &spool, Log &log, Notifier &notify, SharedStats &stats,
                StoreQueue &queue);
    ~StoreWorker();

    // Starts the thread, which first builds the spool index (the one scan).
    void start();
    // New limits from a reload, taken before the next job.
    void update_config(const CollectConfig &cfg);
    // After the queue is closed: waits for the thread to end.
    void join();
    // The id of the crash being stored right now, "" if none.
    std::string current();
    // Gives up on the thread (stuck on a slow disk past the stop time).
    void abandon();

private:
    void run();
    StoreOutcome store(StoreJob &job);
    bool spill(const StoreJob &job, StoreCapture *capture, RecordModel *model, std::string *err);
    void retention(const Reserve &reserve);
    // One entry to the local journal, as Journal= allows.
    void journal(const std::vector<JournalField> &fields);
    void seed_flood();
    void write_stats();
    void take_config();
    void send_status();

    CollectConfig cfg_;
    Spool &spool_;
    Log &log_;
    Notifier &notify_;
    SharedStats &shared_;
    StoreQueue &queue_;
    SpoolIndex index_;
    FloodGate flood_;
    std::mutex cfg_mu_;
    CollectConfig next_cfg_;
    bool cfg_pending_ = false;
    uint64_t next_stats_ms_ = 0;
    bool stats_failing_ = false;
    bool retention_failing_ = false;
    bool journal_failing_ = false;
    std::mutex current_mu_;
    std::string current_;
    std::thread thread_;
};

} // namespace mortix_tool
