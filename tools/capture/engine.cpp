#include "engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "build_id.h"
#include "read_at.h"

namespace mortix_capture {

Engine::Engine(EngineOptions opt, DeathFn on_death, EndFn on_end)
    : opt_(opt), on_death_(std::move(on_death)), on_end_(std::move(on_end))
{
}

#if defined(__x86_64__)

static_assert(sizeof(user_regs_struct) == sizeof(X86_64Regs), "register block layout");

namespace {

uint64_t now_ns(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

pid_t wait_for(pid_t pid, int &st, int flags)
{
    for (;;) {
        const pid_t r = waitpid(pid, &st, flags);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// The file execvp would have run for name, for the error text only.
std::string resolve(const char *name)
{
    if (std::strchr(name, '/') != nullptr)
        return name;
    const char *path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    size_t from = 0;
    for (;;) {
        const size_t colon = dirs.find(':', from);
        std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos
                                                                       : colon - from);
        const std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat sb{};
        if (stat(file.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && access(file.c_str(), X_OK) == 0)
            return file;
        if (colon == std::string::npos)
            return "";
        from = colon + 1;
    }
}

// The interpreter named by a "#!" line of file, or "" when it has none.
std::string interpreter_of(const std::string &file)
{
    const mortix_tool::UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return "";
    char buf[256];
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 2 || buf[0] != '#' || buf[1] != '!')
        return "";
    const char *p = buf + 2, *end = buf + n;
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    const char *w = p;
    while (p < end && *p != ' ' && *p != '\t' && *p != '\n')
        ++p;
    return std::string(w, p);
}

// The text and exit code of an exec failure, as a shell words them.
StartResult exec_failure(const char *name, int err)
{
    StartResult r;
    r.exit_code = err == ENOENT ? 127 : 126;
    r.error = std::string("cannot run ") + name + ": ";
    if (err == ENOENT) {
        // A script whose interpreter is missing fails with ENOENT too.
        const std::string file = resolve(name);
        const std::string interp = file.empty() ? "" : interpreter_of(file);
        if (!interp.empty()) {
            r.exit_code = 126;
            r.error += interp + ": bad interpreter: ";
        }
    }
    r.error += std::strerror(err);
    return r;
}

// Stack bytes from sp up, clipped to the end of the mapping that holds
// them.  An overflowing stack has sp below its mapping's start, in the
// guard gap or a thread's PROT_NONE guard: those bytes cannot be read, so
// they are zeros up to the mapping's start and the stack is read from
// there.  maps are in address order, as the kernel lists them.
Stack take_stack(int fd, uint64_t sp, unsigned want, const std::vector<MapEntry> &maps)
{
    Stack s;
    s.sp = sp;
    const auto holder = std::upper_bound(maps.begin(), maps.end(), sp,
                                         [](uint64_t a, const MapEntry &e) { return a < e.end; });
    auto reach = [&](std::vector<MapEntry>::const_iterator e) {
        return e != maps.end() && (e->start <= sp || e->start - sp < want);
    };
    // The first readable mapping at or above sp, within reach; else the
    // one holding sp, unreadable.
    auto m = holder;
    while (reach(m) && (m->perms.empty() || m->perms[0] != 'r'))
        ++m;
    if (!reach(m))
        m = holder != maps.end() && holder->start <= sp ? holder : maps.end();
    const bool in_map = m != maps.end();
    const uint64_t from = in_map ? std::max(sp, m->start) : sp;
    const uint64_t gap = from - sp;
    const uint64_t map_left = in_map ? m->end - sp : 0;
    const uint64_t n = in_map ? std::min<uint64_t>(want, map_left) : want;
    size_t got = 0;
    if (fd >= 0) {
        s.bytes.resize(n);
        got = gap;
        while (got < n && sp + got <= 0x7fffffffffffffffull) {
            const ssize_t r = pread(fd, s.bytes.data() + got, n - got, static_cast<off_t>(sp + got));
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        if (got == gap)
            got = 0; // nothing readable: no zeros alone
        s.bytes.resize(got);
        s.unmapped = got > 0 ? gap : 0;
    }
    if (!in_map) {
        s.end = StackEnd::NoMapping;
    } else if (got < n) {
        s.end = StackEnd::Unreadable;
        s.cut = map_left - got;
    } else if (map_left <= want) {
        s.end = StackEnd::MappingEnd;
    } else {
        s.end = want >= 65535 ? StackEnd::RecordLimit : StackEnd::Requested;
        s.cut = map_left - n;
    }
    return s;
}

// A 32-bit task's code segment selector (x86-64 user code is 0x33).
constexpr unsigned long long kUser32CodeSegment = 0x23;
// exit(2) of a 32-bit task (its own system call numbers).
constexpr unsigned long long kSysExitI386 = 1;

// The build-id of every file the map names that has one.
std::map<std::string, std::vector<uint8_t>> build_ids_of(const std::vector<MapEntry> &maps)
{
    std::map<std::string, std::vector<uint8_t>> ids;
    std::map<std::string, bool> seen;
    for (const MapEntry &m : maps) {
        if (m.path.empty() || m.path[0] != '/' || !seen.emplace(m.path, true).second)
            continue;
        std::vector<uint8_t> id = read_build_id(m.path);
        if (!id.empty())
            ids.emplace(m.path, std::move(id));
    }
    return ids;
}

// The bytes of the [vdso] mapping: code the files of the map do not
// hold, where a waiting 32-bit task sits.
void take_vdso(int fd, ProcessSnapshot &snap)
{
    for (const MapEntry &m : snap.maps) {
        if (m.path != "[vdso]" || m.end <= m.start || m.end - m.start > (1u << 20))
            continue;
        if (fd < 0)
            return;
        std::vector<uint8_t> bytes(m.end - m.start);
        if (mortix_tool::pread_all(fd, bytes.data(), bytes.size(), m.start)) {
            snap.vdso_start = m.start;
            snap.vdso = std::move(bytes);
        }
        return;
    }
}

// glibc's abort message: __abort_msg in libc points to the allocation
// {u32 size of the allocation; the text, zero-terminated} that an assert
// or a heap check fills before it aborts.  Empty when there is none.
std::string take_abort_message(int fd, const std::vector<MapEntry> &maps, bool is_32bit)
{
    constexpr size_t kMaxText = 4096;
    for (const MapEntry &m : maps) {
        const size_t slash = m.path.rfind('/');
        const std::string base = slash == std::string::npos ? m.path : m.path.substr(slash + 1);
        if (m.offset != 0 || fd < 0 || (base.rfind("libc.so", 0) != 0 && base.rfind("libc-", 0) != 0))
            continue;
        const std::optional<uint64_t> at = dynamic_symbol(m.path, "__abort_msg");
        if (!at)
            return "";
        const size_t word = is_32bit ? 4 : 8;
        uint64_t ptr = 0;
        uint32_t size = 0;
        if (pread(fd, &ptr, word, static_cast<off_t>(m.start + *at)) != static_cast<ssize_t>(word) || ptr == 0 ||
            pread(fd, &size, 4, static_cast<off_t>(ptr)) != 4 || size <= 4)
            return "";
        std::string text(std::min<size_t>(size - 4, kMaxText), '\0');
        const ssize_t got = pread(fd, text.data(), text.size(), static_cast<off_t>(ptr + 4));
        text.resize(got > 0 ? std::min(text.find('\0'), static_cast<size_t>(got)) : 0);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    return "";
}

// Whether sig, about to be delivered to tid, meets its default action:
// neither caught by a handler nor ignored.  Unknown counts as default.
bool takes_default_action(pid_t tid, int sig)
{
    std::string text;
    uint64_t caught = 0, ignored = 0;
    if (sig < 1 || sig > 64 || !read_file("/proc/" + std::to_string(tid) + "/status", text) ||
        !parse_status_mask(text, "SigCgt", caught) || !parse_status_mask(text, "SigIgn", ignored))
        return true;
    const uint64_t bit = uint64_t{1} << (sig - 1);
    return ((caught | ignored) & bit) == 0;
}

std::string trimmed_line(std::string s)
{
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

} // namespace

StartResult Engine::start(char *const argv[])
{
    StartResult fail;
    fail.exit_code = 125;
    int errpipe[2];
    if (pipe2(errpipe, O_CLOEXEC) != 0) {
        fail.error = std::string("pipe: ") + std::strerror(errno);
        return fail;
    }
    // The child writes its errno here when it cannot trace or exec.
    mortix_tool::UniqueFd err_read(errpipe[0]), err_write(errpipe[1]);
    const pid_t child = fork();
    if (child < 0) {
        fail.error = std::string("fork: ") + std::strerror(errno);
        return fail;
    }
    if (child == 0) {
        err_read.reset();
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            const int e = errno;
            (void)!write(err_write.get(), &e, sizeof e);
            _exit(125);
        }
        raise(SIGSTOP);
        execvp(argv[0], argv);
        const int e = errno;
        (void)!write(err_write.get(), &e, sizeof e);
        _exit(e == ENOENT ? 127 : 126);
    }
    err_write.reset();
    const int errfd = err_read.get();
    auto child_errno = [errfd]() {
        int e = 0;
        return read(errfd, &e, sizeof e) == sizeof e ? e : 0;
    };

    int st = 0;
    if (wait_for(child, st, __WALL) != child || !WIFSTOPPED(st)) {
        const int e = child_errno();
        fail.error = e != 0 ? std::string("cannot trace: ") + std::strerror(e)
                            : "the command did not start under ptrace";
        return fail;
    }
    const long options = PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL |
                         PTRACE_O_TRACEEXEC;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void *>(options)) != 0) {
        fail.error = std::string("PTRACE_SETOPTIONS: ") + std::strerror(errno);
        kill(child, SIGKILL);
        wait_for(child, st, __WALL);
        return fail;
    }
    // Until the exec only this one task exists; what ends before it is the
    // tool's own child failing, not the command.
    long inject = 0;
    for (;;) {
        ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void *>(inject));
        inject = 0;
        if (wait_for(child, st, __WALL) != child) {
            fail.error = std::string("waitpid: ") + std::strerror(errno);
            return fail;
        }
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            const int e = child_errno();
            if (e != 0)
                return exec_failure(argv[0], e);
            fail.error = "the command ended before it started";
            return fail;
        }
        const int event = st >> 16;
        if (event == PTRACE_EVENT_EXEC)
            break;
        siginfo_t si;
        if (event == 0 && ptrace(PTRACE_GETSIGINFO, child, nullptr, &si) == 0)
            inject = WSTOPSIG(st);
    }
    err_read.reset();
    procs_[child].snap.pid = child;
    tasks_[child].first_stop = true;
    adopt(child, child);
    resume(child, 0);
    StartResult ok;
    ok.pid = child;
    return ok;
}

void Engine::adopt(pid_t tid, pid_t owner)
{
    Task &t = tasks_[tid];
    t.owner = owner;
    const auto p = procs_.find(owner);
    if (p == procs_.end() || t.ending)
        return;
    p->second.live += 1;
    p->second.awaited.push_back(tid);
}

// One waitpid per task still expected at its exit, of every exiting
// process; what has arrived is queued.  Done again only once an event of
// an exiting process shows that more may have come.
void Engine::sweep()
{
    sweep_ = false;
    for (auto &entry : procs_) {
        Process &proc = entry.second;
        if (!proc.exiting)
            continue;
        std::vector<pid_t> still;
        for (const pid_t tid : proc.awaited) {
            const auto t = tasks_.find(tid);
            if (t == tasks_.end() || t->second.owner != entry.first || t->second.ending)
                continue;
            int st = 0;
            const pid_t r = waitpid(tid, &st, __WALL | WNOHANG);
            if (r == tid)
                ready_.emplace_back(tid, st);
            if (r >= 0)
                still.push_back(tid); // an exit stop is handled later, and drops it then
        }
        proc.awaited.swap(still);
    }
}

Engine::Step Engine::step(bool block)
{
    if (ready_.empty() && sweep_)
        sweep();
    if (!ready_.empty()) {
        const auto ev = ready_.front();
        ready_.pop_front();
        return handle(ev.first, ev.second);
    }
    int st = 0;
    const pid_t tid = waitpid(-1, &st, __WALL | (block ? 0 : WNOHANG));
    if (tid == 0)
        return Step::Idle;
    if (tid < 0)
        return errno == EINTR ? Step::Interrupted : Step::Done; // ECHILD: every task is gone
    const auto t = tasks_.find(tid);
    if (t != tasks_.end()) {
        const auto p = procs_.find(t->second.owner);
        sweep_ |= p != procs_.end() && p->second.exiting;
    }
    return handle(tid, st);
}

Engine::Step Engine::handle(pid_t tid, int st)
{
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
        on_reaped(tid, st);
        return Step::Handled;
    }
    if (!WIFSTOPPED(st))
        return Step::Handled;
    const int sig = WSTOPSIG(st);
    const int event = st >> 16;
    // A new thread's first stop can arrive before its creator's clone event.
    Task &t = tasks_[tid];
    if (event == PTRACE_EVENT_CLONE) {
        unsigned long new_tid = 0;
        ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &new_tid);
        const auto child = static_cast<pid_t>(new_tid);
        adopt(child, t.owner);
        resume(tid, 0);
        // Its first stop is due at once: waited for by its tid, not
        // found by a scan of every task.
        if (!tasks_[child].first_stop) {
            int cst = 0;
            if (wait_for(child, cst, __WALL) == child)
                handle(child, cst);
        }
    } else if (event == PTRACE_EVENT_EXEC) {
        // Tasks that ended in the old image (threads killed by the exec)
        // are not part of the new program's end.
        unsigned long former = 0;
        ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &former);
        if (static_cast<pid_t>(former) != tid) {
            const auto f = tasks_.find(static_cast<pid_t>(former));
            if (f != tasks_.end()) {
                const auto fp = procs_.find(f->second.owner);
                if (fp != procs_.end() && !f->second.ending)
                    fp->second.live -= 1;
                tasks_.erase(f);
            }
        }
        const auto p = procs_.find(tasks_[tid].owner);
        if (p != procs_.end()) {
            p->second.snap = ProcessSnapshot{};
            p->second.snap.pid = p->first;
            p->second.have_maps = false;
            p->second.exiting = false;
            p->second.unread.clear();
            p->second.mem.reset();
        }
        resume(tid, 0);
    } else if (event == PTRACE_EVENT_EXIT) {
        on_exit_stop(tid, t);
    } else if (event == 0 && sig == SIGSTOP && !t.first_stop) {
        t.first_stop = true;
        resume(tid, 0);
    } else if (event == 0) {
        // A group stop gives no siginfo; the command is let go on (job
        // control stops are not kept under capture).  A signal is
        // re-injected, or a fatal one would fault again.
        siginfo_t si;
        if (ptrace(PTRACE_GETSIGINFO, tid, nullptr, &si) == 0) {
            // Only a signal its default action meets can be the one the
            // process dies of; one a handler takes is handled, and an
            // earlier one is forgotten either way.
            t.last_signal = si;
            t.has_signal = takes_default_action(tid, sig);
            resume(tid, sig);
        } else {
            resume(tid, 0);
        }
    } else {
        resume(tid, 0);
    }
    return Step::Handled;
}

void Engine::on_exit_stop(pid_t tid, Task &t)
{
    const uint64_t t0 = now_ns(CLOCK_MONOTONIC);
    unsigned long status = 0;
    ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &status);
    const auto p = procs_.find(t.owner);
    if (p == procs_.end()) {
        t.ending = true;
        let_go(tid);
        return;
    }
    const pid_t pid = p->first;
    if (!t.ending)
        p->second.live -= 1;
    t.ending = true;
    const size_t running = p->second.live;
    user_regs_struct regs{};
    const bool has_regs = ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0;
    // A 32-bit tracee's registers come in the 64-bit block, zero-extended.
    const bool is_32bit = has_regs && regs.cs == kUser32CodeSegment;
    const unsigned long long sys_exit = is_32bit ? kSysExitI386 : SYS_exit;
    // A thread that leaves by itself (exit, not exit_group) while others go
    // on is not one of the tasks at the process's end.
    if (has_regs && regs.orig_rax == sys_exit && running > 0) {
        let_go(tid);
        return;
    }

    Process &proc = p->second;
    if (!proc.exiting) {
        proc.exiting = true; // the others follow: collect them by tid
        sweep_ = true;
    }
    TaskSnapshot s;
    s.tid = tid;
    s.status = static_cast<int32_t>(status);
    s.time_ns = now_ns(CLOCK_REALTIME);
    // Through the task directory: the leader may already be a zombie.
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/";
    std::string text;
    if (!proc.have_maps) {
        // The threads share one memory map: read it once per process.
        proc.have_maps = true;
        if (read_file(dir + "maps", text))
            proc.snap.maps = parse_maps(text);
        proc.snap.build_ids = build_ids_of(proc.snap.maps);
        // One memory file for all its tasks: they share the memory.
        proc.mem.reset(open((dir + "mem").c_str(), O_RDONLY | O_CLOEXEC));
        take_vdso(proc.mem.get(), proc.snap);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
            proc.snap.abort_message = take_abort_message(proc.mem.get(), proc.snap.maps, is_32bit);
        // Resource limits are the process's, the same for every task.
        if (!(read_file(dir + "limits", text) && parse_rlimit_as(text, proc.rlimit_as))) {
            rlimit lim{};
            proc.rlimit_as = prlimit(pid, RLIMIT_AS, nullptr, &lim) == 0 ? lim.rlim_cur : UINT64_MAX;
        }
        read_link(dir + "exe", proc.snap.exe, 4096);
        if (read_file(dir + "cmdline", text))
            proc.snap.cmdline = parse_cmdline(text);
        proc.snap.time_ns = s.time_ns;
        proc.snap.page_size = static_cast<uint64_t>(getpagesize());
        // The memory layout is the memory's, and threads share their
        // working directory: both read once, not once per task.
        proc.has_cwd = read_link(dir + "cwd", proc.cwd);
        std::vector<uint64_t> f;
        proc.has_vm = read_file(dir + "stat", text) && parse_stat(text, f);
        if (proc.has_vm) {
            auto field = [&](size_t n) -> uint64_t { return n - 3 < f.size() ? f[n - 3] : 0; };
            proc.vm.vsize = field(23);
            proc.vm.start_code = field(26);
            proc.vm.end_code = field(27);
            proc.vm.start_stack = field(28);
            proc.vm.start_data = field(45);
            proc.vm.end_data = field(46);
            proc.vm.start_brk = field(47);
        }
    }
    s.has_cwd = proc.has_cwd;
    s.cwd = proc.cwd;
    s.has_vm = proc.has_vm;
    s.vm = proc.vm;
    if (has_regs) {
        s.has_regs = true;
        s.is_32bit = is_32bit;
        std::memcpy(s.regs.data(), &regs, sizeof regs);
        s.stack.sp = regs.rsp;
    }
    const int termsig = static_cast<int>(status & 0x7f);
    if (t.has_signal && termsig != 0 && t.last_signal.si_signo == termsig) {
        s.has_siginfo = true;
        s.siginfo = t.last_signal;
    }
    s.rlimit_as = proc.rlimit_as;
    s.took_ns = now_ns(CLOCK_MONOTONIC) - t0;
    proc.snap.tasks.push_back(std::move(s));

    // A task killed by SIGKILL is let go at once: an exec in another thread
    // waits for it to finish.  Its name and stack are read before it goes;
    // a held task's wait until its process is complete.
    if (termsig == SIGKILL) {
        read_task(pid, proc, proc.snap.tasks.back());
        proc.snap.tasks.back().took_ns = now_ns(CLOCK_MONOTONIC) - t0;
        let_go(tid);
    } else {
        t.held = true;
        proc.unread.push_back(proc.snap.tasks.size() - 1);
    }
    finish_if_complete(pid);
}

// The name and stack of a task at its exit stop: /proc reads, which any
// thread may make, unlike the ptrace requests.
void Engine::read_task(pid_t pid, const Process &proc, TaskSnapshot &s) const
{
    std::string text;
    if (read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(s.tid) + "/comm", text))
        s.comm = trimmed_line(text);
    if (s.has_regs)
        s.stack = take_stack(proc.mem.get(), s.stack.sp, opt_.stack_bytes, proc.snap.maps);
}

// The held tasks' names and stacks, most of a snapshot's cost, read by a
// few threads at once once the process is complete: the tasks stay
// stopped at their exit until released, so nothing they hold changes.
// Each task's time is its share of the whole read.
void Engine::read_held(pid_t pid, Process &proc) const
{
    const std::vector<size_t> &todo = proc.unread;
    if (todo.empty())
        return;
    const uint64_t t0 = now_ns(CLOCK_MONOTONIC);
    std::atomic<size_t> next{0};
    auto work = [&]() {
        for (size_t i; (i = next++) < todo.size();)
            read_task(pid, proc, proc.snap.tasks[todo[i]]);
    };
    // Threads pay only for a few hundred tasks or more.
    const size_t want = std::min<size_t>({todo.size() / 128, std::thread::hardware_concurrency(), 8});
    std::vector<std::thread> helpers;
    for (size_t k = 1; k < want; ++k) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error &) {
            break; // fewer threads do the same work
        }
    }
    work();
    for (std::thread &h : helpers)
        h.join();
    const uint64_t share = (now_ns(CLOCK_MONOTONIC) - t0) / todo.size();
    for (const size_t i : todo)
        proc.snap.tasks[i].took_ns += share;
}

void Engine::finish_if_complete(pid_t pid)
{
    const auto p = procs_.find(pid);
    if (p == procs_.end() || p->second.snap.tasks.empty() || p->second.live != 0)
        return;
    read_held(pid, p->second);
    ProcessSnapshot snap = std::move(p->second.snap);
    p->second.snap = ProcessSnapshot{};
    p->second.snap.pid = pid;
    p->second.have_maps = false;
    p->second.exiting = false;
    p->second.awaited.clear();
    p->second.unread.clear();
    p->second.mem.reset();
    on_death_(std::move(snap));
}

void Engine::on_reaped(pid_t tid, int status)
{
    const auto t = tasks_.find(tid);
    const pid_t owner = t != tasks_.end() ? t->second.owner : 0;
    if (t != tasks_.end()) {
        const auto p = procs_.find(owner);
        if (p != procs_.end() && !t->second.ending)
            p->second.live -= 1;
        tasks_.erase(t);
    }
    finish_if_complete(owner);
    const auto p = procs_.find(tid);
    if (p == procs_.end())
        return;
    procs_.erase(p);
    on_end_(Ended{tid, status});
}

void Engine::resume(pid_t tid, int sig)
{
    ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
}

// A task past its exit stop is detached rather than resumed: it then
// finishes untraced, and a thread is reaped by the kernel, not waited for
// here one by one (each such wait would scan every traced task).  The
// process's own pid is still waited for as a child, and keeps its entry:
// a thread that execs later takes the pid over.
void Engine::let_go(pid_t tid)
{
    const auto t = tasks_.find(tid);
    if (t != tasks_.end())
        t->second.held = false;
    if (ptrace(PTRACE_DETACH, tid, nullptr, nullptr) != 0)
        resume(tid, 0); // not stopped after all: its end is reaped as usual
    else if (t != tasks_.end() && t->second.owner != tid)
        tasks_.erase(t);
}

void Engine::release(const std::vector<pid_t> &tids)
{
    for (pid_t tid : tids) {
        const auto t = tasks_.find(tid);
        if (t != tasks_.end() && t->second.held)
            let_go(tid);
    }
}

#else // not x86-64: the register block and system call numbers differ

StartResult Engine::start(char *const *)
{
    StartResult r;
    r.exit_code = 125;
    r.error = "capture works on x86-64 only";
    return r;
}

Engine::Step Engine::step(bool)
{
    return Step::Done;
}

void Engine::release(const std::vector<pid_t> &) {}

#endif

} // namespace mortix_capture
