#include "registers.h"

#include <cstring>

#include "mortix.h"

namespace mortix::analysis {

namespace {

uint64_t u64_at(const std::vector<uint8_t> &b, size_t off)
{
    uint64_t v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

uint32_t u32_at(const std::vector<uint8_t> &b, size_t off)
{
    uint32_t v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

std::string size_error(const char *what, size_t got, size_t want)
{
    return "register block of " + std::to_string(got) + " bytes, " + what + " needs " +
           std::to_string(want);
}

} // namespace

unsigned address_bits(uint32_t arch)
{
    return arch == MORTIX_ARCH_X86_64 ? 64 : 32;
}

EntryRegs read_entry_regs(uint32_t arch, const std::vector<uint8_t> &block)
{
    EntryRegs r;
    switch (arch) {
    case MORTIX_ARCH_X86_64: {
        if (block.size() != sizeof(pt_regs_x86_64_t)) {
            r.error = size_error("x86-64", block.size(), sizeof(pt_regs_x86_64_t));
            return r;
        }
        uint64_t w[21];
        for (size_t i = 0; i < 21; ++i)
            w[i] = u64_at(block, 8 * i);
        // DWARF order rax rdx rcx rbx rsi rdi rbp rsp r8..r15 rip, from the
        // block's r15 r14 r13 r12 rbp rbx r10 r11 r9 r8 rax rcx rdx rsi rdi
        // orig rip cs eflags rsp ss.
        r.dwarf = {w[10], w[12], w[11], w[5], w[13], w[14], w[4], w[19], w[9],
                   w[8],  w[6],  w[7],  w[3], w[2],  w[1],  w[0], w[16]};
        r.pc = w[16];
        r.sp = w[19];
        return r;
    }
    case MORTIX_ARCH_I386: {
        if (block.size() != sizeof(pt_regs_i386_t)) {
            r.error = size_error("i386", block.size(), sizeof(pt_regs_i386_t));
            return r;
        }
        uint32_t w[16];
        for (size_t i = 0; i < 16; ++i)
            w[i] = u32_at(block, 4 * i);
        // DWARF order eax ecx edx ebx esp ebp esi edi eip, from the block's
        // ebx ecx edx esi edi ebp eax xds xes xfs orig_eax eip xcs eflags esp xss.
        r.dwarf = {w[6], w[1], w[2], w[0], w[14], w[5], w[3], w[4], w[11]};
        r.pc = w[11];
        r.sp = w[14];
        return r;
    }
    case MORTIX_ARCH_PPC:
        if (block.size() < 148) {
            r.error = size_error("PowerPC", block.size(), 148);
            return r;
        }
        r.sp = u32_at(block, 4);
        r.pc = u32_at(block, 128);
        r.lr = u32_at(block, 144);
        return r;
    case MORTIX_ARCH_MIPS:
        if (block.size() < 176) {
            r.error = size_error("MIPS", block.size(), 176);
            return r;
        }
        r.sp = u32_at(block, 140);
        r.lr = u32_at(block, 148);
        r.pc = u32_at(block, 172);
        return r;
    default:
        r.error = "unknown architecture code " + std::to_string(arch);
        return r;
    }
}

} // namespace mortix::analysis
