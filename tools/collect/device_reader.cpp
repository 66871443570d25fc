#include "device_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace mortix_tool {

namespace {

volatile sig_atomic_t g_caught[_NSIG];

void on_signal(int sig)
{
    if (sig > 0 && sig < _NSIG)
        g_caught[sig] = 1;
}

} // namespace

uint64_t monotonic_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

uint64_t wall_ns()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

DeviceReader::DeviceReader(int fd, std::string node) : fd_(fd), node_(std::move(node))
{
    sigemptyset(&ours_);
    pthread_sigmask(SIG_SETMASK, nullptr, &old_mask_);
    wait_mask_ = old_mask_;
    empty_ms_ = monotonic_ms();
    const int flags = fcntl(fd_, F_GETFL);
    nonblock_ = flags >= 0 && (flags & O_NONBLOCK) != 0;
}

DeviceReader::~DeviceReader()
{
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    for (size_t i = 0; i < signals_.size(); ++i)
        sigaction(signals_[i], &old_actions_[i], nullptr);
}

void DeviceReader::catch_signals(std::initializer_list<int> signals)
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: a wait must end
    for (int sig : signals) {
        g_caught[sig] = 0;
        struct sigaction old {};
        sigaction(sig, &sa, &old);
        signals_.push_back(sig);
        old_actions_.push_back(old);
        sigaddset(&ours_, sig);
        sigdelset(&wait_mask_, sig);
    }
    // Blocked outside the wait, so one that comes just before it still
    // ends it.  Threads started from now on keep them blocked.
    pthread_sigmask(SIG_BLOCK, &ours_, nullptr);
}

void DeviceReader::poll_signals()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return;
    for (int sig : signals_)
        if (sigismember(&pending, sig)) {
            // Delivered to the handlers while unblocked.
            pthread_sigmask(SIG_UNBLOCK, &ours_, nullptr);
            pthread_sigmask(SIG_BLOCK, &ours_, nullptr);
            return;
        }
}

bool DeviceReader::caught(int sig) const
{
    return g_caught[sig] != 0;
}

bool DeviceReader::take(int sig)
{
    if (!caught(sig))
        return false;
    g_caught[sig] = 0;
    return true;
}

DeviceReader::Got DeviceReader::next(int timeout_ms, size_t *bytes)
{
    // After a message, a non-blocking device is read until it says EAGAIN:
    // a poll before each read would cost a round trip per message.
    if (timeout_ms != 0 && !(nonblock_ && readable_)) {
        pollfd p{fd_, POLLIN, 0};
        const timespec now{0, 0};
        int n = ppoll(&p, 1, &now, nullptr);
        if (n == 0) {
            const timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
            n = ppoll(&p, 1, timeout_ms < 0 ? nullptr : &limit, &wait_mask_);
            // Empty all through the wait, until it ended.
            empty_ms_ = monotonic_ms();
        }
        if (n < 0) {
            if (errno == EINTR)
                return Got::Idle;
            error_ = std::string("poll: ") + std::strerror(errno);
            return Got::Stop;
        }
        if (n == 0)
            return Got::Idle;
        if (p.revents & POLLNVAL) {
            error_ = "poll: invalid descriptor";
            return Got::Stop;
        }
    }
    // Most messages are a few KiB, and the device may pin the whole buffer
    // a read offers: first a small one, the whole only for a message that
    // does not fit it (which stays queued).
    ssize_t got = read(fd_, buf_.get(), kFirstReadBytes);
    if (got < 0 && errno == EMSGSIZE)
        got = read(fd_, buf_.get(), kBufferBytes);
    readable_ = got > 0;
    if (got > 0) {
        ++count_;
        *bytes = static_cast<size_t>(got);
        return Got::Message;
    }
    if (got == 0) {
        error_ = "the device gave end of file";
        return Got::Stop;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        empty_ms_ = monotonic_ms();
        return Got::Idle;
    }
    if (errno == EINTR)
        return Got::Idle;
    if (errno == EMSGSIZE) {
        // The message stays queued: reading on would only fail again.
        error_ = "message " + std::to_string(count_) + ": larger than " + std::to_string(kBufferBytes) +
                 " bytes";
        return Got::Stop;
    }
    error_ = std::string("read: ") + std::strerror(errno);
    return Got::Stop;
}

} // namespace mortix_tool
