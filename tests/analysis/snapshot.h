// Test helper: runs a program under ptrace until its fatal signal and
// takes what the device would report, as the analysis input: each task's
// registers in the device's block layout, up to stack_limit bytes of stack
// from the stack pointer, and the memory map with build-ids.
#ifndef MORTIX_TEST_SNAPSHOT_H
#define MORTIX_TEST_SNAPSHOT_H

#include <string>
#include <vector>

#include "model.h"
#include "skip.h" // can_trace_child

namespace mortix_test {

struct Snapshot {
    mortix::analysis::Process process;
    int fault_tid = 0;   // the task that received the fatal signal
    int fault_index = -1; // its index in process.tasks
    int signal = 0;
    std::string error;   // set when no snapshot could be taken
};

Snapshot snapshot_crash(const std::vector<std::string> &argv, size_t stack_limit = 64 * 1024);

// Runs `gdb -batch -ex run -ex bt` on argv; the frames of its bt.
struct GdbFrame {
    std::string function; // empty for "??"
    std::string file;     // base name; empty if gdb gives none
    int line = 0;
    std::string from;     // "from LIBRARY", when gdb prints it
};
std::vector<GdbFrame> gdb_backtrace(const std::vector<std::string> &argv, std::string *raw = nullptr);

} // namespace mortix_test

#endif
