// Whole lines of the stack dump: "0x%08X: ", four "%08X " words and the
// sixteen characters of sixteen bytes, 65 bytes a line.  The crash's
// stack is the bulk of every report, so its lines have one plain form that
// runs anywhere and vector forms for x86 and for ARM with NEON; the report
// takes the best one the CPU and the character column allow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "report/out.h"

namespace mortix {

constexpr size_t kStackLineBytes = 16;
constexpr size_t kStackLineText = 65;

// Writes the lines of lines * 16 bytes from v, the first at address addr
// (the address wraps at 2^32), and returns the end of the text.
using StackLinesFn = char *(*)(char *p, uint32_t addr, const unsigned char *v, size_t lines,
                               const CharColumn &col);

// Any column.
char *stack_lines_table(char *p, uint32_t addr, const unsigned char *v, size_t lines,
                        const CharColumn &col);

#if defined(__x86_64__) || defined(__i386__)
#define MORTIX_STACK_LINES_X86 1
// Only for a column whose printable bytes are one run (col.range).  Each
// needs its instruction set: SSE2, SSSE3, AVX2.
char *stack_lines_sse2(char *p, uint32_t addr, const unsigned char *v, size_t lines,
                       const CharColumn &col);
char *stack_lines_ssse3(char *p, uint32_t addr, const unsigned char *v, size_t lines,
                        const CharColumn &col);
char *stack_lines_avx2(char *p, uint32_t addr, const unsigned char *v, size_t lines,
                       const CharColumn &col);
bool cpu_has_sse2();
bool cpu_has_ssse3();
bool cpu_has_avx2();
#endif

#if defined(__arm__) && defined(__ARM_PCS_VFP)
#define MORTIX_STACK_LINES_NEON 1
// Only for a column whose printable bytes are one run; needs NEON, which
// most ARMv7 cores have and the hard-float baseline does not promise.
char *stack_lines_neon(char *p, uint32_t addr, const unsigned char *v, size_t lines,
                       const CharColumn &col);
bool cpu_has_neon();
#endif

// The fastest form for this CPU and column.
StackLinesFn pick_stack_lines(const CharColumn &col);

} // namespace mortix
