// Child processes for the tests: standard streams into files or a
// descriptor, extra environment, and the exit status.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace mortix_test {

// How a child's standard streams and environment are set up.
struct SpawnIo {
    std::string in_path;          // stdin from this file; empty: /dev/null
    std::string out_path;         // stdout into this file, made anew; empty: this process's
    int out_fd = -1;              // stdout on this descriptor, before out_path
    std::string err_path;         // stderr into this file, made anew; empty: this process's
    bool append_err = false;      // stderr added to the end of err_path instead
    int err_fd = -1;              // stderr on this descriptor, before err_path
    std::vector<std::string> env; // NAME=VALUE, added to this process's environment
};

// Starts argv (looked up on PATH when it has no slash) without waiting for
// it; -1 when it cannot start.
inline pid_t spawn_child(const std::vector<std::string> &argv, const SpawnIo &io = {})
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, io.in_path.empty() ? "/dev/null" : io.in_path.c_str(), O_RDONLY, 0);
    if (io.out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, io.out_fd, 1);
    else if (!io.out_path.empty())
        posix_spawn_file_actions_addopen(&fa, 1, io.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (io.err_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, io.err_fd, 2);
    else if (!io.err_path.empty())
        posix_spawn_file_actions_addopen(&fa, 2, io.err_path.c_str(),
                                         O_WRONLY | O_CREAT | (io.append_err ? O_APPEND : O_TRUNC), 0600);
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (char **e = environ; *e != nullptr; ++e)
        envp.push_back(*e);
    for (const std::string &e : io.env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// No core files from the crashes this process's children are made to
// have: they inherit the limit, which this lowers to 0.
inline void leave_no_cores()
{
    rlimit no_core{0, 0};
    getrlimit(RLIMIT_CORE, &no_core);
    no_core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &no_core);
}

// Waits for pid to end: its exit status, or 128 + the signal that ended it.
inline int wait_child(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace mortix_test
