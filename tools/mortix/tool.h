// Verbs of the mortix tool and the exit codes they share.
#pragma once

#include <string>

namespace CLI {
class App;
class Validator;
} // namespace CLI

namespace mortix_tool {

// Exit codes of the tool itself (capture passes on the command's status).
constexpr int kExitOk = 0;
constexpr int kExitBadCapture = 1; // report: truncated, corrupt or empty capture; watch: a bad message
constexpr int kExitUsage = 2;      // bad options or arguments
constexpr int kExitSystem = 3;     // report, watch: cannot read or write, out of memory
constexpr int kExitCaptureFailed = 125; // capture: the tool itself failed
constexpr int kExitCannotRun = 126;     // capture: command found but not runnable
constexpr int kExitNotFound = 127;      // capture: command not found

// Each verb's main: argv[0] is the verb's name.
int capture_main(int argc, char **argv);
int report_main(int argc, char **argv);
int watch_main(int argc, char **argv);
int vacuum_main(int argc, char **argv);
// The collector and the verbs that read its spool.
int collect_main(int argc, char **argv);
int list_main(int argc, char **argv);
int show_main(int argc, char **argv);
int rm_main(int argc, char **argv);
int stats_main(int argc, char **argv);

void capture_usage(bool full);

// A verb's usage from its CLI11 app: with full the whole help on stdout,
// else its first line and a pointer to --help on stderr.
void print_app_usage(bool full, const CLI::App &app, const char *verb);

// Returned by parse_verb when the verb should go on.
constexpr int kParsed = -1;

// The scaffold of the verbs built on CLI11 alone: app (its options
// added by the verb) gets the name "mortix VERB" and -h/--help, then
// parses.  --help prints the whole help and gives kExitOk; a bad option or
// argument is named after "mortix VERB: ", the synopsis follows, and it
// gives kExitUsage; otherwise kParsed.
int parse_verb(CLI::App &app, const char *verb, int argc, char **argv);

// The verb's error line, "mortix VERB: MESSAGE", on stderr.
void verb_error(const char *verb, const std::string &message);
// The same, then status, for `return verb_fail(...)`.
int verb_fail(const char *verb, int status, const std::string &message);
// A usage error after parse_verb: the message, the synopsis, kExitUsage.
int verb_usage_error(const CLI::App &app, const char *verb, const std::string &message);

// Checks an option's text for a whole number from lo to hi, with a message
// that says so ("--count: expects a whole number of at least 1, not 'abc'",
// "--pid: expects a pid of at least 1, not '0'" with what "a pid").  With hi
// LLONG_MAX only the lower bound is named.
CLI::Validator whole_number(long long lo, long long hi, const char *what = "a whole number");

// "1 message", "2 messages".
std::string count_of(unsigned long long n, const char *singular, const char *plural);

} // namespace mortix_tool
