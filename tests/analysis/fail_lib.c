/* A shared library of the tests that aborts from inside itself. */
#include <stdlib.h>

volatile int fail_sink;

__attribute__((noinline)) void fail_deep(void)
{
    abort();
}

__attribute__((noinline)) void fail_now(void)
{
    fail_deep();
    fail_sink++;
}
