// Register set and PowerPC sections.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden_registers.h"
#include "msg_builder.h"
#include "report_output.h"
#include "mortix.h"
#include "report/registers.h"

using mortix_test::kI386SetA0;
using mortix_test::Msg;
using mortix_test::stream_text;

namespace {

// Checks the printed register block and the PowerPC special-register and TLB block, along with the
// message that replaces each when its size is wrong. Small helpers build a message with one
// record, step over the 32-byte header to that record and capture what the dump function writes.
// Blocks are filled with counting values, so a word printed in the wrong place changes the text.
// The last test goes through mortix_dump_logs instead, to show that the architecture code does not
// decide whether the PowerPC block is printed.
constexpr uint32_t kNoArch = 0xFFFFFFFFu;

// The register section of the message's first record, and dump_registers'
// result.
std::string regs(const Msg &m, int *result)
{
    const mortix_msg_t *msg = m.get();
    const auto *tlv = reinterpret_cast<const mortix_tlv_t *>(
        reinterpret_cast<const unsigned char *>(msg) + 32);
    // The lambda stores the result while stream_text runs, so *result is set by the time the text
    // is returned.
    return stream_text([&](FILE *s) { *result = dump_registers(msg, tlv, s); });
}

std::string ppc(const Msg &m)
{
    const mortix_msg_t *msg = m.get();
    const auto *tlv = reinterpret_cast<const mortix_tlv_t *>(
        reinterpret_cast<const unsigned char *>(msg) + 32);
    return stream_text([&](FILE *s) { dump_ppc_spr_tlb(s, tlv); });
}

// Sixteen distinct words make 64 bytes, the exact size the i386 layout requires.
std::vector<uint32_t> i386_block()
{
    std::vector<uint32_t> w(16);
    for (uint32_t k = 0; k < 16; ++k)
        w[k] = 0xA0000000u + k;
    return w;
}

} // namespace

// The i386 layout is the fallback: PPC, MIPS and unknown codes such as 5 print the same text from
// the same 64 bytes.
TEST(Registers, I386SetForEveryCodeButX8664)
{
    for (uint32_t arch : {uint32_t{MORTIX_ARCH_I386}, uint32_t{MORTIX_ARCH_PPC},
                          uint32_t{MORTIX_ARCH_MIPS}, 0u, 5u, kNoArch}) {
        SCOPED_TRACE(arch);
        // The start value of -100 can't equal a text length, so a result that was never written
        // fails the check below.
        int result = -100;
        EXPECT_EQ(regs(Msg(1, 0x0b, arch).u32s(MORTIX_TLV_REGS, i386_block()), &result), kI386SetA0);
        EXPECT_EQ(result, static_cast<int>(kI386SetA0.size()));
    }
}

// The 21 words differ in their low digits, so two registers exchanged in the output can't go
// unnoticed. At 8 bytes each they make the required 168 bytes.
TEST(Registers, X8664SetSwapsR11AndR10)
{
    std::vector<uint64_t> w(21);
    for (uint32_t k = 0; k < 21; ++k)
        w[k] = 0x8000000000000000ull + k;
    const std::string &expected = mortix_test::kX8664Set80;
    int result = -100;
    EXPECT_EQ(regs(Msg(1, 0x0b, MORTIX_ARCH_X86_64).u64s(MORTIX_TLV_REGS, w), &result), expected);
    EXPECT_EQ(result, static_cast<int>(expected.size()));
}

TEST(Registers, X8664WordsReadHighHalfFirstFromUnalignedValue)
{
    // The value starts 4 bytes after an 8-byte boundary of the message.
    std::vector<uint64_t> w(21, 0);
    // Word 0 prints as R15 and word 20 as SS. The two halves differ, so printing the low one first
    // would give 89ABCDEF01234567. The low half of SS, 00000001, also shows that leading zeros are
    // kept within a word.
    w[0] = 0x0123456789ABCDEFull;
    w[20] = 0xFEDCBA9800000001ull;
    int result = 0;
    const std::string out = regs(Msg(1, 0x0b, MORTIX_ARCH_X86_64).u64s(MORTIX_TLV_REGS, w), &result);
    EXPECT_NE(out.find("    R15 0123456789ABCDEF       R14 0000000000000000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    SS  FEDCBA9800000001\n\n"), std::string::npos) << out;
}

// The architecture alone picks the required size, 168 for x86-64 and 64 otherwise. A 168-byte
// block is therefore still refused under i386. The lengths include zero, one byte off on either
// side, and 65535, the largest a 16-bit length can hold.
TEST(Registers, SizeMessages)
{
    struct SizeCase {
        uint32_t arch;
        uint16_t length;
        std::string expected;
    } cases[] = {
        {MORTIX_ARCH_X86_64, 64,
         "Corrupted register block with invalid size 64, pt_regs_x86_64_t, size = 168\n"},
        {MORTIX_ARCH_X86_64, 0,
         "Corrupted register block with invalid size 0, pt_regs_x86_64_t, size = 168\n"},
        {MORTIX_ARCH_X86_64, 167,
         "Corrupted register block with invalid size 167, pt_regs_x86_64_t, size = 168\n"},
        {MORTIX_ARCH_X86_64, 65535,
         "Corrupted register block with invalid size 65535, pt_regs_x86_64_t, size = 168\n"},
        {MORTIX_ARCH_I386, 0,
         "Corrupted register block with invalid size 0, pt_regs_i386_t, size = 64\n"},
        {MORTIX_ARCH_I386, 168,
         "Corrupted register block with invalid size 168, pt_regs_i386_t, size = 64\n"},
        {MORTIX_ARCH_PPC, 60,
         "Corrupted register block with invalid size 60, pt_regs_i386_t, size = 64\n"},
        {MORTIX_ARCH_MIPS, 144,
         "Corrupted register block with invalid size 144, pt_regs_i386_t, size = 64\n"},
        {kNoArch, 65, "Corrupted register block with invalid size 65, pt_regs_i386_t, size = 64\n"},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.expected);
        int result = -100;
        // The bytes are nonzero and the comparison is exact, so register text printed beside the
        // size message would fail the test.
        const std::vector<uint8_t> value(c.length, 0x5A);
        EXPECT_EQ(regs(Msg(1, 0x0b, c.arch).tlv(MORTIX_TLV_REGS, value), &result), c.expected);
        EXPECT_EQ(result, static_cast<int>(c.expected.size()));
    }
}

namespace {

// A PowerPC block: pairs as given (the rest zero), TLB words counting up
// from 0xC0000000 so every entry and word is told apart.
class PpcBlock {
public:
    // Takes at most 100 pairs. They fill words 0 to 199 and the TLB words fill 200 to 349, 1400
    // bytes in total. A pair at index 100 would land on words 200 and 201 and be overwritten by
    // the second loop.
    explicit PpcBlock(const std::vector<std::pair<uint32_t, uint32_t>> &pairs)
        : words_(350, 0)
    {
        for (size_t i = 0; i < pairs.size(); ++i) {
            words_[2 * i] = pairs[i].first;
            words_[2 * i + 1] = pairs[i].second;
        }
        for (uint32_t i = 0; i < 150; ++i)
            words_[200 + i] = 0xC0000000u + i;
    }
    Msg msg(uint32_t arch = MORTIX_ARCH_PPC) const
    {
        return Msg(1, 0x0b, arch).u32s(MORTIX_TLV_PPC_SPR_TLB, words_);
    }
    // The text that follows the special-register lines, built from this block's own TLB words so
    // that it always matches what msg() sends.
    std::string tail() const
    {
        return mortix_test::kTlbHeading + mortix_test::tlb_lines(&words_[200]) + "\n\n";
    }
    std::vector<uint32_t> words_;
};

} // namespace

// Pairs print four to a line, with the newline after the fourth, so five pairs leave the last line
// open and the TLB heading continues from it. A zero number ends the list even when later pairs
// are set, whereas a zero value is printed.
TEST(PpcSprTlb, SpecialRegisterLines)
{
    using mortix_test::kSprHeading;
    std::vector<std::pair<uint32_t, uint32_t>> eight, hundred;
    for (uint32_t i = 1; i <= 8; ++i)
        eight.push_back({i, 0x10 + i});
    for (uint32_t i = 1; i <= 100; ++i)
        hundred.push_back({i, i});
    std::string hundred_lines;
    for (uint32_t i = 1; i <= 100; i += 4) {
        // A pair takes 19 characters while its number fits in four digits, so a line needs 4 * 19
        // + 1 = 77 plus the terminator.
        char line[128];
        std::snprintf(line, sizeof line, "spr%4u: %08X  spr%4u: %08X  spr%4u: %08X  spr%4u: %08X  \n",
                      i, i, i + 1, i + 1, i + 2, i + 2, i + 3, i + 3);
        hundred_lines += line;
    }
    const std::string line1 =
        "spr   1: 00000011  spr   2: 00000012  spr   3: 00000013  spr   4: 00000014  \n";
    const std::string line2 =
        "spr   5: 00000015  spr   6: 00000016  spr   7: 00000017  spr   8: 00000018  \n";

    // Numbers print as signed with a minimum width of four: 0xFFFFFFFF becomes "  -1", while
    // 0x80000001 and 12345 widen the column instead of being cut.
    struct SprCase {
        const char *name;
        PpcBlock block;
        std::string lines;
    } cases[] = {
        {"first number 0", PpcBlock({{0, 0x1234}, {5, 6}}), ""},
        {"eight pairs", PpcBlock(eight), line1 + line2},
        {"five pairs, open last line",
         PpcBlock({eight.begin(), eight.begin() + 5}), line1 + "spr   5: 00000015  "},
        {"zero number ends the list",
         PpcBlock({{1, 0x11}, {2, 0x12}, {0, 0x99}, {4, 0x14}}),
         "spr   1: 00000011  spr   2: 00000012  "},
        {"value 0 printed", PpcBlock({{7, 0}}), "spr   7: 00000000  "},
        {"signed numbers",
         PpcBlock({{0x80000001u, 0xFFFFFFFFu}, {0xFFFFFFFFu, 1}, {12345, 2}, {1023, 0xABCDEF01u}}),
         "spr-2147483647: FFFFFFFF  spr  -1: 00000001  spr12345: 00000002  spr1023: ABCDEF01  \n"},
        // All 100 numbers set: the words from byte 800 on are TLB only.
        {"100 pairs", PpcBlock(hundred), hundred_lines},
    };
    for (const SprCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ppc(c.block.msg()), kSprHeading + c.lines + c.block.tail());
    }
}

// The size must be exactly 1400: one byte less or more is refused, and so are 800 bytes, which
// would hold the pairs without the TLB words. Neither heading is printed then.
TEST(PpcSprTlb, SizeMessageOnly)
{
    for (uint16_t length : {uint16_t{0}, uint16_t{1399}, uint16_t{1401}, uint16_t{800}}) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> value(length, 0x01);
        EXPECT_EQ(ppc(Msg(1, 0x0b, MORTIX_ARCH_PPC).tlv(MORTIX_TLV_PPC_SPR_TLB, value)),
                  "Corrupted ppc spr tlb block with invalid size " + std::to_string(length) +
                      ", ppc_spr_tlb_t size = 1400\n");
    }
}

TEST(PpcSprTlb, PrintedInAnyArchitectureThroughTheReport)
{
    const PpcBlock block({{1, 2}});
    for (uint32_t arch : {uint32_t{MORTIX_ARCH_X86_64}, uint32_t{MORTIX_ARCH_I386}, 0u}) {
        SCOPED_TRACE(arch);
        // The message needs a name because msg points into it and is read later, inside the
        // lambda.
        const Msg m = block.msg(arch);
        const mortix_msg_t *msg = m.get();
        // The leading newline comes from mortix_dump_logs. Calling dump_ppc_spr_tlb directly, as
        // ppc() does, gives text that starts at the heading.
        EXPECT_EQ(stream_text([msg](FILE *s) { mortix_dump_logs(s, msg); }),
                  "\n" + mortix_test::kSprHeading + "spr   1: 00000002  " + block.tail());
    }
}
