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
    // The closing line's length depends on what it counts; a second round
    // settles it, since a shorter cut only leaves more bytes out.
    size_t keep = 0;
    size_t room = max;
    for (int round = 0; round < 3; round++) {
        const size_t note_len = note(text->size() - keep).size();
        room = max > note_len ? max - note_len : 0;
        const size_t next = line_prefix(*text, room);
        if (next == keep && round > 0)
            break;
        keep = next;
    }
    const size_t left_out = text->size() - keep;
    text->resize(keep);
    *text += note(left_out);
    return true;
}

} // namespace mortix_tool
