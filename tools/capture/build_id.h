// The GNU build-id note of an ELF file, read at capture time so that a
// later analysis can tell whether the file it finds is the one that ran.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mortix_capture {

// The note's descriptor bytes from the file's PT_NOTE segments (32- or
// 64-bit, little-endian); empty when the file cannot be read, is no ELF
// file or has no such note.
std::vector<uint8_t> read_build_id(const std::string &path);

// Where the defined dynamic symbol name of an ELF file lies, counted from
// the file's lowest loaded page: its address once the file is mapped at a
// base is base plus this.  nullopt when the file has no such symbol.
std::optional<uint64_t> dynamic_symbol(const std::string &path, const std::string &name);

} // namespace mortix_capture
