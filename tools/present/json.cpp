/*
 * Builds the JSON document of a record straight from the bytes of its messages. record_json()
 * writes the pid list and calls message_json() for each message, which walks the typed records
 * once and hands register, map and PowerPC blocks to their own parsers. A parser that meets a
 * malformed record adds a reason to the shared list of corrupt records and returns null or what it
 * has read so far, so one bad record does not cost the rest of the document. json_line() then
 * turns the finished document into text.
 */
#include "json.h"

#include "message/format.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "text.h"

namespace mortix_tool {

using json = nlohmann::ordered_json;

namespace {

using mortix::Record;

// Copied with memcpy because a value inside a message may sit at any alignment. The bytes are
// taken in the host's order, and the caller must have checked that four of them are there.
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

// The order is that of the words in the block, since registers() pairs name i with the word at
// byte 8 * i: "rip" is entry 16 and is read from byte 128.
const char *const kRegs64[mortix::kRegsX86_64Words] = {"r15", "r14", "r13", "r12", "rbp", "rbx", "r10",
                                 "r11", "r9",  "r8",  "rax", "rcx", "rdx", "rsi",
                                 "rdi", "orig_rdx", "rip", "cs", "eflags", "rsp", "ss"};
// Here the words are four bytes wide: "eip" is entry 11 and is read from byte 44, "esp" is entry
// 14 and is read from byte 56.
const char *const kRegs32[mortix::kRegsI386Words] = {"ebx", "ecx", "edx", "esi", "edi",  "ebp",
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

json corrupt(const Record &t, const std::string &reason)
{
    return json{{"type", t.type}, {"length", t.length}, {"reason", reason}};
}

// The length must match exactly, or the result is null with a note in bad; a partial object would
// give registers under the wrong names if the layout differed. Architectures other than x86_64
// take the 32-bit layout.
json registers(uint32_t arch, const Record &t, json &bad)
{
    json regs = json::object();
    if (arch == MORTIX_ARCH_X86_64) {
        if (t.length != mortix::kRegsX86_64Bytes) {
            bad.push_back(corrupt(t, "register block is not " +
                                         std::to_string(mortix::kRegsX86_64Bytes) + " bytes"));
            return nullptr;
        }
        for (uint32_t i = 0; i < mortix::kRegsX86_64Words; ++i)
            regs[kRegs64[i]] = load_u64(t.value + sizeof(uint64_t) * i);
    } else {
        if (t.length != mortix::kRegsI386Bytes) {
            bad.push_back(corrupt(t, "register block is not " +
                                         std::to_string(mortix::kRegsI386Bytes) + " bytes"));
            return nullptr;
        }
        for (uint32_t i = 0; i < mortix::kRegsI386Words; ++i)
            regs[kRegs32[i]] = load_u32(t.value + sizeof(uint32_t) * i);
    }
    return regs;
}

// An entry is a name, its zero byte and a 4-byte address, with no padding; an empty name ends the
// list. For "libc.so" at offset 0 the address is at 8 and the next entry at 12.
json memory_map(const Record &t, json &bad)
{
    json map = json::array();
    size_t off = 0;
    while (off < t.length && t.value[off] != 0) {
        const auto *name = reinterpret_cast<const char *>(t.value + off);
        const size_t len = strnlen(name, t.length - off);
        // The 1 is the name's zero byte and the 4 its address. A name without a zero byte makes
        // strnlen stop at the record's end, so this test fails too and the address is not read.
        // Entries parsed before stay in the map.
        if (off + len + 1 + 4 > t.length) {
            bad.push_back(corrupt(t, "memory map entry runs past the record"));
            return map;
        }
        map.push_back(json{{"name", std::string(name, len)},
                           {"address", load_u32(t.value + off + len + 1)}});
        off += len + 5;
    }
    // The loop stops at a zero byte or when the bytes run out, and only the second is an error. A
    // record of length 0 therefore gives an empty array and a corrupt entry.
    if (off >= t.length)
        bad.push_back(corrupt(t, "memory map has no end marker"));
    return map;
}

json ppc(const Record &t, json &bad)
{
    // The one length check covers every fixed offset read below, so the loops need no bounds tests
    // of their own.
    if (t.length != mortix::kPpcBlockBytes) {
        bad.push_back(corrupt(t, "PowerPC block is not " + std::to_string(mortix::kPpcBlockBytes) +
                                     " bytes"));
        return nullptr;
    }
    json spr = json::array();
    for (uint32_t i = 0; i < mortix::kPpcSprPairs; ++i) {
        const uint8_t *pair = t.value + offsetof(ppc_spr_tlb_t, spr) + sizeof(ppc_spr_tlb_t::spr[0]) * i;
        const uint32_t num = load_u32(pair);
        // Number 0 ends the list early; the pairs after it are unused and are left out.
        if (num == 0)
            break;
        spr.push_back(json{{"number", static_cast<int32_t>(num)}, {"value", load_u32(pair + 4)}});
    }
    // Both tables share one entry layout of five 32-bit words and differ only in where they start.
    // Entries of zeros are kept, so the position in the array is the entry's index.
    auto tlb = [&](size_t base) {
        json entries = json::array();
        for (uint32_t i = 0; i < mortix::kPpcTlbEntries; ++i) {
            const uint8_t *e = t.value + base + mortix::kPpcTlbEntryBytes * i;
            entries.push_back(json{{"mas0", load_u32(e)},
                                   {"mas1", load_u32(e + 4)},
                                   {"mas2", load_u32(e + 8)},
                                   {"mas3", load_u32(e + 12)},
                                   {"mas7", load_u32(e + 16)}});
        }
        return entries;
    };
    return json{{"spr", spr}, {"tlb0", tlb(mortix::kPpcTlb0Offset)}, {"tlb1", tlb(mortix::kPpcTlb1Offset)}};
}

} // namespace

// Makes one pass over the records and writes the fields at the end in a fixed order, whatever
// order the records came in. A kind that does not occur stays null.
json message_json(const mortix_msg_t *msg)
{
    const auto status = static_cast<uint32_t>(msg->status);
    const uint32_t low = status & mortix::kStatusSignalMask;
    json task;
    task["pid"] = msg->pid;
    task["status"] = msg->status;
    if (low == 0) {
        task["class"] = "exited";
        task["exit_code"] = (status >> mortix::kStatusExitShift) & mortix::kStatusExitMask;
        task["signal"] = nullptr;
        task["core"] = false;
    } else if (low == mortix::kStatusStopped) {
        task["class"] = "stopped";
        task["exit_code"] = nullptr;
        task["signal"] = nullptr;
        task["core"] = false;
    } else {
        task["class"] = "signalled";
        task["exit_code"] = nullptr;
        task["signal"] = low;
        task["core"] = (status & mortix::kStatusCoreDumped) != 0;
    }
    task["arch"] = msg->arch;
    task["arch_name"] = arch_name(msg->arch);

    // Null means that the record is absent, which differs from an empty one: a leading thread list
    // without ids gives an empty array.
    json threads = nullptr, cwd = nullptr, regs = nullptr, stack = nullptr, layout = nullptr,
         map = nullptr, rlimit = nullptr, ppc_block = nullptr;
    json bad = json::array(), other = json::array();
    bool have_cwd = false, have_regs = false, have_layout = false, have_map = false,
         have_rlimit = false, have_ppc = false;
    // The stack section is labelled like the text report's: stack pointer
    // from the last register record, stack top from the last layout record.
    uint32_t sp = 0, top = 0;
    bool have_stack_tlv = false;
    Record stack_tlv{};

    uint32_t spo = 0;
    const bool has_sp = mortix::stack_pointer_offset(msg->arch, &spo);
    size_t index = 0;
    for (const Record t : mortix::message_records(msg)) {
        // The count covers records of all kinds, so a thread list behind any other record is not
        // first and is passed over.
        const bool first = index++ == 0;
        switch (t.type) {
        case MORTIX_TLV_THREADS:
            // Only a leading thread list names further tasks.
            if (first) {
                threads = json::array();
                // Testing k + 4 drops an incomplete id at the end: a length of 10 gives the ids at
                // 0 and 4 and ignores the last two bytes.
                for (size_t k = 0; k + 4 <= t.length; k += 4)
                    threads.push_back(load_u32(t.value + k));
            }
            break;
        case MORTIX_TLV_CWD:
            // The flag is set before the length is looked at, so an empty first record leaves cwd
            // null and later ones do not replace it.
            if (!have_cwd) {
                have_cwd = true;
                if (t.length != 0)
                    cwd = std::string(reinterpret_cast<const char *>(t.value),
                                      strnlen(reinterpret_cast<const char *>(t.value), t.length));
            }
            break;
        case MORTIX_TLV_VM:
            // A short record leaves before have_layout is set, so a later whole one can still
            // supply the layout.
            if (t.length < mortix::kVmBytes) {
                bad.push_back(corrupt(t, "memory layout is shorter than " +
                                             std::to_string(mortix::kVmBytes) + " bytes"));
                break;
            }
            // Taken from each whole record, so the last one wins, while the layout object below is
            // from the first.
            top = load_u32(t.value + mortix::kVmStackTopOffset);
            if (!have_layout) {
                have_layout = true;
                // Held in 64 bits because the product with the page size can pass 32 bits:
                // 2,000,000 pages of 4096 bytes are 8,192,000,000 bytes, or 8,000,000 kB. The page
                // size is that of the machine running this code.
                const uint64_t pages = load_u32(t.value + mortix::kVmPagesOffset);
                layout = json{{"code_start", load_u32(t.value)},
                              {"code_end", load_u32(t.value + 4)},
                              {"data_start", load_u32(t.value + 8)},
                              {"data_end", load_u32(t.value + 12)},
                              {"brk_start", load_u32(t.value + 16)},
                              {"brk_end", load_u32(t.value + 20)},
                              {"stack_top", top},
                              {"total_pages", pages},
                              {"total_kb", pages * static_cast<uint64_t>(getpagesize()) / 1024}};
            }
            break;
        case MORTIX_TLV_REGS:
            if (has_sp && t.length >= spo + 4)
                sp = load_u32(t.value + spo);
            if (!have_regs) {
                // Set before parsing, so a malformed first block is reported and not replaced by a
                // later one. The map and PowerPC records follow the same rule.
                have_regs = true;
                regs = registers(msg->arch, t, bad);
            }
            break;
        case MORTIX_TLV_STACK:
            // Only noted here, because the records that give its address and top may still follow.
            if (!have_stack_tlv) {
                have_stack_tlv = true;
                stack_tlv = t;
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
            // Each short record is reported, even after a good one, and does not use up the first
            // place.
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
    // Built after the walk, when sp and top have their final values; either is 0 if no usable
    // record gave it.
    if (have_stack_tlv)
        stack = json{{"address", sp},
                     {"top", top},
                     {"length", stack_tlv.length},
                     {"bytes", hex_bytes(stack_tlv.value, stack_tlv.length)}};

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

// Gathers pointers, not copies, so the record must stay in place until the call returns.
json record_json(mortix_entry_t *record, const std::vector<int32_t> &missing)
{
    uint32_t n = 0;
    const int32_t *pids = libmortix_get_pid_array(record, &n);
    std::vector<const mortix_msg_t *> msgs;
    for (mortix_payload_t *p = libmortix_get_first_payload(record); p != nullptr;
         p = libmortix_get_next_payload(p))
        msgs.push_back(libmortix_get_msg(p));
    return record_json(std::vector<int32_t>(pids, pids + n), msgs, missing);
}

json record_json(const std::vector<int32_t> &pids, const std::vector<const mortix_msg_t *> &msgs,
                 const std::vector<int32_t> &missing)
{
    json doc;
    // The first pid names the record, and an empty pid array gives null.
    doc["pid"] = !pids.empty() ? json(pids[0]) : json(nullptr);
    doc["pids"] = pids;
    doc["complete"] = missing.empty();
    doc["missing"] = missing;
    json tasks = json::array();
    for (const mortix_msg_t *msg : msgs)
        tasks.push_back(message_json(msg));
    doc["tasks"] = tasks;
    return doc;
}

std::string json_line(const json &doc)
{
    // An indent of -1 keeps the document free of line breaks, and those inside strings are
    // escaped, so one document is one line. Without the replace handler, dump() would throw on the
    // first invalid UTF-8 byte, such as one in a cwd.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace mortix_tool
