/* The main thread ends first (pthread_exit); its worker then writes through
 * a null pointer.  So the dying process's only task is not its leader. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static pid_t leader;

/* Whether the leader has become a zombie: it has ended, the process lives. */
static int leader_ended(void)
{
    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)leader);
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return 0;
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char *paren = strrchr(text, ')');
    return paren != NULL && paren[1] == ' ' && paren[2] == 'Z';
}

static void *worker(void *arg)
{
    volatile int *volatile target = (volatile int *)arg;
    for (int i = 0; i < 2000 && !leader_ended(); ++i)
        usleep(5000);
    *target = 42;
    return NULL;
}

int main(void)
{
    pthread_t t;
    leader = getpid();
    if (pthread_create(&t, NULL, worker, NULL) != 0) {
        perror("pthread_create");
        return 1;
    }
    pthread_exit(NULL);
}
