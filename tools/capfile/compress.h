// zstd compression of crash files.
#pragma once

#include <cstddef>
#include <string>

namespace mortix_tool {

// Whether this build has zstd.
bool have_zstd();

bool zstd_compress(const void *data, size_t size, std::string *out, std::string *err);

// Decompresses one or more zstd frames; more than max_out bytes of output
// is an error, so a hostile file cannot exhaust memory.
bool zstd_decompress(const void *data, size_t size, size_t max_out, std::string *out, std::string *err);

} // namespace mortix_tool
