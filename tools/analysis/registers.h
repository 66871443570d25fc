// The register blocks of the device messages, read for unwinding.
//
// x86-64: pt_regs_x86_64_t (168 bytes); word 6 is R10 and word 7 R11.
// i386: pt_regs_i386_t (64 bytes).
// PowerPC: the kernel's 32-bit pt_regs, gpr[0..31] (r1, the stack
// pointer, at byte 4), nip (byte 128), msr, orig_gpr3, ctr, then link
// (byte 144).  MIPS: the o32 pt_regs, a 24-byte pad, regs[0..31] (sp at
// byte 140, ra at byte 148), cp0_status, hi, lo, cp0_badvaddr, cp0_cause,
// then cp0_epc (byte 172).  The stack pointers are those the message
// report reads (bytes 4 and 140).  A block too short for the pc and link
// register (148 bytes on PowerPC, 176 on MIPS) is refused with its size;
// the message report's own check of these blocks is only that they hold
// 64 bytes, which reaches neither.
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
