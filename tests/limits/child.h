// Runs a test body in a forked child, so that dropping privileges or
// entering a namespace leaves the test process as it was.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace limits_test {

// What the child reports: empty when all went well, else what failed.
struct ChildResult {
    bool ran = false;
    std::string failure;
};

// body returns "" on success or a description of what went wrong.
inline ChildResult run_in_child(const std::function<std::string()> &body)
{
    int pipefd[2];
    ChildResult r;
    if (pipe(pipefd) != 0) {
        r.failure = "pipe failed";
        return r;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        r.failure = "fork failed";
        return r;
    }
    if (pid == 0) {
        close(pipefd[0]);
        const std::string msg = body();
        size_t off = 0;
        while (off < msg.size()) {
            const ssize_t n = write(pipefd[1], msg.data() + off, msg.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        _exit(msg.empty() ? 0 : 1);
    }
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        r.failure.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    r.ran = true;
    if (!WIFEXITED(st) || (WEXITSTATUS(st) != 0 && r.failure.empty()))
        r.failure = "child ended abnormally (status " + std::to_string(st) + ") " + r.failure;
    return r;
}

} // namespace limits_test
