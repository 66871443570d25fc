// mortix capture: run a command under ptrace and, when its process dies or
// exits, write what the crash-report driver would emit for it: one message
// per task, the first one carrying the list of the other tasks.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture_file.h"
#include "mortix.h"
#include "tool.h"

#if defined(__x86_64__)
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#endif

namespace mortix_tool {

void capture_usage(bool full)
{
    print_usage(full, "capture", "Usage: mortix capture [-o FILE] [--stack-bytes N] [-v] -- CMD [ARGS...]\n",
                "\n"
                "Runs CMD under ptrace.  When its process dies or exits, writes one\n"
                "message per task in the crash-report device's format to a capture file:\n"
                "working directory, memory layout, registers, stack, memory map and\n"
                "address-space limit.  Changes no machine-wide setting.\n"
                "\n"
                "  -o, --output FILE   capture file to write (default mortix.mcap; '-' is\n"
                "                      standard output, shared with CMD's own output)\n"
                "  --stack-bytes N     stack bytes to keep per task, from the stack\n"
                "                      pointer up (default 8192, at most 65535)\n"
                "  -v, --verbose       say on stderr what was captured and how long it took\n"
                "  -h, --help          show this help\n"
                "\n"
                "Exit status: CMD's own (128 + N when signal N killed it, like a shell);\n"
                "2 usage error; 125 the capture failed; 126 CMD cannot be run; 127 CMD\n"
                "not found.\n");
}

namespace {

struct Options {
    std::string output = "mortix.mcap";
    unsigned stack_bytes = 8192;
    bool verbose = false;
    char **command = nullptr;
};

bool parse_count(const char *s, unsigned &out)
{
    if (*s < '0' || *s > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(s, &end, 10);
    if (errno != 0 || *end != '\0' || v > 65535)
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

// 0: parsed; otherwise the exit code to return.
int parse(int argc, char **argv, Options &opt)
{
    int i = 1;
    for (; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--") == 0) {
            ++i;
            break;
        }
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            capture_usage(true);
            return -1;
        }
        if (std::strcmp(a, "-v") == 0 || std::strcmp(a, "--verbose") == 0) {
            opt.verbose = true;
        } else if (std::strcmp(a, "-o") == 0 || std::strcmp(a, "--output") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr, "mortix capture: %s needs a file name\n", a);
                capture_usage(false);
                return kExitUsage;
            }
            opt.output = argv[++i];
        } else if (std::strcmp(a, "--stack-bytes") == 0 ||
                   std::strncmp(a, "--stack-bytes=", 14) == 0) {
            const char *v = a[13] == '=' ? a + 14 : (i + 1 < argc ? argv[++i] : "");
            if (!parse_count(v, opt.stack_bytes)) {
                std::fprintf(stderr, "mortix capture: --stack-bytes takes 0 to 65535, not '%s'\n", v);
                capture_usage(false);
                return kExitUsage;
            }
        } else if (a[0] == '-') {
            std::fprintf(stderr, "mortix capture: unknown option: %s\n", a);
            capture_usage(false);
            return kExitUsage;
        } else {
            break;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "mortix capture: no command given\n");
        capture_usage(false);
        return kExitUsage;
    }
    opt.command = argv + i;
    return 0;
}

#if defined(__x86_64__)

using Bytes = std::vector<uint8_t>;

struct Record {
    uint16_t type;
    Bytes value;
};

// What one task left behind at its exit stop.
struct TaskCapture {
    pid_t tid = 0;
    pid_t tgid = 0;
    int32_t status = 0;
    uint64_t timestamp_ns = 0;
    uint64_t took_ns = 0;
    std::vector<Record> records;
};

struct Mapping {
    uint64_t start, end;
    std::string name;
};

uint64_t now_ns(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void put_u32(Bytes &b, uint32_t v)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + 4);
}

void put_u64(Bytes &b, uint64_t v)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + 8);
}

// Message words are 32 bits; addresses of a 64-bit task keep their low half.
uint32_t low32(uint64_t v)
{
    return static_cast<uint32_t>(v);
}

bool read_text(const std::string &path, std::string &out)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

std::vector<Mapping> read_maps(const std::string &dir)
{
    std::vector<Mapping> maps;
    std::string text;
    if (!read_text(dir + "maps", text))
        return maps;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long long start = 0, end = 0;
        int name_at = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %*s %*s %*s %*s %n", &start, &end, &name_at) < 2)
            continue;
        Mapping m{start, end, name_at > 0 ? line.substr(static_cast<size_t>(name_at)) : ""};
        while (!m.name.empty() && m.name.back() == ' ')
            m.name.pop_back();
        maps.push_back(m);
    }
    return maps;
}

Bytes cwd_value(const std::string &dir)
{
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = readlink((dir + "cwd").c_str(), buf.data(), buf.size());
        if (n < 0)
            return {}; // an empty record: no text
        if (static_cast<size_t>(n) < buf.size() && n < 65534) {
            Bytes v(buf.begin(), buf.begin() + n);
            v.push_back(0);
            return v;
        }
        if (buf.size() >= 65534)
            return {};
        buf.resize(buf.size() * 2);
    }
}

// Eight words from stat: code, data, break area, stack top, total pages.
// stat has no current break; the end of the heap mapping stands for it.
bool vm_value(const std::string &dir, const std::vector<Mapping> &maps, Bytes &out)
{
    std::string text;
    if (!read_text(dir + "stat", text))
        return false;
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return false;
    std::istringstream fields(text.substr(paren + 1));
    std::vector<unsigned long long> f; // f[k] is field k + 3 of stat
    std::string tok;
    while (fields >> tok)
        f.push_back(std::strtoull(tok.c_str(), nullptr, 10));
    auto field = [&](size_t n) -> uint64_t { return n - 3 < f.size() ? f[n - 3] : 0; };
    const uint64_t start_brk = field(47);
    uint64_t brk = start_brk;
    for (const Mapping &m : maps)
        if (m.name == "[heap]")
            brk = m.end;
    const uint64_t pages = field(23) / static_cast<uint64_t>(getpagesize());
    for (uint64_t w : {field(26), field(27), field(45),
                       field(46), start_brk, brk, field(28)})
        put_u32(out, low32(w));
    put_u32(out, pages > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(pages));
    return true;
}

// The block in the device's word order; the kernel keeps r11 before r10.
Bytes regs_value(const user_regs_struct &r)
{
    Bytes v;
    for (unsigned long long w :
         {r.r15, r.r14, r.r13, r.r12, r.rbp, r.rbx, r.r10, r.r11, r.r9, r.r8, r.rax, r.rcx, r.rdx,
          r.rsi, r.rdi, r.orig_rax, r.rip, r.cs, r.eflags, r.rsp, r.ss})
        put_u64(v, w);
    return v;
}

// Stack bytes from sp up, clipped to the end of the mapping that holds sp.
// A stack pointer that cannot be read (EIO) gives an empty record.
Bytes stack_value(const std::string &dir, uint64_t sp, unsigned want,
                  const std::vector<Mapping> &maps)
{
    uint64_t n = want;
    for (const Mapping &m : maps)
        if (sp >= m.start && sp < m.end)
            n = std::min<uint64_t>(n, m.end - sp);
    Bytes v(n);
    const int fd = open((dir + "mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    size_t got = 0;
    while (got < n && sp + got <= 0x7fffffffffffffffull) {
        const ssize_t r = pread(fd, v.data() + got, n - got, static_cast<off_t>(sp + got));
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    v.resize(got);
    return v;
}

// Name and start of each named mapping; the list is cut so that the value
// stays within a record's 16-bit length.
Bytes memmap_value(const std::vector<Mapping> &maps)
{
    Bytes v;
    for (const Mapping &m : maps) {
        if (m.name.empty())
            continue; // an empty name would read as the end marker
        if (v.size() + m.name.size() + 5 + 1 > 65535)
            break;
        v.insert(v.end(), m.name.begin(), m.name.end());
        v.push_back(0);
        put_u32(v, low32(m.start));
    }
    v.push_back(0);
    return v;
}

// Soft RLIMIT_AS; unlimited, and anything from 4 GiB up, reads 0xFFFFFFFF.
uint32_t rlimit_as(const std::string &dir, pid_t tgid)
{
    std::string text;
    if (read_text(dir + "limits", text)) {
        const std::string key = "Max address space";
        const size_t at = text.find(key);
        if (at != std::string::npos) {
            std::istringstream rest(text.substr(at + key.size()));
            std::string soft;
            rest >> soft;
            if (soft == "unlimited")
                return 0xffffffffu;
            const unsigned long long v = std::strtoull(soft.c_str(), nullptr, 10);
            return v > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(v);
        }
    }
    rlimit lim{};
    if (prlimit(tgid, RLIMIT_AS, nullptr, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
        lim.rlim_cur > 0xffffffffull)
        return 0xffffffffu;
    return static_cast<uint32_t>(lim.rlim_cur);
}

pid_t tgid_of(pid_t tid, pid_t fallback)
{
    std::string text;
    if (!read_text("/proc/" + std::to_string(tid) + "/status", text))
        return fallback;
    const size_t at = text.find("\nTgid:");
    return at == std::string::npos ? fallback
                                   : static_cast<pid_t>(std::atoi(text.c_str() + at + 6));
}

TaskCapture capture_task(pid_t leader, pid_t tid, int32_t status, unsigned stack_bytes)
{
    const uint64_t t0 = now_ns(CLOCK_MONOTONIC);
    TaskCapture c;
    c.tid = tid;
    c.status = status;
    c.timestamp_ns = now_ns(CLOCK_REALTIME);
    c.tgid = tgid_of(tid, leader);
    // Through the task directory: the leader may already be a zombie.
    const std::string dir =
        "/proc/" + std::to_string(c.tgid) + "/task/" + std::to_string(tid) + "/";

    const std::vector<Mapping> maps = read_maps(dir);
    c.records.push_back({MORTIX_TLV_CWD, cwd_value(dir)});
    Bytes vm;
    if (vm_value(dir, maps, vm))
        c.records.push_back({MORTIX_TLV_VM, vm});
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0) {
        c.records.push_back({MORTIX_TLV_REGS, regs_value(regs)});
        c.records.push_back({MORTIX_TLV_STACK, stack_value(dir, regs.rsp, stack_bytes, maps)});
    }
    c.records.push_back({MORTIX_TLV_MEMMAP, memmap_value(maps)});
    Bytes lim;
    put_u32(lim, rlimit_as(dir, c.tgid));
    c.records.push_back({MORTIX_TLV_RLIMIT_AS, lim});
    c.took_ns = now_ns(CLOCK_MONOTONIC) - t0;
    return c;
}

Bytes build_message(const TaskCapture &c, const std::vector<uint32_t> *threads)
{
    std::vector<Record> recs;
    if (threads != nullptr) {
        Bytes ids;
        for (uint32_t id : *threads)
            put_u32(ids, id);
        recs.push_back({MORTIX_TLV_THREADS, ids});
    }
    recs.insert(recs.end(), c.records.begin(), c.records.end());

    Bytes m;
    put_u32(m, static_cast<uint32_t>(c.tid));
    put_u32(m, static_cast<uint32_t>(c.status));
    for (int i = 0; i < 4; ++i)
        put_u32(m, 0);
    put_u32(m, MORTIX_ARCH_X86_64);
    put_u32(m, static_cast<uint32_t>(recs.size()));
    for (const Record &r : recs) {
        const auto len = static_cast<uint16_t>(r.value.size());
        const uint16_t hdr[2] = {r.type, len}; // host order, as the driver writes it
        const auto *p = reinterpret_cast<const uint8_t *>(hdr);
        m.insert(m.end(), p, p + 4);
        m.insert(m.end(), r.value.begin(), r.value.begin() + len);
        m.resize((m.size() + 3) & ~size_t{3}, 0);
    }
    return m;
}

// Children are traced from their first instruction after exec.
int run_traced(const Options &opt, std::vector<TaskCapture> &captures, int &wait_status)
{
    int errpipe[2];
    if (pipe2(errpipe, O_CLOEXEC) != 0) {
        std::perror("mortix capture: pipe");
        return kExitCaptureFailed;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("mortix capture: fork");
        return kExitCaptureFailed;
    }
    if (child == 0) {
        close(errpipe[0]);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            const int e = errno;
            (void)!write(errpipe[1], &e, sizeof e);
            _exit(kExitCaptureFailed);
        }
        raise(SIGSTOP);
        execvp(opt.command[0], opt.command);
        const int e = errno;
        (void)!write(errpipe[1], &e, sizeof e);
        _exit(e == ENOENT ? kExitNotFound : kExitCannotRun);
    }
    close(errpipe[1]);
    fcntl(errpipe[0], F_SETFL, O_NONBLOCK);

    // Like a shell running a foreground job: keyboard signals are for the
    // command, which dies of them and is captured.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);

    int st = 0;
    if (waitpid(child, &st, __WALL) != child || !WIFSTOPPED(st)) {
        int e = 0;
        if (read(errpipe[0], &e, sizeof e) == sizeof e)
            std::fprintf(stderr, "mortix capture: cannot trace: %s\n", std::strerror(e));
        else
            std::fprintf(stderr, "mortix capture: the command did not start under ptrace\n");
        close(errpipe[0]);
        return kExitCaptureFailed;
    }
    const long options = PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL |
                         PTRACE_O_TRACEEXEC;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void *>(options)) != 0) {
        std::perror("mortix capture: PTRACE_SETOPTIONS");
        kill(child, SIGKILL);
        waitpid(child, nullptr, __WALL);
        close(errpipe[0]);
        return kExitCaptureFailed;
    }
    ptrace(PTRACE_CONT, child, nullptr, nullptr);

    // Tasks whose first stop (SIGSTOP of a new thread) is still to come.
    // That stop can arrive before the creator's clone event.
    std::map<pid_t, bool> started{{child, true}};
    std::set<pid_t> ending; // tasks past their exit stop
    bool execed = false;
    bool leader_reaped = false;
    for (;;) {
        const pid_t tid = waitpid(-1, &st, __WALL);
        if (tid < 0) {
            if (errno == EINTR)
                continue;
            break; // ECHILD: every task is gone
        }
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            if (tid == child) {
                wait_status = st;
                leader_reaped = true;
            }
            started.erase(tid);
            ending.erase(tid);
            continue;
        }
        if (!WIFSTOPPED(st))
            continue;
        const int sig = WSTOPSIG(st);
        const int event = st >> 16;
        long inject = 0;
        if (event == PTRACE_EVENT_CLONE) {
            unsigned long new_tid = 0;
            ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &new_tid);
            started.emplace(static_cast<pid_t>(new_tid), false);
        } else if (event == PTRACE_EVENT_EXEC) {
            // Tasks that ended in the old image (threads killed by the exec)
            // are not part of the new program's end.
            execed = true;
            captures.clear();
        } else if (event == PTRACE_EVENT_EXIT) {
            unsigned long status = 0;
            ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &status);
            ending.insert(tid);
            size_t running = 0;
            for (const auto &t : started)
                running += ending.count(t.first) == 0;
            // A thread that leaves by itself (exit, not exit_group) while
            // others go on is not one of the tasks at the process's end.
            user_regs_struct regs{};
            const bool alone = ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0 &&
                               regs.orig_rax == SYS_exit && running > 0;
            if (execed && !alone)
                captures.push_back(capture_task(child, tid, static_cast<int32_t>(status),
                                                opt.stack_bytes));
        } else if (event == 0 && sig == SIGSTOP &&
                   (started.find(tid) == started.end() || !started[tid])) {
            started[tid] = true; // a new thread's first stop
        } else if (event == 0) {
            siginfo_t si;
            // A group stop gives no siginfo; the command is let go on (job
            // control stops are not kept under capture).
            if (ptrace(PTRACE_GETSIGINFO, tid, nullptr, &si) == 0)
                inject = sig; // re-inject, or a fatal signal faults again
        }
        ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void *>(inject));
    }

    int e = 0;
    const bool exec_failed = read(errpipe[0], &e, sizeof e) == sizeof e;
    close(errpipe[0]);
    if (exec_failed) {
        std::fprintf(stderr, "mortix capture: cannot run %s: %s\n", opt.command[0],
                     std::strerror(e));
        captures.clear();
        return e == ENOENT ? kExitNotFound : kExitCannotRun;
    }
    if (!leader_reaped) {
        std::fprintf(stderr, "mortix capture: lost track of process %d\n", static_cast<int>(child));
        return kExitCaptureFailed;
    }
    return kExitOk;
}

// One message per task; per process the first to reach its exit carries the
// ids of the others, in the order in which they reached theirs.
std::vector<uint8_t> encode_capture(const std::vector<TaskCapture> &captures)
{
    std::vector<uint8_t> file = encode_file_header();
    std::vector<pid_t> groups;
    for (const TaskCapture &c : captures)
        if (std::find(groups.begin(), groups.end(), c.tgid) == groups.end())
            groups.push_back(c.tgid);
    for (pid_t g : groups) {
        bool first = true;
        std::vector<uint32_t> others;
        for (const TaskCapture &c : captures)
            if (c.tgid == g)
                others.push_back(static_cast<uint32_t>(c.tid));
        others.erase(others.begin());
        for (const TaskCapture &c : captures) {
            if (c.tgid != g)
                continue;
            const Bytes m = build_message(c, first && !others.empty() ? &others : nullptr);
            first = false;
            append_message(file, m.data(), static_cast<uint32_t>(m.size()), c.timestamp_ns);
        }
    }
    return file;
}

#endif // __x86_64__

} // namespace

int capture_main(int argc, char **argv)
{
    Options opt;
    const int rc = parse(argc, argv, opt);
    if (rc != 0)
        return rc < 0 ? kExitOk : rc;
#if defined(__x86_64__)
    FILE *out = opt.output == "-" ? stdout : std::fopen(opt.output.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "mortix capture: %s: %s\n", opt.output.c_str(), std::strerror(errno));
        return kExitCaptureFailed;
    }
    std::vector<TaskCapture> captures;
    int wait_status = 0;
    const int run = run_traced(opt, captures, wait_status);

    const std::vector<uint8_t> file = encode_capture(captures);
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    const bool closed = (out == stdout ? std::fflush(out) : std::fclose(out)) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "mortix capture: %s: write error\n", opt.output.c_str());
        return kExitCaptureFailed;
    }
    if (opt.verbose) {
        for (const TaskCapture &c : captures)
            std::fprintf(stderr, "mortix capture: task %d of %d, status 0x%x, captured in %llu us\n",
                         static_cast<int>(c.tid), static_cast<int>(c.tgid),
                         static_cast<unsigned>(c.status),
                         static_cast<unsigned long long>(c.took_ns / 1000));
        std::fprintf(stderr, "mortix capture: %zu messages, %zu bytes written to %s\n",
                     captures.size(), file.size(), opt.output.c_str());
    }
    if (run != kExitOk)
        return run;
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
#else
    std::fprintf(stderr, "mortix capture: capture works on x86-64 only\n");
    return kExitCaptureFailed;
#endif
}

} // namespace mortix_tool
