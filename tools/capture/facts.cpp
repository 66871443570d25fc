#include "facts.h"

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

// Signals whose siginfo carries the faulting address.
bool has_fault_address(int signo)
{
    return signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE ||
           signo == SIGTRAP;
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
    const TaskSnapshot *fault = nullptr;
    for (const TaskSnapshot &t : proc.tasks)
        if (t.has_siginfo && fault == nullptr)
            fault = &t;
    std::vector<uint8_t> b;
    put(b, static_cast<uint32_t>(proc.pid), 4);
    put(b, fault != nullptr ? static_cast<uint32_t>(fault->tid) : 0, 4);
    put(b, proc.time_ns, 8);
    const int signo = fault != nullptr ? fault->siginfo.si_signo : 0;
    put(b, static_cast<uint32_t>(signo), 4);
    put(b, fault != nullptr ? static_cast<uint32_t>(fault->siginfo.si_code) : 0, 4);
    const bool addr = fault != nullptr && has_fault_address(signo);
    put(b, addr ? 1 : 0, 1);
    put(b, addr ? reinterpret_cast<uint64_t>(fault->siginfo.si_addr) : 0, 8);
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
