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

#include "message/walk.h"
#include "mortix.h"
#include "report/out.h"
#include "report/registers.h"

namespace {

using mortix::Out;
using mortix::put_text;

constexpr uint32_t kVmSize = 32;          // eight words
constexpr uint32_t kVmStackTopOffset = 24; // word 6
constexpr uint32_t kRlimitSize = 4;
constexpr uint32_t kStackLineBytes = 16;
constexpr uint32_t kMapAddrSize = 4;
// "0x%08X: ", four "%08X " columns, sixteen characters and the newline.
constexpr size_t kStackLineMax = 12 + 4 * 9 + kStackLineBytes + 1;

// Value byte of the stack-pointer word in a register record; false for an
// architecture without one.
bool stack_pointer_offset(uint32_t arch, uint32_t *offset)
{
    switch (arch) {
    case MORTIX_ARCH_I386:
        *offset = 56;
        return true;
    case MORTIX_ARCH_PPC:
        *offset = 4;
        return true;
    case MORTIX_ARCH_MIPS:
        *offset = 140;
        return true;
    case MORTIX_ARCH_X86_64:
        *offset = 152; // low half of RSP
        return true;
    default:
        return false;
    }
}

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
    const bool has_sp = stack_pointer_offset(msg->arch, &sp_offset);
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
    char *p = out.room(160);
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
    uint32_t off = 0;
    for (; off < whole; off += kStackLineBytes) {
        p = out.room(kStackLineMax);
        p[0] = '0';
        p[1] = 'x';
        p = hex8(p + 2, labels.sp + off);
        p[0] = ':';
        p[1] = ' ';
        p += 2;
        for (uint32_t k = 0; k < 16; k += 4) {
            p = hex8(p, mortix::load_u32(v + off + k));
            *p++ = ' ';
        }
        for (uint32_t i = 0; i < kStackLineBytes; ++i)
            p[i] = col.shown[v[off + i]];
        p[kStackLineBytes] = '\n';
        out.commit(p + kStackLineBytes + 1);
    }
    if (off < length) {
        // A partial last word takes its missing bytes from the record's
        // padding, which lies inside the record; absent words are blanks.
        p = out.room(kStackLineMax);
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

void print_memmap(Out &out, const mortix_tlv_t *tlv)
{
    put_text(out, "Memory Map: ");
    const unsigned char *v = mortix::value_bytes(tlv);
    const size_t length = tlv->length;
    size_t off = 0;
    // An entry whose name or address runs past the value, or a map whose
    // end marker is missing, ends the list after the entries that fit.
    while (off < length && v[off] != 0) {
        const char *name = reinterpret_cast<const char *>(v + off);
        const size_t name_len = strnlen(name, length - off);
        if (length - off < name_len + 1 + kMapAddrSize)
            break;
        char *p = out.room(9);
        p = mortix::hex8(p, mortix::load_u32(v + off + name_len + 1));
        *p++ = ' ';
        out.commit(p);
        out.put(name, name_len);
        out.put(' ');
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
    for (int c = 0; c < 256; ++c)
        col->shown[c] = std::isprint(c) ? static_cast<char>(c) : '.';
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
