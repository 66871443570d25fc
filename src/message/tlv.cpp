// Walking the records of one message.  The walk trusts tlv_count and every
// length: the driver frames its messages, and callers with bytes from
// elsewhere run mortix_msg_check() first.
#include "message/format.h"

#include <cstdint>
#include <cstring>

#include "mortix.h"

extern "C" {

uint32_t libmortix_get_tlv_size(const mortix_msg_t *msg)
{
    uint32_t size = 0;
    const mortix_tlv_t *tlv = mortix::first_tlv(msg);
    for (uint32_t i = 0; i < msg->tlv_count; ++i) {
        size += mortix::record_span(tlv->length);
        tlv = mortix::next_tlv(tlv);
    }
    return size;
}

const mortix_tlv_t *get_mortix_tlv(const mortix_msg_t *msg, uint32_t type)
{
    const mortix_tlv_t *tlv = mortix::first_tlv(msg);
    for (uint32_t i = 0; i < msg->tlv_count; ++i) {
        if (static_cast<uint32_t>(tlv->type) == type)
            return tlv;
        tlv = mortix::next_tlv(tlv);
    }
    return nullptr;
}

const char *mortix_get_cwd(const mortix_msg_t *msg)
{
    const mortix_tlv_t *tlv = get_mortix_tlv(msg, MORTIX_TLV_CWD);
    if (tlv == nullptr || tlv->length == 0)
        return nullptr;
    // Callers take the result as a C string: a text without its zero byte
    // inside the value would have them read past the record.
    const void *text = mortix::tlv_value(tlv);
    if (std::memchr(text, 0, tlv->length) == nullptr)
        return nullptr;
    return static_cast<const char *>(text);
}

const uint32_t *mortix_get_thread_ids(const mortix_msg_t *msg, uint32_t *count)
{
    if (msg == nullptr || msg->tlv_count == 0)
        return nullptr;
    const mortix_tlv_t *tlv = mortix::first_tlv(msg);
    if (tlv->type != MORTIX_TLV_THREADS)
        return nullptr;
    *count = tlv->length >> 2;
    return static_cast<const uint32_t *>(mortix::tlv_value(tlv));
}

} // extern "C"
