/* Preloaded into the collector by its tests: malloc fails for one exact
 * size, given in MORTIX_FAIL_MALLOC_SIZE, so that the intake's copy of a
 * message of that size runs out of memory. */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t size);

static long fail_size = -2;

void *malloc(size_t size)
{
    if (fail_size == -2) {
        const char *s = getenv("MORTIX_FAIL_MALLOC_SIZE");
        fail_size = s != NULL ? strtol(s, NULL, 10) : -1;
    }
    if (fail_size >= 0 && size == (size_t)fail_size) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
