// Little-endian numbers in byte buffers, as the capture file and ELF files
// of the tools' targets keep them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mortix_tool {

// The n-byte (at most 8) number at p.
inline uint64_t get_le(const unsigned char *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

inline uint32_t get_le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t get_le64(const unsigned char *p)
{
    return static_cast<uint64_t>(get_le32(p)) | static_cast<uint64_t>(get_le32(p + 4)) << 32;
}

// Appends the low `bytes` bytes of v, least significant first, to any
// container of chars or bytes.
template <class Bytes>
void put_le(Bytes &out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<typename Bytes::value_type>(v >> (8 * i)));
}

} // namespace mortix_tool
