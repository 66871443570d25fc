// Open and release against real /dev/mortixN nodes served by the stand-in
// device, in this process's private mount namespace (root only; skipped
// with the reason elsewhere, failed on CI), and the device's own read, poll and ioctl
// behaviour that the library's callers rely on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_builder.h"
#include "msg_builder.h"
#include "store.h"
#include "skip.h"
#include "mortix.h"
#include "mortixdev.h"

using mortix_test::Msg;
using mortix_test::file_waiting_record;

namespace {

// The count includes the descriptor opendir itself holds, so it suits comparing two calls and not
// reading as an exact number. It is 0 when /proc cannot be read.
size_t open_descriptors()
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

// Waits for a state another thread brings about; the bound only keeps a
// broken device from hanging the run.
template <typename F>
bool eventually(F cond)
{
    // 20000 sleeps of at least 1 ms bound the wait at roughly 20 seconds or more; a condition that
    // already holds returns without sleeping.
    for (int i = 0; i < 20000; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more look, for a state reached during the last sleep.
    return cond();
}

std::vector<uint8_t> bytes_of(const Msg &m)
{
    return m.bytes();
}

// Does nothing, but has to be installed: an ignored signal would not interrupt a read, and the
// default action of SIGUSR1 ends the process.
void on_signal(int) {}

// Each test starts with a new device serving unit 0 and an open list that is empty; tests needing
// other units call serve again. Descriptors from open_unit are closed by the fixture, so tests
// must not close them themselves.
class Node : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!mortixdev::enter_private_dev(&why))
            MORTIX_SKIP_OR_FAIL("no private mount namespace for device nodes: " << why);
        serve({0});
    }
    // Descriptors are closed while the device still serves them, then the device is stopped. This
    // also runs after a skipped setup, when dev_ is null and fds_ is empty, and both steps then do
    // nothing.
    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
        dev_.reset();
        mortix_test::empty_store();
    }

    void serve(const std::vector<int> &units)
    {
        // The old device goes first, because the new one may serve the same unit, as when a test
        // replaces the default unit 0.
        dev_.reset();
        std::string why;
        dev_ = mortixdev::Device::start(units, &why);
        ASSERT_NE(dev_, nullptr) << why;
    }

    int open_unit(int unit)
    {
        const int fd = mortix_open(unit);
        // Failed opens are not kept, so the teardown has no -1 to close.
        if (fd >= 0)
            fds_.push_back(fd);
        return fd;
    }

    // Returns void because gtest's ASSERT macros need it; a failure here leaves this helper and
    // not the calling test.
    void queue(int unit, const Msg &m)
    {
        ASSERT_TRUE(dev_->queue(unit, m.bytes().data(), m.size()));
    }

    // One read into an aligned buffer of the given size.
    static ssize_t read_into(int fd, std::vector<uint32_t> *buf, size_t bytes)
    {
        // Rounded up to whole words, so 43 bytes get 11 words, while the read is still told 43.
        // Zeroing removes what an earlier read left behind.
        buf->assign((bytes + 3) / 4, 0);
        return read(fd, buf->data(), bytes);
    }
    // A failed or empty read gives an empty vector, which then differs from any message it is
    // compared with.
    static std::vector<uint8_t> got(const std::vector<uint32_t> &buf, ssize_t n)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(buf.data());
        return std::vector<uint8_t>(p, p + (n > 0 ? n : 0));
    }

    std::unique_ptr<mortixdev::Device> dev_;
    std::vector<int> fds_;
};

TEST_F(Node, CaptureFileIsServedMessageByMessageAsItStands)
{
    // A damaged message (it announces a record its frame does not hold) is
    // served too, for the caller to refuse.
    const Msg first = Msg(501, 0x8b).cwd("/a");
    const Msg second = Msg(502).threads({503});
    Msg damaged = Msg(504).cwd("/b");
    // The message holds one record, the directory, but now announces two.
    damaged.set_tlv_count(2);
    std::string path_text = ::testing::TempDir() + "mortix-node-XXXXXX";
    // mkstemp writes the final name over the X's in place, so path must point into a writable
    // string that is not changed afterwards.
    char *path = path_text.data();
    const int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    close(tmp);
    {
        std::ofstream out(path, std::ios::binary);
        out << mortix_test::CaptureBuilder().message(first).message(second).message(damaged).bytes();
    }
    std::string why;
    const bool queued = dev_->queue_file(0, path, &why);
    // Removed before the result is checked, so that a failed assertion leaves no file behind. The
    // reads below therefore cannot depend on the name still existing.
    unlink(path);
    ASSERT_TRUE(queued) << why;

    const int fd = open_unit(0);
    ASSERT_GE(fd, 0);
    // Each read offers 4096 bytes, enough for more than one of these messages, and must still
    // return just one.
    for (const Msg *m : std::vector<const Msg *>{&first, &second, &damaged}) {
        std::vector<uint32_t> buf;
        const ssize_t n = read_into(fd, &buf, 4096);
        EXPECT_EQ(got(buf, n), m->bytes());
    }
}

TEST_F(Node, EveryUnitOpensItsOwnNode)
{
    // 1000 and 1 stand where a cut name would land (10000, -1).
    const std::vector<int> units = {0, -1, 9999, 10000, INT_MIN, 1000, 1};
    serve(units);
    // Each unit gets its own number: 10000 holds 503 while 1000 holds 505, so opening the wrong
    // node shows in the first word read.
    for (size_t i = 0; i < units.size(); ++i)
        queue(units[i], Msg(static_cast<int32_t>(500 + i)));

    // Stops before the last two units, which are decoys: they are served, but must end the test
    // with no opens.
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(units[i]);
        const int fd = open_unit(units[i]);
        ASSERT_GE(fd, 0);
        std::vector<uint32_t> buf;
        ASSERT_EQ(read_into(fd, &buf, 4096), 32);
        EXPECT_EQ(static_cast<int32_t>(buf[0]), static_cast<int32_t>(500 + i)) << "another unit's node";
        EXPECT_EQ(dev_->opens(units[i]), 1u);
    }
    EXPECT_EQ(dev_->opens(1000), 0u);
    EXPECT_EQ(dev_->opens(1), 0u);
}

TEST_F(Node, DescriptorIsReadOnlyWithCloseOnExecAndNoOtherFlag)
{
    const int fd = open_unit(0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
    const int fl = fcntl(fd, F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, O_RDONLY);
    // Compared through a mask, since F_GETFL can also report flags the kernel adds by itself, such
    // as O_LARGEFILE.
    EXPECT_EQ(fl & (O_NONBLOCK | O_APPEND | O_SYNC | O_DIRECT | O_NOATIME), 0);
    // The device saw a plain read-only open (the kernel keeps close-on-exec
    // to itself; the exact open flags are checked over an interposed open).
    constexpr int kOpenFlags =
        O_ACCMODE | O_NONBLOCK | O_APPEND | O_SYNC | O_DIRECT | O_NOATIME | O_TRUNC | O_NOFOLLOW | O_DIRECTORY;
    EXPECT_EQ(dev_->last_open_flags(0) & kOpenFlags, O_RDONLY);

    // The device refuses to be opened for writing.
    EXPECT_EQ(open("/dev/mortix0", O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(Node, MissingNodeGivesMinusOneAndLeavesNoDescriptorOpen)
{
    // Both counts include the scan's own descriptor, so it cancels out and a leak from any of the
    // four failed opens shows.
    const size_t before = open_descriptors();
    for (int unit : {7, 10, 1000, INT_MAX}) {
        SCOPED_TRACE(unit);
        EXPECT_EQ(mortix_open(unit), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Node, SingleDropSendsCountOneAndThePidAndLeavesTheStoreAlone)
{
    ASSERT_NE(file_waiting_record(812, 2), nullptr);
    const int fd = open_unit(0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(mortix_drop(fd, 812), 0);
    const auto rel = dev_->releases();
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].unit, 0);
    EXPECT_EQ(rel[0].count, 1u);
    EXPECT_EQ(rel[0].pids, std::vector<int32_t>{812});
    EXPECT_NE(libmortix_database_get_pid_entry(database, 812), nullptr);
    // 813 is the record's second pid; finding it shows that dropping 812 alone did not shorten the
    // record.
    EXPECT_NE(libmortix_database_get_pid_entry(database, 813), nullptr);
}

TEST_F(Node, RecordDropSendsThePidsInOrderAndTheRecordIsGone)
{
    const int fd = open_unit(0);
    ASSERT_GE(fd, 0);
    size_t expected_releases = 0;
    for (uint32_t n : {1u, 4u, 500u}) {
        SCOPED_TRACE(n);
        mortix_entry_t *rec = file_waiting_record(2000, n);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(libmortix_drop(fd, rec), 0);
        const auto rel = dev_->releases();
        // The device keeps its list of releases across the loop, so the expected size grows by one
        // each pass and the newest entry is at the back.
        ASSERT_EQ(rel.size(), ++expected_releases);
        EXPECT_EQ(rel.back().count, n);
        std::vector<int32_t> want;
        for (uint32_t i = 0; i < n; ++i)
            want.push_back(2000 + static_cast<int32_t>(i));
        EXPECT_EQ(rel.back().pids, want);
        EXPECT_EQ(libmortix_database_get_pid_entry(database, 2000), nullptr);
    }
}

TEST_F(Node, DeviceErrorGivesMinusOneAndTheRecordIsGoneAllTheSame)
{
    const int fd = open_unit(0);
    ASSERT_GE(fd, 0);
    for (int err : {EIO, EPERM, EINVAL}) {
        SCOPED_TRACE(err);
        dev_->set_release_error(0, err);
        mortix_entry_t *rec = file_waiting_record(3000, 3);
        ASSERT_NE(rec, nullptr);
        // Cleared so that a value left by setup or an earlier pass cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(libmortix_drop(fd, rec), -1);
        EXPECT_EQ(errno, err);
        EXPECT_EQ(libmortix_database_get_pid_entry(database, 3000), nullptr);
        // The device logs the request even when it answers with an error, so the pids can be
        // checked here too.
        EXPECT_EQ(dev_->releases().back().pids, (std::vector<int32_t>{3000, 3001, 3002}));
    }
}

TEST_F(Node, DeviceGetsEveryPidOfALargeRelease)
{
    // The kernel hands a FUSE device only the size the request code
    // encodes (851 pids); the device reads the rest from the caller.
    const int fd = open_unit(0);
    ASSERT_GE(fd, 0);
    mortix_entry_t *rec = file_waiting_record(40000, 16384);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(libmortix_drop(fd, rec), 0);
    const auto rel = dev_->releases();
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].count, 16384u);
    // The count takes 4 of the 3410 encoded bytes and (3410 - 4) / 4 leaves 851 whole pids, while
    // the full block is 65540 bytes long.
    EXPECT_EQ(rel[0].view, 851u);
    // Checked before the loop, and the loop stops at its first mismatch, so one shifted pid does
    // not print thousands of failures.
    ASSERT_EQ(rel[0].pids.size(), 16384u);
    for (size_t i = 0; i < rel[0].pids.size(); ++i)
        ASSERT_EQ(rel[0].pids[i], 40000 + static_cast<int32_t>(i));
}

TEST_F(Node, WholeLoopOpenReadIntakeReleaseWhileTheDeviceFeedsMessages)
{
    // 300 names the threads 301 and 302, so the record is not complete until all three messages
    // are in, and the loop gets its record from the third.
    const std::vector<Msg> msgs = {
        Msg(300, 0x0b).threads({301, 302}).cwd("/srv/app"),
        Msg(301, 0x8b).cwd("/srv/app/core"),
        Msg(302, 0x0b),
    };
    const int fd = open_unit(0);
    ASSERT_GE(fd, 0);

    // Each message arrives only once the caller is blocked waiting for it.
    std::thread feeder([&] {
        for (const Msg &m : msgs) {
            if (!eventually([&] { return dev_->waiting_readers(0) == 1; }))
                return;
            dev_->queue(0, m.bytes().data(), m.size());
        }
    });

    std::vector<uint32_t> buf(65536);
    mortix_entry_t *rec = nullptr;
    int reads = 0;
    // The limit of three keeps a broken intake from blocking on a fourth read for which nothing
    // will be queued.
    while (rec == nullptr && reads < 3) {
        const ssize_t n = read(fd, buf.data(), buf.size() * 4);
        ASSERT_GT(n, 0);
        ++reads;
        size_t size = 0;
        // The check comes before the intake, which is given no length and so relies on the message
        // being whole.
        ASSERT_EQ(mortix_msg_check(buf.data(), static_cast<size_t>(n), &size), MORTIX_MSG_OK);
        EXPECT_EQ(size, static_cast<size_t>(n)) << "one whole message per read";
        int32_t result = 0;
        rec = libmortix_process_msg(reinterpret_cast<const mortix_msg_t *>(buf.data()), &result);
    }
    feeder.join();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(reads, 3);
    // Code, core pid and directory all come from 301, the message with 0x8b, although 300 came
    // first with its own directory and 302 last.
    EXPECT_EQ(libmortix_get_exit_code(rec), 0x8b);
    EXPECT_EQ(libmortix_get_core_pid(rec), 301);
    EXPECT_STREQ(libmortix_get_cwd(rec), "/srv/app/core");

    EXPECT_EQ(libmortix_drop(fd, rec), 0);
    const auto rel = dev_->releases();
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].pids, (std::vector<int32_t>{300, 301, 302}));
    EXPECT_EQ(database->next, nullptr);
}

// ---- The device's own behaviour ---------------------------------------

TEST_F(Node, ReadBlocksUntilAMessageIsQueuedAndGivesOneWholeMessage)
{
    const int fd = open_unit(0);
    ASSERT_GE(fd, 0);
    const Msg first = Msg(11).cwd("/a");
    const Msg second = Msg(12).threads({13, 14, 15}).cwd("/a/much/longer/directory");

    std::atomic<bool> done{false};
    std::vector<uint32_t> buf;
    ssize_t n = 0;
    std::thread reader([&] {
        n = read_into(fd, &buf, 65536);
        done = true;
    });
    // Waiting until the reader is counted as blocked makes the check of done meaningful; without
    // it the thread might not have started reading.
    ASSERT_TRUE(eventually([&] { return dev_->waiting_readers(0) == 1; }));
    EXPECT_FALSE(done);
    queue(0, first);
    queue(0, second);
    // n and buf are plain variables written by the thread, so they may be read only after the
    // join.
    reader.join();
    EXPECT_EQ(got(buf, n), bytes_of(first));

    n = read_into(fd, &buf, 65536);
    EXPECT_EQ(got(buf, n), bytes_of(second));
    EXPECT_EQ(dev_->queued(0), 0u);
}

TEST_F(Node, NonBlockingReadGivesEagainUntilAMessageIsQueued)
{
    const int fd = open_unit(0);
    ASSERT_GE(fd, 0);
    // Set after the open, because mortix_open gives a blocking descriptor and takes no flags.
    ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    std::vector<uint32_t> buf;
    EXPECT_EQ(read_into(fd, &buf, 4096), -1);
    EXPECT_EQ(errno, EAGAIN);
    const Msg m(21);
    queue(0, m);
    const ssize_t n = read_into(fd, &buf, 4096);
    EXPECT_EQ(got(buf, n), bytes_of(m));
}

TEST_F(Node, TooSmallBufferFailsWithEmsgsizeAndKeepsTheMessage)
{
    const int fd = open_unit(0);
    ASSERT_GE(fd, 0);
    const Msg m = Msg(31).cwd("/srv");
    // 32 bytes for the bare message, 4 for the record's header and 8 for the path filled up to
    // whole words.
    ASSERT_EQ(m.size(), 44u);
    queue(0, m);
    std::vector<uint32_t> buf;
    // One byte, exactly the bare message, and one byte short of the whole: none may return a part
    // or use the message up.
    for (size_t small : {1u, 32u, 43u}) {
        EXPECT_EQ(read_into(fd, &buf, small), -1) << small;
        EXPECT_EQ(errno, EMSGSIZE);
    }
    EXPECT_EQ(dev_->queued(0), 1u);
    const ssize_t n = read_into(fd, &buf, 44);
    EXPECT_EQ(got(buf, n), bytes_of(m));
}

TEST_F(Node, SignalDuringABlockedReadGivesEintrAndLosesNothing)
{
    struct sigaction sa {}, old {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: the read must come back
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    const int fd = open_unit(0);
    ASSERT_GE(fd, 0);
    ssize_t n = 0;
    int err = 0;
    std::thread reader([&] {
        std::vector<uint32_t> buf;
        n = read_into(fd, &buf, 4096);
        // errno belongs to each thread, so it has to be saved here; the main thread would see its
        // own.
        err = errno;
    });
    // A signal sent before the read blocks would be handled too early, and the read would then
    // wait for a message that is not coming.
    ASSERT_TRUE(eventually([&] { return dev_->waiting_readers(0) == 1; }));
    // Aimed at the reader thread; a signal to the whole process could be taken by another thread
    // and leave the read blocked.
    pthread_kill(reader.native_handle(), SIGUSR1);
    reader.join();
    // The old action comes back after the join, when the signal has already been handled.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_EQ(dev_->waiting_readers(0), 0u);

    const Msg m(41);
    queue(0, m);
    std::vector<uint32_t> buf;
    n = read_into(fd, &buf, 4096);
    EXPECT_EQ(got(buf, n), bytes_of(m)) << "the interrupted read took nothing";
}

TEST_F(Node, PollAndSelectReportReadinessAndWakeOnAQueuedMessage)
{
    const int fd = open_unit(0);
    ASSERT_GE(fd, 0);
    // The timeout is in milliseconds: 0 looks once and -1 waits without limit.
    auto poll_wait = [fd](int timeout) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, timeout) == 1 && (p.revents & POLLIN) != 0;
    };
    // Takes the same argument but knows two cases: a negative timeout waits without limit, and any
    // other value looks once.
    auto select_wait = [fd](int timeout) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{0, 0};
        return select(fd + 1, &set, nullptr, nullptr, timeout < 0 ? nullptr : &tv) == 1 && FD_ISSET(fd, &set);
    };
    const struct {
        const char *name;
        std::function<bool(int)> wait;
    } ways[] = {{"poll", poll_wait}, {"select", select_wait}};
    for (const auto &w : ways) {
        SCOPED_TRACE(w.name);
        EXPECT_FALSE(w.wait(0)) << "nothing queued";

        std::atomic<bool> ready{false};
        std::thread waiter([&] { ready = w.wait(-1); });
        // The message is queued only when the waiter is known to be blocked, so the test covers
        // the wake-up and not just a descriptor that was ready from the start.
        ASSERT_TRUE(eventually([&] { return dev_->waiting_polls(0) == 1; }));
        queue(0, Msg(51));
        waiter.join();
        EXPECT_TRUE(ready);
        EXPECT_TRUE(w.wait(0)) << "still ready until read";

        std::vector<uint32_t> buf;
        // Takes the message out, so that the second way also starts with nothing queued.
        EXPECT_EQ(read_into(fd, &buf, 4096), 32);
        EXPECT_FALSE(w.wait(0));
    }
}

TEST_F(Node, OtherRequestsGetEnotty)
{
    const int fd = open_unit(0);
    ASSERT_GE(fd, 0);
    // A well-formed release of one pid, 5, so a device that ignored the request code would log it
    // and fail the last check.
    uint32_t block[1024] = {1, 5};
    // The first two differ from the release request 0x4D525802 in the last byte alone.
    for (unsigned long req : {0x4D525803ul, 0x4D525801ul, 0x00004d01ul, 0x80044d02ul}) {
        SCOPED_TRACE(req);
        EXPECT_EQ(ioctl(fd, req, block), -1);
        EXPECT_EQ(errno, ENOTTY);
    }
    EXPECT_TRUE(dev_->releases().empty());
}

TEST_F(Node, LargestMessageComesBackWholeAndLargerOnesAreRefused)
{
    const int fd = open_unit(0);
    ASSERT_GE(fd, 0);
    // A message of exactly the largest size, built of full-size records.
    const size_t max = mortixdev::kMaxMessage;
    // Each full record adds 4 + 65532 = 65536 bytes. The last one fills what is left, less its own
    // header: with 100 bytes left it carries 96. At least 4 bytes must remain after the loop, or
    // that subtraction would wrap.
    Msg m(61);
    while (m.size() + 4 + 65532 <= max)
        m.tlv(8, std::vector<uint8_t>(65532, 0x5a));
    m.tlv(8, std::vector<uint8_t>(max - m.size() - 4, 0xa5));
    ASSERT_EQ(m.size(), max);
    queue(0, m);
    std::vector<uint32_t> buf;
    // The buffer is four times the limit, so the length that comes back is set by the message and
    // not by the room offered.
    const ssize_t n = read_into(fd, &buf, 4 * max);
    EXPECT_EQ(got(buf, n), bytes_of(m));

    std::vector<uint8_t> big(max + 4, 0);
    EXPECT_FALSE(dev_->queue(0, big.data(), big.size()));
    EXPECT_FALSE(dev_->queue(0, big.data(), 0));
    EXPECT_FALSE(dev_->queue(5, big.data(), 32)) << "unit not served";
}

// Works on bytes in memory without the fixture, so it needs neither root nor a device.
TEST(NodeFiles, FilesOfMessagesSplitIntoWholeMessages)
{
    const Msg a = Msg(71).cwd("/x");
    const Msg b = Msg(72).threads({73}).u32s(MORTIX_TLV_RLIMIT_AS, {4096});
    std::vector<uint8_t> file = a.bytes();
    file.insert(file.end(), b.bytes().begin(), b.bytes().end());

    std::vector<std::vector<uint8_t>> out;
    std::string why;
    ASSERT_TRUE(mortixdev::split_messages(file, &out, &why)) << why;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], a.bytes());
    EXPECT_EQ(out[1], b.bytes());

    // The cuts fall inside the first message's fixed 32 bytes (1 and 20), one byte short of the
    // second message's fixed part, and one byte before the end of the file. The later cuts hold a
    // whole first message and must be refused all the same.
    for (size_t cut : {size_t{1}, size_t{20}, size_t{a.size() + 31}, file.size() - 1}) {
        SCOPED_TRACE(cut);
        out.clear();
        const std::vector<uint8_t> part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(mortixdev::split_messages(part, &out, &why));
        EXPECT_FALSE(why.empty());
    }
}

} // namespace
