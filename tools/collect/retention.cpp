// Retention of the crash spool.  All access is relative to the spool's
// directory descriptor and never follows a link.
#include "retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "crash_doc.h"

namespace mortix_tool {

RetentionLimits retention_limits(const CollectConfig &cfg)
{
    RetentionLimits l;
    l.max_count = cfg.max_count;
    l.max_use = cfg.max_use;
    l.keep_free = cfg.keep_free;
    l.max_age_sec = cfg.max_age_sec;
    return l;
}

bool spool_space(int dirfd, FsSpace *out, std::string *err)
{
    struct statvfs vfs;
    if (fstatvfs(dirfd, &vfs) != 0) {
        *err = std::string("cannot read the spool's filesystem size: ") + std::strerror(errno);
        return false;
    }
    // f_blocks and f_bavail count units of f_frsize, not of f_bsize. The cast comes first so that
    // the product is formed in 64 bits.
    out->size = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    out->avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return true;
}

bool scan_spool(int dirfd, std::vector<SpoolCrash> *out, std::string *err, std::vector<std::string> *orphans,
                std::vector<std::string> *warnings)
{
    std::vector<std::string> names;
    if (!spool_names(dirfd, &names, err))
        return false;
    // The directory gives names in no fixed order; sorting makes the list of orphans the same from
    // run to run.
    std::sort(names.begin(), names.end());
    std::set<std::string> present;
    for (const std::string &name : names) {
        CrashId id;
        const char *suffix = nullptr;
        if (parse_crash_file(name, &id, &suffix) && std::strcmp(suffix, kJsonSuffix) == 0)
            present.insert(id.text);
    }

    std::vector<SpoolCrash> crashes;
    for (const std::string &text : present) {
        CrashId id;
        // The result needs no check: the text comes from an id that parsed in the loop above.
        parse_crash_id(text, &id);
        SpoolCrash c;
        c.id = id.text;
        c.pid = id.pid;
        const CrashFiles files = crash_files(dirfd, id.text);
        // crash_files() lists names in the order of kCrashSuffixes, so this test relies on the
        // .json suffix leading that table.
        if (files.names.empty() || files.names[0] != id.text + kJsonSuffix)
            continue; // gone while we looked
        c.files = files.names;
        c.bytes = files.disk;
        CrashDoc doc;
        std::string why;
        if (read_crash_doc(dirfd, id, &doc, warnings, &why)) {
            c.time = doc.time;
            c.signature = doc.signature.value_or("");
        } else {
            // A crash whose document cannot be read stays in the list, so that its bytes still
            // count and it can still be evicted. ENOENT gives no warning, since the file may have
            // been removed since the listing.
            c.time = static_cast<int64_t>(id.time);
            if (warnings != nullptr && errno != ENOENT)
                warnings->push_back(why);
        }
        crashes.push_back(std::move(c));
    }
    if (orphans != nullptr) {
        orphans->clear();
        for (const std::string &name : names) {
            CrashId id;
            const char *suffix = nullptr;
            if (parse_crash_file(name, &id, &suffix) && std::strcmp(suffix, kJsonSuffix) != 0 &&
                present.count(id.text) == 0)
                orphans->push_back(name);
        }
    }
    // plan_evictions() depends on this order: it evicts from the front and takes the last index of
    // a signature as its newest crash. The id settles equal times, so the plan is repeatable.
    std::stable_sort(crashes.begin(), crashes.end(), [](const SpoolCrash &a, const SpoolCrash &b) {
        return a.time != b.time ? a.time < b.time : a.id < b.id;
    });
    *out = std::move(crashes);
    return true;
}

std::vector<size_t> plan_evictions(const std::vector<SpoolCrash> &crashes, const RetentionLimits &limits,
                                   const FsSpace &space, int64_t now, const Reserve &reserve)
{
    const size_t n = crashes.size();
    // The newest crash of each signature; one without a signature is its own.
    std::map<std::string, size_t> newest;
    // Indexes rise with time, so a later crash overwrites an earlier one of the same signature.
    // The newline sets an id used as a key apart from a signature that reads the same.
    for (size_t i = 0; i < n; i++)
        newest[crashes[i].signature.empty() ? "\n" + crashes[i].id : crashes[i].signature] = i;
    std::vector<bool> guarded(n, false);
    for (const auto &kv : newest)
        guarded[kv.second] = true;

    // The reserve counts as if already stored: with max_count 10, ten crashes and a reserve of
    // one, count is 11 and one crash has to go.
    uint64_t count = n + reserve.count;
    uint64_t use = reserve.bytes;
    for (const SpoolCrash &c : crashes)
        use += c.bytes;
    // Unsigned, so a reserve larger than the free space has to stop at 0 rather than wrap to a
    // huge value.
    uint64_t avail = space.avail > reserve.bytes ? space.avail - reserve.bytes : 0;
    const uint64_t max_use = limits.max_use.resolve(space.size);
    const uint64_t keep_free = limits.keep_free.resolve(space.size);

    auto over = [&] {
        return (limits.max_count != 0 && count > limits.max_count) || (max_use != 0 && use > max_use) ||
               (keep_free != 0 && avail < keep_free);
    };
    std::vector<bool> gone(n, false);
    std::vector<size_t> plan;
    // Nothing is removed here. The running totals are moved as if it were, so that over() can end
    // a pass at the first crash that brings the spool within its limits.
    auto evict = [&](size_t i) {
        gone[i] = true;
        plan.push_back(i);
        count--;
        use -= crashes[i].bytes;
        avail += crashes[i].bytes;
    };

    // Age is tested whether or not the spool is over its limits, and guarded crashes go too. A
    // crash dated in the future has a negative age and stays.
    if (limits.max_age_sec != 0)
        for (size_t i = 0; i < n; i++)
            if (now - crashes[i].time > static_cast<int64_t>(limits.max_age_sec))
                evict(i);
    // With signatures a, b, a from oldest to newest, indexes 1 and 2 are guarded: this pass can
    // take only 0, and the next takes 1 before 2 if that was not enough.
    for (size_t i = 0; i < n && over(); i++)
        if (!gone[i] && !guarded[i])
            evict(i);
    for (size_t i = 0; i < n && over(); i++)
        if (!gone[i])
            evict(i);
    return plan;
}

bool evict_crash(int dirfd, const SpoolCrash &crash, std::string *err)
{
    // remove_crash_files() returns true when the .json is already gone, and that counts as success
    // here, so the flag is not looked at.
    bool missing = false;
    return remove_crash_files(dirfd, crash.id, &missing, err);
}

bool enforce_retention(int dirfd, const RetentionLimits &limits, int64_t now, RetentionResult *result,
                       std::string *err, const Reserve &reserve)
{
    std::vector<SpoolCrash> crashes;
    std::vector<std::string> orphans;
    if (!scan_spool(dirfd, &crashes, err, &orphans))
        return false;
    bool ok = true;
    for (const std::string &name : orphans) {
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || now - st.st_mtime < kOrphanGraceSec)
            continue;
        if (unlinkat(dirfd, name.c_str(), 0) != 0) {
            if (errno != ENOENT && ok) {
                *err = "cannot remove " + name + ": " + std::strerror(errno);
                ok = false;
            }
            continue;
        }
        result->orphans.push_back(name);
        result->freed += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    // Read after the orphans are unlinked, so that the plan can count the space they gave back.
    FsSpace space;
    if (!spool_space(dirfd, &space, err))
        return false;
    for (size_t i : plan_evictions(crashes, limits, space, now, reserve)) {
        std::string why;
        if (!evict_crash(dirfd, crashes[i], &why)) {
            // One crash that cannot be removed does not stop the others; the error kept is the
            // first one met.
            if (ok)
                *err = why;
            ok = false;
            continue;
        }
        result->evicted.push_back(crashes[i].id);
        result->freed += crashes[i].bytes;
    }
    // One sync covers all the unlinks above, and is left out when nothing was removed.
    if (!result->evicted.empty() || !result->orphans.empty())
        fsync(dirfd);
    return ok;
}

} // namespace mortix_tool
