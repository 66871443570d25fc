// Runs the mortix tool as a child process (under the cross build's
// emulator when there is one) and collects its exit status and output.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "child_process.h"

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
    SpawnIo io;
    io.in_path = stdin_path;
    io.out_path = dir + "/out";
    io.err_path = dir + "/err";
    RunResult r;
    const pid_t pid = spawn_child(argv, io);
    if (pid > 0)
        r.exit_code = wait_child(pid);
    r.out = read_file(io.out_path);
    r.err = read_file(io.err_path);
    std::remove(io.out_path.c_str());
    std::remove(io.err_path.c_str());
    rmdir(dir.c_str());
    return r;
}

// Starts argv without waiting for it, stdin from /dev/null and stderr into
// err_path (made anew); -1 when it cannot start.
inline pid_t spawn_command(const std::vector<std::string> &argv, const std::string &err_path)
{
    SpawnIo io;
    io.err_path = err_path;
    return spawn_child(argv, io);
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
