// The report formats into a fixed buffer on the caller's stack and hands
// it on when the next piece may not fit.  Here every section (memory
// layout, each register set, the PowerPC block, stack, map, limit, and
// the complaints about short records) starts at every place in the last
// 720 bytes before each power-of-two buffer size from 4 KiB to 128 KiB;
// its text must be what the section prints on its own, and under the
// address sanitizer no byte may land past the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "msg_builder.h"
#include "mortix.h"
#include "report_output.h"

namespace {

using mortix_test::Msg;

// Every section after the filler, for one architecture.
Msg &add_sections(Msg &m, uint32_t arch)
{
    m.u32s(MORTIX_TLV_VM, {0x00400000, 0x00452000, 0x00652000, 0x00660000, 0x01a00000, 0x01a21000,
                           0xbee00000, 0xFFFFFFFFu});
    m.u32s(MORTIX_TLV_VM, {1}); // too short
    if (arch == MORTIX_ARCH_X86_64) {
        std::vector<uint64_t> regs(21);
        for (size_t i = 0; i < regs.size(); ++i)
            regs[i] = 0xFEDCBA9876543210ull - i;
        m.u64s(MORTIX_TLV_REGS, regs);
    } else {
        std::vector<uint32_t> regs(16);
        for (size_t i = 0; i < regs.size(); ++i)
            regs[i] = 0xFEDCBA98u - static_cast<uint32_t>(i);
        m.u32s(MORTIX_TLV_REGS, regs);
    }
    m.u32s(MORTIX_TLV_REGS, {1, 2, 3}); // wrong size
    if (arch == MORTIX_ARCH_PPC) {
        std::vector<uint32_t> block(350);
        for (uint32_t i = 0; i < 100; ++i) {
            block[2 * i] = 1000000000u + i; // ten-digit register numbers
            block[2 * i + 1] = 0xdead0000u + i;
        }
        for (uint32_t i = 200; i < 350; ++i)
            block[i] = 0x10001000u * i;
        m.u32s(MORTIX_TLV_PPC_SPR_TLB, block);
        m.u32s(MORTIX_TLV_PPC_SPR_TLB, {1}); // wrong size
    }
    std::vector<uint8_t> stack(37);
    for (size_t i = 0; i < stack.size(); ++i)
        stack[i] = static_cast<uint8_t>(i * 29);
    m.tlv(MORTIX_TLV_STACK, stack);
    std::string map = std::string(300, 'L') + '\0' + "\x01\x02\x03\x04" + "/lib/c.so" + '\0' + "\x05\x06\x07\x08";
    map += '\0';
    m.bytes_tlv(MORTIX_TLV_MEMMAP, map);
    m.u32s(MORTIX_TLV_RLIMIT_AS, {0xFFFFFFFFu});
    m.u32s(MORTIX_TLV_RLIMIT_AS, {});
    return m;
}

TEST(BufferEdge, EverySectionAtEveryPlaceBeforeTheBufferEnds)
{
    for (uint32_t arch : {MORTIX_ARCH_X86_64, MORTIX_ARCH_I386, MORTIX_ARCH_PPC}) {
        Msg alone(100, 0x0b, arch);
        const std::string tail = mortix_test::message_report(add_sections(alone, arch)).substr(1);
        for (size_t size = 4096; size <= 131072; size *= 2) {
            for (size_t fill = size - 720; fill <= size + 8; ++fill) {
                // Filler: "\n", a working directory of one or two bytes
                // (7 + c bytes) for the parity, then lists of thread ids
                // of one digit, 10 bytes a list and 2 an id.
                const size_t c = 1 + (fill + 1) % 2;
                const size_t half = (fill - 8 - c) / 2;
                const size_t lists = (half + 12004) / 12005;
                Msg m(100, 0x0b, arch);
                m.cwd(std::string(c, 'd'));
                std::string expected = "\nCWD: " + std::string(c, 'd') + "\n\n";
                const size_t ids = half - 5 * lists;
                for (size_t r = 0; r < lists; ++r) {
                    const size_t k = ids / lists + (r == 0 ? ids % lists : 0);
                    m.threads(std::vector<uint32_t>(k, 7));
                    expected += "Threads:";
                    for (size_t i = 0; i < k; ++i)
                        expected += " 7";
                    expected += "\n\n";
                }
                ASSERT_EQ(expected.size(), fill) << "filler";
                add_sections(m, arch);
                const std::string got = mortix_test::message_report(m);
                ASSERT_EQ(got.size(), expected.size() + tail.size()) << "arch " << arch << ", fill " << fill;
                ASSERT_TRUE(got.compare(0, expected.size(), expected) == 0 &&
                            got.compare(expected.size(), std::string::npos, tail) == 0)
                    << "arch " << arch << ", fill " << fill;
            }
        }
    }
}

} // namespace
