/*
 * Keeps a list of crashes in memory, sorted oldest first, each with its file names and disk use. A
 * scan fills the list, and later calls insert, measure again or erase single entries. Removals by
 * others arrive as inotify events, which serve only as hints: the directory is looked at before an
 * entry goes. Insertion is a binary search, so the scan must deliver the same order that older
 * defines.
 */
#include "spool_index.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "spool.h"

namespace mortix_tool {

namespace {

// Oldest first, by time and then by the id's sequence number.
bool older(const SpoolCrash &a, const SpoolCrash &b)
{
    if (a.time != b.time)
        return a.time < b.time;
    // Sequence numbers are compared as numbers, since as text an id ending in 7-10 would sort
    // before one ending in 7-9.
    CrashId x, y;
    if (parse_crash_id(a.id, &x) && parse_crash_id(b.id, &y))
        return x.seq < y.seq;
    return a.id < b.id;
}

void measure(int dirfd, SpoolCrash *c)
{
    CrashFiles files = crash_files(dirfd, c->id);
    c->files = std::move(files.names);
    c->bytes = files.disk;
}

bool is_json_name(const std::string &name, std::string *id)
{
    // A bare ".json" has no id, and a leading dot marks a temporary.
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0 || name[0] == '.')
        return false;
    *id = name.substr(0, name.size() - 5);
    return true;
}

} // namespace

bool SpoolIndex::build(int dirfd, const std::string &path, std::string *err)
{
    // The watch first, so that nothing removed during the scan is missed.
    inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // Failing to watch is no error: an invalid inotify_ makes notice_removals check every entry
    // instead.
    if (inotify_.valid() && inotify_add_watch(inotify_.get(), path.c_str(), IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR) < 0)
        inotify_.reset();
    crashes_.clear();
    return scan_spool(dirfd, &crashes_, err);
}

std::vector<SpoolCrash>::iterator SpoolIndex::find(const std::string &id)
{
    return std::find_if(crashes_.begin(), crashes_.end(), [&](const SpoolCrash &c) { return c.id == id; });
}

bool SpoolIndex::contains(const std::string &id) const
{
    return std::any_of(crashes_.begin(), crashes_.end(), [&](const SpoolCrash &c) { return c.id == id; });
}

void SpoolIndex::add(int dirfd, const std::string &id, int64_t time, const std::string &signature)
{
    SpoolCrash c;
    c.id = id;
    c.time = time;
    c.signature = signature;
    // The files must already be in the directory, as their names and sizes are taken now.
    measure(dirfd, &c);
    // Usually the newest: the search from the end is short.
    auto at = std::upper_bound(crashes_.begin(), crashes_.end(), c, older);
    crashes_.insert(at, std::move(c));
}

void SpoolIndex::refresh(int dirfd, const std::string &id)
{
    const auto it = find(id);
    if (it != crashes_.end())
        measure(dirfd, &*it);
}

void SpoolIndex::remove(const std::string &id)
{
    const auto it = find(id);
    if (it != crashes_.end())
        crashes_.erase(it);
}

void SpoolIndex::drop_if_gone(int dirfd, const std::string &id)
{
    struct stat st {};
    // Only ENOENT counts as gone; after any other failure the entry stays.
    if (fstatat(dirfd, (id + ".json").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        remove(id);
}

void SpoolIndex::notice_removals(int dirfd)
{
    if (!inotify_.valid()) {
        // The ids are copied first because drop_if_gone erases from crashes_, which would
        // invalidate a loop over it.
        std::vector<std::string> ids;
        for (const SpoolCrash &c : crashes_)
            ids.push_back(c.id);
        for (const std::string &id : ids)
            drop_if_gone(dirfd, id);
        return;
    }
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = read(inotify_.get(), buf, sizeof buf);
        // The descriptor is non-blocking, so an empty queue ends the loop here with EAGAIN.
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            // Events vary in length: len counts the name with its padding, so this lands on the
            // next header.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: one scan puts it right.
                std::vector<SpoolCrash> fresh;
                // A failed scan is not reported; the old list is kept.
                std::string err;
                if (scan_spool(dirfd, &fresh, &err))
                    crashes_.swap(fresh);
                continue;
            }
            std::string id;
            // A rename away may also be a rewrite in place: look.
            if (e->len != 0 && is_json_name(e->name, &id))
                drop_if_gone(dirfd, id);
        }
    }
}

} // namespace mortix_tool
