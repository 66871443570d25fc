#include "format.h"

#include <cinttypes>
#include <cstdio>

#include "text.h"

namespace mortix::analysis {

namespace {

using mortix_tool::base_name;
using mortix_tool::hex;

template <typename T>
nlohmann::json or_null(bool known, const T &value)
{
    return known ? nlohmann::json(value) : nlohmann::json(nullptr);
}

} // namespace

std::string format_frame(const Frame &f, size_t index, unsigned address_bits)
{
    char head[48];
    std::snprintf(head, sizeof head, "#%-3zu0x%0*" PRIx64 " in ", index,
                  address_bits == 64 ? 16 : 8, f.pc);
    std::string line = head;
    line += f.function.empty() ? "??" : f.function;
    if (!f.function.empty() && f.function_offset && *f.function_offset != 0)
        line += "+" + hex(*f.function_offset);
    if (!f.file.empty() && f.line > 0)
        line += " (" + base_name(f.file) + ":" + std::to_string(f.line) + ")";
    line += " [";
    line += f.module.empty() ? "?" : f.module;
    if (!f.module.empty() && f.offset)
        line += "+" + hex(*f.offset);
    line += "]";
    if (f.inlined)
        line += " <inline>";
    if (!f.origin.empty())
        line += " <" + f.origin + (f.approximate ? ", approximate" : "") + ">";
    else if (f.approximate)
        line += " <approximate>";
    if (!f.problem.empty())
        line += " (no symbols: " + f.problem + ")";
    return line;
}

// Frames of a recursion that are shown as one line.
constexpr size_t kFoldRun = 3;

std::string format_backtrace(const Backtrace &bt)
{
    std::string out;
    for (size_t i = 0; i < bt.frames.size();) {
        const Frame &f = bt.frames[i];
        size_t end = i + 1;
        while (!f.function.empty() && end < bt.frames.size() && bt.frames[end].function == f.function &&
               bt.frames[end].module == f.module && !bt.frames[end].approximate && !f.approximate)
            ++end;
        if (end - i >= kFoldRun) {
            out += "#" + std::to_string(i) + "\u2013#" + std::to_string(end - 1) + " " + f.function +
                   " (\u00d7" + std::to_string(end - i) + ")\n";
        } else {
            end = i + 1;
            out += format_frame(f, i, bt.address_bits) + "\n";
        }
        i = end;
    }
    if (!bt.stop_reason.empty())
        out += "Backtrace stopped: " + bt.stop_reason + "\n";
    return out;
}

nlohmann::json frames_json(const Backtrace &bt)
{
    nlohmann::json frames = nlohmann::json::array();
    for (const Frame &f : bt.frames) {
        frames.push_back({
            {"pc", f.pc},
            {"module", or_null(!f.module.empty(), f.module)},
            {"build_id", or_null(!f.build_id.empty(), f.build_id)},
            {"offset", or_null(f.offset.has_value(), f.offset.value_or(0))},
            {"function", or_null(!f.function.empty(), f.function)},
            {"function_offset", or_null(f.function_offset.has_value(), f.function_offset.value_or(0))},
            {"file", or_null(!f.file.empty(), f.file)},
            {"line", or_null(f.line > 0, f.line)},
            {"approximate", f.approximate},
            {"inline", f.inlined},
            {"signal_frame", f.origin == kSignalFrame},
        });
    }
    return frames;
}

} // namespace mortix::analysis
