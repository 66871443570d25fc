// The descriptor is closed exactly once, by its last owner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "unique_fd.h"

namespace {

using mortix_tool::UniqueFd;

// Asks the kernel about the bare number, so it works after every UniqueFd has let go of it:
// F_GETFD fails on a closed descriptor.
bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, MovesOwnershipAndClosesOnce)
{
    int raw = -1;
    {
        UniqueFd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(a.valid());
        raw = a.get();
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        UniqueFd c;
        c = std::move(b);
        EXPECT_FALSE(b.valid());
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ResetClosesTheOldAndReleaseGivesItUp)
{
    UniqueFd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int first = a.get();
    // The new file is opened while the old one is still open, so the numbers must differ and first
    // can be tested for closing.
    a.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_NE(a.get(), first);
    EXPECT_FALSE(is_open(first));
    const int second = a.release();
    EXPECT_FALSE(a.valid());
    a.reset();
    EXPECT_TRUE(is_open(second));
    // reset() had nothing left to close, so the test must.
    close(second);
}

} // namespace
