// Values of memory-map records, built from the record layout: each entry
// is a name, its zero byte and a little-endian 32-bit address; an empty
// name (a lone zero byte) ends the map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "little_endian.h"

namespace mortix_test {

// Bytes of a little-endian 32-bit word.
inline std::string le32_bytes(uint32_t v)
{
    std::string s;
    mortix_tool::put_le(s, v, 4);
    return s;
}

struct MapEntry {
    std::string name;
    uint32_t address;
};

// The entries in order, then the end marker unless ended is false.
inline std::string memmap_value(const std::vector<MapEntry> &entries, bool ended = true)
{
    std::string out;
    for (const MapEntry &e : entries)
        out += e.name + std::string(1, '\0') + le32_bytes(e.address);
    if (ended)
        out += std::string(1, '\0');
    return out;
}

} // namespace mortix_test
