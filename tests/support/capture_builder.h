// Capture files built by hand from the capture format, independent of the
// tool's own encoder: the magic "MCAP", version 1, then one frame per
// message (32-bit length, 64-bit timestamp, the message bytes), all
// little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "little_endian.h"
#include "msg_builder.h"

namespace mortix_test {

class CaptureBuilder {
public:
    CaptureBuilder() : bytes_("MCAP") { u32(1); }

    // One frame holding exactly the message's bytes.
    CaptureBuilder &message(const Msg &m, uint64_t timestamp_ns = 0)
    {
        return frame(static_cast<uint32_t>(m.size()), m.bytes(), timestamp_ns);
    }
    // A frame whose length field says length, whatever the bytes are (for
    // damaged captures).
    CaptureBuilder &frame(uint32_t length, const std::vector<uint8_t> &msg, uint64_t timestamp_ns = 0)
    {
        u32(length);
        u32(static_cast<uint32_t>(timestamp_ns));
        u32(static_cast<uint32_t>(timestamp_ns >> 32));
        bytes_.append(msg.begin(), msg.end());
        return *this;
    }
    // Raw bytes, e.g. a cut-off frame at the end.
    CaptureBuilder &raw(const std::string &bytes)
    {
        bytes_ += bytes;
        return *this;
    }

    const std::string &bytes() const { return bytes_; }

private:
    void u32(uint32_t v) { mortix_tool::put_le(bytes_, v, 4); }

    std::string bytes_;
};

// A capture of these messages in order, timestamps 0.
inline std::string capture_file_of(const std::vector<Msg> &msgs)
{
    CaptureBuilder b;
    for (const Msg &m : msgs)
        b.message(m);
    return b.bytes();
}

} // namespace mortix_test
