// Report text is formatted into a buffer on the caller's stack and reaches
// the stream in whole blocks: one fwrite per buffer, not one call per field.
// A stdio stream takes a block larger than its own buffer with two writes
// (its buffer topped up and written, then the rest directly), and a write
// to a file costs microseconds whatever its size, so the block is as large
// as the caller's thread can lend: 128 KiB with glibc, whose threads get
// megabytes of stack, 32 KiB with other C libraries (musl starts threads
// with 128 KiB).  A build may set MORTIX_REPORT_BUFFER_BYTES instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mortix {

class Out {
public:
#if defined(MORTIX_REPORT_BUFFER_BYTES)
    static constexpr size_t kCap = MORTIX_REPORT_BUFFER_BYTES;
#elif defined(__GLIBC__)
    static constexpr size_t kCap = 131072;
#else
    static constexpr size_t kCap = 32768;
#endif
    // The largest piece any section asks room for is well under this.
    static_assert(kCap >= 4096, "the report buffer holds at least 4 KiB");

    explicit Out(FILE *stream) : stream_(stream) {}
    ~Out() { flush(); }
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;

    // Room for k more bytes (k <= kCap); commit() what was used.
    char *room(size_t k)
    {
        if (kCap - n_ < k)
            flush();
        return buf_ + n_;
    }
    void commit(char *end) { n_ = static_cast<size_t>(end - buf_); }

    // Room for up to want pieces of unit bytes each (unit <= kCap): at
    // least one, as many as fit before the buffer has to be written.
    char *room_for(size_t unit, size_t want, size_t *fit)
    {
        if (kCap - n_ < unit)
            flush();
        const size_t can = (kCap - n_) / unit;
        *fit = want < can ? want : can;
        return buf_ + n_;
    }

    void put(const char *text, size_t len)
    {
        if (len > kCap / 2) {
            flush();
            write(text, len);
            return;
        }
        char *p = room(len);
        std::memcpy(p, text, len);
        n_ += len;
    }
    void put(char c) { *room(1) = c, ++n_; }

    void flush()
    {
        if (n_ != 0)
            write(buf_, n_);
        n_ = 0;
    }

    // Bytes handed on so far, and whether the stream took all of them.
    size_t written() const { return written_ + n_; }
    bool failed() const { return failed_; }

private:
    void write(const char *p, size_t len)
    {
        if (std::fwrite(p, 1, len, stream_) != len)
            failed_ = true;
        written_ += len;
    }

    FILE *stream_;
    size_t n_ = 0;
    size_t written_ = 0;
    bool failed_ = false;
    char buf_[kCap];
};

template <size_t N>
void put_text(Out &out, const char (&text)[N])
{
    out.put(text, N - 1);
}

// Eight upper-case hexadecimal digits of v, most significant first, as
// "%08X" prints them: the nibbles are spread one per byte and turned into
// digits all at once.
inline char *hex8(char *p, uint32_t v)
{
#if defined(__SSE2__)
    const __m128i x = _mm_cvtsi32_si128(static_cast<int>(__builtin_bswap32(v)));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i d = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(x, 4), nibble), _mm_and_si128(x, nibble));
    // Digits above 9 get the 7 that separates '9' + 1 from 'A'.
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(d, _mm_set1_epi8(9)), _mm_set1_epi8(7));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_add_epi8(_mm_add_epi8(d, _mm_set1_epi8('0')), letters));
#else
    uint64_t n = v;
    n = ((n & 0xFFFF0000u) << 16) | (n & 0xFFFFu);
    n = ((n & 0x0000FF000000FF00ull) << 8) | (n & 0x000000FF000000FFull);
    n = ((n & 0x00F000F000F000F0ull) << 4) | (n & 0x000F000F000F000Full);
    // Bytes above 9 get the 7 that separates '9' + 1 from 'A'.
    const uint64_t letters = ((n + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
    n += 0x3030303030303030ull + letters * 7;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    n = __builtin_bswap64(n);
#endif
    std::memcpy(p, &n, 8);
#endif
    return p + 8;
}

// The two digits of every byte value, for the stack dump's hot loop, where
// four table loads beat the arithmetic above.
struct HexPairs {
    char c[512];
    constexpr HexPairs() : c()
    {
        for (int i = 0; i < 256; ++i) {
            c[2 * i] = "0123456789ABCDEF"[i >> 4];
            c[2 * i + 1] = "0123456789ABCDEF"[i & 15];
        }
    }
};
inline constexpr HexPairs kHexPairs{};

// As hex8, by table.
inline char *hex8_pairs(char *p, uint32_t v)
{
    std::memcpy(p, &kHexPairs.c[2 * (v >> 24)], 2);
    std::memcpy(p + 2, &kHexPairs.c[2 * ((v >> 16) & 0xFF)], 2);
    std::memcpy(p + 4, &kHexPairs.c[2 * ((v >> 8) & 0xFF)], 2);
    std::memcpy(p + 6, &kHexPairs.c[2 * (v & 0xFF)], 2);
    return p + 8;
}

inline char *hex16(char *p, uint64_t v)
{
    return hex8(hex8(p, static_cast<uint32_t>(v >> 32)), static_cast<uint32_t>(v));
}

// Decimal digits of v, as "%u", "%lu" and "%llu" print them.
inline char *udec(char *p, uint64_t v)
{
    char tmp[20];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n != 0)
        *p++ = tmp[--n];
    return p;
}

// As "%d" prints a signed 32-bit value.
inline char *sdec(char *p, int32_t v)
{
    if (v < 0) {
        *p++ = '-';
        return udec(p, 0u - static_cast<uint64_t>(static_cast<int64_t>(v)));
    }
    return udec(p, static_cast<uint64_t>(v));
}

template <size_t N>
char *lit(char *p, const char (&text)[N])
{
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

// The isprint class of every byte in the locale the process has set at
// the start of the report: the byte itself when printable, else '.'.
// When the printable bytes are one run lo..hi (as in the C locale and the
// UTF-8 ones), range says so and the class can be tested without the table.
struct CharColumn {
    char shown[256];
    bool range;
    unsigned char lo;
    unsigned char hi;
};
void fill_char_column(CharColumn *col);

} // namespace mortix
