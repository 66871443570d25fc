#include "proc_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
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
    struct Request {
        uint64_t ticket = 0;
        std::vector<int32_t> pids;
        std::string cwd;
    };

    explicit State(uint64_t budget) : budget_ns(budget) {}
    bool queued(uint64_t ticket) const
    {
        for (const Request &r : queue)
            if (r.ticket == ticket)
                return true;
        return false;
    }
    void forget(uint64_t ticket)
    {
        for (auto it = queue.begin(); it != queue.end(); ++it)
            if (it->ticket == ticket) {
                queue.erase(it);
                break;
            }
        if (running == ticket)
            dropped = true;
        done.erase(ticket);
    }

    const uint64_t budget_ns;
    std::mutex mu;
    std::condition_variable cv;
    bool quit = false;
    std::deque<Request> queue;
    uint64_t next_ticket = 1;
    uint64_t running = 0;       // the ticket being read, 0 for none
    uint64_t running_since = 0; // monotonic ns
    bool dropped = false;       // the running read is not wanted any more
    std::map<uint64_t, ProcFacts> done;
};

ProcFactsReader::ProcFactsReader(uint64_t budget_ns) : state_(std::make_shared<State>(budget_ns))
{
    thread_ = std::thread(run, state_);
}

ProcFactsReader::~ProcFactsReader()
{
    bool stuck = false;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->quit = true;
        stuck = state_->running != 0;
    }
    state_->cv.notify_all();
    if (stuck)
        thread_.detach();
    else
        thread_.join();
}

void ProcFactsReader::run(std::shared_ptr<State> s)
{
    for (;;) {
        State::Request r;
        {
            std::unique_lock<std::mutex> lock(s->mu);
            s->cv.wait(lock, [&] { return !s->queue.empty() || s->quit; });
            if (s->quit)
                return;
            r = std::move(s->queue.front());
            s->queue.pop_front();
            s->running = r.ticket;
            s->running_since = now_ns();
            s->dropped = false;
        }
        ProcFacts f;
        try {
            f = read_proc_facts(r.pids, r.cwd, s->budget_ns);
        } catch (const std::bad_alloc &) {
        }
        {
            std::lock_guard<std::mutex> lock(s->mu);
            s->running = 0;
            try {
                if (!s->dropped)
                    s->done.emplace(r.ticket, std::move(f));
            } catch (const std::bad_alloc &) {
            }
        }
        s->cv.notify_all();
    }
}

uint64_t ProcFactsReader::start(const std::vector<int32_t> &pids, const std::string &cwd)
{
    State::Request r;
    r.pids = pids;
    r.cwd = cwd;
    bool wake = false;
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        // Behind a read that hangs, the record would only wait for nothing.
        if (state_->running != 0 && now_ns() - state_->running_since > state_->budget_ns + kSlackNs)
            return 0;
        ticket = r.ticket = state_->next_ticket++;
        // A busy thread comes to the queue by itself.
        wake = state_->queue.empty() && state_->running == 0;
        state_->queue.push_back(std::move(r));
    }
    if (wake)
        state_->cv.notify_all();
    return ticket;
}

ProcFacts ProcFactsReader::take(uint64_t ticket)
{
    State &s = *state_;
    std::unique_lock<std::mutex> lock(s.mu);
    // Not begun yet (no core was free for the thread): read here, rather
    // than wait for the thread to be scheduled.
    for (auto it = s.queue.begin(); it != s.queue.end(); ++it)
        if (it->ticket == ticket) {
            State::Request r = std::move(*it);
            s.queue.erase(it);
            lock.unlock();
            return read_proc_facts(r.pids, r.cwd, s.budget_ns);
        }
    const auto due = std::chrono::steady_clock::now() + std::chrono::nanoseconds(s.budget_ns + kSlackNs);
    s.cv.wait_until(lock, due,
                    [&] { return s.done.count(ticket) != 0 || (s.running != ticket && !s.queued(ticket)); });
    const auto it = s.done.find(ticket);
    if (it == s.done.end()) {
        // Hanging on /proc, or behind a read that hangs: the record goes
        // without.
        s.forget(ticket);
        return ProcFacts{};
    }
    ProcFacts f = std::move(it->second);
    s.done.erase(it);
    return f;
}

void ProcFactsReader::forget(uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->forget(ticket);
}

} // namespace mortix_tool
