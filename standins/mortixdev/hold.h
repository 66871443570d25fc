// Live mode of the stand-in (mortixdev --hold): real commands run under
// ptrace, and when one dies its tasks' messages are queued on the device
// and the tasks stay stopped at their exit until a release names them, as
// the driver holds a crashed process for its reader.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "mortixdev.h"

namespace mortixdev {

// The words of a --run string, without a shell: words are split on spaces
// and tabs; a single-quoted piece is taken as it stands (spaces, double
// quotes, backslashes and $ included) and joins the text around it, so
// "sh -c 'kill -ABRT $$'" is the three words sh, -c, kill -ABRT $$.
// False with the reason for an unclosed quote or no word at all.
bool split_run(const std::string &text, std::vector<std::string> *words, std::string *why);

struct HoldOptions {
    int unit = 0;                               // the messages go to /dev/mortixUNIT
    std::vector<std::vector<std::string>> runs; // the commands, each as its words
    unsigned limit_sec = 60;                    // --hold-limit
    unsigned kill_after_sec = 30;               // --kill-after: SIGTERM, then SIGKILL this much later
    FILE *releases = nullptr;                   // release lines go here, when set
    const volatile sig_atomic_t *orphaned = nullptr; // set when mortixdev's parent is gone
};

// Wakes run_hold's loop; async-signal-safe, for a handler that sets
// *orphaned.
void wake_hold();

// Starts collector (a null-ended argv, found on PATH), then the commands
// once the collector has opened the unit's node, and serves them until
// every command's process has been released or the limit has passed; then
// the collector gets SIGTERM, and SIGKILL kill_after_sec later if it is
// still there.  When *orphaned is set, every held task is let go at once
// and the collector is stopped the same way.  Returns the collector's exit status (128 +
// N for a signal, 127 when it cannot be run, 125 when mortixdev fails).
// collector_pid receives the collector's pid, for passing signals on.
int run_hold(Device &dev, const HoldOptions &opt, char *const collector[],
             volatile sig_atomic_t *collector_pid);

} // namespace mortixdev
