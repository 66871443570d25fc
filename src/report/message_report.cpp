// Text crash report of one message: a scan pass that picks up the stack
// pointer and stack top, then one section per record in message order.
//
// The message is read in place and nothing is allocated.  No section reads
// past its record's value, except the stack dump's last word, which may
// reach into the record's padding (still inside the record).  Fixed texts
// go out as blocks of exactly their length; arguments are cast to the exact
// type of their conversion so every build prints the same bytes.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "message/walk.h"
#include "mortix.h"
#include "report/registers.h"

namespace {

constexpr uint32_t kVmSize = 32;          // eight words
constexpr uint32_t kVmStackTopOffset = 24; // word 6
constexpr uint32_t kRlimitSize = 4;
constexpr uint32_t kStackLineBytes = 16;
constexpr uint32_t kMapAddrSize = 4;

template <size_t N>
void put_text(FILE *stream, const char (&text)[N])
{
    std::fwrite(text, 1, N - 1, stream);
}

const unsigned char *value_bytes(const mortix_tlv_t *tlv)
{
    return static_cast<const unsigned char *>(mortix::tlv_value(tlv));
}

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

void print_threads(FILE *stream, const mortix_tlv_t *tlv)
{
    const uint32_t n = tlv->length / 4u;
    if (n == 0)
        return;
    put_text(stream, "Threads:");
    for (uint32_t i = 0; i < n; ++i)
        std::fprintf(stream, " %u", static_cast<unsigned>(mortix::value_u32(tlv, 4 * i)));
    put_text(stream, "\n\n");
}

void print_cwd(FILE *stream, const mortix_tlv_t *tlv)
{
    if (tlv->length == 0) {
        put_text(stream, "CWD: (deleted)\n\n");
        return;
    }
    // A text without its zero byte stops at the end of the value.
    const char *text = reinterpret_cast<const char *>(value_bytes(tlv));
    const size_t len = strnlen(text, tlv->length);
    std::fprintf(stream, "CWD: %.*s\n\n", static_cast<int>(len), text);
}

void print_vm(FILE *stream, const mortix_tlv_t *tlv)
{
    if (tlv->length < kVmSize) {
        std::fprintf(stream, "Corrupted memory layout block with invalid size %d, vm size = %d\n",
                     static_cast<int>(tlv->length), static_cast<int>(kVmSize));
        return;
    }
    unsigned w[8];
    for (uint32_t i = 0; i < 8; ++i)
        w[i] = mortix::value_u32(tlv, 4 * i);
    // Formed in 64 bits: pages times page size may pass 4 GiB.
    const unsigned long long page = static_cast<unsigned>(getpagesize());
    const unsigned long long total_kb = static_cast<unsigned long long>(w[7]) * page / 1024u;
    std::fprintf(stream,
                 "Virtual Memory:\n\n"
                 "    CODE      %08X - %08X\n"
                 "    DATA      %08X - %08X\n"
                 "    BRK       %08X - %08X\n"
                 "    STACK     %08X\n"
                 "    TOTAL     %llu KB\n\n",
                 w[0], w[1], w[2], w[3], w[4], w[5], w[6], total_kb);
}

void print_stack(FILE *stream, const mortix_msg_t *msg, const mortix_tlv_t *tlv,
                 const StackLabels &labels)
{
    const uint32_t length = tlv->length;
    if (msg->arch == MORTIX_ARCH_X86_64)
        std::fprintf(stream, "Stack: %d bytes. RSP %08X, TOP %08X\n\n", static_cast<int>(length),
                     static_cast<unsigned>(labels.sp), static_cast<unsigned>(labels.top));
    else
        std::fprintf(stream, "Stack: %d bytes. ESP %08X, TOP %08X\n\n", static_cast<int>(length),
                     static_cast<unsigned>(labels.sp), static_cast<unsigned>(labels.top));

    const unsigned char *v = value_bytes(tlv);
    for (uint32_t off = 0; off < length; off += kStackLineBytes) {
        std::fprintf(stream, "0x%08X: ", static_cast<unsigned>(uint32_t(labels.sp + off)));
        for (uint32_t k = 0; k < 4; ++k) {
            // A partial last word takes its missing bytes from the
            // record's padding, which lies inside the record.
            if (off + 4 * k < length)
                std::fprintf(stream, "%08X ", static_cast<unsigned>(mortix::load_u32(v + off + 4 * k)));
            else
                put_text(stream, "         ");
        }
        for (uint32_t i = 0; i < kStackLineBytes && off + i < length; ++i) {
            const unsigned char c = v[off + i];
            std::fputc(std::isprint(c) ? c : '.', stream);
        }
        std::fputc('\n', stream);
    }
}

void print_memmap(FILE *stream, const mortix_tlv_t *tlv)
{
    put_text(stream, "Memory Map: ");
    const unsigned char *v = value_bytes(tlv);
    const size_t length = tlv->length;
    size_t off = 0;
    // An entry whose name or address runs past the value, or a map whose
    // end marker is missing, ends the list after the entries that fit.
    while (off < length && v[off] != 0) {
        const char *name = reinterpret_cast<const char *>(v + off);
        const size_t name_len = strnlen(name, length - off);
        if (length - off < name_len + 1 + kMapAddrSize)
            break;
        const unsigned addr = mortix::load_u32(v + off + name_len + 1);
        std::fprintf(stream, "%08X %s ", addr, name);
        off += name_len + 1 + kMapAddrSize;
    }
    std::fputc('\n', stream);
}

void print_rlimit(FILE *stream, const mortix_tlv_t *tlv)
{
    if (tlv->length < kRlimitSize) {
        std::fprintf(stream,
                     "Corrupted address space limit block with invalid size %d, rlimit size = %d\n",
                     static_cast<int>(tlv->length), static_cast<int>(kRlimitSize));
        return;
    }
    std::fprintf(stream, "RLIMIT_AS:\t%lu\n\n",
                 static_cast<unsigned long>(mortix::value_u32(tlv, 0)));
}

} // namespace

extern "C" void mortix_dump_logs(FILE *stream, const mortix_msg_t *msg)
{
    const StackLabels labels = scan(msg);

    std::fputc('\n', stream);

    const mortix_tlv_t *tlv = mortix::first_tlv(msg);
    for (uint32_t i = 0; i < msg->tlv_count; ++i, tlv = mortix::next_tlv(tlv)) {
        switch (tlv->type) {
        case MORTIX_TLV_THREADS:
            print_threads(stream, tlv);
            break;
        case MORTIX_TLV_CWD:
            print_cwd(stream, tlv);
            break;
        case MORTIX_TLV_VM:
            print_vm(stream, tlv);
            break;
        case MORTIX_TLV_REGS:
            dump_registers(msg, tlv, stream);
            break;
        case MORTIX_TLV_STACK:
            print_stack(stream, msg, tlv, labels);
            break;
        case MORTIX_TLV_PPC_SPR_TLB:
            dump_ppc_spr_tlb(stream, tlv);
            break;
        case MORTIX_TLV_MEMMAP:
            print_memmap(stream, tlv);
            break;
        case MORTIX_TLV_RLIMIT_AS:
            print_rlimit(stream, tlv);
            break;
        default:
            break; // newer record types carry nothing this report shows
        }
    }
}
