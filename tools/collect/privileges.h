// Dropping root after the device and the spool are open.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mortix_tool {

struct Identity {
    std::string user;  // empty: keep the current user
    uid_t uid = 0;
    gid_t gid = 0;                // Group=, else the user's primary group
    std::vector<gid_t> groups;    // the user's groups, plus gid
};

// Looks up User= and Group= (either may be empty).
bool resolve_identity(const std::string &user, const std::string &group, Identity *out, std::string *err);

// Becomes the identity for good: its groups, gid and uid, with every
// capability gone (bounding set, ambient, permitted, effective) and no
// way back to root.  An identity equal to the current one is no change.
bool drop_privileges(const Identity &id, std::string *err);

// Whether the current user may create files in the spool.  A read-only
// filesystem is not refused here: the collector then runs and reports
// each crash it cannot store.
bool check_spool_writable(int dirfd, const std::string &spool, std::string *err);

} // namespace mortix_tool
