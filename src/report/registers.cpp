// Register set and PowerPC special-register/TLB sections of the crash
// report.  Words are copied out of the value: 64-bit words in a message are
// only 4-byte aligned.  The text is formatted from fixed-width values, so
// x86-64 (64-bit long) and ARM (32-bit long) print the same bytes.
#include "report/registers.h"

#include <cstdint>
#include <cstdio>

#include "message/format.h"
#include "mortix.h"
#include "report/out.h"

namespace {

using mortix::hex16;
using mortix::hex8;
using mortix::lit;
using mortix::Out;

// The block layouts, from the format header.
constexpr uint32_t kRegsI386Size = mortix::kRegsI386Bytes;
constexpr uint32_t kRegsX8664Size = mortix::kRegsX86_64Bytes;
constexpr uint32_t kPpcSprTlbSize = mortix::kPpcBlockBytes;
constexpr uint32_t kSprPairs = mortix::kPpcSprPairs;
constexpr uint32_t kTlbEntries = mortix::kPpcTlbEntries;
// Both TLB offsets count bytes from the start of the record's value, not from the record header:
// format_tlb adds them to the pointer that value_bytes returns.
constexpr uint32_t kTlb0Offset = mortix::kPpcTlb0Offset;
constexpr uint32_t kTlb1Offset = mortix::kPpcTlb1Offset;
constexpr uint32_t kTlbEntrySize = mortix::kPpcTlbEntryBytes;

// "...invalid size %d, <layout>size = %d\n"
template <size_t N>
size_t put_size_message(Out &out, const char (&layout)[N], uint32_t length, uint32_t expected)
{
    // The fixed text, two signed numbers of up to 11 characters and the newline take at most 65
    // bytes beyond N, so N + 80 holds them.
    char *start = out.room(N + 80);
    char *p = start;
    p = lit(p, "Corrupted register block with invalid size ");
    // The length is printed as signed, so one of 2^31 or more shows up as a negative number.
    p = mortix::sdec(p, static_cast<int32_t>(length));
    p = lit(p, layout);
    p = mortix::sdec(p, static_cast<int32_t>(expected));
    *p++ = '\n';
    out.commit(p);
    return static_cast<size_t>(p - start);
}

// Reads 21 words of 8 bytes, 168 in all, without looking at tlv->length; format_registers has to
// compare the length first.
size_t format_x86_64(Out &out, const mortix_tlv_t *tlv)
{
    const unsigned char *v = mortix::value_bytes(tlv);
    uint64_t w[21];
    for (uint32_t i = 0; i < 21; ++i)
        w[i] = mortix::load_u64(v + 8 * i);
    // One request covers the whole section: 21 * 16 = 336 digits plus under 250 bytes of labels. A
    // longer label or another register has to stay within it, since lit and hex16 check no bounds.
    char *start = out.room(640);
    char *p = start;
    // R11 (word 7) is shown before R10 (word 6).
    p = lit(p, "Register Set: \n\n    R15 ");
    p = lit(hex16(p, w[0]), "       R14 ");
    p = lit(hex16(p, w[1]), "\n    R13 ");
    p = lit(hex16(p, w[2]), "       R12 ");
    p = lit(hex16(p, w[3]), "\n    RBP ");
    p = lit(hex16(p, w[4]), "       RBX ");
    p = lit(hex16(p, w[5]), "\n    R11 ");
    p = lit(hex16(p, w[7]), "       R10 ");
    p = lit(hex16(p, w[6]), "\n    R9  ");
    p = lit(hex16(p, w[8]), "       R8  ");
    p = lit(hex16(p, w[9]), "\n    RAX ");
    p = lit(hex16(p, w[10]), "       RCX ");
    p = lit(hex16(p, w[11]), "\n    RDX ");
    p = lit(hex16(p, w[12]), "       RSI ");
    p = lit(hex16(p, w[13]), "\n    RDI ");
    p = lit(hex16(p, w[14]), "       RDX ");
    p = lit(hex16(p, w[15]), " (orig)\n    RIP ");
    p = lit(hex16(p, w[16]), "       CS  ");
    p = lit(hex16(p, w[17]), "\n    EFL ");
    p = lit(hex16(p, w[18]), "       RSP ");
    p = lit(hex16(p, w[19]), "\n    SS  ");
    p = lit(hex16(p, w[20]), "\n\n");
    out.commit(p);
    // start is still good for the subtraction after the commit: only room can flush the buffer,
    // and it did so before handing out the pointer.
    return static_cast<size_t>(p - start);
}

// Like format_x86_64, relies on the caller's length check; it reads 16 words of 4 bytes, 64 in
// all.
size_t format_i386(Out &out, const mortix_tlv_t *tlv)
{
    uint32_t w[16];
    for (uint32_t i = 0; i < 16; ++i)
        w[i] = mortix::value_u32(tlv, 4 * i);
    char *start = out.room(400);
    char *p = start;
    // XFS (word 9) comes last, on a line of its own.
    p = lit(p, "Register Set:\n\n    EBX ");
    p = lit(hex8(p, w[0]), "         ECX ");
    p = lit(hex8(p, w[1]), "         EDX ");
    p = lit(hex8(p, w[2]), "\n    ESI ");
    p = lit(hex8(p, w[3]), "         EDI ");
    p = lit(hex8(p, w[4]), "         EBP ");
    p = lit(hex8(p, w[5]), "\n    EAX ");
    p = lit(hex8(p, w[6]), "         XDS ");
    p = lit(hex8(p, w[7]), "         XES ");
    p = lit(hex8(p, w[8]), "\n    EAX ");
    p = lit(hex8(p, w[10]), " (orig)  EIP ");
    p = lit(hex8(p, w[11]), "         XCS ");
    p = lit(hex8(p, w[12]), "\n    EFL ");
    p = lit(hex8(p, w[13]), "         ESP ");
    p = lit(hex8(p, w[14]), "         XSS ");
    p = lit(hex8(p, w[15]), "\n    XFS ");
    p = lit(hex8(p, w[9]), "\n\n");
    out.commit(p);
    return static_cast<size_t>(p - start);
}

// Two digits, as "%02d" prints 0 to 99.
char *dec2(char *p, uint32_t v)
{
    // A value of 7 gives "07". From 100 on, v / 10 passes 9 and the first character is no longer a
    // digit, so callers stay below that.
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

void format_tlb(Out &out, const unsigned char *v, uint32_t base, bool tlb1)
{
    for (uint32_t i = 0; i < kTlbEntries; ++i) {
        // Entries lie back to back from base, each starting with five 32-bit words, which are
        // printed in stored order.
        const unsigned char *e = v + base + kTlbEntrySize * i;
        // Room is asked for line by line, so a full buffer can be written out between entries. A
        // line takes 14 bytes of label and 5 * 9 of words, 59 in all.
        char *p = out.room(64);
        p = tlb1 ? lit(p, "TLB1:ENTRY") : lit(p, "TLB0:ENTRY");
        p = lit(dec2(p, i), "::");
        for (uint32_t k = 0; k < 5; ++k) {
            p = hex8(p, mortix::load_u32(e + 4 * k));
            *p++ = k == 4 ? '\n' : ' ';
        }
        out.commit(p);
    }
}

} // namespace

// Returns the bytes formatted, whether that is the register set or the size message. The length
// must match exactly here, while scan only needs the record to reach the stack pointer, so a
// record reported as corrupted can still supply the stack dump's address.
size_t mortix::format_registers(Out &out, const mortix_msg_t *msg, const mortix_tlv_t *tlv)
{
    if (msg->arch == MORTIX_ARCH_X86_64) {
        if (tlv->length != kRegsX8664Size)
            return put_size_message(out, ", pt_regs_x86_64_t, size = ", tlv->length, kRegsX8664Size);
        return format_x86_64(out, tlv);
    }
    // Every other code, known or not, carries the 32-bit block.
    if (tlv->length != kRegsI386Size)
        return put_size_message(out, ", pt_regs_i386_t, size = ", tlv->length, kRegsI386Size);
    return format_i386(out, tlv);
}

void mortix::format_ppc_spr_tlb(Out &out, const mortix_tlv_t *tlv)
{
    // The pair and TLB reads below use fixed offsets with no further checks, so this comparison is
    // what keeps them inside the value.
    if (tlv->length != kPpcSprTlbSize) {
        char *p = out.room(120);
        p = lit(p, "Corrupted ppc spr tlb block with invalid size ");
        p = mortix::sdec(p, static_cast<int32_t>(tlv->length));
        p = lit(p, ", ppc_spr_tlb_t size = ");
        p = mortix::sdec(p, static_cast<int32_t>(kPpcSprTlbSize));
        *p++ = '\n';
        out.commit(p);
        return;
    }
    const unsigned char *v = mortix::value_bytes(tlv);

    put_text(out, "\n\n\n********** SPR DUMP **************\n");
    for (uint32_t i = 0; i < kSprPairs; ++i) {
        // Each pair is 8 bytes, number first and then value: pair 5 has its number at byte 40 and
        // its value at 44. A zero number ends the list before kSprPairs is reached.
        const uint32_t num = mortix::load_u32(v + 8 * i);
        if (num == 0)
            break;
        // "spr%4d: %08X  ": the number right-aligned in four columns.
        char *p = out.room(32);
        p = lit(p, "spr");
        char digits[12];
        const size_t len = static_cast<size_t>(mortix::sdec(digits, static_cast<int32_t>(num)) - digits);
        // A number of 9 gets three blanks and prints as "spr   9: ". One with more than four
        // characters gets none and widens its column; the longest, 11 characters, still fits
        // digits and the 32 bytes of room.
        for (size_t pad = len; pad < 4; ++pad)
            *p++ = ' ';
        std::memcpy(p, digits, len);
        p = lit(p + len, ": ");
        p = lit(hex8(p, mortix::load_u32(v + 8 * i + 4)), "  ");
        // Four pairs a line; a partial last line keeps no newline.
        if ((i + 1) % 4 == 0)
            *p++ = '\n';
        out.commit(p);
    }

    // The first of these newlines also ends a partial last line left by the loop above.
    put_text(out, "\n\n\n********* TLB  DUMP **************\n");
    // "%-15s%-9s..." with "" and the five names.
    put_text(out, "               MAS0     MAS1     MAS2     MAS3     MAS7     \n");
    format_tlb(out, v, kTlb0Offset, false);
    format_tlb(out, v, kTlb1Offset, true);
    put_text(out, "\n\n");
}

extern "C" {

int dump_registers(const mortix_msg_t *msg, const mortix_tlv_t *tlv, FILE *stream)
{
    Out out(stream);
    const size_t n = mortix::format_registers(out, msg, tlv);
    // The flush has to come before failed() is asked, as text still in the buffer has not been
    // offered to the stream yet. A failure in an earlier block is remembered too, and the
    // destructor then finds nothing left to write.
    out.flush();
    return out.failed() ? -1 : static_cast<int>(n);
}

// The text reaches the stream when out is destroyed on return; unlike dump_registers, a failed
// write is not reported to the caller.
void dump_ppc_spr_tlb(FILE *stream, const mortix_tlv_t *tlv)
{
    Out out(stream);
    mortix::format_ppc_spr_tlb(out, tlv);
}

} // extern "C"
