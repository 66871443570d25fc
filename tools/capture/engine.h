// The ptrace engine: runs commands as tracees, follows their threads, and
// when a command's process dies or exits takes a snapshot of every task at
// its exit stop.  The tasks stay held there until release() names them,
// as the crash-report driver holds them until a release.
//
// One thread drives an engine; the callbacks run inside step().
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "snapshot.h"
#include "unique_fd.h"

namespace mortix_capture {

struct EngineOptions {
    unsigned stack_bytes = 8192; // per task, from the stack pointer up; at most 65535
};

struct StartResult {
    pid_t pid = -1;     // the command's process, running its program; -1 on failure
    int exit_code = 0;  // on failure: 125 (tracing failed), 126 (cannot run), 127 (not found)
    std::string error;  // on failure: what went wrong, for an error line
};

// A command's process is gone (reaped).
struct Ended {
    pid_t pid = 0;
    int wait_status = 0;
};

class Engine {
public:
    using DeathFn = std::function<void(ProcessSnapshot &&)>;
    using EndFn = std::function<void(const Ended &)>;

    Engine(EngineOptions opt, DeathFn on_death, EndFn on_end);
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Starts argv (searched in PATH) under ptrace and returns once it runs
    // its program or has failed to.
    StartResult start(char *const argv[]);

    enum class Step {
        Handled,     // one event was handled
        Interrupted, // a signal interrupted the wait
        Idle,        // no event was waiting (only when not blocking)
        Done,        // no tracee is left
    };
    // Waits for one event of any tracee and handles it.
    Step step(bool block = true);

    // Lets held tasks finish.  Ids that are not held are ignored.
    void release(const std::vector<pid_t> &tids);

private:
    struct Task {
        pid_t owner = 0;      // the command's pid; 0 until the clone event names it
        bool first_stop = false;
        bool ending = false;  // past its exit stop
        bool held = false;
        siginfo_t last_signal{};
        bool has_signal = false;
    };
    struct Process {
        bool have_maps = false;
        mortix_tool::UniqueFd mem;                      // /proc/.../mem of its first task at the end
        uint64_t rlimit_as = 0;      // these four read at that first task's exit stop
        bool has_cwd = false, has_vm = false;
        std::string cwd;
        VmFields vm;
        bool exiting = false;        // a task of its end has reached its exit stop
        size_t live = 0;             // its tasks not yet past their exit stop
        std::vector<pid_t> awaited;  // its tasks, swept for exit stops while exiting
        std::vector<size_t> unread;  // tasks of snap held, their name and stack still to read
        ProcessSnapshot snap;
    };

    Step handle(pid_t tid, int st);
    void sweep();
    void adopt(pid_t tid, pid_t owner);
    void on_exit_stop(pid_t tid, Task &t);
    void on_reaped(pid_t tid, int status);
    void read_task(pid_t pid, const Process &proc, TaskSnapshot &s) const;
    void read_held(pid_t pid, Process &proc) const;
    void finish_if_complete(pid_t pid);
    void resume(pid_t tid, int sig);
    void let_go(pid_t tid);

    EngineOptions opt_;
    DeathFn on_death_;
    EndFn on_end_;
    // Per-task state is looked up by tid in constant time, and a process's
    // completion is counted, not found by walking its tasks: a crash of
    // thousands of tasks costs the same per task as a small one.
    std::unordered_map<pid_t, Task> tasks_;
    std::map<pid_t, Process> procs_;
    // Events a sweep collected, handled before waiting again.  Waiting for
    // one tid costs the kernel nothing per task; waiting for any scans
    // every traced task.
    std::deque<std::pair<pid_t, int>> ready_;
    bool sweep_ = false; // an exiting process may have tasks to collect
};

} // namespace mortix_capture
