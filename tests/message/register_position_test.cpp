// The program counter and link register of each architecture's register
// record, at the kernel's positions: i386 eip is word 11, x86-64 rip word
// 16 (64-bit); PowerPC nip and link follow gpr[32] (words 32 and 36);
// MIPS o32 has a 6-word pad, then regs[32] (ra is regs[31], word 37), then
// cp0_status, hi, lo, cp0_badvaddr, cp0_cause and cp0_epc (word 43).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "message/format.h"

namespace {

// A block of words words of width bytes, word k holding 0x1000 + k (the
// 64-bit words with a high half, so a 32-bit read is caught).
std::vector<unsigned char> numbered(size_t words, size_t width)
{
    std::vector<unsigned char> b(words * width);
    for (size_t k = 0; k < words; ++k) {
        const uint64_t v = 0x1000 + k + (width == 8 ? 0x7f0000000000ull : 0);
        std::memcpy(b.data() + k * width, &v, width);
    }
    return b;
}

TEST(RegisterPositions, ProgramCounterAndLinkRegister)
{
    struct Case {
        const char *name;
        uint32_t arch;
        size_t bytes, width; // the block's size and word width
        bool has_pc;
        uint64_t pc;
        bool has_lr;
        uint64_t lr;
    } cases[] = {
        {"i386", MORTIX_ARCH_I386, 64, 4, true, 0x1000 + 11, false, 0},
        {"x86-64", MORTIX_ARCH_X86_64, 168, 8, true, 0x7f0000000000ull + 0x1000 + 16, false, 0},
        {"PowerPC", MORTIX_ARCH_PPC, 176, 4, true, 0x1000 + 32, true, 0x1000 + 36},
        {"MIPS", MORTIX_ARCH_MIPS, 176, 4, true, 0x1000 + 43, true, 0x1000 + 37},
        // Cut one byte short of a register: that one is not read.
        {"x86-64 cut inside rip", MORTIX_ARCH_X86_64, 16 * 8 + 7, 8, false, 0, false, 0},
        {"PowerPC cut inside link", MORTIX_ARCH_PPC, 36 * 4 + 3, 4, true, 0x1000 + 32, false, 0},
        {"MIPS cut inside cp0_epc", MORTIX_ARCH_MIPS, 43 * 4 + 3, 4, false, 0, true, 0x1000 + 37},
        {"unknown architecture", 9, 176, 4, false, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> block = numbered(44, c.width);
        block.resize(c.bytes);
        uint64_t pc = 0, lr = 0;
        EXPECT_EQ(mortix::program_counter(c.arch, block.data(), block.size(), &pc), c.has_pc);
        if (c.has_pc) {
            EXPECT_EQ(pc, c.pc);
        }
        EXPECT_EQ(mortix::link_register(c.arch, block.data(), block.size(), &lr), c.has_lr);
        if (c.has_lr) {
            EXPECT_EQ(lr, c.lr);
        }
    }
}

} // namespace
