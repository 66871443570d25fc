// What a device message and a capture file look like, in one place: the
// record walk, the status word, the register blocks and the capture
// framing.  Private: shared by the library, the mortix tool, the device
// stand-in and the tests, never installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mortix.h"

namespace mortix {

// ---- Status word ---------------------------------------------------------

// Bits 0-6 are 0 for an exit, the signal number for a killed task, 0x7f
// for a stopped one; bit 7 says a core was dumped; bits 8-15 hold an exit
// code.
constexpr int32_t kStatusSignalMask = 0x7f;
constexpr int32_t kStatusStopped = 0x7f;
constexpr int32_t kStatusCoreDumped = 0x80;
constexpr int kStatusExitShift = 8;
constexpr int32_t kStatusExitMask = 0xff;

// ---- Register blocks -----------------------------------------------------

constexpr uint32_t kRegsI386Bytes = sizeof(pt_regs_i386_t);
constexpr uint32_t kRegsX86_64Bytes = sizeof(pt_regs_x86_64_t);
constexpr uint32_t kRegsI386Words = kRegsI386Bytes / sizeof(uint32_t);
constexpr uint32_t kRegsX86_64Words = kRegsX86_64Bytes / sizeof(uint64_t);
static_assert(kRegsI386Bytes == 64 && kRegsX86_64Bytes == 168, "register blocks");

// Where the stack pointer's 32 bits sit in a register record.  PowerPC and
// MIPS have no block type of their own: general register 1 is word 1, MIPS
// register 29 is word 35 of the kernel's block.  On x86-64 the low half of
// RSP (little-endian).
constexpr uint32_t kSpOffsetI386 = offsetof(pt_regs_i386_t, esp);
constexpr uint32_t kSpOffsetPpc = 1 * sizeof(uint32_t);
constexpr uint32_t kSpOffsetMips = 35 * sizeof(uint32_t);
constexpr uint32_t kSpOffsetX86_64 = offsetof(pt_regs_x86_64_t, rsp);

// False for an architecture code with no stack pointer position.
constexpr bool stack_pointer_offset(uint32_t arch, uint32_t *offset)
{
    switch (arch) {
    case MORTIX_ARCH_I386:
        *offset = kSpOffsetI386;
        return true;
    case MORTIX_ARCH_PPC:
        *offset = kSpOffsetPpc;
        return true;
    case MORTIX_ARCH_MIPS:
        *offset = kSpOffsetMips;
        return true;
    case MORTIX_ARCH_X86_64:
        *offset = kSpOffsetX86_64;
        return true;
    default:
        return false;
    }
}

// The kernel's register blocks for PowerPC (32-bit pt_regs: gpr[32], then
// nip, msr, orig_gpr3, ctr, link, xer, ccr, mq, trap, dar, dsisr, result)
// and MIPS o32 (a 24-byte pad, regs[32], then cp0_status, hi, lo,
// cp0_badvaddr, cp0_cause, cp0_epc): the stack pointer offsets above are
// gpr[1] and regs[29] of these.
constexpr uint32_t kRegsPpcBytes = 44 * sizeof(uint32_t);
constexpr uint32_t kRegsMipsBytes = 44 * sizeof(uint32_t);
constexpr uint32_t kPcOffsetI386 = offsetof(pt_regs_i386_t, eip);
constexpr uint32_t kPcOffsetPpc = 32 * sizeof(uint32_t);      // nip
constexpr uint32_t kPcOffsetMips = 6 * sizeof(uint32_t) + 37 * sizeof(uint32_t); // cp0_epc
constexpr uint32_t kPcOffsetX86_64 = offsetof(pt_regs_x86_64_t, rip);
static_assert(kPcOffsetI386 == 44 && kPcOffsetPpc == 128 && kPcOffsetMips == 172 &&
                  kPcOffsetX86_64 == 128 && kSpOffsetMips == 6 * 4 + 29 * 4,
              "program counter offsets");

// Where the program counter sits in a register record: 64 bits wide on
// x86-64, 32 elsewhere.  False for an unknown architecture code.
constexpr bool program_counter_offset(uint32_t arch, uint32_t *offset)
{
    switch (arch) {
    case MORTIX_ARCH_I386:
        *offset = kPcOffsetI386;
        return true;
    case MORTIX_ARCH_PPC:
        *offset = kPcOffsetPpc;
        return true;
    case MORTIX_ARCH_MIPS:
        *offset = kPcOffsetMips;
        return true;
    case MORTIX_ARCH_X86_64:
        *offset = kPcOffsetX86_64;
        return true;
    default:
        return false;
    }
}

// The link register (return address) of PowerPC and MIPS: link after
// ctr, and regs[31] (ra).  x86 keeps the return address on the stack.
constexpr uint32_t kLrOffsetPpc = 36 * sizeof(uint32_t);
constexpr uint32_t kLrOffsetMips = 6 * sizeof(uint32_t) + 31 * sizeof(uint32_t);
static_assert(kLrOffsetPpc == 144 && kLrOffsetMips == 148, "link register offsets");

// False for an architecture without a link register.
constexpr bool link_register_offset(uint32_t arch, uint32_t *offset)
{
    switch (arch) {
    case MORTIX_ARCH_PPC:
        *offset = kLrOffsetPpc;
        return true;
    case MORTIX_ARCH_MIPS:
        *offset = kLrOffsetMips;
        return true;
    default:
        return false;
    }
}

// A register's width in a record of arch: the program counter's and the
// stack pointer's on x86-64 are 64-bit, every other one here 32-bit.
constexpr uint32_t address_bytes(uint32_t arch)
{
    return arch == MORTIX_ARCH_X86_64 ? sizeof(uint64_t) : sizeof(uint32_t);
}

// The address-wide register at offset in a value of length bytes (any
// alignment).  False when the value is too short to hold it.
inline bool address_at(uint32_t arch, const void *value, size_t length, uint32_t offset, uint64_t *out)
{
    const auto *p = static_cast<const unsigned char *>(value);
    const uint32_t width = address_bytes(arch);
    if (length < offset + width)
        return false;
    if (width == sizeof(uint64_t)) {
        std::memcpy(out, p + offset, sizeof(uint64_t));
    } else {
        uint32_t v;
        std::memcpy(&v, p + offset, sizeof v);
        *out = v;
    }
    return true;
}

// The program counter in a register record's value of length bytes (any
// alignment).  False for an unknown architecture or a record too short to
// hold it.
inline bool program_counter(uint32_t arch, const void *value, size_t length, uint64_t *pc)
{
    uint32_t offset = 0;
    return program_counter_offset(arch, &offset) && address_at(arch, value, length, offset, pc);
}

// The link register, as program_counter(); false also for an
// architecture without one.
inline bool link_register(uint32_t arch, const void *value, size_t length, uint64_t *lr)
{
    uint32_t offset = 0;
    return link_register_offset(arch, &offset) && address_at(arch, value, length, offset, lr);
}

// PowerPC block: special registers, then the two TLBs.
constexpr uint32_t kPpcBlockBytes = sizeof(ppc_spr_tlb_t);
constexpr uint32_t kPpcSprPairs = sizeof(ppc_spr_tlb_t::spr) / sizeof(ppc_spr_tlb_t::spr[0]);
constexpr uint32_t kPpcTlbEntries = sizeof(ppc_spr_tlb_t::tlb0) / sizeof(ppc_spr_tlb_t::tlb0[0]);
constexpr uint32_t kPpcTlbEntryBytes = sizeof(ppc_spr_tlb_t::tlb0[0]);
constexpr uint32_t kPpcTlb0Offset = offsetof(ppc_spr_tlb_t, tlb0);
constexpr uint32_t kPpcTlb1Offset = offsetof(ppc_spr_tlb_t, tlb1);
static_assert(kPpcBlockBytes == 1400 && kPpcTlb0Offset == 800 && kPpcTlb1Offset == 1100,
              "PowerPC block");

// Memory layout record: eight words, the stack top is word 6, pages word 7.
constexpr uint32_t kVmBytes = 32;
constexpr uint32_t kVmStackTopOffset = 24;
constexpr uint32_t kVmPagesOffset = 28;

// ---- Record walk ---------------------------------------------------------

constexpr size_t kMsgHeaderBytes = sizeof(mortix_msg_t);
constexpr size_t kRecordHeaderBytes = sizeof(mortix_tlv_t);
static_assert(kMsgHeaderBytes == 32 && kRecordHeaderBytes == 4, "message framing");
static_assert(offsetof(mortix_msg_t, arch) == 24 && offsetof(mortix_msg_t, tlv_count) == 28,
              "header field offsets");

// Bytes one record occupies: header plus value, rounded up to 4.
constexpr size_t record_span(uint32_t length)
{
    return (static_cast<size_t>(length) + kRecordHeaderBytes + 3) & ~size_t{3};
}

// How the records of the message at p lie in the n bytes given (at least
// a header's): all inside them (Fit, with the exact size in *size), one
// running past them (Cut), or more than the library's 32-bit measure
// (TooBig).  Reads nothing outside them, needs no alignment.
enum class Framing { Fit, Cut, TooBig };
inline Framing frame_records(const unsigned char *p, size_t n, size_t *size)
{
    uint32_t count;
    std::memcpy(&count, p + offsetof(mortix_msg_t, tlv_count), sizeof count);
    // Every record takes at least 4 bytes, so a count that cannot fit is
    // refused before the walk: the loop runs at most n / 4 times.
    size_t off = kMsgHeaderBytes;
    if (count > (n - off) / kRecordHeaderBytes)
        return Framing::Cut;
    for (uint32_t i = 0; i < count; ++i) {
        if (n - off < kRecordHeaderBytes)
            return Framing::Cut;
        uint16_t length;
        std::memcpy(&length, p + off + offsetof(mortix_tlv_t, length), sizeof length);
        const size_t span = record_span(length);
        if (n - off < span)
            return Framing::Cut;
        off += span;
        if (off > UINT32_MAX)
            return Framing::TooBig;
    }
    *size = off;
    return Framing::Fit;
}

// Exact size of the message at p if its header and all its records lie in
// the n bytes given; 0 otherwise.
inline size_t framed_size(const unsigned char *p, size_t n)
{
    size_t size = 0;
    return n >= kMsgHeaderBytes && frame_records(p, n, &size) == Framing::Fit ? size : 0;
}

// One record of a message: its type, length and value bytes.
struct Record {
    uint16_t type;
    uint16_t length;
    const unsigned char *value;
};

// The records of a whole message in message order, for range-for.  The
// message must have passed mortix_msg_check (or come from the device).
class MessageRecords {
public:
    class Iter {
    public:
        Iter(const unsigned char *at, uint32_t left) : at_(at), left_(left) {}
        Record operator*() const
        {
            Record r;
            std::memcpy(&r.type, at_ + offsetof(mortix_tlv_t, type), sizeof r.type);
            std::memcpy(&r.length, at_ + offsetof(mortix_tlv_t, length), sizeof r.length);
            r.value = at_ + kRecordHeaderBytes;
            return r;
        }
        Iter &operator++()
        {
            uint16_t length;
            std::memcpy(&length, at_ + offsetof(mortix_tlv_t, length), sizeof length);
            at_ += record_span(length);
            --left_;
            return *this;
        }
        bool operator!=(const Iter &o) const { return left_ != o.left_; }

    private:
        const unsigned char *at_;
        uint32_t left_;
    };

    explicit MessageRecords(const mortix_msg_t *msg) : msg_(msg) {}
    Iter begin() const
    {
        return Iter(reinterpret_cast<const unsigned char *>(msg_) + kMsgHeaderBytes, msg_->tlv_count);
    }
    Iter end() const { return Iter(nullptr, 0); }

private:
    const mortix_msg_t *msg_;
};

inline MessageRecords message_records(const mortix_msg_t *msg)
{
    return MessageRecords(msg);
}

// The record-pointer walk, for code that holds mortix_tlv_t pointers.
inline const mortix_tlv_t *first_tlv(const mortix_msg_t *msg)
{
    return reinterpret_cast<const mortix_tlv_t *>(
        reinterpret_cast<const unsigned char *>(msg) + kMsgHeaderBytes);
}

inline const void *tlv_value(const mortix_tlv_t *tlv)
{
    return reinterpret_cast<const unsigned char *>(tlv) + kRecordHeaderBytes;
}

inline const unsigned char *value_bytes(const mortix_tlv_t *tlv)
{
    return static_cast<const unsigned char *>(tlv_value(tlv));
}

// The record after tlv: its value's end rounded up to the next 4 bytes.
inline const mortix_tlv_t *next_tlv(const mortix_tlv_t *tlv)
{
    return reinterpret_cast<const mortix_tlv_t *>(
        reinterpret_cast<const unsigned char *>(tlv) + record_span(tlv->length));
}

// Values are only 4-byte aligned and may come from any buffer: read words
// by copying.
inline uint32_t load_u32(const void *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t load_u64(const void *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t value_u32(const mortix_tlv_t *tlv, uint32_t byte_offset)
{
    return load_u32(value_bytes(tlv) + byte_offset);
}

} // namespace mortix
