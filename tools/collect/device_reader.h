// Reading the crash-report device, for `mortix watch` and the collector:
// one message per read() into a buffer that holds any message, the
// signals that end or steer the loop, and the device's errors.
//
// The caught signals are blocked except while a read waits, and let in
// between messages by poll_signals(), so a loop that always finds a
// message queued still sees them.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <memory>
#include <vector>

#include "mortix.h"

namespace mortix_tool {

uint64_t monotonic_ms();
// The wall clock in ns, for a message's arrival.
uint64_t wall_ns();

class DeviceReader {
public:
    // Big enough for any message the device hands out.
    static constexpr size_t kBufferBytes = 1024 * 1024;
    // What a read offers first.
    static constexpr size_t kFirstReadBytes = 64 * 1024;

    enum class Got {
        Message, // data() holds *bytes of it
        Idle,    // none came: nothing queued, the time passed or a signal
        Stop,    // the device failed: error() says how
    };

    DeviceReader(int fd, std::string node);
    // Restores the signal mask and handlers it found.
    ~DeviceReader();
    DeviceReader(const DeviceReader &) = delete;
    DeviceReader &operator=(const DeviceReader &) = delete;

    // Catches these signals (no restart) from now on; take() reports them.
    void catch_signals(std::initializer_list<int> signals);
    // Lets the caught signals that are pending in, between two messages.
    void poll_signals();
    // Whether sig came since the last take of it.
    bool take(int sig);
    // Whether sig came, without clearing it.
    bool caught(int sig) const;

    // Waits up to timeout_ms (-1: no limit; 0: no wait, and no poll
    // first, for a descriptor that says EAGAIN when empty) and reads one
    // message.  A non-blocking descriptor is read without a poll while
    // its reads find messages.
    Got next(int timeout_ms, size_t *bytes);

    const uint32_t *data() const { return buf_.get(); }
    const mortix_msg_t *msg() const { return reinterpret_cast<const mortix_msg_t *>(buf_.get()); }
    const std::string &node() const { return node_; }
    const std::string &error() const { return error_; }
    // Messages read so far: the next one's index.
    size_t count() const { return count_; }
    // Monotonic ms at which a look at the device last found nothing queued.
    uint64_t empty_ms() const { return empty_ms_; }

private:
    const int fd_;
    const std::string node_;
    // Left unfilled: only the pages that messages land in take memory.
    std::unique_ptr<uint32_t[]> buf_{new uint32_t[kBufferBytes / sizeof(uint32_t)]};
    std::string error_;
    size_t count_ = 0;
    uint64_t empty_ms_ = 0;
    bool nonblock_ = false; // the descriptor says EAGAIN when empty
    bool readable_ = false; // the last read got a message
    std::vector<int> signals_;
    std::vector<struct sigaction> old_actions_;
    sigset_t old_mask_{};
    sigset_t wait_mask_{}; // the mask while waiting: ours let in
    sigset_t ours_{};
};

} // namespace mortix_tool
