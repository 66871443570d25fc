// The cap on a stored text report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "compress.h"

namespace mortix_tool {

// When text is longer than max_bytes (0: no cap), cuts it after the last
// whole line that leaves room for a closing line
//   "[report truncated: N bytes left out]\n"
// and appends that line.  Returns whether it cut.  The result stays
// within max_bytes unless max_bytes cannot hold even the closing line.
bool cap_report(std::string *text, uint64_t max_bytes);

// A stdio stream for a report that keeps only what cap_report would keep
// of it, counting the rest, so that a 20 MB report is never built to be
// cut to 4.  The kept text goes on as soon as it is surely kept: to a
// string, or packed, into a zstd frame, so that even the 4 MB kept are
// never held as text (a packed report needs a build with zstd).
class ReportBuffer {
public:
    explicit ReportBuffer(uint64_t max_bytes, bool packed = false); // max_bytes 0: no cap
    ~ReportBuffer();
    ReportBuffer(const ReportBuffer &) = delete;
    ReportBuffer &operator=(const ReportBuffer &) = delete;

    // Null when it cannot be opened (out of memory).
    FILE *stream() const { return file_; }
    // Closes the stream and gives the text exactly as cap_report gives
    // the whole, or its zstd frame; returns whether it cut.  False in *ok
    // when the stream failed (out of memory).
    bool finish(std::string *text, bool *ok);
    // Bytes of the text itself, once finished.
    uint64_t text_bytes() const { return sent_; }

private:
    static ssize_t write(void *cookie, const char *buf, size_t size);
    bool send(const char *p, size_t n);

    std::string done_;  // what is surely kept, when not packed
    std::unique_ptr<ZstdWriter> zstd_;
    std::string tail_;  // kept bytes after the last sure line end
    uint64_t sent_ = 0; // bytes of text in done_ or zstd_
    uint64_t total_ = 0;
    uint64_t max_ = 0;
    bool failed_ = false;
    FILE *file_ = nullptr;
};


} // namespace mortix_tool
