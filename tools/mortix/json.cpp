/*
 * Turns binary crash messages into JSON documents. For a whole record, each payload's message
 * becomes one task object: its wait status is decoded, its type-length-value records are split
 * into a list, and one pass over that list fills the fields. Records that fail a length or format
 * check are noted in the task's list of corrupt records while the rest is still converted, so one
 * bad record does not cost the others. The record walk does no bounds checks of its own and relies
 * on messages that were checked before. The last function prints a document as a single line.
 */
#include "json.h"

#include <unistd.h>

#include <cstring>
#include <string>

namespace mortix_tool {

using json = nlohmann::ordered_json;

namespace {

// Reads four bytes in the host's byte order. The copy is needed because p may be unaligned, for
// instance after a name in the memory map; the caller makes sure that four bytes are there.
uint32_t load_u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint64_t load_u64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A view into the message and not a copy: value stays valid only as long as the message does.
// length counts the value's bytes, without the 4-byte header or the padding.
struct Tlv {
    uint16_t type;
    uint16_t length;
    const uint8_t *value;
};

// The records of a checked message, in message order.
std::vector<Tlv> records(const mortix_msg_t *msg)
{
    std::vector<Tlv> out;
    const auto *p = reinterpret_cast<const uint8_t *>(msg) + sizeof(mortix_msg_t);
    // The loop trusts tlv_count and the lengths it meets, so a message that was not checked could
    // lead it past the end.
    for (uint32_t i = 0; i < msg->tlv_count; ++i) {
        Tlv t;
        std::memcpy(&t.type, p, 2);
        std::memcpy(&t.length, p + 2, 2);
        t.value = p + 4;
        out.push_back(t);
        // Steps over the 4-byte header and the value, rounded up to a multiple of 4. A length of 5
        // gives (5 + 7) & ~3 = 12: 4 for the header, 5 for the value, 3 of padding. A length of 0
        // gives 4.
        p += (static_cast<uint32_t>(t.length) + 7u) & ~3u;
    }
    return out;
}

// The position in the table is the position in the register block: entry i names the 8 bytes at 8
// * i. The block length demanded in registers() follows from the 21 entries.
const char *const kRegs64[21] = {"r15", "r14", "r13", "r12", "rbp", "rbx", "r10",
                                 "r11", "r9",  "r8",  "rax", "rcx", "rdx", "rsi",
                                 "rdi", "orig_rdx", "rip", "cs", "eflags", "rsp", "ss"};
const char *const kRegs32[16] = {"ebx", "ecx", "edx", "esi", "edi",  "ebp",
                                 "eax", "xds", "xes", "xfs", "orig_eax", "eip",
                                 "xcs", "eflags", "esp", "xss"};

const char *arch_name(uint32_t arch)
{
    switch (arch) {
    case MORTIX_ARCH_I386:
        return "i386";
    case MORTIX_ARCH_PPC:
        return "ppc";
    case MORTIX_ARCH_MIPS:
        return "mips";
    case MORTIX_ARCH_X86_64:
        return "x86_64";
    default:
        return "unknown";
    }
}

// Where the stack pointer sits in a register block of this architecture,
// or -1 when the architecture has none.
int sp_offset(uint32_t arch)
{
    // The offsets must agree with the name tables: esp is entry 14 of kRegs32, 14 * 4 = 56, and
    // rsp is entry 19 of kRegs64, 19 * 8 = 152.
    switch (arch) {
    case MORTIX_ARCH_I386:
        return 56;
    case MORTIX_ARCH_PPC:
        return 4;
    case MORTIX_ARCH_MIPS:
        return 140;
    case MORTIX_ARCH_X86_64:
        return 152;
    default:
        return -1;
    }
}

// Two lower-case digits per byte, high half first and without separators: the bytes 0x0a 0xff give
// "0aff".
std::string hex_bytes(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// Keeps the type and length of a rejected record next to the reason, but not its bytes.
json corrupt(const Tlv &t, const char *reason)
{
    return json{{"type", t.type}, {"length", t.length}, {"reason", reason}};
}

// The block must have exactly the size its name table covers, 21 * 8 = 168 or 16 * 4 = 64 bytes,
// so the loops cannot read past the record. Any other length adds an entry to bad and returns JSON
// null.
json registers(uint32_t arch, const Tlv &t, json &bad)
{
    json regs = json::object();
    if (arch == MORTIX_ARCH_X86_64) {
        if (t.length != 168) {
            bad.push_back(corrupt(t, "register block is not 168 bytes"));
            return nullptr;
        }
        for (int i = 0; i < 21; ++i)
            regs[kRegs64[i]] = load_u64(t.value + 8 * i);
    } else {
        if (t.length != 64) {
            bad.push_back(corrupt(t, "register block is not 64 bytes"));
            return nullptr;
        }
        for (int i = 0; i < 16; ++i)
            regs[kRegs32[i]] = load_u32(t.value + 4 * i);
    }
    return regs;
}

// Entries lie back to back: a name, its NUL, then a 4-byte address. An empty name ends the list.
// When an entry is damaged, the ones before it are still returned and the damage is noted in bad.
json memory_map(const Tlv &t, json &bad)
{
    json map = json::array();
    size_t off = 0;
    while (off < t.length && t.value[off] != 0) {
        const auto *name = reinterpret_cast<const char *>(t.value + off);
        // The search for the NUL stops at the record's end. For a name without one, len covers all
        // that is left, and the check below then rejects the entry.
        const size_t len = strnlen(name, t.length - off);
        if (off + len + 1 + 4 > t.length) {
            bad.push_back(corrupt(t, "memory map entry runs past the record"));
            return map;
        }
        map.push_back(json{{"name", std::string(name, len)},
                           {"address", load_u32(t.value + off + len + 1)}});
        // 1 byte for the NUL and 4 for the address: after the name "libc" the next entry starts 9
        // bytes on.
        off += len + 5;
    }
    // Reached without a zero byte where a name would start. An empty record ends up here as well.
    if (off >= t.length)
        bad.push_back(corrupt(t, "memory map has no end marker"));
    return map;
}

// The fixed layout is 100 pairs of 8 bytes, then two tables of 15 entries of 20 bytes: 800 + 300 +
// 300 = 1400. The exact length check is what keeps the offsets 800 and 1100, and all reads behind
// them, inside the record.
json ppc(const Tlv &t, json &bad)
{
    if (t.length != sizeof(ppc_spr_tlb_t)) {
        bad.push_back(corrupt(t, "PowerPC block is not 1400 bytes"));
        return nullptr;
    }
    json spr = json::array();
    for (int i = 0; i < 100; ++i) {
        const uint32_t num = load_u32(t.value + 8 * i);
        // A register number of 0 marks the end of the used pairs, so the list can be shorter than
        // 100.
        if (num == 0)
            break;
        spr.push_back(json{{"number", static_cast<int32_t>(num)},
                           {"value", load_u32(t.value + 8 * i + 4)}});
    }
    auto tlb = [&](size_t base) {
        json entries = json::array();
        for (int i = 0; i < 15; ++i) {
            const uint8_t *e = t.value + base + 20 * i;
            entries.push_back(json{{"mas0", load_u32(e)},
                                   {"mas1", load_u32(e + 4)},
                                   {"mas2", load_u32(e + 8)},
                                   {"mas3", load_u32(e + 12)},
                                   {"mas7", load_u32(e + 16)}});
        }
        return entries;
    };
    return json{{"spr", spr}, {"tlb0", tlb(800)}, {"tlb1", tlb(1100)}};
}

} // namespace

json message_json(const mortix_msg_t *msg)
{
    const auto status = static_cast<uint32_t>(msg->status);
    // The low seven bits of a wait status tell how the task ended: 0 is an exit with the code in
    // the next byte, 0x7f a stop, anything else the signal, with 0x80 as the core flag. So 0x0300
    // is exit code 3, and 0x8b is signal 11 with a core.
    const uint32_t low = status & 0x7f;
    json task;
    task["pid"] = msg->pid;
    task["status"] = msg->status;
    if (low == 0) {
        task["class"] = "exited";
        task["exit_code"] = (status >> 8) & 0xff;
        task["signal"] = nullptr;
        task["core"] = false;
    } else if (low == 0x7f) {
        task["class"] = "stopped";
        task["exit_code"] = nullptr;
        task["signal"] = nullptr;
        task["core"] = false;
    } else {
        task["class"] = "signalled";
        task["exit_code"] = nullptr;
        task["signal"] = low;
        task["core"] = (status & 0x80) != 0;
    }
    task["arch"] = msg->arch;
    task["arch_name"] = arch_name(msg->arch);

    // Starting from null means every key appears in the task even when its record is absent, so a
    // reader can rely on the same set of keys.
    json threads = nullptr, cwd = nullptr, regs = nullptr, stack = nullptr, layout = nullptr,
         map = nullptr, rlimit = nullptr, ppc_block = nullptr;
    json bad = json::array(), other = json::array();
    // These flags make the first record of a kind count and later ones be ignored. They are
    // separate from the values because a record can be seen and still leave its value null.
    bool have_cwd = false, have_regs = false, have_layout = false, have_map = false,
         have_rlimit = false, have_ppc = false, have_stack = false;
    // The stack section is labelled like the text report's: stack pointer
    // from the last register record, stack top from the last layout record.
    uint32_t sp = 0, top = 0;
    const Tlv *stack_tlv = nullptr;

    const std::vector<Tlv> recs = records(msg);
    const int spo = sp_offset(msg->arch);
    for (size_t i = 0; i < recs.size(); ++i) {
        const Tlv &t = recs[i];
        switch (t.type) {
        case MORTIX_TLV_THREADS:
            // Only a leading thread list names further tasks.
            if (i == 0) {
                threads = json::array();
                for (size_t k = 0; k + 4 <= t.length; k += 4)
                    threads.push_back(load_u32(t.value + k));
            }
            break;
        case MORTIX_TLV_CWD:
            if (!have_cwd) {
                // Set even for an empty record, so a later directory cannot replace an empty first
                // one. The length bound on strnlen covers a path without a NUL.
                have_cwd = true;
                if (t.length != 0)
                    cwd = std::string(reinterpret_cast<const char *>(t.value),
                                      strnlen(reinterpret_cast<const char *>(t.value), t.length));
            }
            break;
        case MORTIX_TLV_VM:
            // The fields read below end at byte 32. A short record leaves have_layout unset, so a
            // later complete one can still supply the layout.
            if (t.length < 32) {
                bad.push_back(corrupt(t, "memory layout is shorter than 32 bytes"));
                break;
            }
            // Outside the test for the first record on purpose: each complete layout record
            // updates the stack top.
            top = load_u32(t.value + 24);
            if (!have_layout) {
                have_layout = true;
                // Held in 64 bits because the byte count can exceed 32: 1048576 pages of 4096
                // bytes are already 2^32. With that page size, 1000 pages give 4000 KB.
                const uint64_t pages = load_u32(t.value + 28);
                layout = json{{"code_start", load_u32(t.value)},
                              {"code_end", load_u32(t.value + 4)},
                              {"data_start", load_u32(t.value + 8)},
                              {"data_end", load_u32(t.value + 12)},
                              {"brk_start", load_u32(t.value + 16)},
                              {"brk_end", load_u32(t.value + 20)},
                              {"stack_top", load_u32(t.value + 24)},
                              {"total_pages", pages},
                              {"total_kb", pages * static_cast<uint64_t>(getpagesize()) / 1024}};
            }
            break;
        case MORTIX_TLV_REGS:
            // Taken from each register record that is long enough, even one whose block
            // registers() would reject. The test for a negative offset skips architectures without
            // a known position.
            if (spo >= 0 && t.length >= spo + 4)
                sp = load_u32(t.value + spo);
            if (!have_regs) {
                // Set before the block is decoded, so a bad first block leaves the registers null
                // and a later one is not tried.
                have_regs = true;
                regs = registers(msg->arch, t, bad);
            }
            break;
        case MORTIX_TLV_STACK:
            if (!have_stack) {
                have_stack = true;
                // The address stays valid after the loop because recs is const and its elements do
                // not move.
                stack_tlv = &t;
            }
            break;
        case MORTIX_TLV_PPC_SPR_TLB:
            if (!have_ppc) {
                have_ppc = true;
                ppc_block = ppc(t, bad);
            }
            break;
        case MORTIX_TLV_MEMMAP:
            if (!have_map) {
                have_map = true;
                map = memory_map(t, bad);
            }
            break;
        case MORTIX_TLV_RLIMIT_AS:
            if (t.length < 4) {
                bad.push_back(corrupt(t, "address-space limit is shorter than 4 bytes"));
            } else if (!have_rlimit) {
                have_rlimit = true;
                rlimit = load_u32(t.value);
            }
            break;
        default:
            other.push_back(json{{"type", t.type}, {"length", t.length}});
            break;
        }
    }
    // Built after the loop since a register or layout record may follow the stack record and still
    // change sp or top. Without such records both are 0.
    if (stack_tlv != nullptr)
        stack = json{{"address", sp},
                     {"top", top},
                     {"length", stack_tlv->length},
                     {"bytes", hex_bytes(stack_tlv->value, stack_tlv->length)}};

    // The JSON type keeps keys in the order of insertion, so these assignments fix the order in
    // the output.
    task["threads"] = threads;
    task["cwd"] = cwd;
    task["registers"] = regs;
    task["stack"] = stack;
    task["memory_layout"] = layout;
    task["memory_map"] = map;
    task["rlimit_as"] = rlimit;
    task["ppc_spr_tlb"] = ppc_block;
    task["corrupt_records"] = bad;
    task["other_records"] = other;
    return task;
}

// The missing pids come from the caller and are not worked out here; an empty list is what makes
// the record "complete". The first pid is read only if there is one, otherwise "pid" is null.
json record_json(mortix_entry_t *record, const std::vector<int32_t> &missing)
{
    uint32_t n = 0;
    const int32_t *pids = libmortix_get_pid_array(record, &n);
    json doc;
    doc["pid"] = n > 0 ? json(pids[0]) : json(nullptr);
    doc["pids"] = std::vector<int32_t>(pids, pids + n);
    doc["complete"] = missing.empty();
    doc["missing"] = missing;
    json tasks = json::array();
    for (mortix_payload_t *p = libmortix_get_first_payload(record); p != nullptr;
         p = libmortix_get_next_payload(p))
        tasks.push_back(message_json(libmortix_get_msg(p)));
    doc["tasks"] = tasks;
    return doc;
}

std::string json_line(const json &doc)
{
    // The indent of -1 puts everything on one line, without a newline at the end. Directory and
    // file names are raw bytes from the device, and the replace handler turns invalid UTF-8 into
    // U+FFFD where the default would throw.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace mortix_tool
