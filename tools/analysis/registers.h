// The register blocks of the device messages, read for unwinding.
//
// x86-64: pt_regs_x86_64_t (168 bytes); i386: pt_regs_i386_t (64 bytes).
// PowerPC and MIPS: the kernel's 32-bit blocks, of which only the program
// counter, the stack pointer and the link register are read.  Their
// positions are the message format's (message/format.h), the stack
// pointers being those the message report reads.  A PowerPC or MIPS
// block too short for all three (148 bytes on PowerPC, 176 on MIPS) is
// refused with its size; the message report's own check of these blocks
// is only that they hold 64 bytes, which reaches neither the program
// counter nor the link register.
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
    // x86: the system call the task was in when it stopped (orig_ax), -1
    // when it was in none, as a faulting task is.
    std::optional<int64_t> syscall;
    std::vector<uint64_t> dwarf;  // x86: DWARF registers 0.., the return-address column last
    std::string error;            // set when the block cannot be read
};

// The registers of a block for architecture arch (MORTIX_ARCH_*).
EntryRegs read_entry_regs(uint32_t arch, const std::vector<uint8_t> &block);

// Bits of an address of arch: 64 for x86-64, else 32.
unsigned address_bits(uint32_t arch);

} // namespace mortix::analysis

#endif
