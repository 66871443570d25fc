/* Three threads: the main thread and two workers.  Once both workers are
 * running, the second one writes through a null pointer (SIGSEGV). */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static pthread_barrier_t ready;

static void *idle_worker(void *arg)
{
    (void)arg;
    pthread_barrier_wait(&ready);
    for (;;)
        pause();
    return NULL;
}

static void *crashing_worker(void *arg)
{
    volatile int *volatile target = (volatile int *)arg;
    pthread_barrier_wait(&ready);
    *target = 42;
    return NULL;
}

int main(void)
{
    pthread_t a, b;
    pthread_barrier_init(&ready, NULL, 3);
    if (pthread_create(&a, NULL, idle_worker, NULL) != 0 ||
        pthread_create(&b, NULL, crashing_worker, NULL) != 0) {
        perror("pthread_create");
        return 1;
    }
    pthread_barrier_wait(&ready);
    pthread_join(b, NULL);
    return 0;
}
