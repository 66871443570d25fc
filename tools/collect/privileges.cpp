// Dropping privileges: groups before the gid, the gid before the uid, and
// the capability bounding set while CAP_SETPCAP is still held.
#include "privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mortix_tool {

namespace {

// Reads errno, so call it before anything else can change it.
std::string sys_error(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// Every capability the kernel knows of ends at the highest it reports.
int last_cap()
{
    // The header's value stands in when /proc cannot be opened or parsed.
    int last = CAP_LAST_CAP;
    if (FILE *f = std::fopen("/proc/sys/kernel/cap_last_cap", "re")) {
        if (std::fscanf(f, "%d", &last) != 1)
            last = CAP_LAST_CAP;
        std::fclose(f);
    }
    return last;
}

bool clear_capabilities(std::string *err)
{
    // Pid 0 means the calling thread. Version 3 splits each 64-bit set over two 32-bit elements,
    // and the zeroed data empties the effective, permitted and inheritable sets.
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &hdr, data) != 0) {
        *err = sys_error("cannot clear capabilities");
        return false;
    }
    return true;
}

bool holds_capabilities()
{
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // A failed query counts as still holding some, so that drop_privileges() fails rather than
    // assumes.
    if (syscall(SYS_capget, &hdr, data) != 0)
        return true;
    for (const auto &d : data)
        if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0)
            return true;
    return false;
}

} // namespace

bool resolve_identity(const std::string &user, const std::string &group, Identity *out, std::string *err)
{
    Identity id;
    id.uid = geteuid();
    id.gid = getegid();
    if (!user.empty()) {
        // A missing entry may leave errno untouched, so it is zeroed to tell "no such user" from a
        // failed lookup.
        errno = 0;
        const struct passwd *pw = getpwnam(user.c_str());
        if (pw == nullptr) {
            *err = "User=" + user + ": " + (errno != 0 ? std::strerror(errno) : "no such user");
            return false;
        }
        id.user = user;
        id.uid = pw->pw_uid;
        id.gid = pw->pw_gid;
        int n = 32;
        std::vector<gid_t> groups(static_cast<size_t>(n));
        // When the array is too small, n comes back as the count needed: with 40 groups the first
        // call fails with n = 40 and the second fits. Should n not have grown, the size doubles,
        // 32 to 64, so the loop cannot repeat at one size.
        while (getgrouplist(user.c_str(), pw->pw_gid, groups.data(), &n) < 0) {
            if (n <= static_cast<int>(groups.size()))
                n = static_cast<int>(groups.size()) * 2;
            groups.resize(static_cast<size_t>(n));
        }
        // On success n is the number of groups found, often below the array's size; the unused
        // tail would otherwise add gid 0 entries.
        groups.resize(static_cast<size_t>(n));
        id.groups = groups;
    }
    if (!group.empty()) {
        errno = 0;
        const struct group *gr = getgrnam(group.c_str());
        if (gr == nullptr) {
            *err = "Group=" + group + ": " + (errno != 0 ? std::strerror(errno) : "no such group");
            return false;
        }
        id.gid = gr->gr_gid;
    }
    // With neither name given the list stays empty, which drop_privileges() reads as nothing
    // asked. With only a group, it holds just that gid.
    if (!user.empty() || !group.empty()) {
        bool listed = false;
        for (gid_t g : id.groups)
            listed = listed || g == id.gid;
        if (!listed)
            id.groups.push_back(id.gid);
    }
    *out = id;
    return true;
}

// The capability and no-new-privileges calls act on the calling thread alone, and threads started
// later inherit the result. Call this before starting others.
bool drop_privileges(const Identity &id, std::string *err)
{
    if (id.user.empty() && id.groups.empty())
        return true; // nothing asked
    const bool change_uid = !id.user.empty() && id.uid != geteuid();
    // Without root, only an identity whose uid and gid are already in effect passes; the
    // supplementary groups are not compared.
    if (geteuid() != 0) {
        if (change_uid || id.gid != getegid()) {
            *err = "cannot switch to " + (id.user.empty() ? std::string("the group") : "user " + id.user) +
                   ": not running as root";
            return false;
        }
        return true;
    }
    // Replaces root's supplementary groups. This and the gid change need CAP_SETGID, which is gone
    // after the uid change.
    if (setgroups(id.groups.size(), id.groups.data()) != 0) {
        *err = sys_error("cannot set the groups");
        return false;
    }
    if (setresgid(id.gid, id.gid, id.gid) != 0) {
        *err = sys_error("cannot set the group id");
        return false;
    }
    if (id.user.empty() || id.uid == 0)
        return true; // staying root was asked for
    const int last = last_cap();
    for (int cap = 0; cap <= last; cap++) {
        // EINVAL means the kernel does not know this capability, as can happen when the fallback
        // from the header is above the kernel's highest.
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
            *err = sys_error("cannot drop capability " + std::to_string(cap));
            return false;
        }
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        *err = sys_error("cannot clear the ambient capabilities");
        return false;
    }
    // Sets the saved uid as well as the real and effective ones; a saved uid of 0 would allow a
    // return to root.
    if (setresuid(id.uid, id.uid, id.uid) != 0) {
        *err = sys_error("cannot set the user id");
        return false;
    }
    // Leaving uid 0 clears them unless keep-caps was set; make sure.
    if (!clear_capabilities(err))
        return false;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *err = sys_error("cannot set no-new-privileges");
        return false;
    }
    // The setuid(0) is a probe that has to fail: success proves that root can still be regained.
    if (setuid(0) == 0 || holds_capabilities()) {
        *err = "privileges could not be dropped for good";
        return false;
    }
    return true;
}

bool check_spool_writable(int dirfd, const std::string &spool, std::string *err)
{
    // Creating a file needs both write and search permission on the directory. AT_EACCESS tests
    // the effective ids, where the default would test the real ones.
    if (faccessat(dirfd, ".", W_OK | X_OK, AT_EACCESS) == 0 || errno == EROFS)
        return true;
    // Saved because the user lookup below may overwrite errno.
    const int e = errno;
    const struct passwd *pw = getpwuid(geteuid());
    const std::string who = pw != nullptr ? pw->pw_name : std::to_string(geteuid());
    *err = "spool " + spool + " is not writable by user " + who + ": " + std::strerror(e);
    return false;
}

} // namespace mortix_tool
