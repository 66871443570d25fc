// Each form of the stack dump's lines on its own, into a buffer, without
// the report or any stream around it: what a line costs on this CPU.
#include <benchmark/benchmark.h>

#include <vector>

#include "fixtures.h"
#include "report/stack_lines.h"

namespace {

mortix::CharColumn c_locale_column()
{
    mortix::CharColumn col{};
    for (int c = 0; c < 256; ++c)
        col.shown[c] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.';
    col.range = true;
    col.lo = 0x20;
    col.hi = 0x7E;
    return col;
}

void stack_lines(benchmark::State &state, mortix::StackLinesFn fn, bool available)
{
    if (!available) {
        state.SkipWithError("this CPU lacks the instructions");
        return;
    }
    const mortix::CharColumn col = c_locale_column();
    constexpr size_t kLines = 2048; // 32 KiB of stack, 130 KiB of text
    const std::vector<unsigned char> v = bench::random_bytes(3, kLines * mortix::kStackLineBytes);
    std::vector<char> text(kLines * mortix::kStackLineText);
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(text.data(), 0x7ffc1230u, v.data(), kLines, col));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
}

BENCHMARK_CAPTURE(stack_lines, table, mortix::stack_lines_table, true);
#if defined(MORTIX_STACK_LINES_X86)
BENCHMARK_CAPTURE(stack_lines, sse2, mortix::stack_lines_sse2, mortix::cpu_has_sse2());
BENCHMARK_CAPTURE(stack_lines, ssse3, mortix::stack_lines_ssse3, mortix::cpu_has_ssse3());
BENCHMARK_CAPTURE(stack_lines, avx2, mortix::stack_lines_avx2, mortix::cpu_has_avx2());
#endif
#if defined(MORTIX_STACK_LINES_NEON)
BENCHMARK_CAPTURE(stack_lines, neon, mortix::stack_lines_neon, mortix::cpu_has_neon());
#endif

} // namespace
