// zstd compression of crash files.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace mortix_tool {

// Whether this build has zstd.
bool have_zstd();

bool zstd_compress(const void *data, size_t size, std::string *out, std::string *err);

// Decompresses one or more zstd frames; more than max_out bytes of output
// is an error, so a hostile file cannot exhaust memory.
bool zstd_decompress(const void *data, size_t size, size_t max_out, std::string *out, std::string *err);

// The same, handing the output to sink a piece at a time; a false from
// the sink ends it (an error of the sink's).
bool zstd_decompress_to(const void *data, size_t size, const std::function<bool(const char *, size_t)> &sink,
                        std::string *err);

// One zstd frame made as its input comes (zstd_compress makes one at once): a
// text never held whole beside its compressed form.
class ZstdWriter {
public:
    ZstdWriter();
    ~ZstdWriter();
    ZstdWriter(const ZstdWriter &) = delete;
    ZstdWriter &operator=(const ZstdWriter &) = delete;

    // False once anything failed (out of memory, no zstd in this build).
    bool append(const char *data, size_t size);
    // Ends the frame and hands it over.
    bool finish(std::string *out);

private:
    bool run(const char *data, size_t size, bool end);

    struct State;
    std::unique_ptr<State> state_;
    std::string out_;
    bool failed_ = false;
};

} // namespace mortix_tool
