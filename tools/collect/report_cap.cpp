// Cutting an oversized report at a line boundary.
#include "report_cap.h"

namespace mortix_tool {

namespace {

std::string note(size_t left_out)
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

} // namespace

bool cap_report(std::string *text, uint64_t max_bytes)
{
    return cap_report(text, max_bytes, text->size());
}

bool cap_report(std::string *text, uint64_t max_bytes, uint64_t total_bytes)
{
    if (max_bytes == 0 || total_bytes <= max_bytes)
        return false;
    const size_t total = static_cast<size_t>(total_bytes);
    const size_t max = static_cast<size_t>(max_bytes);
    // First a cut that surely leaves room: the closing line can only get
    // shorter as more is kept.  Then whole lines while they still fit;
    // kept bytes plus the closing line never shrink, so the first line
    // that does not fit ends it.
    const size_t worst = note(total).size();
    size_t keep = line_prefix(*text, max > worst ? max - worst : 0);
    for (;;) {
        const size_t nl = text->find('\n', keep);
        if (nl == std::string::npos)
            break;
        const size_t next = nl + 1;
        if (next + note(total - next).size() > max)
            break;
        keep = next;
    }
    const size_t left_out = total - keep;
    text->resize(keep);
    *text += note(left_out);
    return true;
}

bool cap_capture(std::string *mcap, uint64_t max_bytes)
{
    constexpr size_t kHeader = 8, kFrameHead = 12;
    if (max_bytes == 0 || mcap->size() <= max_bytes || mcap->size() < kHeader)
        return false;
    size_t keep = kHeader;
    while (mcap->size() - keep >= kFrameHead) {
        const auto *p = reinterpret_cast<const unsigned char *>(mcap->data() + keep);
        const uint64_t length = static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 |
                                static_cast<uint64_t>(p[2]) << 16 | static_cast<uint64_t>(p[3]) << 24;
        const uint64_t next = keep + kFrameHead + length;
        if (next > mcap->size() || next > max_bytes)
            break;
        keep = static_cast<size_t>(next);
    }
    mcap->resize(keep);
    return true;
}

} // namespace mortix_tool
