// Offline unwinding of a process snapshot with libdwfl.
//
// Modules come from the memory map: each run of mappings of one file that
// starts at file offset 0 is one module, its ELF file the path resolved
// inside SYSROOT (file_root.h) and accepted only when its GNU build-id
// equals the map's (when the map has one).  Separate debug info is looked
// up by build-id and debug link under SYSROOT/usr/lib/debug (without a
// sysroot: /usr/lib/debug), and from debuginfod servers only when asked.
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
    std::string sysroot;      // root of every path of the map; empty: the host's own files
    bool no_files = false;    // open no file: module + offset only
    bool debuginfod = false;  // may ask debuginfod servers (DEBUGINFOD_URLS) for debug files
    size_t max_frames = 4096; // a longer backtrace stops with a reason: a record's
                              // 65535 stack bytes hold as many 16-byte frames
};

// One backtrace per task, in the order of process.tasks.
std::vector<Backtrace> unwind(const Process &process, const UnwindOptions &options = {});

// The same from device messages alone, whose map gives the low 32 bits of
// each mapping's start and its name.  Each file the map names is a module
// loaded at the lowest start of that name, accepted when the other starts
// agree with the file's loadable segments; its extent is the segments'.
// A 64-bit module's high half is the one that puts a task's pc, else the
// most stack words, into the file's code.  Where a file cannot be read,
// the span holding a pc, up to the next mapping's start, gives module +
// offset.  A task that unwinds no further than its pc gets at most 16
// stack words that can be return addresses (in a file's code and, on x86,
// just after a call), marked approximate.  The messages lack the vDSO's
// code: a 32-bit handler's return into it is a signal frame, read from
// the kernel's signal frame on the stack, and a pc in it is followed by
// the first of the next four stack words that returns after a call.
std::vector<Backtrace> unwind_device(const Process &process, const DeviceMap &map,
                                     const UnwindOptions &options = {});

// The backtrace from device messages alone without the files (a build
// without libdw): the program counter, and the link register on PowerPC
// and MIPS, as module + offset when the map's span holds it, marked
// approximate.  A mapping reaches up to the next entry's start; the
// highest entry, whose end is unknown, only bounds the one below it.  The
// map holds the low 32 bits of each start, so a 64-bit value is placed,
// and its offset taken, by its low 32 bits.
Backtrace approximate(const Task &task, const DeviceMap &map);

// A symbol as a reader wants it: demangled, without its version
// ("__libc_start_main@@GLIBC_2.34" is "__libc_start_main").
std::string display_name(const char *symbol);

} // namespace mortix::analysis

#endif
