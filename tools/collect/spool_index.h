// The collector's picture of its spool: every stored crash with its time,
// signature and disk use, oldest first.  Built by one scan at start, then
// kept up to date by the store (stores, evictions, repeats) and by what
// inotify tells of removals by others (`mortix rm`, `mortix vacuum`), so
// that retention and flood control never re-read the spool per crash.
// Used by the store thread alone.
#pragma once

#include <string>
#include <vector>

#include "retention.h"
#include "unique_fd.h"

namespace mortix_tool {

class SpoolIndex {
public:
    // The one scan, and the watch on path (the spool's) for removals.
    bool build(int dirfd, const std::string &path, std::string *err);

    const std::vector<SpoolCrash> &crashes() const { return crashes_; }
    bool contains(const std::string &id) const;

    // A crash just published: its files' disk use is read here.
    void add(int dirfd, const std::string &id, int64_t time, const std::string &signature);
    // A crash's ID.json was rewritten (a repeat counted on it).
    void refresh(int dirfd, const std::string &id);
    void remove(const std::string &id);

    // Takes in the crashes others removed since the last call; without a
    // watch, checks every ID.json is still there.
    void notice_removals(int dirfd);

private:
    std::vector<SpoolCrash>::iterator find(const std::string &id);
    void drop_if_gone(int dirfd, const std::string &id);

    std::vector<SpoolCrash> crashes_;
    UniqueFd inotify_;
};

} // namespace mortix_tool
