// Every form of the stack dump's whole lines against one snprintf per
// field: random bytes at addresses that cross the wrap at 2^32, line counts
// that leave the two-line form an odd line, and character columns made by
// hand (one printable run, a run reaching 0xFF, an empty one, and a column
// with gaps for the table).  Forms the CPU lacks are skipped, and say so.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "report/stack_lines.h"

namespace {

using mortix::CharColumn;
using mortix::StackLinesFn;

CharColumn run_column(int lo, int hi)
{
    CharColumn col{};
    for (int c = 0; c < 256; ++c)
        col.shown[c] = c >= lo && c <= hi ? static_cast<char>(c) : '.';
    col.range = true;
    col.lo = static_cast<unsigned char>(lo);
    col.hi = static_cast<unsigned char>(hi);
    return col;
}

std::string reference_lines(uint32_t addr, const std::vector<uint8_t> &v, const CharColumn &col)
{
    std::string out;
    char buf[16];
    for (size_t off = 0; off + 16 <= v.size(); off += 16) {
        std::snprintf(buf, sizeof buf, "0x%08X: ", static_cast<uint32_t>(addr + off));
        out += buf;
        for (size_t k = 0; k < 16; k += 4) {
            const uint32_t w = v[off + k] | v[off + k + 1] << 8 | v[off + k + 2] << 16 |
                               static_cast<uint32_t>(v[off + k + 3]) << 24;
            std::snprintf(buf, sizeof buf, "%08X ", w);
            out += buf;
        }
        for (size_t i = 0; i < 16; ++i)
            out += col.shown[v[off + i]];
        out += '\n';
    }
    return out;
}

struct Form {
    const char *name;
    StackLinesFn fn;
    bool available;
    bool needs_run;
};

void PrintTo(const Form &form, std::ostream *os) { *os << form.name; }

std::vector<Form> forms()
{
    std::vector<Form> all{{"table", mortix::stack_lines_table, true, false}};
#if defined(MORTIX_STACK_LINES_X86)
    all.push_back({"sse2", mortix::stack_lines_sse2, mortix::cpu_has_sse2(), true});
    all.push_back({"ssse3", mortix::stack_lines_ssse3, mortix::cpu_has_ssse3(), true});
    all.push_back({"avx2", mortix::stack_lines_avx2, mortix::cpu_has_avx2(), true});
#endif
#if defined(MORTIX_STACK_LINES_NEON)
    all.push_back({"neon", mortix::stack_lines_neon, mortix::cpu_has_neon(), true});
#endif
    return all;
}

class StackLines : public testing::TestWithParam<Form> {};

TEST_P(StackLines, MatchOneSnprintfPerField)
{
    const Form form = GetParam();
    if (!form.available)
        GTEST_SKIP() << "this CPU lacks " << form.name;
    std::vector<CharColumn> columns{run_column(0x20, 0x7E), run_column(0x21, 0xFF), run_column(0, 0xFF),
                                    run_column(0x80, 0x80)};
    if (!form.needs_run) {
        CharColumn gaps = run_column(0x20, 0x7E);
        for (int c = 0xA0; c < 256; c += 3)
            gaps.shown[c] = static_cast<char>(c);
        gaps.range = false;
        columns.push_back(gaps);
    }
    std::mt19937 rng(1222);
    const uint32_t starts[] = {0, 0x12345679, 0xFFFFFFF0, 0xFFFFFF37, 0x7FFFFFFD};
    for (const CharColumn &col : columns) {
        for (size_t lines : {0u, 1u, 2u, 3u, 7u, 64u, 129u}) {
            for (uint32_t addr : starts) {
                std::vector<uint8_t> v(lines * 16);
                for (auto &b : v)
                    b = static_cast<uint8_t>(rng());
                // Every byte value once, in the first 16 lines that exist.
                for (size_t i = 0; i < v.size() && i < 256; ++i)
                    v[i] = static_cast<uint8_t>(i * 7 + 3);
                // A guard byte after the text catches a line too long.
                std::string text(lines * mortix::kStackLineText + 1, '#');
                char *end = form.fn(&text[0], addr, v.data(), lines, col);
                ASSERT_EQ(end, &text[0] + lines * mortix::kStackLineText) << form.name << " " << lines;
                ASSERT_EQ(text.back(), '#');
                text.pop_back();
                ASSERT_EQ(text, reference_lines(addr, v, col))
                    << form.name << ", " << lines << " lines at " << addr << ", run " << int{col.lo} << "-"
                    << int{col.hi};
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryForm, StackLines, testing::ValuesIn(forms()),
                         [](const testing::TestParamInfo<Form> &form) { return std::string(form.param.name); });

// The report's choice: a column with gaps always goes to the table.
TEST(StackLinesChoice, AColumnWithGapsTakesTheTable)
{
    CharColumn gaps = run_column(0x20, 0x7E);
    gaps.range = false;
    EXPECT_EQ(mortix::pick_stack_lines(gaps), &mortix::stack_lines_table);
}

} // namespace
