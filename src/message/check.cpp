// Framing check for bytes that did not come straight from the driver.
#include <cstdint>
#include <cstring>

#include "message/format.h"
#include "mortix.h"

// Screens size and alignment, then turns the verdict of frame_records() into a result code.
extern "C" int mortix_msg_check(const void *buf, size_t nbytes, size_t *msg_size)
{
    // Must precede the walk, which loads tlv_count at offset 28 and subtracts 32 from nbytes
    // unchecked.
    if (buf == nullptr || nbytes < mortix::kMsgHeaderBytes)
        return MORTIX_MSG_ESHORT;
    // frame_records() copies bytes at any alignment; later reads through mortix_tlv_t pointers do
    // not.
    if (reinterpret_cast<uintptr_t>(buf) % 4 != 0)
        return MORTIX_MSG_EALIGN;

    size_t size = 0;
    switch (mortix::frame_records(static_cast<const unsigned char *>(buf), nbytes, &size)) {
    case mortix::Framing::Cut:
        return MORTIX_MSG_ETRUNCATED;
    case mortix::Framing::TooBig:
        return MORTIX_MSG_ETOOBIG;
    case mortix::Framing::Fit:
        break;
    }
    if (msg_size != nullptr)
        *msg_size = size;
    return MORTIX_MSG_OK;
}
