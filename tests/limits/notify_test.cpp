// Service notification to a datagram socket set as NOTIFY_SOCKET, as the
// service manager would listen.
#include "notify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "limits_test.h"

using mortix_tool::Notifier;

namespace {

// Binds a datagram socket in a scratch directory, points NOTIFY_SOCKET at it and checks the exact
// text a Notifier sends. Each test binds the socket first, then sets the environment, and only
// then builds the Notifier. Every message is read back right after the call that sent it, so a
// missing or extra one shows up at the next check. The environment belongs to the whole process,
// so the fixture clears it after each test.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte short of the array, so the path is
        // always terminated.
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        bound_ = bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() { close(fd_); }
    bool bound() const { return bound_; }

    // The next datagram, or "" when none comes within a second.
    std::string next()
    {
        struct pollfd p = {fd_, POLLIN, 0};
        // A timeout gives 0 and an error gives -1, and both end up as an empty string, so a lost
        // message fails a comparison instead of hanging the test.
        if (poll(&p, 1, 1000) != 1)
            return "";
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // A datagram is received whole and never joined to the next, so one call returns one
        // notification.
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    // Whether nothing more is waiting.
    bool quiet()
    {
        struct pollfd p = {fd_, POLLIN, 0};
        // Silence can only be shown by waiting, so a passing check costs the full 50 ms.
        return poll(&p, 1, 50) == 0;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

class Notify : public ::testing::Test {
protected:
    void TearDown() override
    {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }
    limits_test::ScratchDir dir_;
};

TEST_F(Notify, ReadyStatusAndReloadReachTheSocket)
{
    NotifySocket sock(dir_ / "notify");
    ASSERT_TRUE(sock.bound());
    setenv("NOTIFY_SOCKET", (dir_ / "notify").c_str(), 1);
    Notifier n;
    EXPECT_TRUE(n.active());
    EXPECT_EQ(n.watchdog_usec(), 0u);
    n.ready();
    EXPECT_EQ(sock.next(), "READY=1");
    // A newline separates assignments in the notification protocol, so one inside the status text
    // has to become a space or the rest would be read as another assignment.
    n.status("3 stored, 0 failed\nsecond line");
    EXPECT_EQ(sock.next(), "STATUS=3 stored, 0 failed second line");
    n.reloading();
    const std::string reload = sock.next();
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(reload.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reload;
    // The prefix is 27 characters long: 11 for RELOADING=1, one newline and 15 for
    // MONOTONIC_USEC=. The number starts right after it.
    EXPECT_GT(std::strtoull(reload.c_str() + 27, nullptr, 10), 0u) << reload;
    // In the protocol a reload lasts until the next READY=1, so ready() must send again although
    // it was already called.
    n.ready();
    EXPECT_EQ(sock.next(), "READY=1");
    n.watchdog(); // no watchdog asked for: nothing sent
    EXPECT_TRUE(sock.quiet());
    n.stopping();
    EXPECT_EQ(sock.next(), "STOPPING=1");
}

TEST_F(Notify, WatchdogWhenTheManagerAsksForIt)
{
    NotifySocket sock(dir_ / "notify");
    ASSERT_TRUE(sock.bound());
    setenv("NOTIFY_SOCKET", (dir_ / "notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "2000000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    Notifier n;
    EXPECT_EQ(n.watchdog_usec(), 2000000u);
    n.watchdog();
    EXPECT_EQ(sock.next(), "WATCHDOG=1");

    // A watchdog meant for another process is not ours.
    setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
    EXPECT_EQ(Notifier().watchdog_usec(), 0u);
}

TEST_F(Notify, WithoutNotifySocketNothingHappens)
{
    // The test program itself may have been started with the variable set.
    unsetenv("NOTIFY_SOCKET");
    Notifier n;
    EXPECT_FALSE(n.active());
    // These calls have no result to check; the test passes if they return normally without a
    // socket.
    n.ready();
    n.status("x");
    n.reloading();
    n.watchdog();
}

} // namespace
