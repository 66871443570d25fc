// The register blocks of the device messages, read for unwinding.
//
// x86-64: pt_regs_x86_64_t (168 bytes); word 6 is R10 and word 7 R11.
// i386: pt_regs_i386_t (64 bytes).
// PowerPC: the kernel's pt_regs, gpr[0..31] then nip (byte 128) and link
// (byte 144).  MIPS: the o32 pt_regs, six pad words, regs[0..31] (ra at
// byte 148), lo, hi, then cp0_epc (byte 160).
#ifndef MORTIX_ANALYSIS_REGISTERS_H
#define MORTIX_ANALYSIS_REGISTERS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mortix::analysis {

struct EntryRegs {
    uint64_t pc = 0;
    uint64_t sp = 0;
    std::optional<uint64_t> lr;   // PowerPC and MIPS only
    std::vector<uint64_t> dwarf;  // x86: DWARF registers 0.., the return-address column last
    std::string error;            // set when the block cannot be read
};

// The registers of a block for architecture arch (MORTIX_ARCH_*).
EntryRegs read_entry_regs(uint32_t arch, const std::vector<uint8_t> &block);

// Bits of an address of arch: 64 for x86-64, else 32.
unsigned address_bits(uint32_t arch);

} // namespace mortix::analysis

#endif
