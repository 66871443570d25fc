/* A worker thread that finishes and is joined, then the process aborts:
 * only the main thread is left at the end. */
#include <pthread.h>
#include <stdlib.h>

static void *worker(void *arg)
{
    return arg;
}

int main(void)
{
    pthread_t t;
    if (pthread_create(&t, NULL, worker, NULL) != 0 || pthread_join(t, NULL) != 0)
        return 1;
    abort();
}
