/*
 * Collects what is printed to a stdio stream in a string that stops growing one byte past the cap,
 * while a counter goes on over everything written. Buffered output may reach write_cb() only at
 * the fclose() in finish(), so text and count are complete only after that call, which also ends
 * the use of the stream.
 */
#include "report_buffer.h"

#include <algorithm>
#include <new>

#include "report_cap.h"

namespace mortix_tool {

ReportBuffer::ReportBuffer(uint64_t max_bytes) : max_(max_bytes)
{
    cookie_io_functions_t io{};
    io.write = &ReportBuffer::write_cb;
    stream_ = fopencookie(this, "w", io);
}

ReportBuffer::~ReportBuffer()
{
    if (stream_ != nullptr)
        std::fclose(stream_);
}

ssize_t ReportBuffer::write_cb(void *cookie, const char *buf, size_t size)
{
    auto *self = static_cast<ReportBuffer *>(cookie);
    self->total_ += size;
    // One byte past the cap is kept, so that a cut is seen as one.
    const uint64_t room = self->max_ == 0 ? size : self->max_ + 1 - std::min<uint64_t>(self->text_.size(), self->max_ + 1);
    try {
        // With a cap of 100 and 95 bytes held, room is 6, so the text stops at 101.
        self->text_.append(buf, static_cast<size_t>(std::min<uint64_t>(room, size)));
    } catch (const std::bad_alloc &) {
        self->failed_ = true;
    }
    return static_cast<ssize_t>(size);
}

bool ReportBuffer::finish(std::string *text, bool *cut)
{
    const bool closed = stream_ == nullptr || std::fclose(stream_) == 0;
    const bool had_stream = stream_ != nullptr;
    stream_ = nullptr;
    if (!had_stream || !closed || failed_)
        return false;
    try {
        *cut = cap_report(&text_, max_, total_);
    } catch (const std::bad_alloc &) {
        return false;
    }
    text->swap(text_);
    text_.clear();
    return true;
}

} // namespace mortix_tool
