#include "proc_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>

#include "procfs.h"

namespace mortix_tool {

namespace {

// Enough for the top of status (Name, Tgid), a command line and a comm.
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

} // namespace

ProcFacts read_proc_facts(const std::vector<int32_t> &pids, const std::string &cwd, uint64_t budget_ns)
{
    ProcFacts f;
    if (pids.empty() || pids[0] <= 0 || cwd.empty())
        return f;
    const uint64_t until = now_ns() + budget_ns;
    const std::string first = "/proc/" + std::to_string(pids[0]);
    std::string text, value;
    if (!mortix_capture::read_link(first + "/cwd", text, kMaxExe) || text != cwd)
        return f;
    if (!read_some(first + "/status", kMaxStatus, &text))
        return f; // gone: no facts
    if (status_value(text, "Tgid", &value)) {
        char *end = nullptr;
        const long tgid = std::strtol(value.c_str(), &end, 10);
        if (end != value.c_str() && *end == '\0' && tgid > 0 && tgid <= INT32_MAX)
            f.tgid = static_cast<int32_t>(tgid);
    }
    if (status_value(text, "Name", &value))
        f.names[pids[0]] = value;
    // The first task's own entry, not the leader's: a leader that ended
    // before its threads has no memory left to show a command line from.
    if (now_ns() < until)
        f.has_exe = mortix_capture::read_link(first + "/exe", f.exe, kMaxExe);
    if (now_ns() < until && read_some(first + "/cmdline", kMaxCmdline, &text) && !text.empty()) {
        f.has_cmdline = true;
        f.cmdline = mortix_capture::parse_cmdline(text);
    }
    for (size_t i = 1; i < pids.size() && now_ns() < until; ++i) {
        if (pids[i] <= 0 || !read_some("/proc/" + std::to_string(pids[i]) + "/comm", kMaxComm, &text))
            continue;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        f.names[pids[i]] = text;
    }
    return f;
}

struct ProcFactsReader::State {
    std::mutex mu;
    std::condition_variable cv;
    bool quit = false;
    bool pending = false; // a request waits for the thread
    bool running = false; // the thread reads
    bool done = false;    // result holds the facts of the last request
    bool dropped = false; // take() gave up on the running read
    std::vector<int32_t> pids;
    std::string cwd;
    uint64_t budget_ns = 0;
    ProcFacts result;
};

ProcFactsReader::ProcFactsReader() : state_(std::make_shared<State>())
{
    thread_ = std::thread(run, state_);
}

ProcFactsReader::~ProcFactsReader()
{
    bool stuck = false;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->quit = true;
        stuck = state_->running;
    }
    state_->cv.notify_one();
    if (stuck)
        thread_.detach();
    else
        thread_.join();
}

void ProcFactsReader::run(std::shared_ptr<State> s)
{
    std::vector<int32_t> pids;
    std::string cwd;
    for (;;) {
        uint64_t budget = 0;
        {
            std::unique_lock<std::mutex> lock(s->mu);
            s->cv.wait(lock, [&] { return s->pending || s->quit; });
            if (s->quit)
                return;
            s->pending = false;
            s->running = true;
            // Swapped, so that neither side allocates once both have room.
            pids.swap(s->pids);
            cwd.swap(s->cwd);
            budget = s->budget_ns;
        }
        ProcFacts f;
        try {
            f = read_proc_facts(pids, cwd, budget);
        } catch (const std::bad_alloc &) {
        }
        {
            std::lock_guard<std::mutex> lock(s->mu);
            s->running = false;
            if (s->dropped) {
                s->dropped = false;
            } else {
                s->result = std::move(f);
                s->done = true;
            }
        }
        s->cv.notify_one();
    }
}

bool ProcFactsReader::start(const std::vector<int32_t> &pids, const std::string &cwd, uint64_t budget_ns)
{
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        if (state_->running)
            return false;
        state_->pids.assign(pids.begin(), pids.end());
        state_->cwd.assign(cwd);
        state_->budget_ns = budget_ns;
        state_->done = false;
        state_->pending = true;
    }
    state_->cv.notify_one();
    constexpr uint64_t kMaxWaitNs = 60000000000ull;
    due_ = std::chrono::steady_clock::now() +
           std::chrono::nanoseconds(std::min(budget_ns, kMaxWaitNs) + kSlackNs);
    return true;
}

ProcFacts ProcFactsReader::take()
{
    std::unique_lock<std::mutex> lock(state_->mu);
    if (!state_->cv.wait_until(lock, due_, [&] { return state_->done; })) {
        // Hanging on /proc: the record goes without, and so do the next
        // ones until the read returns.
        if (state_->pending)
            state_->pending = false;
        else
            state_->dropped = true;
        return ProcFacts{};
    }
    state_->done = false;
    return std::move(state_->result);
}

} // namespace mortix_tool
