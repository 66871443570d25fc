// Dropping root to User= and Group=: the files the collector makes are
// owned by them, no capability is left, and a spool the user cannot
// write is refused.  Each case runs in a forked child.
#include "privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "child.h"
#include "limits_test.h"

using namespace mortix_tool;
using limits_test::ScratchDir;

namespace {

// The capability lines of /proc/self/status that are not all zero.
std::string capabilities_held()
{
    std::ifstream in("/proc/self/status");
    std::string line, held;
    // A line looks like "CapEff:" followed by a tab and hex digits. The search for the first digit
    // starts at 7, after the colon, because the "a" in "Cap" is itself a hex digit. If nothing but
    // zeros follows, the line is left out. Every set with the Cap prefix counts, the bounding set
    // included.
    while (std::getline(in, line))
        if (line.rfind("Cap", 0) == 0 && line.find_first_not_of("0", line.find_first_of("0123456789abcdef", 7)) !=
                                             std::string::npos)
            held += line + "\n";
    return held;
}

struct Nobody {
    uid_t uid;
    gid_t group; // a group nobody is not in by default
    std::string group_name;
};

bool find_nobody(Nobody *out)
{
    const struct passwd *pw = getpwnam("nobody");
    const struct group *gr = getgrnam("nogroup");
    // The unprivileged group is called nogroup on some distributions and nobody on others.
    if (gr == nullptr)
        gr = getgrnam("nobody");
    // The lookups return pointers to storage that later calls may overwrite, so the values are
    // copied out once both are known to exist.
    if (pw == nullptr || gr == nullptr)
        return false;
    *out = Nobody{pw->pw_uid, gr->gr_gid, gr->gr_name};
    return true;
}

class Privileges : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip macro returns from SetUp(), and the test body is then not run, so the tests can
        // rely on being root and on nobody_ being filled in.
        if (geteuid() != 0)
            LIMITS_SKIP("dropping privileges needs root");
        if (!find_nobody(&nobody_))
            LIMITS_SKIP("no user nobody or group nogroup on this machine");
    }
    Nobody nobody_{};
};

TEST_F(Privileges, DropToNobodyWithAGroupThatOwnsTheSpool)
{
    ScratchDir spool;
    // The directory belongs to root with mode 0770, so nobody can write to it only through the
    // group. This makes the test depend on the group really being switched.
    ASSERT_EQ(chown(spool.path().c_str(), 0, nobody_.group), 0);
    ASSERT_EQ(chmod(spool.path().c_str(), 0770), 0);
    // Dropping root cannot be undone within a process, so it happens in the child and the parent
    // stays root for the later tests. The function returns an empty string for success and
    // otherwise the reason for the failure.
    const auto r = limits_test::run_in_child([&]() -> std::string {
        const int dirfd = open(spool.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Identity id;
        std::string err;
        if (!resolve_identity("nobody", nobody_.group_name, &id, &err))
            return err;
        if (id.uid != nobody_.uid || id.gid != nobody_.group)
            return "resolved the wrong ids";
        if (!drop_privileges(id, &err))
            return err;
        if (!check_spool_writable(dirfd, spool.path(), &err))
            return err;
        // The file is created after the drop, so its owner and group come from the new ids.
        const int fd = openat(dirfd, "crash.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd < 0)
            return std::string("cannot create a file: ") + std::strerror(errno);
        struct stat st;
        fstat(fd, &st);
        close(fd);
        if (st.st_uid != nobody_.uid || st.st_gid != nobody_.group)
            return "file owned by " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        // The mask removes the file type bits, leaving only the permissions to compare.
        if ((st.st_mode & 0777) != 0640)
            return "file mode " + std::to_string(st.st_mode & 0777);
        const std::string held = capabilities_held();
        if (!held.empty())
            return "capabilities still held:\n" + held;
        if (getuid() != nobody_.uid || geteuid() != nobody_.uid || getgid() != nobody_.group)
            return "ids not changed";
        // Supplementary groups are separate from the uid and gid. If root's list were kept, the
        // process would still have the access of group root.
        gid_t groups[64];
        const int n = getgroups(64, groups);
        for (int i = 0; i < n; i++)
            if (groups[i] == 0)
                return std::string("still in group root");
        // This succeeds if a saved uid of 0 or the capability to change uids is left over, which
        // the checks of the real and effective ids would not reveal.
        if (setuid(0) == 0)
            return std::string("could become root again");
        return "";
    });
    EXPECT_EQ(r.failure, "");
    struct stat st;
    ASSERT_EQ(stat((spool / "crash.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody_.uid);
}

TEST_F(Privileges, SpoolTheUserCannotWriteIsRefused)
{
    ScratchDir spool;
    ASSERT_EQ(chmod(spool.path().c_str(), 0750), 0); // root's, not nobody's
    const auto r = limits_test::run_in_child([&]() -> std::string {
        // The descriptor is opened while still root. With mode 0750 nobody could not open the
        // directory afterwards, and the check would have no descriptor to work on.
        const int dirfd = open(spool.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Identity id;
        std::string err;
        if (!resolve_identity("nobody", "", &id, &err) || !drop_privileges(id, &err))
            return err;
        if (check_spool_writable(dirfd, spool.path(), &err))
            return "a spool nobody cannot write was accepted";
        // The refusal must come with exactly this text; any other message is handed back as the
        // failure.
        return err == "spool " + spool.path() + " is not writable by user nobody: Permission denied" ? "" : err;
    });
    EXPECT_EQ(r.failure, "");
}

TEST_F(Privileges, UnknownUserOrGroupIsAnError)
{
    Identity id;
    std::string err;
    EXPECT_FALSE(resolve_identity("no-such-user-mortix", "", &id, &err));
    EXPECT_EQ(err, "User=no-such-user-mortix: no such user");
    // The user exists here, so the error has to come from the group lookup.
    EXPECT_FALSE(resolve_identity("nobody", "no-such-group-mortix", &id, &err));
    EXPECT_EQ(err, "Group=no-such-group-mortix: no such group");
    // Nothing asked: nothing changes.
    ASSERT_TRUE(resolve_identity("", "", &id, &err));
    EXPECT_TRUE(drop_privileges(id, &err));
    EXPECT_EQ(geteuid(), 0u);
}

TEST_F(Privileges, WithoutRootOnlyTheCurrentUserIsAccepted)
{
    // The child first becomes nobody and then tries two further switches as an ordinary user: to
    // root, which must fail, and to nobody again, which must succeed.
    const auto r = limits_test::run_in_child([&]() -> std::string {
        Identity nobody, root;
        std::string err;
        if (!resolve_identity("nobody", "", &nobody, &err) || !drop_privileges(nobody, &err))
            return err;
        // Looking up root needs no privilege, so the refusal has to come from drop_privileges()
        // and not from here.
        if (!resolve_identity("root", "", &root, &err))
            return err;
        if (drop_privileges(root, &err))
            return "became root again";
        if (err != "cannot switch to user root: not running as root")
            return err;
        // Asking for the identity the process already has needs no switch, so it is accepted
        // without root.
        Identity same;
        if (!resolve_identity("nobody", "", &same, &err) || !drop_privileges(same, &err))
            return "the current user was refused: " + err;
        return "";
    });
    EXPECT_EQ(r.failure, "");
}

} // namespace
