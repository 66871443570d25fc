// Offline unwinding of a process snapshot with libdwfl.
//
// Modules come from the memory map: each run of mappings of one file that
// starts at file offset 0 is one module, its ELF file found at SYSROOT +
// path and accepted only when its GNU build-id equals the map's (when the
// map has one).  Separate debug info is looked up by debug link and
// build-id under SYSROOT/usr/lib/debug (without a sysroot: /usr/lib/debug).
// Memory reads are served from the task stacks and from the files' loaded
// read-only segments (code and constant data); nothing else of the
// process is known.  A memory image of the process (the vDSO) is a module
// of its own, read from its bytes.
//
// x86-64 and i386 tasks are unwound by CFI (.eh_frame, then .debug_frame),
// falling back to the frame-pointer chain where a module has none.
// PowerPC and MIPS tasks get two frames, the program counter and the link
// register, as module + offset.
#ifndef MORTIX_ANALYSIS_UNWIND_H
#define MORTIX_ANALYSIS_UNWIND_H

#include <cstddef>
#include <string>
#include <vector>

#include "backtrace.h"
#include "model.h"

namespace mortix::analysis {

struct UnwindOptions {
    std::string sysroot;      // prefix of every path of the map; empty for none
    size_t max_frames = 256;  // a longer backtrace stops with a reason
};

// One backtrace per task, in the order of process.tasks.
std::vector<Backtrace> unwind(const Process &process, const UnwindOptions &options = {});

// The backtrace guessed from device messages alone: the program counter
// (and link register on PowerPC and MIPS), then every aligned stack word
// that falls inside a named mapping of the device map, as module + offset,
// marked approximate.  A mapping reaches up to the next entry's start; the
// highest entry, whose end is unknown, only bounds the one below it.  The
// map holds the low 32 bits of each start, so a 64-bit value is placed,
// and its offset taken, by its low 32 bits.
Backtrace approximate(const Task &task, const DeviceMap &map);

} // namespace mortix::analysis

#endif
