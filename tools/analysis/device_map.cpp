// Module + offset from the device's own memory map, which gives only the
// 32-bit start address and name of each mapping.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "registers.h"
#include "unwind.h"

namespace mortix::analysis {

DeviceMap parse_device_map(const uint8_t *value, size_t length)
{
    DeviceMap map;
    size_t off = 0;
    while (off < length && value[off] != 0) {
        const char *name = reinterpret_cast<const char *>(value + off);
        const size_t name_len = strnlen(name, length - off);
        if (length - off < name_len + 1 + 4)
            break;
        DeviceMapEntry e;
        e.name.assign(name, name_len);
        std::memcpy(&e.start, value + off + name_len + 1, 4);
        map.push_back(std::move(e));
        off += name_len + 1 + 4;
    }
    return map;
}

namespace {

struct Span {
    uint64_t start, end;
    const std::string *name;
    uint64_t base; // lowest start of a mapping of the same file
};

// Each entry reaches up to the next higher start; only entries that name
// a file become modules.
std::vector<Span> spans_of(const DeviceMap &map)
{
    std::vector<const DeviceMapEntry *> sorted;
    for (const DeviceMapEntry &e : map)
        sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const DeviceMapEntry *a, const DeviceMapEntry *b) { return a->start < b->start; });
    std::vector<Span> spans;
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
        const DeviceMapEntry &e = *sorted[i];
        if (e.name.empty() || e.name[0] != '/' || sorted[i + 1]->start == e.start)
            continue;
        uint64_t base = e.start;
        for (const DeviceMapEntry *o : sorted)
            if (o->name == e.name) {
                base = std::min<uint64_t>(base, o->start);
                break; // sorted: the first of this name is the lowest
            }
        spans.push_back({e.start, sorted[i + 1]->start, &e.name, base});
    }
    return spans;
}

const Span *span_of(const std::vector<Span> &spans, uint64_t addr)
{
    auto it = std::upper_bound(spans.begin(), spans.end(), addr,
                               [](uint64_t a, const Span &s) { return a < s.start; });
    if (it == spans.begin())
        return nullptr;
    --it;
    return addr < it->end ? &*it : nullptr;
}

// The device map keeps the low 32 bits of each start, so a 64-bit value
// is placed by its low half.
uint64_t map_key(uint64_t value)
{
    return static_cast<uint32_t>(value);
}

Frame guess(uint64_t value, const Span *span, std::string origin)
{
    Frame f;
    f.pc = value;
    f.approximate = true;
    f.origin = std::move(origin);
    if (span != nullptr) {
        f.module = *span->name;
        f.offset = map_key(value) - span->base;
    }
    return f;
}

} // namespace

Backtrace approximate(const Task &task, const DeviceMap &map)
{
    Backtrace bt;
    bt.tid = task.tid;
    bt.address_bits = address_bits(task.arch);
    const EntryRegs regs = read_entry_regs(task.arch, task.regs);
    const std::vector<Span> spans = spans_of(map);
    if (!regs.error.empty()) {
        bt.stop_reason = regs.error;
        return bt;
    }
    bt.frames.push_back(guess(regs.pc, span_of(spans, map_key(regs.pc)), "pc"));
    if (regs.lr)
        bt.frames.push_back(guess(*regs.lr, span_of(spans, map_key(*regs.lr)), "lr"));
    // Stack words are not scanned: without the files nothing tells a
    // return address from any number that falls in a span.
    bt.stop_reason = "this build has no unwinder (libdw): only the registers' addresses are known";
    return bt;
}

} // namespace mortix::analysis
