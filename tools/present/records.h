// What report and watch do alike with the records of the store: file a
// message, print a record, print what is still waiting.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture_file.h"
#include "mortix.h"
#include "summary.h"

namespace mortix_tool {

// How report and watch print a record.
struct ReportOptions {
    bool json = false;  // one JSON document per line instead of the text
    bool trace = false; // also libmortix_tracef(0, record), to stderr
    bool summary = false;  // the crash summary (summary.h) instead of the report
    std::string sysroot;   // where the analysis looks up the map's files
    bool no_files = false; // the analysis opens no file: module + offset only
    bool debuginfod = false; // the analysis may ask debuginfod servers
    // Facts of version-2 captures, matched to a record by its task ids.
    const std::vector<ProcessFacts> *facts = nullptr;
};

// Files one message through libmortix_process_msg.  Gives the record when
// the intake hands one over, else null; *out_of_memory tells a failed
// filing from a message that waits for further tasks.  Both come back from
// the intake as null with result -1 when the message's pid is -1; a record
// held under that pid means the message was filed.
mortix_entry_t *file_message(const mortix_msg_t *msg, bool *out_of_memory);

// The announced tasks of a record that have no message in it.
std::vector<int32_t> missing_tasks(mortix_entry_t *record);

// Adds the analysis to a record's JSON (json.h) as `mortix report --json`
// prints it: "crash", and each task's "backtrace" and "backtrace_stopped".
void add_analysis(nlohmann::ordered_json *doc, const CrashAnalysis &analysis);

// The record report of messages copied out of a record, for a thread
// other than the store's: before the library's message report of each
// copy (which keeps no state), the two lines the record report puts there.
// Byte for byte what libmortix_dump_logs prints of the record.
void report_copies(FILE *stream, const std::vector<const mortix_msg_t *> &msgs);

// Prints one record of the store to stdout (text, summary or JSON, the
// JSON with the summary's "crash" and each task's "backtrace"), naming the
// announced tasks that never reported, and traces it when asked.
void print_record(const ReportOptions &opt, mortix_entry_t *record);

// Prints every record still in the store, oldest first, and hands each to
// release afterwards, which must take it out of the store.
void print_waiting(const ReportOptions &opt, const std::function<void(mortix_entry_t *)> &release);

} // namespace mortix_tool
