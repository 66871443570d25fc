// Subcommands of the mortix tool and the exit codes they share.
#pragma once

#include <functional>

#include "mortix.h"

namespace mortix_tool {

// Exit codes of the tool itself (capture passes on the command's status).
constexpr int kExitOk = 0;
constexpr int kExitBadCapture = 1; // report: truncated or corrupt capture; watch: a bad message
constexpr int kExitUsage = 2;      // bad options or arguments
constexpr int kExitSystem = 3;     // report, watch: cannot read or write, out of memory
constexpr int kExitCaptureFailed = 125; // capture: the tool itself failed
constexpr int kExitCannotRun = 126;     // capture: command found but not runnable
constexpr int kExitNotFound = 127;      // capture: command not found

int capture_main(int argc, char **argv);
int report_main(int argc, char **argv);
int watch_main(int argc, char **argv);
// The collector and the verbs that read its spool.
int collect_main(int argc, char **argv);
int list_main(int argc, char **argv);
int show_main(int argc, char **argv);
int rm_main(int argc, char **argv);
int stats_main(int argc, char **argv);

// A subcommand's help: the synopsis, then with full the details on stdout,
// else a pointer to --help on stderr.
void print_usage(bool full, const char *verb, const char *synopsis, const char *details);

void capture_usage(bool full);
void report_usage(bool full);
void watch_usage(bool full);

// How report and watch print a record.
struct ReportOptions {
    bool json = false;  // one JSON document per line instead of the text
    bool trace = false; // also libmortix_tracef(0, record), to stderr
};

// Prints one record of the store to stdout (text, or JSON), naming the
// announced tasks that never reported, and traces it when asked.
void print_record(const ReportOptions &opt, mortix_entry_t *record);

// Prints every record still in the store, oldest first, and hands each to
// release afterwards, which must take it out of the store.
void print_waiting(const ReportOptions &opt, const std::function<void(mortix_entry_t *)> &release);

} // namespace mortix_tool
