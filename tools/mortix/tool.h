// Subcommands of the mortix tool and the exit codes they share.
#pragma once

namespace mortix_tool {

// Exit codes of the tool itself (capture passes on the command's status).
constexpr int kExitOk = 0;
constexpr int kExitBadCapture = 1; // report: truncated or corrupt capture
constexpr int kExitUsage = 2;      // bad options or arguments
constexpr int kExitSystem = 3;     // report: cannot read or write, out of memory
constexpr int kExitCaptureFailed = 125; // capture: the tool itself failed
constexpr int kExitCannotRun = 126;     // capture: command found but not runnable
constexpr int kExitNotFound = 127;      // capture: command not found

int capture_main(int argc, char **argv);
int report_main(int argc, char **argv);

void capture_usage(bool full);
void report_usage(bool full);

} // namespace mortix_tool
