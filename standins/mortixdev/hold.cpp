// mortixdev --hold.  The calling thread is the tracer: it starts the
// commands and makes every engine call, as ptrace requests must come from
// the thread that attached.  The device's thread only notes which held
// tasks a release names and wakes the tracer through an eventfd; SIGCHLD
// wakes it through a pipe.
//
// The collector runs as a grandchild, under a small keeper process that
// reports its pid and wait status through a pipe: the engine waits for
// any child of this process, and would otherwise reap the collector.
#include "hold.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "encode.h"
#include "engine.h"

namespace mortixdev {

// Splits at blanks; single quotes keep blanks, and quoted and bare parts that touch form one word.
// So a 'b c'd gives the words "a" and "b cd". Double quotes and backslashes are ordinary
// characters.
bool split_run(const std::string &text, std::vector<std::string> *words, std::string *why)
{
    words->clear();
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            // in_word, not the length of word, decides whether there is a word, so '' yields an
            // empty argument while a run of blanks yields none.
            if (in_word)
                words->push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '\'') {
            const size_t close = text.find('\'', i + 1);
            if (close == std::string::npos) {
                *why = "--run: no closing single quote in: " + text;
                return false;
            }
            word.append(text, i + 1, close - i - 1);
            in_word = true;
            i = close;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (in_word)
        words->push_back(word);
    if (words->empty()) {
        *why = "--run: no command in: '" + text + "'";
        return false;
    }
    return true;
}

namespace {

// Exit code for failures of the hold itself; it also stands in for a collector status that never
// arrived.
constexpr int kOwnFailure = 125;

// A global because a signal handler gets no context argument. It is -1 until Hold::run() has made
// the pipe.
int g_wake = -1; // write end of the SIGCHLD pipe

// Runs inside a signal handler, so it sticks to write() and puts errno back for the code it
// interrupted. A write that fails because the pipe is full loses nothing: a pipe with bytes in it
// already wakes the poll.
void wake()
{
    const int saved = errno;
    const char c = 0;
    (void)!write(g_wake, &c, 1);
    errno = saved;
}

void on_child(int)
{
    wake();
}

// CLOCK_REALTIME is used for comparing with the exit times of tasks, CLOCK_MONOTONIC for
// deadlines, which a change of the system time must not move.
uint64_t now_ns(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void say(const std::string &line)
{
    std::fprintf(stderr, "mortixdev: %s\n", line.c_str());
}

std::string joined(const std::vector<std::string> &words)
{
    std::string s;
    for (const std::string &w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

// Takes a raw wait status: 0x0100 gives "exit 1" and 0x8b gives "signal 11 (core dumped)".
std::string end_text(int ws)
{
    if (WIFEXITED(ws))
        return "exit " + std::to_string(WEXITSTATUS(ws));
    if (WIFSIGNALED(ws))
        return "signal " + std::to_string(WTERMSIG(ws)) + (WCOREDUMP(ws) ? " (core dumped)" : "");
    return "status " + std::to_string(ws);
}

template <class Pids> std::string pid_list(const Pids &pids)
{
    std::string s;
    for (const auto p : pids)
        s += " " + std::to_string(p);
    return s;
}

// The descriptor must be non-blocking, or the read after the last byte would hang.
void drain(int fd)
{
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// One --run command. It counts as released when it has died and held is empty, and as finished
// when the engine has reported its end. Only the tracer thread touches it, so it needs no lock.
struct Run {
    std::vector<std::string> words;
    pid_t pid = -1;       // -1 until started (and when it could not be)
    bool died = false;    // every task reached its exit
    bool ended = false;   // reaped
    std::set<pid_t> held; // tasks stopped at exit until a release names them
};

class Hold {
public:
    // The engine reports through these two callbacks, which use the Hold itself, so it must stay
    // where it is. The options are kept by reference and must outlive it.
    Hold(Device &dev, const HoldOptions &opt)
        : dev_(dev), opt_(opt),
          engine_(mortix_capture::EngineOptions{},
                  [this](mortix_capture::ProcessSnapshot &&p) { on_death(std::move(p)); },
                  [this](const mortix_capture::Ended &e) { on_end(e); })
    {
        for (const auto &words : opt.runs) {
            runs_.emplace_back();
            runs_.back().words = words;
        }
    }

    int run(char *const collector[], volatile sig_atomic_t *collector_pid);

private:
    void on_release(const Release &r);
    void on_death(mortix_capture::ProcessSnapshot &&p);
    void on_end(const mortix_capture::Ended &e);
    void start_runs();
    void apply_releases();
    void let_go();
    Run *run_of(pid_t pid);
    bool all_released() const;
    bool all_ended() const;

    Device &dev_;
    const HoldOptions &opt_;
    mortix_capture::Engine engine_;
    // Filled in the constructor and not resized later, so pointers from run_of() stay valid.
    std::vector<Run> runs_;
    bool letting_go_ = false; // the collector is gone: nothing is held any more
    int release_fd_ = -1;

    // Shared with the device's thread.
    std::mutex mu_;
    // Covers held tasks that no accepted release has named yet. Run::held keeps a task longer,
    // until the tracer has really let it go.
    std::map<pid_t, uint64_t> held_since_; // tid: CLOCK_REALTIME of its exit stop
    std::vector<pid_t> released_;          // named by a release, not yet let go
};

// On the device's thread, before the release's answer goes back.
void Hold::on_release(const Release &r)
{
    const uint64_t now = now_ns(CLOCK_REALTIME);
    // Stays at the maximum when the release names no held task, which is logged as held_ms=-.
    uint64_t oldest = UINT64_MAX;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const int32_t pid : r.pids) {
            const auto it = held_since_.find(pid);
            // Skips pids that are not held, and also a pid named twice, as its entry was erased
            // the first time.
            if (it == held_since_.end())
                continue;
            oldest = std::min(oldest, it->second);
            // A refused release (--release-error) leaves the task held.
            if (r.answer == 0) {
                released_.push_back(pid);
                held_since_.erase(it);
            }
        }
    }
    if (opt_.releases != nullptr) {
        // Measured from the earliest exit among the named tasks: stops at 1.000 s and 1.200 s with
        // a release at 1.250 s give 250. If the clock was set back, the result is 0 instead of a
        // huge unsigned number.
        const std::string held =
            oldest == UINT64_MAX ? "-" : std::to_string((now > oldest ? now - oldest : 0) / 1000000u);
        std::fputs(release_line(r, " held_ms=" + held).c_str(), opt_.releases);
        std::fflush(opt_.releases);
    }
    // Written after released_ is filled, so the tracer finds the pids when it wakes.
    const uint64_t one = 1;
    (void)!write(release_fd_, &one, sizeof one);
}

Run *Hold::run_of(pid_t pid)
{
    for (Run &r : runs_)
        if (r.pid == pid)
            return &r;
    return nullptr;
}

// Called by the engine with a process whose tasks have stopped at their exit. Tasks are either let
// go at once or recorded as held, with one message queued for each.
void Hold::on_death(mortix_capture::ProcessSnapshot &&p)
{
    Run *r = run_of(p.pid);
    std::vector<pid_t> tids;
    for (const auto &t : p.tasks)
        tids.push_back(t.tid);
    // A process that is not one of the commands, or one that dies once holding is over, has no
    // release to wait for.
    if (r == nullptr || letting_go_) {
        engine_.release(tids);
        if (r != nullptr) {
            r->died = true;
            say("pid " + std::to_string(p.pid) + " died after the collector stopped (" +
                end_text(p.tasks.front().status) + "): never released:" + pid_list(tids));
        }
        return;
    }
    r->died = true;
    std::vector<pid_t> left_out;
    // The loops below pair msgs[i] with p.tasks[i], so both must keep the same order.
    const std::vector<mortix_capture::Bytes> msgs = mortix_capture::encode_process(p, &left_out);
    if (!left_out.empty()) {
        // No message can name them, so no release will: not held.
        say("pid " + std::to_string(p.pid) + ": " + std::to_string(p.tasks.size()) +
            " tasks, but a thread list names at most " + std::to_string(mortix_capture::kMaxThreadIds) +
            ": not queued, let go:" + pid_list(left_out));
        engine_.release(left_out);
    }
    {
        // Held before the messages are queued: a release may follow at once.
        std::lock_guard<std::mutex> lock(mu_);
        // Every task waits for its release, as the device sees it; the
        // engine has already let go of one killed by SIGKILL, which no
        // tracer can hold.
        for (size_t i = 0; i < msgs.size(); ++i) {
            held_since_[p.tasks[i].tid] = p.tasks[i].time_ns;
            r->held.insert(p.tasks[i].tid);
        }
    }
    size_t queued = 0;
    for (size_t i = 0; i < msgs.size(); ++i) {
        if (dev_.queue(opt_.unit, msgs[i].data(), msgs[i].size()))
            ++queued;
        else
            say("pid " + std::to_string(p.pid) + ": the message of task " +
                std::to_string(p.tasks[i].tid) + " (" + std::to_string(msgs[i].size()) +
                " bytes) is too large to queue");
    }
    say("pid " + std::to_string(p.pid) + " stopped at exit (" + end_text(p.tasks.front().status) +
        "): " + std::to_string(queued) + (queued == 1 ? " message" : " messages") +
        " queued on /dev/mortix" + std::to_string(opt_.unit) + ", held:" + pid_list(r->held));
}

void Hold::on_end(const mortix_capture::Ended &e)
{
    if (Run *r = run_of(e.pid)) {
        r->ended = true;
        say("pid " + std::to_string(e.pid) + " ended: " + end_text(e.wait_status));
    }
}

// A command that cannot start is reported and keeps pid -1, so all_released() and all_ended() pass
// over it and the others still run.
void Hold::start_runs()
{
    for (Run &r : runs_) {
        std::vector<char *> argv;
        // The pointers lead into r.words, which outlives the call.
        for (std::string &w : r.words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        const mortix_capture::StartResult s = engine_.start(argv.data());
        if (s.pid < 0) {
            say("--run " + joined(r.words) + ": " + s.error);
            continue;
        }
        r.pid = s.pid;
        say("run pid " + std::to_string(s.pid) + ": " + joined(r.words));
    }
}

// Tracer side of on_release(): takes the pids collected there and makes the engine call on this
// thread.
void Hold::apply_releases()
{
    // Reading resets the eventfd, so it has to happen before the swap: a release that arrives in
    // between signals again and is picked up in the next round.
    uint64_t n = 0;
    (void)!read(release_fd_, &n, sizeof n);
    std::vector<pid_t> tids;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The swap keeps the lock short, so the device's thread does not wait for the engine.
        tids.swap(released_);
    }
    if (tids.empty())
        return;
    engine_.release(tids);
    for (Run &r : runs_)
        for (const pid_t t : tids)
            r.held.erase(t);
}

// The collector is gone: what it never released is let go, and commands
// still running are killed (their tasks are let go as they die).
void Hold::let_go()
{
    // Set first, so that commands dying from the SIGKILL below are let go by on_death() instead of
    // being held for a release that will not come.
    letting_go_ = true;
    for (Run &r : runs_) {
        if (!r.held.empty()) {
            say("pid " + std::to_string(r.pid) + ": never released:" + pid_list(r.held));
            engine_.release(std::vector<pid_t>(r.held.begin(), r.held.end()));
            std::lock_guard<std::mutex> lock(mu_);
            // A late release that names these tasks then finds nothing to hand to the engine.
            for (const pid_t t : r.held)
                held_since_.erase(t);
            r.held.clear();
        }
        if (r.pid > 0 && !r.died) {
            say("pid " + std::to_string(r.pid) + " still running: killed");
            kill(r.pid, SIGKILL);
        }
    }
}

// False while a started command is still alive. If no command could be started it is true at once,
// and the collector is stopped without waiting for the limit.
bool Hold::all_released() const
{
    for (const Run &r : runs_)
        if (r.pid > 0 && (!r.died || !r.held.empty()))
            return false;
    return true;
}

bool Hold::all_ended() const
{
    for (const Run &r : runs_)
        if (r.pid > 0 && !r.ended)
            return false;
    return true;
}

// Sets up the wake sources, starts the collector through the keeper, then loops until the
// collector and all commands are done. Returns the collector's exit code, 128 plus its signal
// number, or 125 for a failure here.
int Hold::run(char *const collector[], volatile sig_atomic_t *collector_pid)
{
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        say(std::string("pipe: ") + std::strerror(errno));
        return kOwnFailure;
    }
    // Set before the handler is installed, so the handler has a valid descriptor from its first
    // call.
    g_wake = wake[1];
    struct sigaction sa {};
    sa.sa_handler = on_child;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART; // not SA_NOCLDSTOP: tracing stops must wake the tracer
    sigaction(SIGCHLD, &sa, nullptr);
    release_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int report[2];
    if (release_fd_ < 0 || pipe2(report, O_CLOEXEC) != 0) {
        say(std::string("eventfd: ") + std::strerror(errno));
        return kOwnFailure;
    }
    // Installed before the collector exists, so its first release is already seen.
    dev_.on_release([this](const Release &r) { on_release(r); });

    const pid_t keeper = fork();
    if (keeper < 0) {
        say(std::string("fork: ") + std::strerror(errno));
        return kOwnFailure;
    }
    if (keeper == 0) {
        const pid_t c = fork();
        if (c == 0) {
            // The report pipe is close-on-exec, so the collector does not hold its write end open
            // and the end of that pipe still means that the keeper is gone.
            execvp(collector[0], collector);
            std::fprintf(stderr, "mortixdev: %s: %s\n", collector[0], std::strerror(errno));
            _exit(127);
        }
        (void)!write(report[1], &c, sizeof c);
        // A wait status that reads as exit 125 (125 << 8), sent if waitpid gives no real one.
        int ws = kOwnFailure << 8;
        while (c > 0 && waitpid(c, &ws, 0) < 0 && errno == EINTR) {
        }
        (void)!write(report[1], &ws, sizeof ws);
        // Leaves without running the exit handlers or flushing the stdio buffers that fork copied
        // from the parent.
        _exit(0);
    }
    // With this copy left open, read() would never see the end of the pipe if the keeper died
    // without reporting.
    close(report[1]);
    pid_t cpid = -1;
    // Still a blocking read, so the pid is known before the loop starts. A failed fork in the
    // keeper arrives as -1.
    if (read(report[0], &cpid, sizeof cpid) != sizeof cpid || cpid <= 0) {
        say("fork: cannot start the collector");
        return kOwnFailure;
    }
    *collector_pid = cpid;
    // From here on the loop asks for the status in each round and must not block on it.
    fcntl(report[0], F_SETFL, O_NONBLOCK);

    // The phases only move forward. A collector that ends by itself skips Stopping and goes
    // straight to Draining.
    enum class Phase { Opening, Running, Stopping, Draining } phase = Phase::Opening;
    const uint64_t deadline = now_ns(CLOCK_MONOTONIC) + opt_.limit_sec * 1000000000ull;
    uint64_t kill_at = UINT64_MAX; // SIGKILL for a collector that outlives its SIGTERM
    bool orphan_seen = false;
    auto stop_collector = [&] {
        kill(cpid, SIGTERM);
        kill_at = now_ns(CLOCK_MONOTONIC) + opt_.kill_after_sec * 1000000000ull;
        phase = Phase::Stopping;
    };
    bool collector_done = false;
    int collector_ws = 0;
    const std::string node = "/dev/mortix" + std::to_string(opt_.unit);
    for (;;) {
        // Emptied before the engine is stepped: a SIGCHLD that comes during the steps leaves a new
        // byte and ends the next poll at once. The other way round, that wake-up could be lost.
        drain(wake[0]);
        // Signals of the same kind merge, so one wake-up may stand for several events and all of
        // them must be handled.
        while (engine_.step(false) == mortix_capture::Engine::Step::Handled) {
        }
        apply_releases();
        if (!collector_done) {
            int ws = 0;
            const ssize_t n = read(report[0], &ws, sizeof ws);
            // End of file means the keeper went away without a status, which counts as exit 125.
            // While the collector runs, read() gives -1 and nothing changes.
            if (n == sizeof ws || n == 0) {
                collector_done = true;
                collector_ws = n == 0 ? kOwnFailure << 8 : ws;
                *collector_pid = 0; // reaped: its pid may be anyone's now
            }
        }
        const bool late = now_ns(CLOCK_MONOTONIC) >= deadline;
        if (phase == Phase::Opening) {
            if (collector_done) {
                say("the collector ended before it opened " + node);
                phase = Phase::Draining;
            } else if (dev_.opens(opt_.unit) > 0) {
                // The commands start only once the collector has the device open, so that none
                // dies before somebody can read its messages.
                start_runs();
                phase = Phase::Running;
            } else if (late) {
                say("the collector did not open " + node + " within the hold limit");
                stop_collector();
            }
        }
        if (phase == Phase::Running) {
            if (collector_done) {
                say("the collector ended before every command was released");
                phase = Phase::Draining;
            } else if (all_released() || late) {
                if (!all_released())
                    say("hold limit of " + std::to_string(opt_.limit_sec) + " s passed");
                stop_collector();
            }
        }
        if (!orphan_seen && opt_.orphaned != nullptr && *opt_.orphaned != 0) {
            // Nobody is left to wait for this run: nothing stays held.
            orphan_seen = true;
            say("the parent of mortixdev is gone: letting every held task go");
            let_go();
            if (!collector_done && phase != Phase::Stopping)
                stop_collector();
        }
        if (phase == Phase::Stopping && !collector_done && now_ns(CLOCK_MONOTONIC) >= kill_at) {
            say("the collector did not end within " + std::to_string(opt_.kill_after_sec) +
                " s of SIGTERM: SIGKILL");
            kill(cpid, SIGKILL);
            // Sends the SIGKILL once and takes the expired time out of the poll timeout below,
            // which would otherwise be 0 in each round.
            kill_at = UINT64_MAX;
        }
        if (phase == Phase::Stopping && collector_done)
            phase = Phase::Draining;
        if (phase == Phase::Draining) {
            // Skipped when the loss of the parent has already let everything go.
            if (!letting_go_)
                let_go();
            if (all_ended())
                break;
        }

        pollfd fds[3] = {{wake[0], POLLIN, 0}, {release_fd_, POLLIN, 0}, {report[0], POLLIN, 0}};
        int ms = 1000;
        if (phase == Phase::Opening)
            ms = 5; // the device counts opens; nothing wakes us for one
        else if (phase == Phase::Running) {
            const uint64_t now = now_ns(CLOCK_MONOTONIC);
            // The division rounds down, so 1 is added: with 0.4 ms left the wait is 1 ms instead
            // of a busy loop of zero waits. The cap of 1000 also keeps the value within an int.
            ms = deadline > now ? static_cast<int>(std::min<uint64_t>(1000, (deadline - now) / 1000000u + 1))
                                : 0;
        } else if (phase == Phase::Stopping && kill_at != UINT64_MAX) {
            const uint64_t now = now_ns(CLOCK_MONOTONIC);
            ms = kill_at > now ? static_cast<int>(std::min<uint64_t>(1000, (kill_at - now) / 1000000u + 1))
                               : 0;
        }
        // Once the status is in, the report pipe is left out. At its end it would count as ready
        // all the time and the loop would spin.
        poll(fds, collector_done ? 2 : 3, ms);
    }

    dev_.on_release(nullptr);
    // Restored before the pipe is closed, so the handler does not write to a closed descriptor.
    signal(SIGCHLD, SIG_DFL);
    waitpid(keeper, nullptr, WNOHANG);
    close(wake[0]);
    close(wake[1]);
    close(release_fd_);
    close(report[0]);
    // An exit with 3 gives 3, and a death by SIGTERM gives 128 + 15 = 143, as a shell reports it.
    return WIFEXITED(collector_ws) ? WEXITSTATUS(collector_ws) : 128 + WTERMSIG(collector_ws);
}

} // namespace

// Ends the current poll in Hold::run(), so that a change such as *opt.orphaned being set is
// noticed without waiting for the timeout. Before the pipe exists it does nothing.
void wake_hold()
{
    if (g_wake >= 0)
        wake();
}

// Blocks until the hold is over. collector is a null-terminated argument list for execvp.
// collector_pid must not be null: it holds the pid while the collector runs and goes back to 0
// once its end is known.
int run_hold(Device &dev, const HoldOptions &opt, char *const collector[],
             volatile sig_atomic_t *collector_pid)
{
    Hold hold(dev, opt);
    return hold.run(collector, collector_pid);
}

} // namespace mortixdev
