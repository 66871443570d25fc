#include "proc_facts.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "procfs.h"

namespace mortix_tool {

namespace {

// Enough for the top of status (Tgid), a command line and a comm.
constexpr size_t kMaxStatus = 4096, kMaxCmdline = 4096, kMaxComm = 64, kMaxExe = 4096;

uint64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// At most max bytes of a /proc file; false when it cannot be opened or
// read.  One read: these files give all they have (up to the size asked)
// at once, and a second read would only find the end.
bool read_some(const std::string &path, size_t max, std::string *out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->resize(max);
    ssize_t n;
    do
        n = read(fd, &(*out)[0], max);
    while (n < 0 && errno == EINTR);
    close(fd);
    out->resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n >= 0;
}

// The value of a "Key:\tvalue" line of status.
bool status_value(const std::string &text, const std::string &key, std::string *out)
{
    const std::string head = key + ":";
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        if (text.compare(at, head.size(), head) == 0) {
            size_t v = at + head.size();
            while (v < nl && (text[v] == '\t' || text[v] == ' '))
                ++v;
            *out = text.substr(v, nl - v);
            return true;
        }
        at = nl + 1;
    }
    return false;
}

// 1 when pid leads its thread group, 0 when it is another thread of one,
// -1 when the kernel cannot say: pidfd_open takes only a leader, and
// costs far less than the status file's every line.
int leads_group(int32_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        close(static_cast<int>(fd));
        return 1;
    }
    return errno == EINVAL ? 0 : -1;
#else
    (void)pid;
    return -1;
#endif
}

// The process id from status, for a kernel without pidfd_open or a
// leader not among the pids.
int32_t tgid_from_status(const std::string &proc_dir)
{
    std::string text, value;
    if (!read_some(proc_dir + "/status", kMaxStatus, &text) || !status_value(text, "Tgid", &value))
        return 0;
    char *end = nullptr;
    const long tgid = std::strtol(value.c_str(), &end, 10);
    return end != value.c_str() && *end == '\0' && tgid > 0 && tgid <= INT32_MAX ? static_cast<int32_t>(tgid) : 0;
}

} // namespace

ProcFacts read_proc_facts(const std::vector<int32_t> &pids, const std::string &cwd, uint64_t budget_ns)
{
    ProcFacts f;
    if (pids.empty() || pids[0] <= 0 || cwd.empty())
        return f;
    const uint64_t until = now_ns() + budget_ns;
    const std::string first = "/proc/" + std::to_string(pids[0]);
    std::string text;
    if (!mortix_capture::read_link(first + "/cwd", text, kMaxExe) || text != cwd)
        return f;
    // The process id is its leader's: the first pid, or else the lowest
    // of the others, as a thread's id comes after its leader's.
    int led = leads_group(pids[0]);
    if (led == 1) {
        f.tgid = pids[0];
    } else if (led == 0 && pids.size() > 1) {
        const int32_t lowest = *std::min_element(pids.begin() + 1, pids.end());
        led = lowest > 0 ? leads_group(lowest) : -1;
        if (led == 1)
            f.tgid = lowest;
    }
    if (f.tgid == 0)
        f.tgid = tgid_from_status(first);
    if (f.tgid == 0)
        return f; // gone: no facts
    // The first task's own entry, not the leader's: a leader that ended
    // before its threads has no memory left to show a command line from.
    if (now_ns() < until)
        f.has_exe = mortix_capture::read_link(first + "/exe", f.exe, kMaxExe);
    if (now_ns() < until && read_some(first + "/cmdline", kMaxCmdline, &text) && !text.empty()) {
        f.has_cmdline = true;
        f.cmdline = mortix_capture::parse_cmdline(text);
    }
    for (size_t i = 0; i < pids.size() && now_ns() < until; ++i) {
        if (pids[i] <= 0 || !read_some("/proc/" + std::to_string(pids[i]) + "/comm", kMaxComm, &text))
            continue;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        f.names[pids[i]] = text;
    }
    return f;
}

} // namespace mortix_tool
