/*
 * Renders a backtrace as text for people and as a JSON array. Both walk the same list of runs, in
 * which a long recursion at one pc counts as a single entry, so they fold the same frames. The
 * text numbers frames by their place before folding.
 */
#include "format.h"

#include <cinttypes>
#include <cstdio>

#include "text.h"

namespace mortix::analysis {

namespace {

using mortix_tool::base_name;
using mortix_tool::hex;

// value is evaluated even when known is false, so callers pass value_or(0) rather than dereference
// an empty optional.
template <typename T>
nlohmann::json or_null(bool known, const T &value)
{
    return known ? nlohmann::json(value) : nlohmann::json(nullptr);
}

} // namespace

std::string format_frame(const Frame &f, size_t index, unsigned address_bits)
{
    // Three columns for the number, and a blank after a longer one.
    char head[48];
    // The longest head fits: #, 20 index digits, a blank, 0x, 16 hex digits, " in " and the final
    // NUL make 45 of 48 bytes.
    std::snprintf(head, sizeof head, "#%-3zu%s0x%0*" PRIx64 " in ", index, index >= 100 ? " " : "",
                  address_bits == 64 ? 16 : 8, f.pc);
    std::string line = head;
    line += f.function.empty() ? "??" : f.function;
    if (!f.function.empty() && f.function_offset && *f.function_offset != 0)
        line += "+" + hex(*f.function_offset);
    if (!f.file.empty() && f.line > 0)
        line += " (" + base_name(f.file) + ":" + std::to_string(f.line) + ")";
    line += " [";
    line += f.module.empty() ? "?" : f.module;
    // An offset of 0 is still printed here, unlike the function's, where the bare name already
    // means its start.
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

// Frames of a recursion that are shown as one.
constexpr size_t kFoldRun = 3;

std::vector<FrameRun> frame_runs(const Backtrace &bt)
{
    std::vector<FrameRun> runs;
    const auto &fr = bt.frames;
    for (size_t i = 0; i < fr.size();) {
        size_t end = i + 1;
        // Each frame is compared with the first of the run, pc included, so calls of one function
        // from different places stay apart. Unnamed or guessed frames never fold.
        while (!fr[i].function.empty() && !fr[i].approximate && end < fr.size() && fr[end].pc == fr[i].pc &&
               fr[end].function == fr[i].function && fr[end].module == fr[i].module &&
               fr[end].inlined == fr[i].inlined && !fr[end].approximate)
            ++end;
        // A pair is not folded: the run shrinks to one frame and the second starts the next run.
        // Four equal frames from 5 give {5, 4}, printed as #5 to #8 with a count of 4.
        if (end - i < kFoldRun)
            end = i + 1;
        runs.push_back({i, end - i});
        i = end;
    }
    return runs;
}

std::string format_backtrace(const Backtrace &bt)
{
    std::string out;
    for (const FrameRun &r : frame_runs(bt)) {
        const Frame &f = bt.frames[r.first];
        if (r.count > 1)
            out += "#" + std::to_string(r.first) + "\u2013#" + std::to_string(r.first + r.count - 1) + " " +
                   f.function + " (\u00d7" + std::to_string(r.count) + ")\n";
        else
            out += format_frame(f, r.first, bt.address_bits) + "\n";
    }
    if (!bt.stop_reason.empty())
        out += "Backtrace stopped: " + bt.stop_reason + "\n";
    return out;
}

nlohmann::json frames_json(const Backtrace &bt)
{
    nlohmann::json frames = nlohmann::json::array();
    for (const FrameRun &r : frame_runs(bt)) {
        const Frame &f = bt.frames[r.first];
        // The first frame stands for its whole run, so the repeat values add up to the unfolded
        // depth.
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
            {"repeat", r.count},
        });
    }
    return frames;
}

} // namespace mortix::analysis
