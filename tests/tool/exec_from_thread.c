/* The main thread leaves with pthread_exit; once it is gone a second
 * thread runs the program its arguments name, which takes over the
 * process's pid. */
#include <pthread.h>
#include <unistd.h>

static pthread_t main_thread;
static char **args;

static void *worker(void *arg)
{
    (void)arg;
    pthread_join(main_thread, NULL);
    execv(args[0], args);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    args = argv + 1;
    main_thread = pthread_self();
    pthread_t t;
    if (pthread_create(&t, NULL, worker, NULL) != 0)
        return 1;
    pthread_exit(NULL);
}
