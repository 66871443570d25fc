#include "snapshot_facts.h"

#include <sys/wait.h>

#include <string>

namespace mortix_capture {

using mortix_tool::ProcessFacts;
using mortix_tool::StackCut;

namespace {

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

ProcessFacts facts_of(const ProcessSnapshot &proc)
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
    ProcessFacts f;
    f.pid = proc.pid;
    f.fault_tid = fault != nullptr ? fault->tid : 0;
    f.time_ns = proc.time_ns;
    f.signo = fault != nullptr ? fault->siginfo.si_signo : 0;
    f.code = fault != nullptr ? fault->siginfo.si_code : 0;
    f.has_addr = fault != nullptr && has_fault_address(fault->siginfo);
    if (f.has_addr)
        f.addr = reinterpret_cast<uint64_t>(fault->siginfo.si_addr);
    else if (fault != nullptr && has_sender(fault->siginfo))
        f.addr = static_cast<uint32_t>(fault->siginfo.si_pid) |
                 static_cast<uint64_t>(fault->siginfo.si_uid) << 32;
    f.exe = proc.exe;
    f.cmdline = proc.cmdline;
    for (const TaskSnapshot &t : proc.tasks) {
        mortix_tool::TaskFacts tf;
        tf.tid = t.tid;
        tf.comm = t.comm;
        tf.stack_cut = t.stack.cut;
        tf.cut = t.has_regs ? stack_cut_of(t.stack.end) : StackCut::None;
        f.tasks.push_back(std::move(tf));
    }
    for (const MapEntry &m : proc.maps) {
        mortix_tool::MapFacts mf;
        mf.start = m.start;
        mf.end = m.end;
        mf.offset = m.offset;
        mf.perms = m.perms;
        mf.path = m.path;
        const auto id = proc.build_ids.find(m.path);
        if (id != proc.build_ids.end())
            mf.build_id = id->second;
        f.maps.push_back(std::move(mf));
    }
    // Memory images: the vDSO.
    if (!proc.vdso.empty())
        f.images.push_back({proc.vdso_start, "[vdso]", proc.vdso});
    f.abort_message = proc.abort_message;
    return f;
}

} // namespace mortix_capture
