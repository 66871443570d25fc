// Text and JSON forms of a backtrace.
//
// Text: one line per frame, then at most one line saying why the walk
// stopped early:
//
//   #0  0x0000555555555189 in crash_here+0x14 (levels.c:12) [/usr/bin/levels+0x1189]
//   #1  0x00005555555551a3 in level2+0x1a (levels.c:18) [/usr/bin/levels+0x11a3]
//   #2  0x00007f3e5a2b3c4d in ?? [/lib/libfoo.so+0x3c4d] (no symbols: build-id mismatch: ...)
//   #3  0x08049ab0 in ?? [?] <sp+0x18, approximate>
//   Backtrace stopped: stack bytes exhausted at 0x7ffc... (256 bytes from 0x7ffc...)
//
// The frame number is left-aligned in three columns.  The pc has 16 hex
// digits on x86-64 and 8 elsewhere.  "??" stands for an unknown function,
// "?" for an address in no file mapping.  The function offset and the
// source part appear only when known; the source file is shown by its
// base name.  A frame read from a register or a stack word rather than
// unwound names its origin ("pc", "lr", "sp+0xN") in angle brackets,
// followed by ", approximate" when only the device's map placed it.
// A function inlined at the pc into the next frame's is marked "<inline>".
// Three or more identical frames in a row (a recursion's return
// addresses: one pc of a known function) are one line:
// "#3–#74314 down (×74312)".
//
// JSON: an array with one object per frame: pc, module, build_id, offset,
// function, function_offset, file, line (null where unknown),
// approximate, inline and signal_frame (true or false) and repeat: how
// many frames in a row the object stands for, 1 but for a recursion's
// run of identical frames, which is one object.
#ifndef MORTIX_ANALYSIS_FORMAT_H
#define MORTIX_ANALYSIS_FORMAT_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backtrace.h"

namespace mortix::analysis {

// A run of frames shown as one: count frames from first on.
struct FrameRun {
    size_t first = 0;
    size_t count = 1;
};
// bt's frames as the text and JSON show them, innermost first.
std::vector<FrameRun> frame_runs(const Backtrace &bt);

std::string format_frame(const Frame &frame, size_t index, unsigned address_bits);
std::string format_backtrace(const Backtrace &bt);
nlohmann::json frames_json(const Backtrace &bt);

} // namespace mortix::analysis

#endif
