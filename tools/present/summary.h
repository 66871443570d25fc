// What crashed, and where: the analysis of one record beside its report.
//
// analyse_crash() takes a record of the store and the facts a version-2
// capture holds for its process (null for a version-1 capture or device
// messages alone) and gives:
//
//  - summary: the text `mortix report --summary` prints for the record:
//      pid 1234 (app) killed by SIGSEGV (SEGV_MAPERR, fault address 0x10) in task 1236 "worker" at 2026-12-22T10:15:00Z
//      abort message: app: app.c:12: check: Assertion `n > 5' failed.   (a capture's, where glibc left one)
//      stack overflow in task 1236: down() repeats 74,312 times      (a recursion at its stack's end)
//      command line: ./app --serve
//      task 1236 "worker" (received SIGSEGV):
//      #0  0x000055d0c1a2b189 in crash_here+0x14 (levels.c:21) [/usr/bin/app+0x1189]
//      ...
//      Backtrace stopped: ...
//      task 1234 "app":
//      #0  ...
//      (3 more frames)
//    or "pid 1234 (app) exited with status 3" as its first line.  The
//    task that received the fatal signal comes first, with its whole
//    backtrace; every other task follows with its first few frames.
//    Without facts the pid is the record's first task id, the signal is
//    the wait status's, the faulting task is found from the messages
//    (fault_task()), no time or command line is known, and the modules
//    come from the device's own memory map and the files it names
//    (unwind_device()).
//  - crash: the JSON object `mortix report --json` adds as "crash"
//    (docs/json-schema.md);
//  - backtraces / stop_reasons: per message of the record, in record
//    order, the JSON "backtrace" array and why it stopped (null if it ran
//    to the outermost frame);
//  - signature: the faulting task's top frame (else the first task's), as
//    "MODULE!FUNCTION" or, without a function name, "MODULE+0xOFFSET",
//    MODULE being the file's base name; "?+0xPC" when the pc lies in no
//    file and "" when there is no frame at all; the frames of raising a
//    signal and of aborting (raise, abort, __assert_fail, ...) are passed
//    over; bytes that are not UTF-8 are escaped (valid_utf8());
//  - task_signatures: the same for every message's top frame, in record
//    order.
//
// Backtraces are unwound with libdwfl when the build has it, from the
// facts' full memory map or from the device's; a build without it gives
// the pc as module + offset, marked approximate.  This is also the
// collector's entry point after a release: analyse_crash(model, first,
// nullptr) reads the device's own files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backtrace.h"
#include "capture_file.h"
#include "crash_model.h"
#include "mortix.h"
#include "text.h"

namespace mortix_tool {

struct AnalysisOptions {
    std::string sysroot;       // root of every path of the map; empty: the host's files
    bool no_files = false;     // open no file: module + offset only
    bool debuginfod = false;   // may ask debuginfod servers for debug files
    size_t short_frames = 4;   // frames shown for a task that did not fault
    bool text = true;          // build the summary text
    // Frames each "backtraces" entry keeps, of the leading task (the
    // faulting one, else the first) and of the others; the rest are only
    // counted, in frames_left_out.  A caller that keeps a few frames
    // never holds every task's whole JSON.
    size_t json_frames_lead = SIZE_MAX;
    size_t json_frames_other = SIZE_MAX;
    // The backtraces themselves (cut as above) in traces, not their JSON:
    // for a caller that turns only some of them into JSON.
    bool keep_traces = false;
};

struct CrashAnalysis {
    std::string summary;
    nlohmann::ordered_json crash;
    std::vector<nlohmann::ordered_json> backtraces;
    std::vector<nlohmann::ordered_json> stop_reasons;
    std::vector<size_t> frames_left_out; // per message: frames not in its "backtrace"
    std::vector<mortix::analysis::Backtrace> traces; // with keep_traces, instead of backtraces
    std::string signature;
    std::vector<std::string> task_signatures;
    // The message index of the faulting task; the number of tasks when
    // no task received a fatal signal.
    size_t fault_index = 0;
};

CrashAnalysis analyse_crash(mortix_entry_t *record, const ProcessFacts *facts,
                            const AnalysisOptions &options = {});
// The same from a copy of the record's messages (record_model()) and the
// record's first task id, once the record itself may be gone.
CrashAnalysis analyse_crash(const RecordModel &model, int32_t first_pid, const ProcessFacts *facts,
                            const AnalysisOptions &options = {});

// s with every byte that is not part of well-formed UTF-8 written as
// "\xNN": what a signature is made of, so that the flood gate, the JSON
// and the journal all see the same valid text.
std::string valid_utf8(const std::string &s);

// The faulting task of a record, as an index into model.process.tasks:
// the task the facts name; else among the tasks whose wait status carries
// a fatal signal, the one with the core bit, then (x86) the one not in a
// system call; the number of tasks when none was signalled.
size_t fault_task(const RecordModel &model, const ProcessFacts *facts);

// "SIGSEGV" for 11; "signal 99" for a number without a name.
// "stack overflow in task N: f() repeats [at least ]N times", without a
// newline: the summary's line, also for what reads it back from JSON.
std::string stack_overflow_line(int64_t tid, const std::string &function, uint64_t repeats, bool cut);

// "SEGV_MAPERR" for SIGSEGV's code 1, "SI_TKILL" for -6; the number
// otherwise.
std::string signal_code_name(int signo, int code);

} // namespace mortix_tool
