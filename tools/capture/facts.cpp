#include "facts.h"

#include <sys/wait.h>

#include <string>

namespace mortix_capture {

namespace {

void put(std::vector<uint8_t> &b, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_str(std::vector<uint8_t> &b, const std::string &s)
{
    put(b, s.size(), 4);
    b.insert(b.end(), s.begin(), s.end());
}

// Whether the siginfo carries the faulting address: a fault signal the
// kernel raised for an access (si_code > 0), not one a process sent, and
// not a general protection fault (SI_KERNEL), which has none.
bool has_fault_address(const siginfo_t &si)
{
    const int signo = si.si_signo;
    return (signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE ||
            signo == SIGTRAP) &&
           si.si_code > 0 && si.si_code != SI_KERNEL;
}

// Whether a process sent the signal: its siginfo names the sender.
bool has_sender(const siginfo_t &si)
{
    return si.si_code == SI_USER || si.si_code == SI_TKILL || si.si_code == SI_QUEUE;
}

} // namespace

StackCut stack_cut_of(StackEnd end)
{
    switch (end) {
    case StackEnd::Requested:
        return StackCut::Requested;
    case StackEnd::RecordLimit:
        return StackCut::RecordLimit;
    case StackEnd::NoMapping:
        return StackCut::NoMapping;
    case StackEnd::Unreadable:
        return StackCut::Unreadable;
    case StackEnd::MappingEnd:
        break;
    }
    return StackCut::None;
}

std::vector<uint8_t> encode_facts(const ProcessSnapshot &proc)
{
    // The task whose stop was the fatal signal's delivery: its signal is
    // the one the process died of; among several, one with a kernel
    // generated fault before one that was sent.
    const TaskSnapshot *fault = nullptr;
    auto rank = [](const TaskSnapshot &t) {
        const int termsig = WIFSIGNALED(t.status) ? WTERMSIG(t.status) : 0;
        return (t.siginfo.si_signo == termsig ? 2 : 0) + (t.siginfo.si_code > 0 ? 1 : 0);
    };
    for (const TaskSnapshot &t : proc.tasks)
        if (t.has_siginfo && (fault == nullptr || rank(t) > rank(*fault)))
            fault = &t;
    std::vector<uint8_t> b;
    put(b, static_cast<uint32_t>(proc.pid), 4);
    put(b, fault != nullptr ? static_cast<uint32_t>(fault->tid) : 0, 4);
    put(b, proc.time_ns, 8);
    const int signo = fault != nullptr ? fault->siginfo.si_signo : 0;
    put(b, static_cast<uint32_t>(signo), 4);
    put(b, fault != nullptr ? static_cast<uint32_t>(fault->siginfo.si_code) : 0, 4);
    const bool addr = fault != nullptr && has_fault_address(fault->siginfo);
    put(b, addr ? 1 : 0, 1);
    // Without an address the word holds a sender's pid (low half) and uid.
    uint64_t word = 0;
    if (addr)
        word = reinterpret_cast<uint64_t>(fault->siginfo.si_addr);
    else if (fault != nullptr && has_sender(fault->siginfo))
        word = static_cast<uint32_t>(fault->siginfo.si_pid) |
               static_cast<uint64_t>(fault->siginfo.si_uid) << 32;
    put(b, word, 8);
    put_str(b, proc.exe);
    put(b, proc.cmdline.size(), 4);
    for (const std::string &arg : proc.cmdline)
        put_str(b, arg);
    put(b, proc.tasks.size(), 4);
    for (const TaskSnapshot &t : proc.tasks) {
        put(b, static_cast<uint32_t>(t.tid), 4);
        put(b, t.stack.cut, 8);
        put(b, static_cast<uint8_t>(t.has_regs ? stack_cut_of(t.stack.end) : StackCut::None), 1);
        put_str(b, t.comm);
    }
    put(b, proc.maps.size(), 4);
    for (const MapEntry &m : proc.maps) {
        put(b, m.start, 8);
        put(b, m.end, 8);
        put(b, m.offset, 8);
        put_str(b, m.perms);
        put_str(b, m.path);
        const auto id = proc.build_ids.find(m.path);
        const bool has_id = id != proc.build_ids.end() && id->second.size() <= 255;
        put(b, has_id ? id->second.size() : 0, 1);
        if (has_id)
            b.insert(b.end(), id->second.begin(), id->second.end());
    }
    // Memory images: the vDSO.
    put(b, proc.vdso.empty() ? 0 : 1, 4);
    if (!proc.vdso.empty()) {
        put(b, proc.vdso_start, 8);
        put_str(b, "[vdso]");
        put(b, proc.vdso.size(), 4);
        b.insert(b.end(), proc.vdso.begin(), proc.vdso.end());
    }
    return b;
}

} // namespace mortix_capture
