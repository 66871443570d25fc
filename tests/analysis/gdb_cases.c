/* Small crashes to compare with gdb, one per first argument:
 *   threads   a worker faults while others wait in futex, read, nanosleep
 *   assert    an assertion fails
 *   qsort     the comparison callback writes through 0x10
 *   dlopen L  fail_now() of library L aborts
 *   overflow  down() recurses until the stack runs out
 *   overflow_thread  the same on a thread's small stack, which a
 *             capture's stack bytes hold whole */
#include <assert.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

volatile int sink;
int *volatile bad = (int *)0x10;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t never = PTHREAD_COND_INITIALIZER;
static int fds[2];

static void *in_futex(void *arg)
{
    pthread_mutex_lock(&lock);
    for (;;)
        pthread_cond_wait(&never, &lock);
    return arg;
}

static void *in_read(void *arg)
{
    char c;
    sink = (int)read(fds[0], &c, 1);
    return arg;
}

static void *in_sleep(void *arg)
{
    for (;;)
        sleep(100);
    return arg;
}

__attribute__((noinline)) void write_bad(int v)
{
    *bad = v;
}

static void *faulting(void *arg)
{
    const struct timespec t = {0, 50 * 1000 * 1000};
    nanosleep(&t, NULL);
    write_bad(1);
    return arg;
}

__attribute__((noinline)) void check(int n)
{
    assert(n > 5);
    sink++;
}

__attribute__((noinline)) int by_value(const void *a, const void *b)
{
    if (*(const int *)a == 3)
        write_bad(3);
    return *(const int *)a - *(const int *)b;
}

__attribute__((noinline)) int down(int n)
{
    volatile char pad[64];
    if (n < 0)
        return 0;
    pad[0] = (char)n;
    return down(n + 1) + pad[0];
}

static void *overflowing(void *arg)
{
    sink = down(0);
    return arg;
}

int main(int argc, char **argv)
{
    const char *what = argc > 1 ? argv[1] : "";
    if (strcmp(what, "threads") == 0) {
        pthread_t t[4];
        if (pipe(fds) != 0)
            return 1;
        pthread_create(&t[0], NULL, in_futex, NULL);
        pthread_create(&t[1], NULL, in_read, NULL);
        pthread_create(&t[2], NULL, in_sleep, NULL);
        pthread_create(&t[3], NULL, faulting, NULL);
        pthread_join(t[3], NULL);
    } else if (strcmp(what, "assert") == 0) {
        check(argc);
    } else if (strcmp(what, "qsort") == 0) {
        int v[] = {5, 1, 4, 3, 2};
        qsort(v, 5, sizeof v[0], by_value);
    } else if (strcmp(what, "dlopen") == 0 && argc > 2) {
        void *lib = dlopen(argv[2], RTLD_NOW);
        void (*fail)(void) = lib != NULL ? (void (*)(void))dlsym(lib, "fail_now") : NULL;
        if (fail != NULL)
            fail();
    } else if (strcmp(what, "overflow") == 0) {
        sink = down(0);
    } else if (strcmp(what, "overflow_thread") == 0) {
        pthread_attr_t attr;
        pthread_t t;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 48 * 1024);
        pthread_create(&t, &attr, overflowing, NULL);
        pthread_join(t, NULL);
    }
    return 2;
}
