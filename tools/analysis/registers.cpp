#include "registers.h"

#include <algorithm>
#include <cstring>

#include "message/format.h"
#include "mortix.h"

namespace mortix::analysis {

namespace {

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
    uint32_t pc_at = 0, sp_at = 0;
    if (!mortix::program_counter_offset(arch, &pc_at) || !mortix::stack_pointer_offset(arch, &sp_at)) {
        r.error = "unknown architecture code " + std::to_string(arch);
        return r;
    }
    switch (arch) {
    case MORTIX_ARCH_X86_64: {
        if (block.size() != sizeof(pt_regs_x86_64_t)) {
            r.error = size_error("x86-64", block.size(), sizeof(pt_regs_x86_64_t));
            return r;
        }
        pt_regs_x86_64_t g;
        std::memcpy(&g, block.data(), sizeof g);
        // DWARF order: rax rdx rcx rbx rsi rdi rbp rsp r8..r15, then the
        // return-address column.
        r.dwarf = {g.rax, g.rdx, g.rcx, g.rbx, g.rsi, g.rdi, g.rbp, g.rsp, g.r8,
                   g.r9,  g.r10, g.r11, g.r12, g.r13, g.r14, g.r15, g.rip};
        // The header names the kernel's orig_ax word orig_rdx.
        r.syscall = static_cast<int64_t>(g.orig_rdx);
        break;
    }
    case MORTIX_ARCH_I386: {
        if (block.size() != sizeof(pt_regs_i386_t)) {
            r.error = size_error("i386", block.size(), sizeof(pt_regs_i386_t));
            return r;
        }
        pt_regs_i386_t g;
        std::memcpy(&g, block.data(), sizeof g);
        // DWARF order: eax ecx edx ebx esp ebp esi edi, then eip.
        r.dwarf = {g.eax, g.ecx, g.edx, g.ebx, g.esp, g.ebp, g.esi, g.edi, g.eip};
        r.syscall = static_cast<int32_t>(g.orig_eax);
        break;
    }
    default: {
        // PowerPC and MIPS: the pc, the stack pointer and the link register.
        uint32_t lr_at = 0;
        mortix::link_register_offset(arch, &lr_at);
        const size_t need = std::max({pc_at, sp_at, lr_at}) + sizeof(uint32_t);
        if (block.size() < need) {
            r.error = size_error(arch == MORTIX_ARCH_PPC ? "PowerPC" : "MIPS", block.size(), need);
            return r;
        }
        uint64_t lr = 0;
        mortix::link_register(arch, block.data(), block.size(), &lr);
        r.lr = lr;
        break;
    }
    }
    mortix::program_counter(arch, block.data(), block.size(), &r.pc);
    mortix::address_at(arch, block.data(), block.size(), sp_at, &r.sp);
    return r;
}

} // namespace mortix::analysis
