// Runs the mortix tool as a child process (under the cross build's
// emulator when there is one) and collects its exit status and output.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"

extern char **environ;

namespace mortix_test {

struct RunResult {
    int exit_code = -1; // 128 + signal when the child was killed
    std::string out;
    std::string err;
};

// A fresh directory for one test's files.
inline std::string scratch_dir()
{
    std::string tmpl = "/tmp/mortix-tool-test-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr)
        std::abort();
    return tmpl;
}

// Words of a space-separated command prefix, such as the emulator.
inline std::vector<std::string> split_words(const std::string &s)
{
    std::istringstream in(s);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Runs prefix + argv with stdin from stdin_path ("" for /dev/null).
inline RunResult run_command(const std::vector<std::string> &argv,
                             const std::string &stdin_path = "")
{
    const std::string dir = scratch_dir();
    const std::string out_path = dir + "/out", err_path = dir + "/err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    RunResult r;
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0) {
        }
        r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    rmdir(dir.c_str());
    return r;
}

// Starts argv without waiting for it, stdin from /dev/null and stderr into
// err_path (made anew); -1 when it cannot start.
inline pid_t spawn_command(const std::vector<std::string> &argv, const std::string &err_path)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The tool with these arguments.
inline RunResult run_tool(const std::vector<std::string> &args, const std::string &stdin_path = "")
{
    std::vector<std::string> argv = split_words(MORTIX_EMULATOR);
    argv.push_back(MORTIX_TOOL);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, stdin_path);
}

} // namespace mortix_test
