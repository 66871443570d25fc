// Text crash report of one message: a scan pass that picks up the stack
// pointer and stack top, then one section per record in message order.
//
// The message is read in place and nothing is allocated.  No section reads
// past its record's value, except the stack dump's last word, which may
// reach into the record's padding (still inside the record).  Text is
// formatted into a buffer on the stack with table lookups and written in
// whole blocks; every number is formatted from a fixed-width value, so
// every build prints the same bytes.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "message/format.h"
#include "mortix.h"
#include "report/out.h"
#include "report/registers.h"
#include "report/stack_lines.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using mortix::Out;
using mortix::put_text;

constexpr uint32_t kVmSize = mortix::kVmBytes;
using mortix::kVmStackTopOffset;
constexpr uint32_t kRlimitSize = 4;
using mortix::kStackLineBytes;
using mortix::kStackLineText;
constexpr uint32_t kMapAddrSize = 4;

struct StackLabels {
    uint32_t sp = 0;
    uint32_t top = 0;
};

// The last register record and the last memory-layout record count.  A
// record too short for the word leaves the value as it was.
StackLabels scan(const mortix_msg_t *msg)
{
    StackLabels labels;
    uint32_t sp_offset = 0;
    const bool has_sp = mortix::stack_pointer_offset(msg->arch, &sp_offset);
    const mortix_tlv_t *tlv = mortix::first_tlv(msg);
    for (uint32_t i = 0; i < msg->tlv_count; ++i, tlv = mortix::next_tlv(tlv)) {
        if (tlv->type == MORTIX_TLV_VM) {
            if (tlv->length >= kVmSize)
                labels.top = mortix::value_u32(tlv, kVmStackTopOffset);
        } else if (tlv->type == MORTIX_TLV_REGS) {
            if (has_sp && tlv->length >= sp_offset + 4)
                labels.sp = mortix::value_u32(tlv, sp_offset);
        }
    }
    return labels;
}

// "Corrupted ... %d ... %d\n": the record's length and the size expected.
template <size_t A, size_t B>
void put_size_message(Out &out, const char (&head)[A], uint32_t length, const char (&mid)[B],
                      uint32_t expected)
{
    char *p = out.room(A + B + 24);
    p = mortix::lit(p, head);
    p = mortix::sdec(p, static_cast<int32_t>(length));
    p = mortix::lit(p, mid);
    p = mortix::sdec(p, static_cast<int32_t>(expected));
    *p++ = '\n';
    out.commit(p);
}

void print_threads(Out &out, const mortix_tlv_t *tlv)
{
    const uint32_t n = tlv->length / 4u;
    if (n == 0)
        return;
    put_text(out, "Threads:");
    for (uint32_t i = 0; i < n; ++i) {
        char *p = out.room(11);
        *p++ = ' ';
        out.commit(mortix::udec(p, mortix::value_u32(tlv, 4 * i)));
    }
    put_text(out, "\n\n");
}

void print_cwd(Out &out, const mortix_tlv_t *tlv)
{
    if (tlv->length == 0) {
        put_text(out, "CWD: (deleted)\n\n");
        return;
    }
    // A text without its zero byte stops at the end of the value.
    const char *text = reinterpret_cast<const char *>(mortix::value_bytes(tlv));
    put_text(out, "CWD: ");
    out.put(text, strnlen(text, tlv->length));
    put_text(out, "\n\n");
}

void print_vm(Out &out, const mortix_tlv_t *tlv)
{
    if (tlv->length < kVmSize) {
        put_size_message(out, "Corrupted memory layout block with invalid size ", tlv->length,
                         ", vm size = ", kVmSize);
        return;
    }
    uint32_t w[8];
    for (uint32_t i = 0; i < 8; ++i)
        w[i] = mortix::value_u32(tlv, 4 * i);
    // Formed in 64 bits: pages times page size may pass 4 GiB.
    const uint64_t page = static_cast<unsigned>(getpagesize());
    const uint64_t total_kb = static_cast<uint64_t>(w[7]) * page / 1024u;

    using mortix::hex8;
    using mortix::lit;
    // 161 bytes of text and labels, and up to 20 digits of the total.
    char *p = out.room(181);
    p = lit(p, "Virtual Memory:\n\n    CODE      ");
    p = lit(hex8(lit(hex8(p, w[0]), " - "), w[1]), "\n    DATA      ");
    p = lit(hex8(lit(hex8(p, w[2]), " - "), w[3]), "\n    BRK       ");
    p = lit(hex8(lit(hex8(p, w[4]), " - "), w[5]), "\n    STACK     ");
    p = lit(hex8(p, w[6]), "\n    TOTAL     ");
    p = lit(mortix::udec(p, total_kb), " KB\n\n");
    out.commit(p);
}

void print_stack(Out &out, const mortix_msg_t *msg, const mortix_tlv_t *tlv,
                 const StackLabels &labels, const mortix::CharColumn &col)
{
    using mortix::hex8;
    const uint32_t length = tlv->length;
    char *p = out.room(64);
    p = mortix::lit(p, "Stack: ");
    p = mortix::sdec(p, static_cast<int32_t>(length));
    p = msg->arch == MORTIX_ARCH_X86_64 ? mortix::lit(p, " bytes. RSP ")
                                        : mortix::lit(p, " bytes. ESP ");
    p = mortix::lit(hex8(p, labels.sp), ", TOP ");
    p = mortix::lit(hex8(p, labels.top), "\n\n");
    out.commit(p);

    const unsigned char *v = mortix::value_bytes(tlv);
    const uint32_t whole = length - length % kStackLineBytes;
    const mortix::StackLinesFn lines = mortix::pick_stack_lines(col);
    uint32_t off = 0;
    while (off < whole) {
        size_t fit = 0;
        p = out.room_for(kStackLineText, (whole - off) / kStackLineBytes, &fit);
        out.commit(lines(p, labels.sp + off, v + off, fit, col));
        off += static_cast<uint32_t>(fit * kStackLineBytes);
    }
    if (off < length) {
        // A partial last word takes its missing bytes from the record's
        // padding, which lies inside the record; absent words are blanks.
        p = out.room(kStackLineText);
        p = mortix::lit(p, "0x");
        p = mortix::lit(hex8(p, labels.sp + off), ": ");
        for (uint32_t k = 0; k < 16; k += 4) {
            if (off + k < length) {
                p = hex8(p, mortix::load_u32(v + off + k));
                *p++ = ' ';
            } else {
                p = mortix::lit(p, "         ");
            }
        }
        for (uint32_t i = off; i < length; ++i)
            *p++ = col.shown[v[i]];
        *p++ = '\n';
        out.commit(p);
    }
}

constexpr size_t kShortName = 256;
// Bytes copied per step while a name's end is looked for.
#if defined(__SSE2__)
constexpr size_t kNameStep = 16;
#else
constexpr size_t kNameStep = 8;
#endif

// The length of the text at v, copied to q kNameStep bytes at a time as it
// is searched for its zero byte; false when no zero byte turns up within
// kShortName bytes or before the last kNameStep bytes of the avail readable
// ones (q has room for kShortName + kNameStep bytes).
bool copy_short_name(char *q, const unsigned char *v, size_t avail, size_t *len)
{
    for (size_t n = 0; n < kShortName && avail - n >= kNameStep; n += kNameStep) {
#if defined(__SSE2__)
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + n));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(q + n), x);
        const unsigned zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())));
        if (zero != 0) {
            *len = n + static_cast<size_t>(__builtin_ctz(zero));
            return true;
        }
#else
        constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
        uint64_t x;
        std::memcpy(&x, v + n, 8);
        std::memcpy(q + n, &x, 8);
        // The top bit of each zero byte, and of no other.
        const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        if (zero != 0) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            *len = n + static_cast<size_t>(__builtin_ctzll(zero)) / 8;
#else
            *len = n + static_cast<size_t>(__builtin_clzll(zero)) / 8;
#endif
            return true;
        }
#endif
    }
    return false;
}

void print_memmap(Out &out, const mortix_tlv_t *tlv)
{
    put_text(out, "Memory Map: ");
    const unsigned char *v = mortix::value_bytes(tlv);
    const size_t length = tlv->length;
    size_t off = 0;
    // An entry whose name or address runs past the value, or a map whose
    // end marker is missing, ends the list after the entries that fit.
    while (off < length && v[off] != 0) {
        // "%08X %s ": the name is copied in place while its end is found.
        char *p = out.room(9 + kShortName + kNameStep);
        size_t name_len = 0;
        if (copy_short_name(p + 9, v + off, length - off, &name_len)) {
            if (length - off < name_len + 1 + kMapAddrSize)
                break;
            mortix::hex8(p, mortix::load_u32(v + off + name_len + 1));
            p[8] = ' ';
            p[9 + name_len] = ' ';
            out.commit(p + 9 + name_len + 1);
        } else {
            const char *name = reinterpret_cast<const char *>(v + off);
            name_len = strnlen(name, length - off);
            if (length - off < name_len + 1 + kMapAddrSize)
                break;
            p = mortix::hex8(p, mortix::load_u32(v + off + name_len + 1));
            *p++ = ' ';
            out.commit(p);
            out.put(name, name_len);
            out.put(' ');
        }
        off += name_len + 1 + kMapAddrSize;
    }
    out.put('\n');
}

void print_rlimit(Out &out, const mortix_tlv_t *tlv)
{
    if (tlv->length < kRlimitSize) {
        put_size_message(out, "Corrupted address space limit block with invalid size ",
                         tlv->length, ", rlimit size = ", kRlimitSize);
        return;
    }
    char *p = out.room(24);
    p = mortix::lit(p, "RLIMIT_AS:\t");
    p = mortix::lit(mortix::udec(p, mortix::value_u32(tlv, 0)), "\n\n");
    out.commit(p);
}

} // namespace

void mortix::fill_char_column(CharColumn *col)
{
    int lo = -1;
    int hi = -1;
    bool one_run = true;
    for (int c = 0; c < 256; ++c) {
        const bool printable = std::isprint(c) != 0;
        col->shown[c] = printable ? static_cast<char>(c) : '.';
        if (!printable)
            continue;
        if (lo < 0)
            lo = c;
        else if (hi != c - 1)
            one_run = false;
        hi = c;
    }
    col->range = one_run && lo >= 0;
    col->lo = static_cast<unsigned char>(lo < 0 ? 0 : lo);
    col->hi = static_cast<unsigned char>(hi < 0 ? 0 : hi);
}

void mortix::format_message(Out &out, const mortix_msg_t *msg, const CharColumn &col)
{
    const StackLabels labels = scan(msg);

    out.put('\n');

    const mortix_tlv_t *tlv = mortix::first_tlv(msg);
    for (uint32_t i = 0; i < msg->tlv_count; ++i, tlv = mortix::next_tlv(tlv)) {
        switch (tlv->type) {
        case MORTIX_TLV_THREADS:
            print_threads(out, tlv);
            break;
        case MORTIX_TLV_CWD:
            print_cwd(out, tlv);
            break;
        case MORTIX_TLV_VM:
            print_vm(out, tlv);
            break;
        case MORTIX_TLV_REGS:
            format_registers(out, msg, tlv);
            break;
        case MORTIX_TLV_STACK:
            print_stack(out, msg, tlv, labels, col);
            break;
        case MORTIX_TLV_PPC_SPR_TLB:
            format_ppc_spr_tlb(out, tlv);
            break;
        case MORTIX_TLV_MEMMAP:
            print_memmap(out, tlv);
            break;
        case MORTIX_TLV_RLIMIT_AS:
            print_rlimit(out, tlv);
            break;
        default:
            break; // newer record types carry nothing this report shows
        }
    }
}

extern "C" void mortix_dump_logs(FILE *stream, const mortix_msg_t *msg)
{
    mortix::CharColumn col;
    mortix::fill_char_column(&col);
    Out out(stream);
    mortix::format_message(out, msg, col);
}
