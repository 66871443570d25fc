/* A worker thread faults, its handler recovers it and it waits on; then
 * the main thread faults for good: the fatal signal is the main thread's
 * alone. */
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <semaphore.h>
#include <string.h>
#include <unistd.h>

static sigjmp_buf back;
static sem_t recovered;

static void on_segv(int sig)
{
    (void)sig;
    siglongjmp(back, 1);
}

static void *worker(void *arg)
{
    (void)arg;
    if (sigsetjmp(back, 1) == 0) {
        int *volatile bad = (int *)8;
        *bad = 1;
    }
    sem_post(&recovered);
    for (;;)
        pause();
    return NULL;
}

int main(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_segv;
    sigaction(SIGSEGV, &sa, NULL);
    sem_init(&recovered, 0, 0);
    pthread_t t;
    pthread_create(&t, NULL, worker, NULL);
    while (sem_wait(&recovered) != 0) {
    }
    signal(SIGSEGV, SIG_DFL);
    int *volatile bad = (int *)16;
    *bad = 1;
    return 0;
}
