// What the collector stores about a crash beyond the record itself: who
// crashed and how, the executable, the signature that groups crashes of
// one fault, and the stored JSON.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model.h"
#include "mortix.h"
#include "proc_facts.h"
#include "summary.h"
#include "text.h"

namespace mortix_tool {

// One entry of a memory-map record: a mapping's name and 32-bit start.
using MapEntry = mortix::analysis::DeviceMapEntry;

// The entries of the message's first memory-map record, up to the first
// one that does not fit inside it.
std::vector<MapEntry> memory_map_of(const mortix_msg_t *msg);

// The program counter of the message's first register record, by the
// message's architecture.  False when there is no such record, it is too
// short, or the architecture is unknown.
bool program_counter(const mortix_msg_t *msg, uint64_t *pc);

// "module+0x1a2b" from the entry with the greatest start not above addr
// (module is the entry's base name; the starts being 32-bit, a wider
// address is matched by its low 32 bits); "0x401000" when none starts
// at or below it.
std::string locate(const std::vector<MapEntry> &map, uint64_t addr);


struct CrashSummary {
    int32_t pid = 0;          // the process's: /proc's Tgid, else the record's first pid
    int32_t first_pid = 0;    // the record's first pid
    uint32_t task_count = 0;  // tasks the record names
    int32_t status = 0;       // wait status of the crashing task
    bool signalled = false;   // else exited (or stopped, see status)
    int signal = 0;
    int exit_code = 0;
    bool core_dumped = false;
    bool has_exe = false;
    std::string exe;          // the mapping holding the code start
    std::vector<int32_t> missing; // announced tasks that never reported
    std::string signature; // "app:11:libc.so.6+0x29d90", "app:exit 3:app+0x1130"
    size_t crashing_index = 0; // the crashing task's message, in record order
    std::string end;           // "11", "exit 3", "stopped" or "?"
    std::string located;       // the pc by the device's memory map alone
    ProcFacts proc;            // read before the release
};

// The crashing task is the first with the core bit, else the first task.
// The signature is "EXE:END:WHERE": the executable's base name ("?"
// unknown), the signal number or "exit N", and where the crashing task's
// program counter lies by the device's memory map as locate() gives it
// ("?" without a program counter).  take_analysis() then names the place
// by the analysis.  Bytes that are not UTF-8 are written as \xNN, so the
// signature is one valid text for the flood gate, the JSON and the log.
CrashSummary summarize(mortix_entry_t *record);

// ID.json is the crash's index: never above this, whatever MaxReportSize
// says, so that every reader can take it whole.
constexpr uint64_t kMaxCrashJsonBytes = 1u << 20;
// Room kept below a cap for the keys the store adds after the analysis
// (release_ms, repeats, last_seen, truncated).
constexpr uint64_t kCrashJsonStoreKeys = 256;

// The signature's WHERE from the analysis of the record: the crashing
// task's top frame, "MODULE!FUNCTION" or "MODULE+0xOFFSET" (the offset
// from the file's lowest mapping), unless that frame lies in no file.
void take_analysis(CrashSummary *s, const CrashAnalysis &a);

// How the collector analyses a crash for its index: no summary text, and
// of each backtrace only the frames the index keeps (12 of the crashing
// task's, 6 of each other's), the rest counted.
AnalysisOptions index_analysis_options();

// The analysis (made with index_analysis_options()) moved into a stored
// document as `mortix report --json` carries it ("crash", each task's
// "backtrace" and "backtrace_stopped", and "backtrace_left_out" where
// frames were left out), and the signature s has after take_analysis().
// Then the document is fitted to max_bytes (the MaxReportSize; 0: no cap)
// and in any case to kMaxCrashJsonBytes, as fit_crash_json does.
void add_analysis(nlohmann::ordered_json *doc, const CrashSummary &s, CrashAnalysis &&a, uint64_t max_bytes = 0);

// Keeps the document's one line (and its newline) within max_bytes (0: no
// cap) and kMaxCrashJsonBytes, less kCrashJsonStoreKeys: first the other
// tasks' backtraces go, from the last task back, then the other tasks
// themselves ("pids" still names them all), and last the crashing task's
// backtrace (the task at crashing_index).  "backtraces_left_out" and "tasks_left_out"
// count what went.  Returns whether anything went.
bool fit_crash_json(nlohmann::ordered_json *doc, size_t crashing_index, uint64_t max_bytes);

// "signal 11 (core dumped)", "signal 9", "exit status 3" or "stopped".
std::string describe_end(const CrashSummary &s);

// The crash's index document, ID.json: the record as `mortix report
// --json` prints it without the analysis, each task cut to what list and
// show need (no registers, stack bytes, memory layout or map: the .mcap
// holds those), with the collector's fields added; from the record's pid
// array and its messages (copies kept past the release, so that this runs
// after it).  "release_ms" is 0 here for the caller to fill in.  Fitted to
// kMaxCrashJsonBytes.
nlohmann::ordered_json crash_json(const std::vector<int32_t> &pids, const std::vector<const mortix_msg_t *> &msgs,
                                  const CrashSummary &s, const std::string &id, time_t time);
// The same from the messages that each() hands, one at a time, to the
// function it is given.
using EachMessage = std::function<void(const std::function<void(const mortix_msg_t *)> &)>;
nlohmann::ordered_json crash_json(const std::vector<int32_t> &pids, const EachMessage &each, const CrashSummary &s,
                                  const std::string &id, time_t time);

} // namespace mortix_tool
