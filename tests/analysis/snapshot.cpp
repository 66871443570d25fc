/*
 * Two independent ways to observe the same crash, so that tests can compare them. One forks the
 * program under ptrace, follows its threads until a fatal signal, stops the rest, and then reads
 * registers, stack bytes and the memory map from the halted process before killing it. The other
 * runs the program under gdb and parses the text of its backtrace. The ptrace path depends on its
 * order: threads are tracked from clone on, and nothing is read until the attempt to stop each of
 * them is over.
 */
#include "snapshot.h"

#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "mortix.h"

namespace mortix_test {

using mortix::analysis::Mapping;
using mortix::analysis::Task;

namespace {

bool is_fatal(int sig)
{
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGABRT || sig == SIGILL || sig == SIGFPE;
}

// Gives an empty id when the file can't be opened, is no ELF file or has no build-id note. The
// bytes are copied out before elf_end, because bits points into data that the Elf handle owns.
std::vector<uint8_t> file_build_id(const std::string &path)
{
    std::vector<uint8_t> id;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return id;
    elf_version(EV_CURRENT);
    if (Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr)) {
        const void *bits = nullptr;
        const ssize_t n = dwelf_elf_gnu_build_id(elf, &bits);
        if (n > 0)
            id.assign(static_cast<const uint8_t *>(bits), static_cast<const uint8_t *>(bits) + n);
        elf_end(elf);
    }
    close(fd);
    return id;
}

std::vector<Mapping> read_maps(pid_t pid)
{
    std::vector<Mapping> maps;
    // Caches ids by path, empty ones included, so a library mapped in several segments is opened
    // once.
    std::map<std::string, std::vector<uint8_t>> ids;
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(in, line)) {
        Mapping m;
        unsigned long long start = 0, end = 0, offset = 0;
        char perms[8] = {};
        int path_at = 0;
        // Suppressed fields and %n don't count towards sscanf's result, so 4 means start, end,
        // perms and offset were all read. %n records where the path begins; for an anonymous
        // mapping that is the end of the line, which leaves the path empty.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &end, perms, &offset,
                        &path_at) < 4)
            continue;
        m.start = start;
        m.end = end;
        m.offset = offset;
        m.perms = perms;
        if (path_at > 0 && static_cast<size_t>(path_at) <= line.size())
            m.path = line.substr(static_cast<size_t>(path_at));
        if (!m.path.empty() && m.path[0] == '/') {
            auto it = ids.find(m.path);
            if (it == ids.end())
                it = ids.emplace(m.path, file_build_id(m.path)).first;
            m.build_id = it->second;
        }
        maps.push_back(std::move(m));
    }
    return maps;
}

// A failed read leaves ident zeroed, which gives "64".
std::string elf_class_of(pid_t pid)
{
    char ident[EI_NIDENT] = {};
    std::ifstream exe("/proc/" + std::to_string(pid) + "/exe", std::ios::binary);
    exe.read(ident, sizeof ident);
    return ident[EI_CLASS] == ELFCLASS32 ? "32" : "64";
}

// The order of the entries is the block layout itself: 16 words of 4 bytes (64 bytes) for a 32-bit
// task, 21 of 8 bytes (168) otherwise. ptrace fills the 64-bit structure for both, so the 32-bit
// values are narrowed here.
std::vector<uint8_t> device_regs(const user_regs_struct &r, bool is32)
{
    std::vector<uint8_t> block;
    if (is32) {
        const uint32_t w[16] = {
            uint32_t(r.rbx), uint32_t(r.rcx), uint32_t(r.rdx), uint32_t(r.rsi),
            uint32_t(r.rdi), uint32_t(r.rbp), uint32_t(r.rax), uint32_t(r.ds),
            uint32_t(r.es),  uint32_t(r.fs),  uint32_t(r.orig_rax), uint32_t(r.rip),
            uint32_t(r.cs),  uint32_t(r.eflags), uint32_t(r.rsp), uint32_t(r.ss)};
        block.resize(sizeof w);
        std::memcpy(block.data(), w, sizeof w);
    } else {
        // The device's block has R10 before R11.
        const uint64_t w[21] = {r.r15, r.r14, r.r13, r.r12, r.rbp, r.rbx, r.r10,
                                r.r11, r.r9,  r.r8,  r.rax, r.rcx, r.rdx, r.rsi,
                                r.rdi, r.orig_rax, r.rip, r.cs, r.eflags, r.rsp, r.ss};
        block.resize(sizeof w);
        std::memcpy(block.data(), w, sizeof w);
    }
    return block;
}

void read_stack(pid_t pid, const std::vector<Mapping> &maps, size_t limit, Task &task)
{
    const Mapping *m = nullptr;
    for (const Mapping &c : maps)
        if (task.stack_start >= c.start && task.stack_start < c.end)
            m = &c;
    // A stack pointer outside every mapping leaves the task with no stack bytes and no cut
    // recorded.
    if (m == nullptr)
        return;
    const uint64_t available = m->end - task.stack_start;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(available, limit));
    task.stack.resize(take);
    const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : pread(fd, task.stack.data(), take, static_cast<off_t>(task.stack_start));
    if (fd >= 0)
        close(fd);
    task.stack.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // Whatever lies between the bytes read and the mapping's end counts as cut. With 100000 bytes
    // available and a limit of 65536, stack_cut is 34464; with 28672 available, all are taken and
    // nothing is cut.
    if (available > task.stack.size()) {
        task.stack_cut = available - task.stack.size();
        task.cut_reason = "--stack-bytes";
    }
}

// Waits for tid's next stop, continuing past anything but SIGSTOP.
bool wait_stopped(pid_t tid)
{
    for (;;) {
        int st = 0;
        // False means the thread ended, or could not be waited for, before it stopped.
        if (waitpid(tid, &st, __WALL) != tid || !WIFSTOPPED(st))
            return false;
        if (WSTOPSIG(st) == SIGSTOP)
            return true;
        ptrace(PTRACE_CONT, tid, nullptr, nullptr);
    }
}

} // namespace

Snapshot snapshot_crash(const std::vector<std::string> &argv, size_t stack_limit)
{
    Snapshot snap;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Makes the successful execv stop the child with SIGTRAP, which the parent's first waitpid
        // expects. If execv fails, the child exits with 127 instead and the parent reports an
        // error.
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) {
        snap.error = "the program did not start under ptrace";
        return snap;
    }
    // Set while the child is still stopped at its exec, so no clone goes unseen. EXITKILL ends the
    // program if the test process dies first.
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);

    // tids holds the threads known to be alive, started those whose initial SIGSTOP has been
    // consumed. They are separate because a new thread's stop and its parent's clone event can
    // arrive in either order.
    std::vector<pid_t> tids{pid};
    std::set<pid_t> started{pid};
    for (;;) {
        // Takes the status of any child, so the caller should have no other children running.
        // __WALL includes threads made by clone.
        const pid_t tid = waitpid(-1, &st, __WALL);
        if (tid < 0) {
            snap.error = "lost the traced program";
            return snap;
        }
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            if (tid == pid) {
                snap.error = "the program ended without a fatal signal";
                return snap;
            }
            tids.erase(std::remove(tids.begin(), tids.end(), tid), tids.end());
            continue;
        }
        const int sig = WSTOPSIG(st);
        // ptrace puts the event number above the low 16 bits of the status; the stop signal itself
        // is then just SIGTRAP.
        if ((st >> 16) == PTRACE_EVENT_CLONE) {
            unsigned long child = 0;
            ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child);
            tids.push_back(static_cast<pid_t>(child));
            ptrace(PTRACE_CONT, tid, nullptr, nullptr);
            continue;
        }
        if (sig == SIGSTOP && !started.count(tid)) {
            // A new thread's first stop.
            started.insert(tid);
            ptrace(PTRACE_CONT, tid, nullptr, nullptr);
            continue;
        }
        // The signal is seen before delivery, so the registers are still those of the fault, and a
        // handler for it doesn't run. Leaving the loop without PTRACE_CONT keeps this thread
        // stopped.
        if (is_fatal(sig)) {
            snap.fault_tid = tid;
            snap.signal = sig;
            break;
        }
        // Other signals are passed on so the program behaves as it would untraced; SIGTRAP is
        // swallowed as it comes from tracing.
        ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void *>(sig == SIGTRAP ? 0L : long(sig)));
    }

    // Stop the other threads where they are.
    for (pid_t tid : tids)
        if (tid != snap.fault_tid) {
            if (!started.count(tid)) {
                // Its first SIGSTOP is still on the way.
                wait_stopped(tid);
                started.insert(tid);
                continue;
            }
            // tgkill aims at one thread, where kill would let the kernel pick any thread of the
            // process.
            syscall(SYS_tgkill, pid, tid, SIGSTOP);
            wait_stopped(tid);
        }

    const bool is32 = elf_class_of(pid) == "32";
    snap.process.maps = read_maps(pid);
    std::sort(tids.begin(), tids.end());
    for (pid_t tid : tids) {
        user_regs_struct regs{};
        if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0)
            continue;
        Task task;
        task.tid = tid;
        task.arch = is32 ? MORTIX_ARCH_I386 : MORTIX_ARCH_X86_64;
        task.regs = device_regs(regs, is32);
        task.stack_start = is32 ? (regs.rsp & 0xffffffffu) : regs.rsp;
        read_stack(pid, snap.process.maps, stack_limit, task);
        // Must precede the push_back: the current size is the index this task is about to get,
        // which skipped threads don't shift.
        if (tid == snap.fault_tid)
            snap.fault_index = static_cast<int>(snap.process.tasks.size());
        snap.process.tasks.push_back(std::move(task));
    }
    kill(pid, SIGKILL);
    // Reaps until no child is left, so a later snapshot's waitpid(-1) doesn't pick up stale
    // statuses.
    while (waitpid(-1, &st, __WALL) > 0) {
    }
    return snap;
}

std::vector<GdbFrame> gdb_backtrace(const std::vector<std::string> &argv, std::string *raw)
{
    // Width 0 keeps each frame on one line, as the pattern below needs.
    std::string cmd = "gdb -nx -batch -ex 'set debuginfod enabled off' -ex 'set width 0' "
                      "-ex 'set pagination off' -ex run -ex bt --args";
    // The quotes keep an argument such as "import ctypes; ctypes.string_at(0)" whole in the shell.
    for (const std::string &a : argv)
        cmd += " '" + a + "'";
    cmd += " 2>/dev/null </dev/null";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        std::array<char, 4096> buf;
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
            out.append(buf.data(), n);
        pclose(p);
    }
    if (raw != nullptr)
        *raw = out;
    // "#1  0x000055555555519a in level2 (p=0x10) at levels.c:17"
    // "#0  0x00007ffff7e1a9fc in ?? () from /lib/x86_64-linux-gnu/libc.so.6"
    static const std::regex frame(
        R"(^#[0-9]+ +(?:0x[0-9a-f]+ in )?(\S+) \(.*?\)(?: at (\S+):([0-9]+))?(?: from (\S+))?\s*$)");
    std::vector<GdbFrame> frames;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        // The program's own output shares this stream, so lines that aren't frames are passed
        // over.
        if (line.rfind("#", 0) != 0 || !std::regex_match(line, m, frame))
            continue;
        GdbFrame f;
        if (m[1] != "??")
            f.function = m[1];
        const std::string file = m[2];
        f.file = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
        // Without the check, stoi would throw on the empty match of a frame that has no source
        // line.
        if (m[3].matched)
            f.line = std::stoi(m[3]);
        f.from = m[4];
        frames.push_back(std::move(f));
    }
    return frames;
}

} // namespace mortix_test
