// Device open and release against interposed system calls (the test is
// linked with --wrap for open, fcntl, close, ioctl and malloc), so the
// exact calls are seen and any release size can be checked on every
// build, emulated ones included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "msg_builder.h"
#include "interpose.h"
#include "store.h"
#include "mortix.h"

using mortix_test::Msg;
using mortix_test::file_waiting_record;

namespace {

// The path is copied into a string because the caller may build the name in a stack buffer, which
// is gone by the time a test compares it.
struct OpenCall {
    std::string path;
    int flags;
};
// For F_GETFD, which takes no third argument, arg is stored as 0; for other commands it is the
// value the caller passed.
struct FcntlCall {
    int fd;
    int cmd;
    long arg;
};
// The release block is copied out while the ioctl runs, since the caller's block need not outlive
// the call. pids is sized from count, so comparing pids checks the count as well.
struct IoctlCall {
    int fd;
    unsigned long request;
    uint32_t count;
    std::vector<int32_t> pids;
    bool record_still_stored; // the releasing record, seen from the ioctl
};

// Interposer state.  Calls go through to the C library until armed.
struct Fake {
    // One switch for all the wrappers. It has to be off while the fixture and the store helpers
    // run, or their own files and allocations would be faked or logged.
    bool armed = false;
    // What the fake open returns: a descriptor number that need not exist, or a negative value
    // that also puts open_errno in errno.
    int open_result = 0;
    int open_errno = 0;
    int getfd_result = FD_CLOEXEC; // what F_GETFD answers: set by the open
    int setfd_result = 0;
    // Shared by both fcntl answers: whichever of getfd_result and setfd_result is used and
    // negative puts this in errno.
    int fcntl_errno = 0;
    int ioctl_result = 0;
    int ioctl_errno = 0;
    bool fail_malloc = false;
    std::vector<OpenCall> opens;
    std::vector<FcntlCall> fcntls;
    std::vector<int> closes;
    std::vector<IoctlCall> ioctls;
    // Sizes requested while armed, refused requests included, so a test can tell a failed
    // allocation from one that was not tried.
    std::vector<size_t> mallocs;
};
// The wrappers have fixed C signatures, so a global is how a test reaches them. It has no lock:
// while armed, the calls must come from one thread.
Fake g_fake;

} // namespace

extern "C" {
// With --wrap, the linker sends calls to open to __wrap_open and resolves __real_open to the C
// library's function. The names must stay unmangled, hence the C linkage.
int __real_open(const char *path, int flags, ...);
// The C library's headers can turn open and fcntl into their 64-bit names, depending on the
// large-file settings, so both spellings are wrapped and share one fake.
int __real_open64(const char *path, int flags, ...);
int __real_fcntl(int fd, int cmd, ...);
int __real_fcntl64(int fd, int cmd, ...);
int __real_close(int fd);
int __real_ioctl(int fd, unsigned long request, ...);
void *__real_malloc(size_t size);

static int fake_open(const char *path, int flags)
{
    g_fake.opens.push_back({path, flags});
    if (g_fake.open_result < 0)
        errno = g_fake.open_errno;
    return g_fake.open_result;
}

int __wrap_open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    // The mode argument exists just when O_CREAT is given; reading it otherwise would fetch an
    // argument nobody passed.
    const unsigned mode = (flags & O_CREAT) ? va_arg(ap, unsigned) : 0;
    va_end(ap);
    return g_fake.armed ? fake_open(path, flags) : __real_open(path, flags, mode);
}
int __wrap_open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const unsigned mode = (flags & O_CREAT) ? va_arg(ap, unsigned) : 0;
    va_end(ap);
    return g_fake.armed ? fake_open(path, flags) : __real_open64(path, flags, mode);
}

static int fake_fcntl(int fd, int cmd, long arg)
{
    // F_GETFD has no argument, so whatever the wrapper read in its place is dropped and the log
    // stays predictable.
    g_fake.fcntls.push_back({fd, cmd, cmd == F_GETFD ? 0 : arg});
    const int result = cmd == F_GETFD ? g_fake.getfd_result : g_fake.setfd_result;
    if (result < 0)
        errno = g_fake.fcntl_errno;
    return result;
}
int __wrap_fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    const long arg = va_arg(ap, long);
    va_end(ap);
    return g_fake.armed ? fake_fcntl(fd, cmd, arg) : __real_fcntl(fd, cmd, arg);
}
int __wrap_fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    const long arg = va_arg(ap, long);
    va_end(ap);
    return g_fake.armed ? fake_fcntl(fd, cmd, arg) : __real_fcntl64(fd, cmd, arg);
}

int __wrap_close(int fd)
{
    if (!g_fake.armed)
        return __real_close(fd);
    // The armed close does not reach the kernel: the descriptors are made-up numbers such as 9,
    // and a real close could hit one the test program has open. It leaves errno alone, so an error
    // from an earlier fcntl can still be seen.
    g_fake.closes.push_back(fd);
    return 0;
}

int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (!g_fake.armed)
        return __real_ioctl(fd, request, arg);

    // Reads the block the request announces and, like a driver that copies
    // the request code's declared size (3410 bytes), at least that much: a
    // short block is an overrun the sanitizer build reports.
    unsigned char declared[_IOC_SIZE(0x4D525802)];
    // The copy's contents are not used; reading the full declared size is the check. A release of
    // one pid fills 8 bytes, yet its block must still be readable for 3410.
    std::memcpy(declared, arg, sizeof declared);
    IoctlCall call{fd, request, 0, {}, false};
    std::memcpy(&call.count, arg, sizeof call.count);
    call.pids.resize(call.count);
    if (call.count != 0)
        std::memcpy(call.pids.data(), static_cast<const unsigned char *>(arg) + 4,
                    call.count * sizeof(int32_t));
    // The lookup uses the first pid and runs inside the call, the one moment that shows whether
    // the record left the store before or after the request.
    if (call.count != 0)
        call.record_still_stored = libmortix_database_get_pid_entry(database, call.pids[0]) != nullptr;
    g_fake.ioctls.push_back(std::move(call));
    if (g_fake.ioctl_result < 0)
        errno = g_fake.ioctl_errno;
    return g_fake.ioctl_result;
}

void *__wrap_malloc(size_t size)
{
    if (g_fake.armed) {
        // Logged before the refusal, so a test sees the attempt too. The vector's own growth must
        // not come back through this wrapper, or logging would call itself.
        g_fake.mallocs.push_back(size);
        if (g_fake.fail_malloc)
            return nullptr;
    }
    return __real_malloc(size);
}
} // extern "C"

namespace {

// One library call made with the interposers armed, and errno right after
// it.
struct ArmedCall {
    int result;
    int err;
};
template <typename F>
ArmedCall armed_call(F call)
{
    // Arms the wrappers for this scope. The returned pair is built before the guard is destroyed,
    // so errno is read ahead of any work done on leaving. It means something just when the call
    // reported failure.
    mortix_test::InterposerGuard guard(g_fake.armed);
    const int result = call();
    return {result, errno};
}

class DeviceCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset first, so that emptying the store runs with the wrappers passing calls through.
        g_fake = Fake{};
        mortix_test::empty_store();
    }
    void TearDown() override
    {
        // Disarmed before the store is emptied, so that the calls this makes reach the C library
        // even after a failed test.
        g_fake.armed = false;
        mortix_test::empty_store();
    }

    // The consecutive pids expected from file_waiting_record: first 1000 and n 4 give 1000, 1001,
    // 1002, 1003.
    static std::vector<int32_t> pid_range(int32_t first, uint32_t n)
    {
        std::vector<int32_t> v;
        for (uint32_t i = 0; i < n; ++i)
            v.push_back(first + static_cast<int32_t>(i));
        return v;
    }
};

TEST_F(DeviceCalls, OpenFormsTheWholeNameOfEveryUnitReadOnlyAndCloseOnExec)
{
    // The lengths matter as much as the values: INT_MIN gives the longest name, 22 characters and
    // the terminator, and 10000 is the first positive unit with five digits.
    const struct {
        int unit;
        const char *path;
    } cases[] = {
        {0, "/dev/mortix0"},
        {-1, "/dev/mortix-1"},
        {9999, "/dev/mortix9999"},
        {-999, "/dev/mortix-999"},
        {10000, "/dev/mortix10000"},
        {123456, "/dev/mortix123456"},
        {INT_MAX, "/dev/mortix2147483647"},
        {INT_MIN, "/dev/mortix-2147483648"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.unit);
        // A fresh state for each case empties the logs, which the exact call counts below rely on,
        // and restores F_GETFD's default answer of FD_CLOEXEC.
        g_fake = Fake{};
        g_fake.open_result = 7;
        const int fd = armed_call([&] { return mortix_open(c.unit); }).result;

        EXPECT_EQ(fd, 7);
        ASSERT_EQ(g_fake.opens.size(), 1u);
        EXPECT_EQ(g_fake.opens[0].path, c.path);
        EXPECT_EQ(g_fake.opens[0].flags, O_RDONLY | O_CLOEXEC)
            << "close-on-exec from the open itself, no other flag";
        ASSERT_EQ(g_fake.fcntls.size(), 1u) << "only the check: the flag is already set";
        EXPECT_EQ(g_fake.fcntls[0].fd, 7);
        EXPECT_EQ(g_fake.fcntls[0].cmd, F_GETFD);
        EXPECT_TRUE(g_fake.closes.empty());
        EXPECT_TRUE(g_fake.ioctls.empty());
        EXPECT_TRUE(g_fake.mallocs.empty()) << "the path lives on the stack";
    }
}

TEST_F(DeviceCalls, OpenFailureGivesMinusOneAndLeavesErrnoAsOpenSetIt)
{
    g_fake.open_result = -1;
    g_fake.open_errno = ENOENT;
    const auto [fd, saved] = armed_call([&] { return mortix_open(3); });

    EXPECT_EQ(fd, -1);
    EXPECT_EQ(saved, ENOENT);
    EXPECT_TRUE(g_fake.fcntls.empty());
    EXPECT_TRUE(g_fake.closes.empty());
}

TEST_F(DeviceCalls, CloseOnExecIgnoredByTheOpenIsSetAfterwards)
{
    g_fake.open_result = 8;
    g_fake.getfd_result = 0;
    const int fd = armed_call([&] { return mortix_open(0); }).result;

    EXPECT_EQ(fd, 8);
    ASSERT_EQ(g_fake.fcntls.size(), 2u);
    EXPECT_EQ(g_fake.fcntls[0].cmd, F_GETFD);
    EXPECT_EQ(g_fake.fcntls[1].fd, 8);
    EXPECT_EQ(g_fake.fcntls[1].cmd, F_SETFD);
    EXPECT_EQ(g_fake.fcntls[1].arg, FD_CLOEXEC);
    EXPECT_TRUE(g_fake.closes.empty());
}

TEST_F(DeviceCalls, CloseOnExecCheckFailureClosesTheDescriptorAndGivesMinusOne)
{
    // A failing F_GETFD must end the check after one call. In the second case it answers 0, flag
    // missing, so F_SETFD is tried and fails as the second call. Either way descriptor 9 has to be
    // closed once.
    const struct {
        const char *what;
        int getfd_result;
        int setfd_result;
        size_t fcntl_calls;
    } cases[] = {
        {"F_GETFD fails", -1, 0, 1},
        {"flag missing and F_SETFD fails", 0, -1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_fake = Fake{};
        g_fake.open_result = 9;
        g_fake.getfd_result = c.getfd_result;
        g_fake.setfd_result = c.setfd_result;
        g_fake.fcntl_errno = EBADF;
        const auto [fd, saved] = armed_call([&] { return mortix_open(0); });

        EXPECT_EQ(fd, -1);
        EXPECT_EQ(saved, EBADF);
        EXPECT_EQ(g_fake.fcntls.size(), c.fcntl_calls);
        EXPECT_EQ(g_fake.closes, std::vector<int>{9});
    }
}

TEST_F(DeviceCalls, SingleDropSendsCountOneAndThePidAndReturnsTheResultUnchanged)
{
    ASSERT_NE(file_waiting_record(812, 3, "/srv"), nullptr);
    const auto before = mortix_test::first_pids();

    // The 5 shows that a positive answer is passed on as it is and not turned into 0.
    const struct {
        int result;
        int err;
    } cases[] = {{0, 0}, {5, 0}, {-1, EIO}, {-1, EPERM}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        g_fake.ioctls.clear();
        g_fake.ioctl_result = c.result;
        g_fake.ioctl_errno = c.err;
        const auto [rc, saved] = armed_call([&] { return mortix_drop(4, 812); });

        EXPECT_EQ(rc, c.result);
        if (c.result < 0) {
            EXPECT_EQ(saved, c.err);
        }
        ASSERT_EQ(g_fake.ioctls.size(), 1u);
        EXPECT_EQ(g_fake.ioctls[0].fd, 4);
        EXPECT_EQ(g_fake.ioctls[0].request, 0x4D525802ul);
        // One entry here also proves a count of one, although the stored record has more pids.
        EXPECT_EQ(g_fake.ioctls[0].pids, std::vector<int32_t>{812});
        EXPECT_TRUE(g_fake.mallocs.empty());
        EXPECT_EQ(mortix_test::first_pids(), before) << "the store is left alone";
    }
}

// Releases of every size class: on the stack (up to 852 pids, the request
// code's declared 3410 bytes), in a heap block, and in the record's own
// block when the heap refuses.
struct DropCase {
    // Also the record's size: its pids run from 1000 upwards, so the largest case ends at 17383,
    // well below the neighbour at 900000.
    uint32_t pids;
    // Matters above 852 pids, where a heap block is requested; at 852 the refusal must go
    // unnoticed.
    bool heap_refuses;
};

// Stable names in test output (the struct has padding).
void PrintTo(const DropCase &c, std::ostream *os)
{
    *os << c.pids << " pids" << (c.heap_refuses ? ", heap refuses" : "");
}

class RecordDrop : public DeviceCalls, public ::testing::WithParamInterface<DropCase> {};

TEST_P(RecordDrop, SendsEveryPidInOneRequestAndRemovesTheRecordFirst)
{
    const DropCase c = GetParam();
    // Neighbours on both sides must survive the release untouched.
    ASSERT_NE(file_waiting_record(10, 2, "/srv"), nullptr);
    mortix_entry_t *rec = file_waiting_record(1000, c.pids, "/srv");
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(rec->num_pids, c.pids);
    ASSERT_NE(file_waiting_record(900000, 3, "/srv"), nullptr);

    const struct {
        int result;
        int err;
    } answers[] = {{0, 0}, {-1, EINVAL}};
    for (const auto &a : answers) {
        SCOPED_TRACE(a.result);
        // The first pass took the record out of the store, so the second one files it again before
        // testing the failing answer.
        if (libmortix_database_get_pid_entry(database, 1000) == nullptr)
            rec = file_waiting_record(1000, c.pids, "/srv");
        ASSERT_NE(rec, nullptr);
        g_fake.ioctls.clear();
        g_fake.mallocs.clear();
        g_fake.ioctl_result = a.result;
        g_fake.ioctl_errno = a.err;
        g_fake.fail_malloc = c.heap_refuses;
        const auto [rc, saved] = armed_call([&] { return libmortix_drop(6, rec); });

        EXPECT_EQ(rc, a.result);
        if (a.result < 0) {
            EXPECT_EQ(saved, a.err);
        }
        ASSERT_EQ(g_fake.ioctls.size(), 1u) << "one request, whatever the size";
        EXPECT_EQ(g_fake.ioctls[0].fd, 6);
        EXPECT_EQ(g_fake.ioctls[0].request, 0x4D525802ul);
        EXPECT_EQ(g_fake.ioctls[0].count, c.pids);
        EXPECT_EQ(g_fake.ioctls[0].pids, pid_range(1000, c.pids));
        EXPECT_FALSE(g_fake.ioctls[0].record_still_stored) << "removed before the request";
        // Looked up by pid and not through rec, because the drop has taken that record away. This
        // holds for the EINVAL answer too: a refused request does not bring the record back.
        EXPECT_EQ(libmortix_database_get_pid_entry(database, 1000), nullptr);
        EXPECT_EQ(mortix_test::first_pids(), (std::vector<int32_t>{10, 900000}));
        if (c.pids <= 852) {
            EXPECT_TRUE(g_fake.mallocs.empty()) << "small releases need no allocation";
        } else {
            // One word for the count and one for each pid: 853 pids ask for 854 * 4 = 3416 bytes.
            // The same single request is expected when the heap refuses it.
            EXPECT_EQ(g_fake.mallocs, std::vector<size_t>{(c.pids + 1) * sizeof(uint32_t)});
        }
    }
}

// 852 and 853 sit on either side of the stack limit: 4 + 852 * 4 = 3412 bytes just covers the
// declared 3410. Both are run with and without a working heap.
INSTANTIATE_TEST_SUITE_P(Sizes, RecordDrop,
                         ::testing::Values(DropCase{1, false}, DropCase{4, false}, DropCase{130, false},
                                           DropCase{500, false}, DropCase{852, false}, DropCase{852, true},
                                           DropCase{853, false}, DropCase{853, true}, DropCase{16384, false},
                                           DropCase{16384, true}),
                         [](const ::testing::TestParamInfo<DropCase> &p) {
                             // gtest needs names that are unique and made of letters, digits and
                             // underscores, so the refusing cases get a suffix to keep 852 and 853
                             // apart from their twins.
                             return std::to_string(p.param.pids) + "pids" +
                                    (p.param.heap_refuses ? "_NoHeap" : "");
                         });

TEST_F(DeviceCalls, DropSendsThreadIdsBitForBit)
{
    // Thread ids are kept bit for bit; negative and zero ones travel as
    // they are.
    Msg m(77, 0x0b);
    m.threads({0u, 0xffffffffu, 0x80000000u, 78u});
    int32_t result = 0;
    libmortix_process_msg(m.get(), &result);
    mortix_entry_t *rec = libmortix_database_get_pid_entry(database, 77);
    ASSERT_NE(rec, nullptr);

    EXPECT_EQ(armed_call([&] { return libmortix_drop(3, rec); }).result, 0);
    ASSERT_EQ(g_fake.ioctls.size(), 1u);
    // The message's own pid comes first, then the threads in message order. 0xffffffff reads as -1
    // and 0x80000000 as INT_MIN in the signed view.
    EXPECT_EQ(g_fake.ioctls[0].pids, (std::vector<int32_t>{77, 0, -1, INT_MIN, 78}));
    EXPECT_TRUE(mortix_test::first_pids().empty());
}

} // namespace
