// Retention of the crash spool: which crashes are there, and which go
// when the spool is over its limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collect_config.h"
#include "spool.h"

namespace mortix_tool {

// One crash of the spool, as marked present by its ID.json.
struct SpoolCrash {
    std::string id;
    int64_t time = 0;      // seconds since the epoch, from the JSON's "time"
    std::string signature; // empty when the JSON has none
    uint64_t bytes = 0;    // disk use of all its files
    std::vector<std::string> files; // its file names, ID.json first
    int32_t pid = 0;                // from the id
};

struct RetentionLimits {
    uint64_t max_count = 0; // 0: no limit
    SizeLimit max_use;
    SizeLimit keep_free;
    uint64_t max_age_sec = 0; // 0: no limit
};

RetentionLimits retention_limits(const CollectConfig &cfg);

// The spool's filesystem, from fstatvfs.
struct FsSpace {
    uint64_t size = 0;  // bytes in all
    uint64_t avail = 0; // bytes free for an unprivileged writer
};

bool spool_space(int dirfd, FsSpace *out, std::string *err);

// Every crash whose ID.json is in the spool, oldest first (by time, then
// id).  A JSON that cannot be read for its time falls back to the time in
// the id, so a damaged crash still ages out; a wrongly typed field counts
// as missing, and with warnings each one is named there.  With orphans, also the
// names of crash files whose ID.json is not there: left by an eviction
// cut short, or of a crash being published right now.
bool scan_spool(int dirfd, std::vector<SpoolCrash> *out, std::string *err,
                std::vector<std::string> *orphans = nullptr, std::vector<std::string> *warnings = nullptr);

// Orphaned crash files older than this are removed by enforce_retention;
// younger ones may belong to a crash whose ID.json is about to follow.
constexpr int64_t kOrphanGraceSec = 600;

// Room the caller is about to use, so the check before a crash is stored
// leaves space for it.
struct Reserve {
    uint64_t bytes = 0;
    uint64_t count = 0;
};

// Indexes into crashes (oldest first) of those to evict: every crash
// older than MaxAgeSec, then, while over MaxCount, MaxUse or short of
// KeepFree, the oldest crash that is not the newest of its signature, and
// only when no such crash is left, the oldest of the rest.
std::vector<size_t> plan_evictions(const std::vector<SpoolCrash> &crashes, const RetentionLimits &limits,
                                   const FsSpace &space, int64_t now, const Reserve &reserve = {});

// Removes a crash's files, its ID.json first so that it stops listing
// before anything else goes.  Missing files are not an error.
bool evict_crash(int dirfd, const SpoolCrash &crash, std::string *err);

struct RetentionResult {
    std::vector<std::string> evicted; // ids, in eviction order
    std::vector<std::string> orphans; // orphaned files removed
    uint64_t freed = 0;
};

// Scan, remove old orphans, plan and evict in one go; the directory is
// synced once at the end.
bool enforce_retention(int dirfd, const RetentionLimits &limits, int64_t now, RetentionResult *result,
                       std::string *err, const Reserve &reserve = {});

} // namespace mortix_tool
