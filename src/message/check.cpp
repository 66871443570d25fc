// Framing check for bytes that did not come straight from the driver.
#include <cstdint>
#include <cstring>

#include "message/format.h"
#include "mortix.h"

extern "C" int mortix_msg_check(const void *buf, size_t nbytes, size_t *msg_size)
{
    if (buf == nullptr || nbytes < mortix::kMsgHeaderBytes)
        return MORTIX_MSG_ESHORT;
    if (reinterpret_cast<uintptr_t>(buf) % 4 != 0)
        return MORTIX_MSG_EALIGN;

    const auto *bytes = static_cast<const unsigned char *>(buf);
    const uint32_t tlv_count = mortix::load_u32(bytes + offsetof(mortix_msg_t, tlv_count));

    // Every record takes at least 4 bytes, so a count that cannot fit is
    // refused before the walk: the loop below runs at most nbytes / 4 times.
    size_t off = mortix::kMsgHeaderBytes;
    if (tlv_count > (nbytes - off) / mortix::kRecordHeaderBytes)
        return MORTIX_MSG_ETRUNCATED;

    for (uint32_t i = 0; i < tlv_count; ++i) {
        if (nbytes - off < mortix::kRecordHeaderBytes)
            return MORTIX_MSG_ETRUNCATED;
        uint16_t length;
        std::memcpy(&length, bytes + off + offsetof(mortix_tlv_t, length), sizeof length);
        const size_t span = mortix::record_span(length);
        if (nbytes - off < span)
            return MORTIX_MSG_ETRUNCATED;
        off += span;
        // The library measures messages in 32 bits.
        if (off > UINT32_MAX)
            return MORTIX_MSG_ETOOBIG;
    }
    if (msg_size != nullptr)
        *msg_size = off;
    return MORTIX_MSG_OK;
}
