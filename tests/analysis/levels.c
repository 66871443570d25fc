/* Crashes in a worker thread: worker -> level1 -> level2 -> crash_here,
 * which writes through address 0x10.  The main thread waits in join. */
#include <pthread.h>
#include <stddef.h>

volatile int sink;
int *volatile target = (int *)0x10;

#ifdef LEVELS_REBUILT
/* The rebuilt binary: code moved, so every old address means another line. */
__attribute__((noinline)) int rebuilt_first(int x)
{
    for (int i = 0; i < 64; ++i)
        x = x * 31 + i;
    return x;
}
#endif

__attribute__((noinline)) void crash_here(int *p)
{
    *p = 42;
}

__attribute__((noinline)) void level2(int *p)
{
    crash_here(p);
    sink++;
}

/* A kilobyte of locals, so that a stack cut short stops inside it. */
__attribute__((noinline)) void level1(int *p)
{
    volatile char pad[1024];
    pad[0] = 1;
    level2(p);
    sink += pad[0];
}

static void *worker(void *arg)
{
    level1(target);
    return arg;
}

int main(void)
{
    pthread_t t;
    if (pthread_create(&t, NULL, worker, NULL) != 0)
        return 1;
    pthread_join(t, NULL);
    return 0;
}
