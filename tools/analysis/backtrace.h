// A symbolised backtrace of one task.
#ifndef MORTIX_ANALYSIS_BACKTRACE_H
#define MORTIX_ANALYSIS_BACKTRACE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mortix::analysis {

// The origin of the frame where a signal handler was called: its return
// into the kernel's (or libc's) sigreturn trampoline.
constexpr const char kSignalFrame[] = "signal handler called";

struct Frame {
    uint64_t pc = 0;
    std::string module;                     // path as the map names it; empty if none
    std::string build_id;                   // lower-case hex; empty if unknown
    std::optional<uint64_t> offset;         // pc minus the module's load address
    std::string function;                   // empty if unknown
    std::optional<uint64_t> function_offset;
    std::string file;                       // source file as the debug info names it
    int line = 0;                           // 0 if unknown
    bool approximate = false;               // guessed from an address, not unwound
    bool inlined = false;                   // a function inlined at this pc into the next frame's
    std::string origin;                     // approximate frames: "pc", "lr", "sp+0x18";
                                            // a signal's return trampoline: kSignalFrame
    std::string problem;                    // why the module gave no names, if it did not
};

struct Backtrace {
    int32_t tid = 0;
    unsigned address_bits = 64;  // 32 for the 32-bit architectures
    std::vector<Frame> frames;
    std::string stop_reason;     // empty when the unwinding reached the outermost frame
};

} // namespace mortix::analysis

#endif
