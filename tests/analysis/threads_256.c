/* 255 threads blocked in a barrier, the main thread crashing once they
 * are all there: a process of 256 tasks to unwind. */
#include <pthread.h>
#include <stddef.h>

#define WORKERS 255

static pthread_barrier_t ready;
static pthread_mutex_t never = PTHREAD_MUTEX_INITIALIZER;
int *volatile target = (int *)0x10;
volatile int sink;

__attribute__((noinline)) static void wait_here(void)
{
    pthread_barrier_wait(&ready);
    pthread_mutex_lock(&never);
    sink++;
}

static void *worker(void *arg)
{
    wait_here();
    return arg;
}

int main(void)
{
    pthread_t t[WORKERS];
    pthread_barrier_init(&ready, NULL, WORKERS + 1);
    pthread_mutex_lock(&never);
    for (int i = 0; i < WORKERS; ++i)
        if (pthread_create(&t[i], NULL, worker, NULL) != 0)
            return 1;
    pthread_barrier_wait(&ready);
    *target = 1;
    return 0;
}
