// The text report of a record, formatted straight into memory that stops
// at the report cap: a huge record never builds the whole text only to
// have it cut.  The stream counts what it drops, for the closing line
// cap_report() writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace mortix_tool {

class ReportBuffer {
public:
    // max_bytes 0: no cap.
    explicit ReportBuffer(uint64_t max_bytes);
    ~ReportBuffer();
    ReportBuffer(const ReportBuffer &) = delete;
    ReportBuffer &operator=(const ReportBuffer &) = delete;

    // Null when no stream could be made (out of memory).
    FILE *stream() const { return stream_; }
    // Closes the stream and gives the text, cut with its closing line when
    // more came than the cap holds.  False when memory ran out on the way.
    bool finish(std::string *text, bool *cut);

private:
    static ssize_t write_cb(void *cookie, const char *buf, size_t size);

    uint64_t max_;
    uint64_t total_ = 0;
    bool failed_ = false;
    std::string text_;
    FILE *stream_ = nullptr;
};

} // namespace mortix_tool
