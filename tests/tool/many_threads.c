/* Starts N threads (the argument, default 64) that all wait, then the
 * main thread faults: a capture of it holds N + 1 tasks, each with its
 * own stack mapping, which is what makes a capture's cost grow. */
#include <pthread.h>
#include <stdlib.h>

static pthread_barrier_t ready;

static void *worker(void *arg)
{
    pthread_barrier_wait(&ready);
    for (;;)
        pthread_barrier_wait((pthread_barrier_t *)arg); /* never released */
    return NULL;
}

int main(int argc, char **argv)
{
    const int n = argc > 1 ? atoi(argv[1]) : 64;
    static pthread_barrier_t never;
    pthread_barrier_init(&ready, NULL, (unsigned)n + 1);
    pthread_barrier_init(&never, NULL, 2u + (unsigned)n);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    for (int i = 0; i < n; ++i) {
        pthread_t t;
        if (pthread_create(&t, &attr, worker, &never) != 0)
            return 1;
    }
    pthread_barrier_wait(&ready);
    int *volatile bad = (int *)16;
    *bad = 1;
    return 0;
}
