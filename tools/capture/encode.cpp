#include "encode.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "mortix.h"

namespace mortix_capture {

namespace {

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

uint32_t clamp32(uint64_t v)
{
    return v > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(v);
}

Bytes cwd_value(const TaskSnapshot &t)
{
    if (!t.has_cwd || t.cwd.size() >= 65534)
        return {}; // an empty record: no text
    Bytes v(t.cwd.begin(), t.cwd.end());
    v.push_back(0);
    return v;
}

// What every message of one process shares, made once per process: the
// map is the same for all its tasks.
struct Shared {
    bool has_heap = false;
    uint64_t heap_end = 0;
    Bytes memmap;
};

// Eight words: code, data, break area, stack top, total pages.  stat has
// no current break; the end of the heap mapping stands for it.
Bytes vm_value(const ProcessSnapshot &p, const Shared &shared, const VmFields &vm)
{
    const uint64_t brk = shared.has_heap ? shared.heap_end : vm.start_brk;
    Bytes v;
    for (uint64_t w : {vm.start_code, vm.end_code, vm.start_data, vm.end_data, vm.start_brk, brk,
                       vm.start_stack})
        put_u32(v, low32(w));
    put_u32(v, clamp32(vm.vsize / p.page_size));
    return v;
}

// The block in the device's word order; the kernel keeps r11 before r10.
// Indices are those of user_regs_struct.
Bytes regs_value(const X86_64Regs &r)
{
    enum { r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi, orig_rax,
           rip, cs, eflags, rsp, ss };
    Bytes v;
    for (int i : {r15, r14, r13, r12, rbp, rbx, r10, r11, r9, r8, rax, rcx, rdx, rsi, rdi,
                  orig_rax, rip, cs, eflags, rsp, ss})
        put_u64(v, r[static_cast<size_t>(i)]);
    return v;
}

// pt_regs_i386_t from the 64-bit block a 64-bit tracer gets for a 32-bit
// task, whose words hold the 32-bit values.
Bytes regs_i386_value(const X86_64Regs &r)
{
    enum { rbp = 4, rbx = 5, rax = 10, rcx = 11, rdx = 12, rsi = 13, rdi = 14, orig_rax = 15,
           rip = 16, cs = 17, eflags = 18, rsp = 19, ss = 20, ds = 23, es = 24, fs = 25 };
    Bytes v;
    for (int i : {rbx, rcx, rdx, rsi, rdi, rbp, rax, ds, es, fs, orig_rax, rip, cs, eflags, rsp, ss})
        put_u32(v, low32(r[static_cast<size_t>(i)]));
    return v;
}

// Name and start of each named mapping; the list is cut so that the value
// stays within a record's 16-bit length.
Bytes memmap_value(const std::vector<MapEntry> &maps)
{
    Bytes v;
    for (const MapEntry &m : maps) {
        if (m.path.empty())
            continue; // an empty name would read as the end marker
        if (v.size() + m.path.size() + 5 + 1 > 65535)
            break;
        v.insert(v.end(), m.path.begin(), m.path.end());
        v.push_back(0);
        put_u32(v, low32(m.start));
    }
    v.push_back(0);
    return v;
}

Shared shared_of(const ProcessSnapshot &p)
{
    Shared s;
    for (const MapEntry &m : p.maps)
        if (m.path == "[heap]") {
            s.has_heap = true;
            s.heap_end = m.end;
        }
    s.memmap = memmap_value(p.maps);
    return s;
}

Bytes message(const ProcessSnapshot &proc, const Shared &shared, const TaskSnapshot &task,
              const std::vector<uint32_t> *threads)
{
    // The records point into the task and the shared values: the message
    // is written once, into a buffer of its final size.
    struct Record {
        uint16_t type;
        const Bytes *value;
    };
    Bytes ids, cwd = cwd_value(task), vm, regs, lim;
    std::vector<Record> recs;
    if (threads != nullptr) {
        if (threads->size() > kMaxThreadIds)
            throw std::length_error("a thread list names at most " + std::to_string(kMaxThreadIds) +
                                    " tasks, not " + std::to_string(threads->size()));
        for (uint32_t id : *threads)
            put_u32(ids, id);
        recs.push_back({MORTIX_TLV_THREADS, &ids});
    }
    recs.push_back({MORTIX_TLV_CWD, &cwd});
    if (task.has_vm) {
        vm = vm_value(proc, shared, task.vm);
        recs.push_back({MORTIX_TLV_VM, &vm});
    }
    if (task.has_regs) {
        regs = task.is_32bit ? regs_i386_value(task.regs) : regs_value(task.regs);
        recs.push_back({MORTIX_TLV_REGS, &regs});
        recs.push_back({MORTIX_TLV_STACK, &task.stack.bytes});
    }
    put_u32(lim, clamp32(task.rlimit_as));
    recs.push_back({MORTIX_TLV_MEMMAP, &shared.memmap});
    recs.push_back({MORTIX_TLV_RLIMIT_AS, &lim});

    size_t total = 32;
    for (const Record &r : recs) {
        if (r.value->size() > 65535)
            throw std::length_error("record " + std::to_string(r.type) + " of " +
                                    std::to_string(r.value->size()) + " bytes: a record holds at most 65535");
        total += (4 + r.value->size() + 3) & ~size_t{3};
    }
    Bytes m;
    m.reserve(total);
    put_u32(m, static_cast<uint32_t>(task.tid));
    put_u32(m, static_cast<uint32_t>(task.status));
    for (int i = 0; i < 4; ++i)
        put_u32(m, 0);
    put_u32(m, task.is_32bit ? MORTIX_ARCH_I386 : MORTIX_ARCH_X86_64);
    put_u32(m, static_cast<uint32_t>(recs.size()));
    for (const Record &r : recs) {
        const uint16_t hdr[2] = {r.type, static_cast<uint16_t>(r.value->size())}; // host order, as the driver writes it
        const auto *p = reinterpret_cast<const uint8_t *>(hdr);
        m.insert(m.end(), p, p + 4);
        m.insert(m.end(), r.value->begin(), r.value->end());
        m.resize((m.size() + 3) & ~size_t{3}, 0);
    }
    return m;
}

} // namespace

Bytes encode_message(const ProcessSnapshot &proc, const TaskSnapshot &task,
                     const std::vector<uint32_t> *threads)
{
    return message(proc, shared_of(proc), task, threads);
}

std::vector<Bytes> encode_process(const ProcessSnapshot &proc, std::vector<pid_t> *left_out)
{
    const size_t named = std::min(proc.tasks.size(), kMaxThreadIds + 1);
    std::vector<uint32_t> others;
    for (size_t i = 1; i < named; ++i)
        others.push_back(static_cast<uint32_t>(proc.tasks[i].tid));
    if (left_out != nullptr)
        for (size_t i = named; i < proc.tasks.size(); ++i)
            left_out->push_back(proc.tasks[i].tid);
    const Shared shared = shared_of(proc);
    std::vector<Bytes> msgs;
    msgs.reserve(named);
    for (size_t i = 0; i < named; ++i)
        msgs.push_back(message(proc, shared, proc.tasks[i], i == 0 && !others.empty() ? &others : nullptr));
    return msgs;
}

} // namespace mortix_capture
