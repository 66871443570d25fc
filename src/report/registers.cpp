// Register set and PowerPC special-register/TLB sections of the crash
// report.  Words are copied out of the value: 64-bit words in a message are
// only 4-byte aligned.  Every argument is cast to the exact type of its
// conversion so that x86-64 (64-bit long) and ARM (32-bit long) print the
// same bytes.
#include "report/registers.h"

#include <cstdint>
#include <cstdio>

#include "message/walk.h"
#include "mortix.h"

namespace {

constexpr uint32_t kRegsI386Size = 64;
constexpr uint32_t kRegsX8664Size = 168;
constexpr uint32_t kPpcSprTlbSize = 1400;
constexpr uint32_t kSprPairs = 100;
constexpr uint32_t kTlbEntries = 15;
constexpr uint32_t kTlb0Offset = 800;
constexpr uint32_t kTlb1Offset = 1100;
constexpr uint32_t kTlbEntrySize = 20;

static_assert(sizeof(pt_regs_i386_t) == kRegsI386Size, "i386 register block");
static_assert(sizeof(pt_regs_x86_64_t) == kRegsX8664Size, "x86-64 register block");
static_assert(sizeof(ppc_spr_tlb_t) == kPpcSprTlbSize, "ppc block");

template <size_t N>
void put_text(FILE *stream, const char (&text)[N])
{
    std::fwrite(text, 1, N - 1, stream);
}

const unsigned char *value_bytes(const mortix_tlv_t *tlv)
{
    return static_cast<const unsigned char *>(mortix::tlv_value(tlv));
}

int dump_x86_64(const mortix_tlv_t *tlv, FILE *stream)
{
    const unsigned char *v = value_bytes(tlv);
    unsigned long long w[21];
    for (uint32_t i = 0; i < 21; ++i)
        w[i] = static_cast<unsigned long long>(mortix::load_u64(v + 8 * i));
    // R11 (word 7) is shown before R10 (word 6).
    return std::fprintf(stream,
                        "Register Set: \n\n"
                        "    R15 %016llX       R14 %016llX\n"
                        "    R13 %016llX       R12 %016llX\n"
                        "    RBP %016llX       RBX %016llX\n"
                        "    R11 %016llX       R10 %016llX\n"
                        "    R9  %016llX       R8  %016llX\n"
                        "    RAX %016llX       RCX %016llX\n"
                        "    RDX %016llX       RSI %016llX\n"
                        "    RDI %016llX       RDX %016llX (orig)\n"
                        "    RIP %016llX       CS  %016llX\n"
                        "    EFL %016llX       RSP %016llX\n"
                        "    SS  %016llX\n\n",
                        w[0], w[1], w[2], w[3], w[4], w[5], w[7], w[6], w[8], w[9], w[10],
                        w[11], w[12], w[13], w[14], w[15], w[16], w[17], w[18], w[19], w[20]);
}

int dump_i386(const mortix_tlv_t *tlv, FILE *stream)
{
    const unsigned char *v = value_bytes(tlv);
    uint32_t w[16];
    for (uint32_t i = 0; i < 16; ++i)
        w[i] = mortix::load_u32(v + 4 * i);
    auto l = [&w](int i) { return static_cast<unsigned long>(w[i]); };
    auto u = [&w](int i) { return static_cast<unsigned>(w[i]); };
    // XFS (word 9) comes last, on a line of its own.
    return std::fprintf(stream,
                        "Register Set:\n\n"
                        "    EBX %08lX         ECX %08lX         EDX %08lX\n"
                        "    ESI %08lX         EDI %08lX         EBP %08lX\n"
                        "    EAX %08lX         XDS %08X         XES %08X\n"
                        "    EAX %08lX (orig)  EIP %08lX         XCS %08X\n"
                        "    EFL %08lX         ESP %08lX         XSS %08X\n"
                        "    XFS %08X\n\n",
                        l(0), l(1), l(2), l(3), l(4), l(5), l(6), u(7), u(8), l(10), l(11), u(12),
                        l(13), l(14), u(15), u(9));
}

void dump_tlb(FILE *stream, const unsigned char *v, uint32_t base, bool tlb1)
{
    for (uint32_t i = 0; i < kTlbEntries; ++i) {
        const unsigned char *e = v + base + kTlbEntrySize * i;
        const unsigned mas0 = mortix::load_u32(e);
        const unsigned mas1 = mortix::load_u32(e + 4);
        const unsigned mas2 = mortix::load_u32(e + 8);
        const unsigned mas3 = mortix::load_u32(e + 12);
        const unsigned mas7 = mortix::load_u32(e + 16);
        if (tlb1)
            std::fprintf(stream, "TLB1:ENTRY%02d::%08X %08X %08X %08X %08X\n", static_cast<int>(i),
                         mas0, mas1, mas2, mas3, mas7);
        else
            std::fprintf(stream, "TLB0:ENTRY%02d::%08X %08X %08X %08X %08X\n", static_cast<int>(i),
                         mas0, mas1, mas2, mas3, mas7);
    }
}

} // namespace

extern "C" {

int dump_registers(const mortix_msg_t *msg, const mortix_tlv_t *tlv, FILE *stream)
{
    const int length = static_cast<int>(tlv->length);
    if (msg->arch == MORTIX_ARCH_X86_64) {
        if (tlv->length != kRegsX8664Size)
            return std::fprintf(stream,
                                "Corrupted register block with invalid size %d, "
                                "pt_regs_x86_64_t, size = %d\n",
                                length, static_cast<int>(kRegsX8664Size));
        return dump_x86_64(tlv, stream);
    }
    // Every other code, known or not, carries the 32-bit block.
    if (tlv->length != kRegsI386Size)
        return std::fprintf(stream,
                            "Corrupted register block with invalid size %d, "
                            "pt_regs_i386_t, size = %d\n",
                            length, static_cast<int>(kRegsI386Size));
    return dump_i386(tlv, stream);
}

void dump_ppc_spr_tlb(FILE *stream, const mortix_tlv_t *tlv)
{
    if (tlv->length != kPpcSprTlbSize) {
        std::fprintf(stream,
                     "Corrupted ppc spr tlb block with invalid size %d, ppc_spr_tlb_t size = %d\n",
                     static_cast<int>(tlv->length), static_cast<int>(kPpcSprTlbSize));
        return;
    }
    const unsigned char *v = value_bytes(tlv);

    put_text(stream, "\n\n\n********** SPR DUMP **************\n");
    for (uint32_t i = 0; i < kSprPairs; ++i) {
        const uint32_t num = mortix::load_u32(v + 8 * i);
        if (num == 0)
            break;
        std::fprintf(stream, "spr%4d: %08X  ", static_cast<int>(num),
                     static_cast<unsigned>(mortix::load_u32(v + 8 * i + 4)));
        // Four pairs a line; a partial last line keeps no newline.
        if ((i + 1) % 4 == 0)
            std::fputc('\n', stream);
    }

    put_text(stream, "\n\n\n********* TLB  DUMP **************\n");
    std::fprintf(stream, "%-15s%-9s%-9s%-9s%-9s%-9s\n", "", "MAS0", "MAS1", "MAS2", "MAS3", "MAS7");
    dump_tlb(stream, v, kTlb0Offset, false);
    dump_tlb(stream, v, kTlb1Offset, true);
    put_text(stream, "\n\n");
}

} // extern "C"
