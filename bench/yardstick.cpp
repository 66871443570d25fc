/*
 * Prints a message or a whole record as report text in the plainest way, with a stdio call for
 * each field, to be compared with the library's output and timed against it. A message is walked
 * twice: first to find the stack pointer and stack top, then to print its records in the order
 * they come. The record printer puts a pid and exit heading before each message and hands the rest
 * to the message printer. Nothing is kept between calls, and the input must be well framed, since
 * the walk follows the count and lengths as they stand.
 */
#include "yardstick.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

// Copied rather than dereferenced, because a value may be unaligned, such as an address after a
// name in the memory map.
uint32_t u32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t u64(const unsigned char *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Adds the 4-byte head to the length rounded up to four: a length of 5 gives 12 & ~3 = 12, that is
// 4 + 8. This matches the padding Msg::tlv writes.
const mortix_tlv_t *next(const mortix_tlv_t *t)
{
    return reinterpret_cast<const mortix_tlv_t *>(reinterpret_cast<const unsigned char *>(t) +
                                                  ((t->length + 7u) & ~3u));
}

const unsigned char *val(const mortix_tlv_t *t)
{
    return reinterpret_cast<const unsigned char *>(t) + 4;
}

// Entry i prints the label labels[i] with the value in slot order[i], so the two tables must be
// changed together. A block of the wrong size gets one line of text and no registers. Any arch
// other than x86-64 takes the 16-register form.
void regs(FILE *f, const mortix_msg_t *msg, const mortix_tlv_t *t)
{
    const unsigned char *v = val(t);
    if (msg->arch == MORTIX_ARCH_X86_64) {
        if (t->length != 168) {
            fprintf(f, "Corrupted register block with invalid size %d, pt_regs_x86_64_t, size = %d\n",
                    t->length, 168);
            return;
        }
        static const char *const labels[21] = {"R15", "R14", "R13", "R12", "RBP", "RBX", "R11",
                                               "R10", "R9 ", "R8 ", "RAX", "RCX", "RDX", "RSI",
                                               "RDI", "RDX", "RIP", "CS ", "EFL", "RSP", "SS "};
        static const int order[21] = {0, 1, 2, 3, 4, 5, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
        fputs("Register Set: \n\n", f);
        for (int i = 0; i < 21; ++i) {
            fprintf(f, i % 2 == 0 ? "    %s %016llX" : "       %s %016llX", labels[i],
                    static_cast<unsigned long long>(u64(v + 8 * order[i])));
            if (i == 15)
                fputs(" (orig)", f);
            // Two registers to a line; the 21st stands alone and needs its own line end.
            if (i % 2 == 1 || i == 20)
                fputc('\n', f);
        }
        fputc('\n', f);
        return;
    }
    if (t->length != 64) {
        fprintf(f, "Corrupted register block with invalid size %d, pt_regs_i386_t, size = %d\n",
                t->length, 64);
        return;
    }
    static const char *const labels[16] = {"EBX", "ECX", "EDX", "ESI", "EDI", "EBP", "EAX", "XDS",
                                           "XES", "EAX", "EIP", "XCS", "EFL", "ESP", "XSS", "XFS"};
    // Slot 9 is printed last, as XFS, and slots 10 to 15 move up one place.
    static const int order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 9};
    fputs("Register Set:\n\n", f);
    for (int i = 0; i < 16; ++i) {
        fprintf(f, i % 3 == 0 ? "    %s %08X" : "%s %08X", labels[i], u32(v + 4 * order[i]));
        // The mark is nine characters wide, like the gap it replaces, so the columns stay in line.
        if (i == 9)
            fputs(" (orig)  ", f);
        else if (i % 3 != 2 && i != 15)
            fputs("         ", f);
        if (i % 3 == 2 || i == 15)
            fputc('\n', f);
    }
    fputc('\n', f);
}

// The 1400 bytes are 100 pairs of 8, then two tables of 15 entries of 20 bytes, starting at 800
// and 1100.
void ppc(FILE *f, const mortix_tlv_t *t)
{
    if (t->length != 1400) {
        fprintf(f, "Corrupted ppc spr tlb block with invalid size %d, ppc_spr_tlb_t size = %d\n",
                t->length, 1400);
        return;
    }
    const unsigned char *v = val(t);
    fputs("\n\n\n********** SPR DUMP **************\n", f);
    // A register number of zero ends the list early. The number is printed signed, so 0x80000001
    // comes out as -2147483647.
    for (int i = 0; i < 100 && u32(v + 8 * i) != 0; ++i) {
        fprintf(f, "spr%4d: %08X  ", static_cast<int>(u32(v + 8 * i)), u32(v + 8 * i + 4));
        if ((i + 1) % 4 == 0)
            fputc('\n', f);
    }
    fputs("\n\n\n********* TLB  DUMP **************\n", f);
    fprintf(f, "%-15s%-9s%-9s%-9s%-9s%-9s\n", "", "MAS0", "MAS1", "MAS2", "MAS3", "MAS7");
    for (int t1 = 0; t1 < 2; ++t1) {
        for (int i = 0; i < 15; ++i) {
            const unsigned char *e = v + (t1 ? 1100 : 800) + 20 * i;
            fprintf(f, "TLB%d:ENTRY%02d::%08X %08X %08X %08X %08X\n", t1, i, u32(e), u32(e + 4),
                    u32(e + 8), u32(e + 12), u32(e + 16));
        }
    }
    fputs("\n\n", f);
}

void stack(FILE *f, const mortix_msg_t *msg, const mortix_tlv_t *t, uint32_t sp, uint32_t top)
{
    fprintf(f, "Stack: %d bytes. %s %08X, TOP %08X\n\n", t->length,
            msg->arch == MORTIX_ARCH_X86_64 ? "RSP" : "ESP", sp, top);
    const unsigned char *v = val(t);
    for (uint32_t off = 0; off < t->length; off += 16) {
        fprintf(f, "0x%08X: ", static_cast<uint32_t>(sp + off));
        for (uint32_t k = 0; k < 16; k += 4) {
            // A missing word is filled with nine blanks to keep the text column in place. A word
            // that is partly there is read whole, padding included: with 5 bytes, the second word
            // takes three bytes of padding, while the text column stops at the fifth byte.
            if (off + k < t->length)
                fprintf(f, "%08X ", u32(v + off + k));
            else
                fputs("         ", f);
        }
        for (uint32_t i = 0; i < 16 && off + i < t->length; ++i)
            fputc(isprint(v[off + i]) ? v[off + i] : '.', f);
        fputc('\n', f);
    }
}

} // namespace

// The stack heading needs values from the register and memory records, which may stand on either
// side of the stack, hence the first pass. Where such a record is absent or too short, the value
// stays 0.
void bench::yardstick_message(FILE *f, const mortix_msg_t *msg)
{
    uint32_t sp = 0, top = 0;
    const mortix_tlv_t *first = reinterpret_cast<const mortix_tlv_t *>(msg + 1);
    const mortix_tlv_t *t = first;
    // Byte offset of the stack pointer in the register block, indexed by arch; entry 0 is a
    // filler, as the test below admits 1 to 4. 56 is slot 14 of 4 bytes, 152 slot 19 of 8. Four
    // bytes are read even from a 64-bit slot, so on a little-endian machine 0x00007ffcbee0f000
    // gives BEE0F000.
    static const uint32_t sp_at[5] = {0, 56, 4, 140, 152};
    for (uint32_t i = 0; i < msg->tlv_count; ++i, t = next(t)) {
        if (t->type == MORTIX_TLV_VM && t->length >= 32)
            top = u32(val(t) + 24);
        if (t->type == MORTIX_TLV_REGS && msg->arch >= 1 && msg->arch <= 4 &&
            t->length >= sp_at[msg->arch] + 4)
            sp = u32(val(t) + sp_at[msg->arch]);
    }
    fputc('\n', f);
    t = first;
    for (uint32_t i = 0; i < msg->tlv_count; ++i, t = next(t)) {
        const unsigned char *v = val(t);
        switch (t->type) {
        case MORTIX_TLV_THREADS:
            // A list without one whole id prints nothing, not even its heading.
            if (t->length / 4 == 0)
                break;
            fputs("Threads:", f);
            for (uint32_t k = 0; k < t->length / 4u; ++k)
                fprintf(f, " %u", u32(v + 4 * k));
            fputs("\n\n", f);
            break;
        case MORTIX_TLV_CWD:
            // An empty value stands for a deleted directory, and 9 is the length of that text.
            // Otherwise strnlen keeps the print inside the record when no NUL ends the path.
            fprintf(f, "CWD: %.*s\n\n", t->length == 0 ? 9 : static_cast<int>(strnlen(reinterpret_cast<const char *>(v), t->length)),
                    t->length == 0 ? "(deleted)" : reinterpret_cast<const char *>(v));
            break;
        case MORTIX_TLV_VM:
            // The last word counts pages and is widened before the multiplication, which could
            // pass 32 bits. With 4096-byte pages, 0x2345 is 9029 pages, or 36116 KB.
            fprintf(f,
                    "Virtual Memory:\n\n    CODE      %08X - %08X\n    DATA      %08X - %08X\n"
                    "    BRK       %08X - %08X\n    STACK     %08X\n    TOTAL     %llu KB\n\n",
                    u32(v), u32(v + 4), u32(v + 8), u32(v + 12), u32(v + 16), u32(v + 20), u32(v + 24),
                    static_cast<unsigned long long>(u32(v + 28)) * static_cast<unsigned>(getpagesize()) / 1024u);
            break;
        case MORTIX_TLV_REGS:
            regs(f, msg, t);
            break;
        case MORTIX_TLV_STACK:
            stack(f, msg, t, sp, top);
            break;
        case MORTIX_TLV_PPC_SPR_TLB:
            ppc(f, t);
            break;
        case MORTIX_TLV_MEMMAP: {
            fputs("Memory Map: ", f);
            size_t off = 0;
            // Ends at an empty name or at the end of the record. A 24-character name has its
            // address at 25 and the next entry at 29, hence len + 5.
            while (off < t->length && v[off] != 0) {
                const char *name = reinterpret_cast<const char *>(v + off);
                const size_t len = strlen(name);
                fprintf(f, "%08X %s ", u32(v + off + len + 1), name);
                off += len + 5;
            }
            fputc('\n', f);
            break;
        }
        case MORTIX_TLV_RLIMIT_AS:
            fprintf(f, "RLIMIT_AS:\t%lu\n\n", static_cast<unsigned long>(u32(v)));
            break;
        // An unknown type prints nothing, and the walk steps over it by its length.
        default:
            break;
        }
    }
}

void bench::yardstick_record(FILE *f, const mortix_entry_t *entry)
{
    for (const mortix_payload_t *p = entry->first_payload; p != nullptr; p = p->next) {
        const int status = p->msg->status;
        fprintf(f, "\nPID: %i \n", p->msg->pid);
        // The low seven bits hold the signal and 0x80 the core flag: 0x8b prints signal 11 (core
        // dumped), 0x0b signal 11 (no core). When those seven bits are all set, there is no exit
        // line.
        if ((status & 0x7f) == 0)
            fprintf(f, "Exit code: exit %d\n", status);
        else if ((status & 0x7f) != 0x7f)
            fprintf(f, "Exit code: signal %d %s\n", status & 0x7f,
                    (status & 0x80) ? "(core dumped)" : "(no core)");
        yardstick_message(f, p->msg);
    }
}
