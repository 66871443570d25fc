/* Crashes in a signal handler: trigger raises SIGUSR1, whose handler
 * writes through a null pointer. */
#include <signal.h>

int *volatile target = 0;

static void on_usr1(int sig)
{
    *target = sig;
}

__attribute__((noinline)) void trigger(void)
{
    raise(SIGUSR1);
    __asm__ volatile("");
}

int main(void)
{
    signal(SIGUSR1, on_usr1);
    trigger();
    return 0;
}
