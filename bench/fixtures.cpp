/*
 * Builds device messages in memory: an eight-word header, then type-length-value records appended
 * one by one, which the later functions chain into whole tasks and processes. Equal arguments give
 * equal bytes, so a fixture can be rebuilt wherever it is needed. Appending may move the buffer,
 * so a pointer from get() holds only until the next record is added.
 */
#include "fixtures.h"

#include <cstring>

namespace bench {

Msg::Msg(int32_t pid, int32_t status, uint32_t arch) : words_(8, 0)
{
    words_[0] = static_cast<uint32_t>(pid);
    words_[1] = static_cast<uint32_t>(status);
    words_[6] = arch;
}

Msg &Msg::tlv(uint16_t type, const void *value, size_t len)
{
    const size_t at = words_.size();
    // One word for the head plus the value rounded up to whole words: 5 bytes take 1 + 2 words,
    // and the three spare bytes stay zero. The head keeps the unrounded length in its upper 16
    // bits, so a value must stay below 65536 bytes; kStackBytes is the largest multiple of four
    // that fits.
    words_.resize(at + 1 + (len + 3) / 4, 0);
    const uint32_t head = type | static_cast<uint32_t>(len) << 16;
    words_[at] = head;
    // An empty vector may hand over a null pointer, which memcpy must not get even for zero bytes.
    if (len != 0)
        std::memcpy(&words_[at + 1], value, len);
    words_[7] += 1;
    return *this;
}

Msg &Msg::threads(const std::vector<uint32_t> &ids)
{
    return tlv(MORTIX_TLV_THREADS, ids.data(), ids.size() * 4);
}

std::vector<unsigned char> random_bytes(uint32_t seed, size_t n)
{
    std::vector<unsigned char> out(n);
    // Xorshift state; the + 1 keeps seed 0 from starting at zero, a state the shifts never leave.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
    return out;
}

Msg stack_message(const std::vector<unsigned char> &stack, uint32_t arch)
{
    Msg m(100, 0x8b, arch);
    m.tlv(MORTIX_TLV_STACK, stack.data(), stack.size());
    return m;
}

Msg task_message(int32_t pid, int32_t status, const std::vector<uint32_t> &threads,
                 size_t stack_bytes, size_t map_entries, uint32_t arch)
{
    Msg m(pid, status, arch);
    if (!threads.empty())
        m.threads(threads);
    const char cwd[] = "/var/lib/service/work";
    m.tlv(MORTIX_TLV_CWD, cwd, sizeof cwd);
    const uint32_t vm[8] = {0x00400000, 0x00452000, 0x00652000, 0x00660000,
                            0x01a00000, 0x01a21000, 0xbee00000, 0x2345};
    m.tlv(MORTIX_TLV_VM, vm, sizeof vm);
    if (arch == MORTIX_ARCH_X86_64) {
        uint64_t regs[21];
        for (int i = 0; i < 21; ++i)
            regs[i] = 0x00007ffc00000000ull * (i & 1) + 0x1111u * static_cast<unsigned>(i) + static_cast<unsigned>(pid);
        // Slot 19 is the one the yardstick reads as RSP, at byte 152.
        regs[19] = 0x00007ffcbee0f000ull;
        m.tlv(MORTIX_TLV_REGS, regs, sizeof regs);
    } else {
        uint32_t regs[16];
        for (int i = 0; i < 16; ++i)
            regs[i] = 0x01010101u * static_cast<unsigned>(i) + static_cast<unsigned>(pid);
        m.tlv(MORTIX_TLV_REGS, regs, sizeof regs);
    }
    const std::vector<unsigned char> stack = random_bytes(static_cast<uint32_t>(pid), stack_bytes);
    m.tlv(MORTIX_TLV_STACK, stack.data(), stack.size());
    // An entry is a name, its NUL and four address bytes, unaligned; the lone NUL after the loop
    // is an empty name that ends the list.
    std::string map;
    for (size_t i = 0; i < map_entries; ++i) {
        const std::string name = "/usr/lib/libservice-" + std::to_string(i) + ".so";
        map += name;
        map += '\0';
        const uint32_t addr = 0xb6000000u + 0x10000u * static_cast<uint32_t>(i);
        map.append(reinterpret_cast<const char *>(&addr), 4);
    }
    map += '\0';
    m.tlv(MORTIX_TLV_MEMMAP, map.data(), map.size());
    const uint32_t limit = 0xffffffffu;
    m.tlv(MORTIX_TLV_RLIMIT_AS, &limit, 4);
    return m;
}

std::vector<Msg> process_messages(int32_t first_pid, uint32_t tasks, bool descending,
                                  size_t stack_bytes, size_t map_entries)
{
    std::vector<uint32_t> ids;
    for (uint32_t i = 1; i < tasks; ++i)
        ids.push_back(static_cast<uint32_t>(first_pid) + i);
    std::vector<Msg> out;
    out.push_back(task_message(first_pid, 0x0b, ids, stack_bytes, map_entries));
    for (uint32_t i = 1; i < tasks; ++i) {
        // With four tasks from pid 5000, descending gives 5003, 5002, 5001; the opening message
        // stays first either way.
        const uint32_t k = descending ? tasks - i : i;
        out.push_back(task_message(first_pid + static_cast<int32_t>(k), 0x0b, {}, stack_bytes, map_entries));
    }
    return out;
}

Msg ppc_message(int32_t pid)
{
    Msg m = task_message(pid, 0x86, {}, 64, 3, MORTIX_ARCH_PPC);
    // 350 words: 100 number-value pairs, then 150 words of TLB entries. Thirty pairs are filled,
    // and the zero number after them ends the list. Pair 7 has its top bit set, so a signed print
    // of the number shows it negative.
    uint32_t block[350] = {};
    for (uint32_t i = 0; i < 30; ++i) {
        block[2 * i] = i == 7 ? 0x80000001u : 256 + 17 * i;
        block[2 * i + 1] = 0xdead0000u + i;
    }
    for (uint32_t i = 200; i < 350; ++i)
        block[i] = 0x10001000u * i;
    m.tlv(MORTIX_TLV_PPC_SPR_TLB, block, sizeof block);
    return m;
}

} // namespace bench
