/* The caller's loop: reads every message from /dev/mortixN, files it, and
 * prints, traces and releases each complete record.  Every task the device
 * holds is let go exactly once, whatever the library answers.
 *
 *   caller_loop [--drain] [UNIT]
 *
 * With --drain the loop stops once nothing is queued, releasing the
 * records still waiting for messages; without it, it waits for ever. */
#define _POSIX_C_SOURCE 200809L

#include <mortix.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* One message per read; the device's largest is just under 1 MiB.  The
 * buffer is 4-byte aligned, as the library needs. */
static uint32_t buf[1024 * 1024 / sizeof(uint32_t)];

static void handle_record(int fd, mortix_entry_t *rec)
{
    uint32_t ntasks;
    const int32_t *pids = libmortix_get_pid_array(rec, &ntasks);
    const char *cwd = libmortix_get_cwd(rec);
    printf("process %d: %u tasks, status %d, cwd %s\n", pids[0], (unsigned)ntasks,
           (int)libmortix_get_exit_code(rec), cwd ? cwd : "(none)");
    libmortix_dump_logs(stdout, rec); /* the crash report */
    libmortix_tracef(0, rec);         /* platform debug print and history log */
    if (libmortix_drop(fd, rec) < 0)  /* frees the record even when this fails */
        perror("release");
}

/* Files one message that mortix_msg_check() accepted. */
static void handle_message(int fd, const mortix_msg_t *msg)
{
    int32_t result;
    mortix_entry_t *rec = libmortix_process_msg(msg, &result);
    if (rec == NULL) {
        if (result != -1)
            return; /* a stopped task (0), or the record waits for more (its pid) */
        /* -1: out of memory, or the waiting record of a task whose pid is
         * -1.  A record held under the pid means the message was filed; it
         * may even be complete, when memory ran out on its last message. */
        rec = libmortix_database_get_pid_entry(database, msg->pid);
        if (rec == NULL) {
            mortix_drop(fd, msg->pid); /* lost: let its task go */
            return;
        }
        if (!libmortix_check_if_all_msgs_recvd(rec))
            return;
    }
    handle_record(fd, rec);
}

int main(int argc, char **argv)
{
    int drain = argc > 1 && strcmp(argv[1], "--drain") == 0;
    int unit = argc > 1 + drain ? atoi(argv[1 + drain]) : 0;

    int fd = mortix_open(unit); /* /dev/mortixN, read-only, close-on-exec */
    if (fd < 0) {
        perror("mortix_open");
        return 1;
    }
    if (drain && fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
        perror("fcntl");
        return 1;
    }

    int status = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN) {
                perror("read");
                status = 1;
            }
            break;
        }
        size_t size;
        if (mortix_msg_check(buf, (size_t)n, &size) != MORTIX_MSG_OK) {
            /* Not one whole message: never hand it on, but let its task go. */
            fprintf(stderr, "bad message of %zd bytes\n", n);
            if ((size_t)n >= sizeof(mortix_msg_t))
                mortix_drop(fd, ((const mortix_msg_t *)buf)->pid);
            continue;
        }
        handle_message(fd, (const mortix_msg_t *)buf);
    }

    /* Records still waiting hold their tasks: let them go before leaving. */
    while (database != NULL && database->next != NULL) {
        mortix_entry_t *rec = database->next->entry;
        printf("process %d: %u of %u messages, released incomplete\n", rec->pid_array[0],
               (unsigned)rec->msgs_recvd, (unsigned)rec->num_pids);
        libmortix_drop(fd, rec);
    }
    close(fd);
    return status;
}
