// Skipping a test whose facility (a mount namespace, ptrace) this machine
// lacks.  It says why; on CI (CI=true) the missing facility fails the test
// instead, so nothing is silently left out there.
#pragma once

#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace mortix_test {

// Whether this machine lets a process trace its own child; a sandbox that
// forbids ptrace cannot capture at all.
inline bool can_trace_child()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

inline bool on_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

} // namespace mortix_test

// Returns from the calling test body or fixture method.
#define MORTIX_SKIP_OR_FAIL(why)                                                   \
    do {                                                                           \
        if (::mortix_test::on_ci())                                                \
            GTEST_FAIL() << why << " (not skipped on CI)";                         \
        else                                                                       \
            GTEST_SKIP() << why;                                                   \
    } while (0)
