// mortixdev: our stand-in for the crash-report driver.  A userspace device
// on FUSE that serves /dev/mortixN nodes inside a private mount namespace,
// hands out the messages queued on it, one whole message per read(), and
// records every release request it is sent.  See README.md beside this
// folder for the behaviour it promises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mortixdev {

// The release request code and what the kernel hands a FUSE file of a
// request: a restricted ioctl copies the size encoded in the code (3410
// bytes), that is the count and the first 851 pids.  The device then reads
// the count's pids from the caller itself, as a driver would.
constexpr unsigned kReleaseRequest = 0x4D525802u;
constexpr size_t kReleaseBytesSeen = (kReleaseRequest >> 16) & 0x3fff;
constexpr size_t kReleasePidsSeen = (kReleaseBytesSeen - 4) / 4;
// A larger count is answered EINVAL: far more than one record's pids.
constexpr uint32_t kMaxReleasePids = 1u << 20;

// Largest message the device queues: a read() larger than one FUSE request
// is split by the kernel, and a message must come back in the first one.
constexpr size_t kMaxMessage = 1024 * 1024 - 4096;

// Makes this process's mount table private and puts a fresh tmpfs on /dev
// holding only null, zero, urandom, tty, fuse, pts, shm and the fd links,
// bound from the real ones.  The machine's /dev is never changed.  Done
// once per process, best before any thread starts (only the calling thread
// and threads it starts afterwards see the new /dev); later calls give the
// first call's answer.  False with the reason when the namespace cannot be
// made (not root, no FUSE, no mount rights).
bool enter_private_dev(std::string *why);

// One release request as the device saw it.
struct Release {
    int unit = 0;
    uint32_t count = 0;        // the request's count, as sent
    std::vector<int32_t> pids; // all count pids, read from the caller
    size_t view = 0;           // pids in what the kernel handed over: min(count, kReleasePidsSeen)
    int answer = 0;            // 0, or the errno the device answered with
};

// The release log's line for r: "unit N count C: P1 P2 ...", then extra,
// then " view=V" when the kernel handed over fewer pids (V) than the count.
std::string release_line(const Release &r, const std::string &extra = "");

// Splits a file of concatenated messages; false with the reason when the
// bytes do not frame as whole messages.
bool split_messages(const std::vector<uint8_t> &bytes, std::vector<std::vector<uint8_t>> *out,
                    std::string *why);

// Capture files (the mortix tool's format, framed as message/format.h
// says).  A raw message file cannot start with the magic: as a pid it
// would be 1346454349, above any kernel's pid limit.
bool is_capture(const std::vector<uint8_t> &bytes);
// Splits a capture into its messages, checking the framing only (lengths
// 1 to kMaxMessage, every frame whole); false with the reason otherwise.
bool split_capture(const std::vector<uint8_t> &bytes, std::vector<std::vector<uint8_t>> *out,
                   std::string *why);

class Server;

class Device {
public:
    // Serves /dev/mortixN for every unit given, in the private /dev
    // (enter_private_dev first).  Null with the reason on failure.
    static std::unique_ptr<Device> start(const std::vector<int> &units, std::string *why);
    ~Device(); // removes the nodes; open descriptors then fail
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Queues one message on a unit: handed to the oldest waiting reader,
    // else kept for the next read().  False for an unknown unit, an empty
    // or too large message.
    bool queue(int unit, const void *msg, size_t size);
    // A file of raw messages, or a capture file (told by its magic).
    bool queue_file(int unit, const std::string &path, std::string *why);

    // Answer later release requests on unit with -1 and this errno; 0 goes
    // back to answering 0.
    void set_release_error(int unit, int err);
    // Called (on the device's thread) for every release request.
    void on_release(std::function<void(const Release &)> hook);

    std::vector<Release> releases() const;
    size_t queued(int unit) const;          // messages not yet read
    size_t waiting_readers(int unit) const; // reads blocked for a message
    size_t waiting_polls(int unit) const;   // open files a poll waits on
    size_t opens(int unit) const;           // opens so far
    int last_open_flags(int unit) const;    // open flags the device saw

private:
    explicit Device(std::unique_ptr<Server> server);
    std::unique_ptr<Server> server_;
};

} // namespace mortixdev
