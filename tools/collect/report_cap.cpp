// Cutting an oversized report at a line boundary.
#include "report_cap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace mortix_tool {

namespace {

std::string note(uint64_t left_out)
{
    return "[report truncated: " + std::to_string(left_out) + " bytes left out]\n";
}

// Length of the longest prefix of text, ending after a newline, within limit.
size_t line_prefix(const std::string &text, size_t limit)
{
    if (limit == 0)
        return 0;
    const size_t nl = text.rfind('\n', limit - 1);
    return nl == std::string::npos ? 0 : nl + 1;
}

// How much of text (the kept bytes after before bytes of a report of
// total, from a line end at or past from that surely fits) to keep: whole
// lines while they and the closing line still fit in max.  Kept bytes
// plus the closing line never shrink, so the first line that does not fit
// ends it.
size_t fitting_lines(const std::string &text, size_t from, uint64_t before, uint64_t total, uint64_t max)
{
    size_t keep = from;
    for (;;) {
        const size_t nl = text.find('\n', keep);
        if (nl == std::string::npos)
            return keep;
        const size_t next = nl + 1;
        if (before + next + note(total - before - next).size() > max)
            return keep;
        keep = next;
    }
}

} // namespace

bool cap_report(std::string *text, uint64_t max_bytes)
{
    if (max_bytes == 0 || text->size() <= max_bytes)
        return false;
    // From a cut that surely leaves room: the closing line can only get
    // shorter as more is kept.
    const uint64_t total = text->size();
    const size_t worst = note(total).size();
    const size_t sure = line_prefix(*text, max_bytes > worst ? static_cast<size_t>(max_bytes - worst) : 0);
    const size_t keep = fitting_lines(*text, sure, 0, total, max_bytes);
    text->resize(keep);
    *text += note(total - keep);
    return true;
}

ReportBuffer::ReportBuffer(uint64_t max_bytes, bool packed) : max_(max_bytes)
{
    if (packed) {
        zstd_.reset(new (std::nothrow) ZstdWriter);
        if (zstd_ == nullptr)
            return;
    }
    const cookie_io_functions_t io = {nullptr, &ReportBuffer::write, nullptr, nullptr};
    file_ = fopencookie(this, "w", io);
}

ReportBuffer::~ReportBuffer()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

bool ReportBuffer::send(const char *p, size_t n)
{
    if (zstd_ != nullptr) {
        if (!zstd_->append(p, n))
            return false;
    } else {
        // Doubling, but never past the cap: a report of 4 MiB would
        // otherwise sit in a buffer of nearly 8.  Past half the cap, the
        // cap at once (a string doubles whatever less it is asked for).
        if (n > done_.capacity() - done_.size()) {
            size_t want = std::max(done_.size() + n, 2 * done_.capacity());
            if (max_ != 0 && want > max_ / 2)
                want = std::max<size_t>(done_.size() + n, static_cast<size_t>(max_));
            done_.reserve(want);
        }
        done_.append(p, n);
    }
    sent_ += n;
    return true;
}

ssize_t ReportBuffer::write(void *cookie, const char *buf, size_t size)
{
    auto *self = static_cast<ReportBuffer *>(cookie);
    self->total_ += size;
    // Past the cap only the count goes on.
    const uint64_t kept = self->sent_ + self->tail_.size();
    const uint64_t room = self->max_ == 0 ? size : self->max_ - std::min<uint64_t>(self->max_, kept);
    const size_t add = static_cast<size_t>(std::min<uint64_t>(room, size));
    try {
        self->tail_.append(buf, add);
        // Up to the last line end that leaves room for the longest closing
        // line, the text is kept whatever follows: cap_report's cut is the
        // last line end whose closing line fits, and every earlier one fits.
        const uint64_t worst = note(UINT64_MAX).size();
        const uint64_t sure = self->max_ == 0 ? UINT64_MAX : self->max_ > worst ? self->max_ - worst : 0;
        if (self->sent_ < sure && !self->tail_.empty()) {
            const size_t within = static_cast<size_t>(std::min<uint64_t>(sure - self->sent_, self->tail_.size()));
            const size_t end = line_prefix(self->tail_, within);
            if (end > 0) {
                if (!self->send(self->tail_.data(), end))
                    throw std::bad_alloc();
                self->tail_.erase(0, end);
            }
        }
    } catch (const std::bad_alloc &) {
        self->failed_ = true;
        errno = ENOMEM;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

bool ReportBuffer::finish(std::string *text, bool *ok)
{
    const bool closed = file_ == nullptr || std::fclose(file_) == 0;
    *ok = file_ != nullptr && closed && !failed_;
    file_ = nullptr;
    bool cut = false;
    try {
        size_t keep = tail_.size();
        if (max_ != 0 && total_ > max_) {
            cut = true;
            keep = fitting_lines(tail_, 0, sent_, total_, max_);
        }
        const std::string closing = cut ? note(total_ - sent_ - keep) : std::string();
        *ok = *ok && send(tail_.data(), keep) && send(closing.data(), closing.size());
        tail_.clear();
        if (zstd_ != nullptr)
            *ok = *ok && zstd_->finish(text);
        else
            text->swap(done_);
    } catch (const std::bad_alloc &) {
        *ok = false;
    }
    done_.clear();
    if (!*ok)
        text->clear();
    return cut;
}

} // namespace mortix_tool
