// The input of the intake and caller-loop harnesses: a run of pieces, each
// a 16-bit little-endian length and that many bytes (fewer at the end of
// the input), as a caller's reads from the device would hand them on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fuzz {

// The next piece from data at *off, copied into an allocation of exactly
// its size, so a read past it is caught; the caller frees *buf.  False at
// the end of the input or when the copy cannot be allocated.
inline bool next_piece(const uint8_t *data, size_t size, size_t *off, void **buf, size_t *len)
{
    if (size - *off < 2)
        return false;
    size_t n = static_cast<size_t>(data[*off]) | static_cast<size_t>(data[*off + 1]) << 8;
    *off += 2;
    if (n > size - *off)
        n = size - *off;
    *buf = std::malloc(n == 0 ? 1 : n);
    if (*buf == nullptr)
        return false;
    if (n != 0)
        std::memcpy(*buf, data + *off, n);
    *off += n;
    *len = n;
    return true;
}

} // namespace fuzz
