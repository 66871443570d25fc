// The caller's loop as examples/caller_loop.c runs it: each piece checked
// with mortix_msg_check, filed, and every complete record queried,
// reported, traced and released; a -1 result looked up by the message's
// pid; at the end the records still waiting are released.
//
// Input: a 3-byte prologue, then repeated [16-bit little-endian length]
// [that many bytes], one read from the device each.
//   bytes 0-1  fail the library's N-th allocation of this input (0: none;
//              little-endian), once, or from then on when bit 1 of byte 2
//              is set;
//   byte 2     bit 0: the device answers every release with -1.
//
// The release ioctl is interposed (linked with --wrap): it reads the
// request code's declared 3410 bytes from the block, as the kernel does,
// so a short block is an overrun, and records every pid released.  At the
// end every task the loop was handed (a whole header, not a stopped task)
// must have been released, and the store must be empty.
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "framed_input.h"
#include "mortix.h"

namespace {

constexpr size_t kDeclared = _IOC_SIZE(MORTIX_IOCTL_DROP);
constexpr int kFd = 3;

// Allocation failure: counted only while the library runs on this thread.
thread_local bool g_armed = false;
uint32_t g_mallocs = 0;
uint32_t g_fail_at = 0;
bool g_fail_after = false;

bool g_release_fails = false;
std::set<int32_t> *g_released = nullptr;

struct Armed {
    Armed() { g_armed = true; }
    ~Armed() { g_armed = false; }
};

bool stopped(const mortix_msg_t *msg)
{
    return (msg->status & 0x7f) == 0x7f;
}

bool store_holds(const mortix_entry_t *entry)
{
    for (const mortix_db_node_t *n = database == nullptr ? nullptr : database->next; n != nullptr;
         n = n->next) {
        if (n->entry == entry)
            return true;
    }
    return false;
}

void handle_record(FILE *out, mortix_entry_t *rec)
{
    uint32_t ntasks = 0;
    {
        Armed armed;
        const int32_t *pids = libmortix_get_pid_array(rec, &ntasks);
        if (pids == nullptr || ntasks == 0)
            std::abort();
        (void)libmortix_get_exit_code(rec);
        (void)libmortix_get_core_pid(rec);
        (void)libmortix_get_cwd(rec);
        libmortix_dump_logs(out, rec);
        libmortix_tracef(1, rec);
        libmortix_drop(kFd, rec);
    }
    // The release frees the record, whatever the device answered.
    if (store_holds(rec))
        std::abort();
}

void handle_message(FILE *out, const mortix_msg_t *msg)
{
    int32_t result = 0;
    mortix_entry_t *rec;
    {
        Armed armed;
        rec = libmortix_process_msg(msg, &result);
    }
    if (rec == nullptr) {
        if (result != -1)
            return;
        rec = libmortix_database_get_pid_entry(database, msg->pid);
        if (rec == nullptr) {
            Armed armed;
            mortix_drop(kFd, msg->pid);
            return;
        }
        if (!libmortix_check_if_all_msgs_recvd(rec))
            return;
    }
    handle_record(out, rec);
}

} // namespace

extern "C" {

void *__real_malloc(size_t size);
int __real_ioctl(int fd, unsigned long request, ...);

void *__wrap_malloc(size_t size)
{
    if (g_armed) {
        ++g_mallocs;
        if (g_fail_at != 0 && (g_mallocs == g_fail_at || (g_fail_after && g_mallocs > g_fail_at)))
            return nullptr;
    }
    return __real_malloc(size);
}

int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fd != kFd || request != MORTIX_IOCTL_DROP)
        return __real_ioctl(fd, request, arg);

    g_armed = false; // the bookkeeping's own allocations never fail
    unsigned char declared[kDeclared];
    std::memcpy(declared, arg, sizeof declared);
    uint32_t count;
    std::memcpy(&count, declared, sizeof count);
    // A larger request is a block of its own size: read all of it.
    const auto *pids = static_cast<const unsigned char *>(arg) + sizeof count;
    for (uint32_t i = 0; i < count; ++i) {
        int32_t pid;
        std::memcpy(&pid, pids + static_cast<size_t>(i) * sizeof pid, sizeof pid);
        g_released->insert(pid);
    }
    g_armed = true;
    if (g_release_fails) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int LLVMFuzzerInitialize(int *, char ***)
{
    // The trace's history goes nowhere and its debug print is off for a
    // non-zero handle: every line is still formatted and handed over.
    setenv("KESH_HIST_FILE", "/dev/null", 1);
    setenv("KESH_DEBUG_OFF", "1", 1);
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    g_mallocs = 0;
    g_fail_at = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
    g_fail_after = (data[2] & 2) != 0;
    g_release_fails = (data[2] & 1) != 0;
    std::set<int32_t> released, handed;
    g_released = &released;

    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    if (out == nullptr)
        return 0;

    size_t off = 3;
    void *buf = nullptr;
    size_t n = 0;
    while (fuzz::next_piece(data, size, &off, &buf, &n)) {
        const auto *msg = static_cast<const mortix_msg_t *>(buf);
        size_t msg_size = 0;
        if (mortix_msg_check(buf, n, &msg_size) != MORTIX_MSG_OK) {
            // Never handed on; a whole header's task is let go.
            if (n >= sizeof(mortix_msg_t)) {
                handed.insert(msg->pid);
                Armed armed;
                mortix_drop(kFd, msg->pid);
            }
        } else {
            if (!stopped(msg))
                handed.insert(msg->pid);
            handle_message(out, msg);
        }
        std::free(buf);
    }

    while (database != nullptr && database->next != nullptr) {
        mortix_entry_t *rec = database->next->entry;
        {
            Armed armed;
            libmortix_drop(kFd, rec);
        }
        if (store_holds(rec))
            std::abort();
    }

    for (int32_t pid : handed) {
        if (released.count(pid) == 0) {
            std::fprintf(stderr, "task %d was never released\n", static_cast<int>(pid));
            std::abort();
        }
    }
    g_released = nullptr;
    std::fclose(out);
    std::free(text);
    return 0;
}

} // extern "C"
