// Framing of device messages, shared by everything inside the library
// that walks records.
#pragma once

#include <cstdint>
#include <cstring>

#include "message/format.h"
#include "mortix.h"

namespace mortix {

constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kTlvHeaderSize = 4;

static_assert(sizeof(mortix_msg_t) == kHeaderSize, "message header is 32 bytes");
static_assert(sizeof(mortix_tlv_t) == kTlvHeaderSize, "record header is 4 bytes");
static_assert(offsetof(mortix_msg_t, arch) == 24 && offsetof(mortix_msg_t, tlv_count) == 28,
              "header field offsets");

// Bytes one record occupies: header plus value, rounded up to 4.
constexpr uint32_t tlv_span(uint32_t length)
{
    return (length + 7u) & ~3u;
}

inline const mortix_tlv_t *first_tlv(const mortix_msg_t *msg)
{
    return reinterpret_cast<const mortix_tlv_t *>(
        reinterpret_cast<const unsigned char *>(msg) + kHeaderSize);
}

inline const void *tlv_value(const mortix_tlv_t *tlv)
{
    return reinterpret_cast<const unsigned char *>(tlv) + kTlvHeaderSize;
}

// The record after tlv: its value's end rounded up to the next 4 bytes.
inline const mortix_tlv_t *next_tlv(const mortix_tlv_t *tlv)
{
    return reinterpret_cast<const mortix_tlv_t *>(
        reinterpret_cast<const unsigned char *>(tlv) + tlv_span(tlv->length));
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
    return load_u32(static_cast<const unsigned char *>(tlv_value(tlv)) + byte_offset);
}

} // namespace mortix

namespace mortix {

inline const unsigned char *value_bytes(const mortix_tlv_t *tlv)
{
    return static_cast<const unsigned char *>(tlv_value(tlv));
}

} // namespace mortix
