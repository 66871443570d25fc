/*
 * Turns raw stack bytes into finished 65-character dump lines, through one portable loop and
 * several vector loops that share a single line layout. pick_stack_lines chooses the loop from the
 * CPU and the character column, and the caller then runs it through the returned pointer. Each
 * loop writes straight to p without a bound check and adds no terminating NUL, so p needs room for
 * lines * 65 bytes and v must have lines * 16 readable ones. The loops keep no state between
 * calls: the returned end pointer is where further text goes on.
 */
#include "report/stack_lines.h"

#include <cstring>

#if defined(MORTIX_STACK_LINES_X86)
#include <immintrin.h>
#endif
#if defined(MORTIX_STACK_LINES_NEON)
#include <arm_neon.h>
#include <sys/auxv.h>
#endif

namespace mortix {

// Bytes are read before anything is stored, and the characters are
// gathered into two words, so the loop keeps to registers and whole stores.
char *stack_lines_table(char *p, uint32_t addr, const unsigned char *v, size_t lines,
                        const CharColumn &col)
{
    // With lines at 0 nothing is read or written and p comes back unchanged. addr is unsigned, so
    // a line at 0xFFFFFFF0 is followed by one at 0x00000000.
    for (size_t n = 0; n < lines; ++n, v += kStackLineBytes, addr += kStackLineBytes) {
        uint32_t w[4];
        // memcpy because v may have any alignment. The words take the host's byte order: on a
        // little-endian machine the bytes 78 56 34 12 give the value 0x12345678.
        std::memcpy(w, v, sizeof w);
        unsigned char b[16];
        std::memcpy(b, v, sizeof b);
        uint64_t lo = 0;
        uint64_t hi = 0;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            // The words are later copied out in memory order, so on a little-endian host byte i
            // must sit in bits 8*i to land at p[48 + i].
            const int shift = 8 * i;
#else
            // A big-endian host stores the top byte first, so character 0 needs shift 56 and
            // character 7 shift 0.
            const int shift = 56 - 8 * i;
#endif
            // The cast to unsigned char comes before the widening: a negative char would otherwise
            // be sign-extended and overwrite the characters above it.
            lo |= uint64_t{static_cast<unsigned char>(col.shown[b[i]])} << shift;
            hi |= uint64_t{static_cast<unsigned char>(col.shown[b[8 + i]])} << shift;
        }
        p[0] = '0';
        p[1] = 'x';
        hex8_pairs(p + 2, addr);
        p[10] = ':';
        p[11] = ' ';
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            // Word k takes 9 columns from 12 + 9 * k, that is 12, 21, 30 and 39. Its space falls
            // at 20, 29, 38 or 47, and the last one parts the words from the characters.
            hex8_pairs(p + 12 + 9 * k, w[k]);
            p[20 + 9 * k] = ' ';
        }
        std::memcpy(p + 48, &lo, 8);
        std::memcpy(p + 56, &hi, 8);
        p[64] = '\n';
        p += kStackLineText;
    }
    return p;
}

#if defined(MORTIX_STACK_LINES_X86)

// Line layout: 0-1 "0x", 2-9 address, 10-11 ": ", then the words at 12,
// 21, 30 and 39, each followed by a space, the characters at 48-63 and the
// newline at 64.  Every word's bytes are printed most significant first.

__attribute__((target("sse2"))) char *stack_lines_sse2(char *p, uint32_t addr, const unsigned char *v,
                                                      size_t lines, const CharColumn &col)
{
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i zero_digit = _mm_set1_epi8('0');
    // Between '9' + 1 (0x3A) and 'A' (0x41) lie 7 codes, which digits above 9 must skip.
    const __m128i letter_gap = _mm_set1_epi8(7);
    const __m128i run_lo = _mm_set1_epi8(static_cast<char>(col.lo));
    // The width of the printable run, not its end. For a run of 0x20 to 0x7E it is 0x5E.
    const __m128i run_span = _mm_set1_epi8(static_cast<char>(col.hi - col.lo));
    const __m128i dot = _mm_set1_epi8('.');
    for (size_t n = 0; n < lines; ++n, v += kStackLineBytes, addr += kStackLineBytes) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v));
        // SSE2 has no free byte shuffle, so the reversal takes two steps: 0xB1 swaps the 16-bit
        // halves of each word, then the shifts below swap the bytes in each half. 78 56 34 12
        // becomes 34 12 78 56, then 12 34 56 78.
        __m128i x = _mm_shufflehi_epi16(_mm_shufflelo_epi16(raw, 0xB1), 0xB1);
        x = _mm_or_si128(_mm_srli_epi16(x, 8), _mm_slli_epi16(x, 8));
        // There is no 8-bit shift either. The 16-bit one drags bits of the neighbouring byte into
        // the upper nibble, and the mask clears them.
        const __m128i high = _mm_and_si128(_mm_srli_epi16(x, 4), nibble);
        const __m128i low = _mm_and_si128(x, nibble);
        // Written out rather than a lambda: a lambda would not take this
        // function's target and could not be inlined where SSE2 is no baseline.
        const __m128i n01 = _mm_unpacklo_epi8(high, low);
        // Interleaving puts each byte's high digit directly before its low one. The lower half of
        // the register yields words 0 and 1, the upper half words 2 and 3.
        const __m128i n23 = _mm_unpackhi_epi8(high, low);
        // The compare gives 0xFF for nibbles above 9, so the gap is added only there: 0xB becomes
        // 0x30 + 0x0B + 7 = 0x42, 'B'. The compare is signed, which does no harm with values of 0
        // to 15.
        const __m128i w01 =
            _mm_add_epi8(_mm_add_epi8(n01, zero_digit), _mm_and_si128(_mm_cmpgt_epi8(n01, nine), letter_gap));
        const __m128i w23 =
            _mm_add_epi8(_mm_add_epi8(n23, zero_digit), _mm_and_si128(_mm_cmpgt_epi8(n23, nine), letter_gap));

        // Printable when byte - lo <= hi - lo, unsigned.
        const __m128i from_lo = _mm_sub_epi8(raw, run_lo);
        // SSE2 lacks an unsigned byte compare; min(x, span) == x says x <= span instead. With a
        // run of 0x20 to 0x7E, byte 0x1F wraps to 0xFF, exceeds 0x5E and becomes a dot.
        const __m128i printable = _mm_cmpeq_epi8(_mm_min_epu8(from_lo, run_span), from_lo);
        // Built from raw rather than x, since the characters appear in memory order while the
        // words are printed byte-reversed.
        const __m128i chars = _mm_or_si128(_mm_and_si128(printable, raw), _mm_andnot_si128(printable, dot));

        p[0] = '0';
        p[1] = 'x';
        hex8(p + 2, addr);
        p[10] = ':';
        p[11] = ' ';
        // Stores exactly 8 bytes, one word's digits, so the separators around it stay untouched.
        // The second word of a register is first shifted down by 8 bytes.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 12), w01);
        p[20] = ' ';
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 21), _mm_srli_si128(w01, 8));
        p[29] = ' ';
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 30), w23);
        p[38] = ' ';
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 39), _mm_srli_si128(w23, 8));
        p[47] = ' ';
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 48), chars);
        p[64] = '\n';
        p += kStackLineText;
    }
    return p;
}

namespace {

// An index with its top bit set makes the byte shuffle write 0, so pieces placed in different
// columns can be joined with a plain OR.
constexpr char Z = static_cast<char>(0x80); // a shuffle index that gives 0

// The same constants serve the 16-byte and, doubled, the 32-byte form: the
// shuffles of both work within 16-byte lanes, one line per lane.
#define MORTIX_HEX_DIGITS '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'
// Source indices that reverse the bytes within each of the four words.
#define MORTIX_WORD_BYTES_MSB_FIRST 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12
// Bytes 0-15 of a line: "0x", the address digits, ": ", w0's first four digits.
#define MORTIX_PLACE0_ADDR Z, Z, 0, 1, 2, 3, 4, 5, 6, 7, Z, Z, Z, Z, Z, Z
#define MORTIX_PLACE0_W01 Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 0, 1, 2, 3
// Zero wherever a digit goes and the literal character elsewhere. Each column must come from just
// one of the ORed pieces, so a change to the layout has to touch the PLACE and FIXED lists
// together.
#define MORTIX_FIXED0 '0', 'x', 0, 0, 0, 0, 0, 0, 0, 0, ':', ' ', 0, 0, 0, 0
// Bytes 16-31: w0's last four digits, a space, w1, a space, w2's first two.
#define MORTIX_PLACE1_W01 4, 5, 6, 7, Z, 8, 9, 10, 11, 12, 13, 14, 15, Z, Z, Z
// The first two digits of w2 land in columns 30 and 31; its other six open the next block.
#define MORTIX_PLACE1_W23 Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 0, 1
#define MORTIX_FIXED1 0, 0, 0, 0, ' ', 0, 0, 0, 0, 0, 0, 0, 0, ' ', 0, 0
// Bytes 32-47: w2's last six digits, a space, w3, a space.
#define MORTIX_PLACE2_W23 2, 3, 4, 5, 6, 7, Z, 8, 9, 10, 11, 12, 13, 14, 15, Z
#define MORTIX_FIXED2 0, 0, 0, 0, 0, 0, ' ', 0, 0, 0, 0, 0, 0, 0, 0, ' '

} // namespace

// Builds columns 0 to 47 as three full 16-byte blocks in registers instead of storing each field
// separately. It also finishes the odd line left by stack_lines_avx2.
__attribute__((target("ssse3"))) char *stack_lines_ssse3(char *p, uint32_t addr, const unsigned char *v,
                                                        size_t lines, const CharColumn &col)
{
    const __m128i hex = _mm_setr_epi8(MORTIX_HEX_DIGITS);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i msb_first = _mm_setr_epi8(MORTIX_WORD_BYTES_MSB_FIRST);
    const __m128i place0_addr = _mm_setr_epi8(MORTIX_PLACE0_ADDR);
    const __m128i place0_w01 = _mm_setr_epi8(MORTIX_PLACE0_W01);
    const __m128i fixed0 = _mm_setr_epi8(MORTIX_FIXED0);
    const __m128i place1_w01 = _mm_setr_epi8(MORTIX_PLACE1_W01);
    const __m128i place1_w23 = _mm_setr_epi8(MORTIX_PLACE1_W23);
    const __m128i fixed1 = _mm_setr_epi8(MORTIX_FIXED1);
    const __m128i place2_w23 = _mm_setr_epi8(MORTIX_PLACE2_W23);
    const __m128i fixed2 = _mm_setr_epi8(MORTIX_FIXED2);
    const __m128i run_lo = _mm_set1_epi8(static_cast<char>(col.lo));
    const __m128i run_span = _mm_set1_epi8(static_cast<char>(col.hi - col.lo));
    const __m128i dot = _mm_set1_epi8('.');
    for (size_t n = 0; n < lines; ++n, v += kStackLineBytes, addr += kStackLineBytes) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v));
        const __m128i x = _mm_shuffle_epi8(raw, msb_first);
        // The shuffle serves as a 16-entry lookup, with the nibble as index into the digits. The
        // mask is needed here too: a leftover top bit would give 0 instead of a digit.
        const __m128i high = _mm_shuffle_epi8(hex, _mm_and_si128(_mm_srli_epi16(x, 4), nibble));
        const __m128i low = _mm_shuffle_epi8(hex, _mm_and_si128(x, nibble));
        const __m128i w01 = _mm_unpacklo_epi8(high, low);
        const __m128i w23 = _mm_unpackhi_epi8(high, low);
        // Swapped so that the most significant byte comes first in the register: 0x12345678 lies
        // there as 12 34 56 78 and its digits come out in reading order.
        const __m128i a = _mm_cvtsi32_si128(static_cast<int>(__builtin_bswap32(addr)));
        // The 12 bytes beyond the address are zero and turn into '0' digits; place0_addr picks
        // only the first eight digits, so they never show.
        const __m128i a_digits = _mm_unpacklo_epi8(_mm_shuffle_epi8(hex, _mm_and_si128(_mm_srli_epi16(a, 4), nibble)),
                                                   _mm_shuffle_epi8(hex, _mm_and_si128(a, nibble)));

        const __m128i from_lo = _mm_sub_epi8(raw, run_lo);
        const __m128i printable = _mm_cmpeq_epi8(_mm_min_epu8(from_lo, run_span), from_lo);
        const __m128i chars = _mm_or_si128(_mm_and_si128(printable, raw), _mm_andnot_si128(printable, dot));

        const __m128i part0 = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(a_digits, place0_addr), _mm_shuffle_epi8(w01, place0_w01)), fixed0);
        const __m128i part1 = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(w01, place1_w01), _mm_shuffle_epi8(w23, place1_w23)), fixed1);
        const __m128i part2 = _mm_or_si128(_mm_shuffle_epi8(w23, place2_w23), fixed2);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), part0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16), part1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 32), part2);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 48), chars);
        p[64] = '\n';
        p += kStackLineText;
    }
    return p;
}

// Two lines at a time, one in each 16-byte lane.
__attribute__((target("avx2"))) char *stack_lines_avx2(char *p, uint32_t addr, const unsigned char *v,
                                                      size_t lines, const CharColumn &col)
{
    const __m256i hex = _mm256_setr_epi8(MORTIX_HEX_DIGITS, MORTIX_HEX_DIGITS);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i msb_first = _mm256_setr_epi8(MORTIX_WORD_BYTES_MSB_FIRST, MORTIX_WORD_BYTES_MSB_FIRST);
    const __m256i place0_addr = _mm256_setr_epi8(MORTIX_PLACE0_ADDR, MORTIX_PLACE0_ADDR);
    const __m256i place0_w01 = _mm256_setr_epi8(MORTIX_PLACE0_W01, MORTIX_PLACE0_W01);
    const __m256i fixed0 = _mm256_setr_epi8(MORTIX_FIXED0, MORTIX_FIXED0);
    const __m256i place1_w01 = _mm256_setr_epi8(MORTIX_PLACE1_W01, MORTIX_PLACE1_W01);
    const __m256i place1_w23 = _mm256_setr_epi8(MORTIX_PLACE1_W23, MORTIX_PLACE1_W23);
    const __m256i fixed1 = _mm256_setr_epi8(MORTIX_FIXED1, MORTIX_FIXED1);
    const __m256i place2_w23 = _mm256_setr_epi8(MORTIX_PLACE2_W23, MORTIX_PLACE2_W23);
    const __m256i fixed2 = _mm256_setr_epi8(MORTIX_FIXED2, MORTIX_FIXED2);
    const __m256i run_lo = _mm256_set1_epi8(static_cast<char>(col.lo));
    const __m256i run_span = _mm256_set1_epi8(static_cast<char>(col.hi - col.lo));
    const __m256i dot = _mm256_set1_epi8('.');
    size_t n = 0;
    // Written as n + 2 <= lines because lines - 2 would wrap for 0 or 1. Five lines take two
    // passes here and leave one for the call at the end.
    for (; n + 2 <= lines; n += 2, v += 2 * kStackLineBytes, addr += 2 * kStackLineBytes) {
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(v));
        const __m256i x = _mm256_shuffle_epi8(raw, msb_first);
        const __m256i high = _mm256_shuffle_epi8(hex, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
        const __m256i low = _mm256_shuffle_epi8(hex, _mm256_and_si256(x, nibble));
        // The unpacks work within each lane, which suits the layout: the low lane holds words 0
        // and 1 of the first line, the high lane those of the second.
        const __m256i w01 = _mm256_unpacklo_epi8(high, low);
        const __m256i w23 = _mm256_unpackhi_epi8(high, low);
        // One address per lane, in the lane's first four bytes, where the unpack below takes its
        // input.
        const __m256i a = _mm256_setr_epi32(static_cast<int>(__builtin_bswap32(addr)), 0, 0, 0,
                                            static_cast<int>(__builtin_bswap32(addr + 16)), 0, 0, 0);
        const __m256i a_digits =
            _mm256_unpacklo_epi8(_mm256_shuffle_epi8(hex, _mm256_and_si256(_mm256_srli_epi16(a, 4), nibble)),
                                 _mm256_shuffle_epi8(hex, _mm256_and_si256(a, nibble)));

        const __m256i from_lo = _mm256_sub_epi8(raw, run_lo);
        const __m256i printable = _mm256_cmpeq_epi8(_mm256_min_epu8(from_lo, run_span), from_lo);
        // The mask is 0xFF or 0 in each byte, so the blend takes the raw byte or the dot whole.
        const __m256i chars = _mm256_blendv_epi8(dot, raw, printable);

        const __m256i part0 = _mm256_or_si256(
            _mm256_or_si256(_mm256_shuffle_epi8(a_digits, place0_addr), _mm256_shuffle_epi8(w01, place0_w01)),
            fixed0);
        const __m256i part1 = _mm256_or_si256(
            _mm256_or_si256(_mm256_shuffle_epi8(w01, place1_w01), _mm256_shuffle_epi8(w23, place1_w23)),
            fixed1);
        const __m256i part2 = _mm256_or_si256(_mm256_shuffle_epi8(w23, place2_w23), fixed2);
        // Each line's first and second 32 bytes, put together across the lanes.
        char *second = p + kStackLineText;
        // 0x20 joins the low lanes of both operands, the first line's columns 0 to 31; 0x31
        // further down joins the high lanes, which belong to the second line.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm256_permute2x128_si256(part0, part1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 32), _mm256_permute2x128_si256(part2, chars, 0x20));
        p[64] = '\n';
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(second), _mm256_permute2x128_si256(part0, part1, 0x31));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(second + 32), _mm256_permute2x128_si256(part2, chars, 0x31));
        second[64] = '\n';
        p += 2 * kStackLineText;
    }
    // At most one line remains, and p, addr and v already stand at it. With none left the call
    // just returns p.
    return stack_lines_ssse3(p, addr, v, lines - n, col);
}

// __builtin_cpu_init is cheap once done, and makes the answer right even
// when a caller's constructor reports before the runtime's own has run.
bool cpu_has_sse2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2");
}

bool cpu_has_ssse3()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

bool cpu_has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif

#if defined(MORTIX_STACK_LINES_NEON)

// As the SSE2 form: each word's bytes reversed, split into nibbles and
// turned into digits sixteen at a time, the address eight at a time.
__attribute__((target("fpu=neon"))) char *stack_lines_neon(char *p, uint32_t addr, const unsigned char *v,
                                                          size_t lines, const CharColumn &col)
{
    const uint8x16_t nibble = vdupq_n_u8(0x0F);
    const uint8x16_t nine = vdupq_n_u8(9);
    const uint8x16_t zero_digit = vdupq_n_u8('0');
    const uint8x16_t letter_gap = vdupq_n_u8(7);
    const uint8x16_t run_lo = vdupq_n_u8(col.lo);
    const uint8x16_t run_span = vdupq_n_u8(static_cast<uint8_t>(col.hi - col.lo));
    const uint8x16_t dot = vdupq_n_u8('.');
    for (size_t n = 0; n < lines; ++n, v += kStackLineBytes, addr += kStackLineBytes) {
        const uint8x16_t raw = vld1q_u8(v);
        const uint8x16_t x = vrev32q_u8(raw);
        // NEON shifts each byte by itself, so the high nibble needs no mask, unlike in the x86
        // forms.
        const uint8x16_t high = vshrq_n_u8(x, 4);
        const uint8x16_t low = vandq_u8(x, nibble);
        const uint8x16_t high_digits =
            vaddq_u8(vaddq_u8(high, zero_digit), vandq_u8(vcgtq_u8(high, nine), letter_gap));
        const uint8x16_t low_digits = vaddq_u8(vaddq_u8(low, zero_digit), vandq_u8(vcgtq_u8(low, nine), letter_gap));
        // The zip returns both halves: val[0] carries the digits of words 0 and 1, val[1] those of
        // words 2 and 3.
        const uint8x16x2_t words = vzipq_u8(high_digits, low_digits);

        // The swapped address fills both halves of the vector, so after the zip val[0] already has
        // all eight digits and val[1] merely repeats them.
        const uint8x8_t a = vreinterpret_u8_u32(vdup_n_u32(__builtin_bswap32(addr)));
        const uint8x8_t a_high = vshr_n_u8(a, 4);
        const uint8x8_t a_low = vand_u8(a, vget_low_u8(nibble));
        const uint8x8_t a_high_digits = vadd_u8(vadd_u8(a_high, vget_low_u8(zero_digit)),
                                                vand_u8(vcgt_u8(a_high, vget_low_u8(nine)), vget_low_u8(letter_gap)));
        const uint8x8_t a_low_digits = vadd_u8(vadd_u8(a_low, vget_low_u8(zero_digit)),
                                               vand_u8(vcgt_u8(a_low, vget_low_u8(nine)), vget_low_u8(letter_gap)));
        const uint8x8x2_t a_digits = vzip_u8(a_high_digits, a_low_digits);

        // Printable when byte - lo <= hi - lo, unsigned.
        const uint8x16_t chars = vbslq_u8(vcleq_u8(vsubq_u8(raw, run_lo), run_span), raw, dot);

        unsigned char *q = reinterpret_cast<unsigned char *>(p);
        p[0] = '0';
        p[1] = 'x';
        vst1_u8(q + 2, a_digits.val[0]);
        p[10] = ':';
        p[11] = ' ';
        vst1_u8(q + 12, vget_low_u8(words.val[0]));
        p[20] = ' ';
        vst1_u8(q + 21, vget_high_u8(words.val[0]));
        p[29] = ' ';
        vst1_u8(q + 30, vget_low_u8(words.val[1]));
        p[38] = ' ';
        vst1_u8(q + 39, vget_high_u8(words.val[1]));
        p[47] = ' ';
        vst1q_u8(q + 48, chars);
        p[64] = '\n';
        p += kStackLineText;
    }
    return p;
}

bool cpu_has_neon()
{
    // Asks the kernel's capability bits, since running a NEON instruction on a core without it
    // would fault. getauxval gives 0 when the entry is absent, which counts as no NEON.
    return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
}

#endif

// The result holds only for the column it was picked with: the vector forms look at lo and hi
// alone, so handing one a column without a single run would print wrong characters.
StackLinesFn pick_stack_lines(const CharColumn &col)
{
#if defined(MORTIX_STACK_LINES_X86)
    if (col.range) {
        // Widest first, as a CPU with AVX2 also passes the two tests below and would otherwise end
        // up with a narrower form.
        if (cpu_has_avx2())
            return stack_lines_avx2;
        if (cpu_has_ssse3())
            return stack_lines_ssse3;
        if (cpu_has_sse2())
            return stack_lines_sse2;
    }
#elif defined(MORTIX_STACK_LINES_NEON)
    if (col.range && cpu_has_neon())
        return stack_lines_neon;
#else
    (void)col;
#endif
    // Reached for a column that is not one run, whatever the CPU, and for a CPU without the needed
    // instructions. It looks up every character in the column's table.
    return stack_lines_table;
}

} // namespace mortix
