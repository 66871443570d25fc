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
    if (max_bytes == 0 || text->size() <= max_bytes)
        return false;
    const size_t max = static_cast<size_t>(max_bytes);
    // First a cut that surely leaves room: the closing line can only get
    // shorter as more is kept.  Then whole lines while they still fit;
    // kept bytes plus the closing line never shrink, so the first line
    // that does not fit ends it.
    const size_t worst = note(text->size()).size();
    size_t keep = line_prefix(*text, max > worst ? max - worst : 0);
    for (;;) {
        const size_t nl = text->find('\n', keep);
        if (nl == std::string::npos)
            break;
        const size_t next = nl + 1;
        if (next + note(text->size() - next).size() > max)
            break;
        keep = next;
    }
    const size_t left_out = text->size() - keep;
    text->resize(keep);
    *text += note(left_out);
    return true;
}

} // namespace mortix_tool
