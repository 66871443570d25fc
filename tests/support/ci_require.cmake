# On CI (CI=true), a native build must not leave out the tests that need
# the device stand-in (FUSE, a private mount namespace) or ptrace of a
# child: the configure fails instead.  Elsewhere those tests skip, saying
# why.  A cross build has neither the stand-in nor capturing by design.
if(NOT "$ENV{CI}" STREQUAL "true" OR CMAKE_CROSSCOMPILING)
  return()
endif()

if(NOT TARGET mortixdev_cmd)
  message(FATAL_ERROR "CI=true: fuse3 was not found, so the device stand-in and its tests "
    "would be left out (install libfuse3-dev and fuse3)")
endif()

# Each probe runs in a child, so the configuring process is left as it was.
set(probe_dir ${CMAKE_BINARY_DIR}/ci_probes)
file(WRITE ${probe_dir}/probe.c [=[
#define _GNU_SOURCE
#include <sched.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char **argv)
{
    int want_ns = argc > 1 && strcmp(argv[1], "namespace") == 0;
    pid_t child = fork();
    if (child == 0)
        _exit(want_ns ? (unshare(CLONE_NEWNS) == 0 ? 0 : 1)
                      : (ptrace(PTRACE_TRACEME, 0, 0, 0) == 0 ? 0 : 1));
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0 ? 0 : 1;
}
]=])
foreach(what ptrace namespace)
  try_run(probe_rc probe_built ${probe_dir}/${what} ${probe_dir}/probe.c
    ARGS ${what} COMPILE_OUTPUT_VARIABLE probe_log)
  if(NOT probe_built)
    message(FATAL_ERROR "CI=true: the ${what} probe did not build:\n${probe_log}")
  endif()
  if(NOT probe_rc EQUAL 0)
    message(FATAL_ERROR "CI=true: no ${what} for the tests here, so they would be skipped")
  endif()
  message(STATUS "CI=true: ${what} available for the tests")
endforeach()
