/* Workstation stand-in for the platform debug print and history log. */
#define _POSIX_C_SOURCE 200809L

#include "kesh.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

const tolva_dbg_module_t tolva_dbg_modname = {"kesh"};

/* Treats an empty variable as unset, so callers test only for NULL. The string belongs to the
   environment and must not be freed or kept across a setenv. */
static const char *env_set(const char *name)
{
    const char *v = getenv(name);
    return (v != NULL && v[0] != '\0') ? v : NULL;
}

int tracef(int level, const void *module, int flags, const char *fmt, ...)
{
    (void)level;
    (void)module;
    (void)flags;
    if (fmt == NULL)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}

int tolva_hist_event_subtype_check(uint32_t subtype, uint32_t handle)
{
    (void)subtype;
    (void)handle;
    /* The environment is read afresh on each call, so the log can be switched on or off while the
       process runs. Here 0 means yes, the reverse of tolva_chk_int. */
    return env_set("KESH_HIST_FILE") != NULL ? 0 : 1;
}

int tolva_chk_int(uint32_t handle, int module, int category, int level)
{
    (void)handle;
    (void)module;
    (void)category;
    (void)level;
    /* Prints are wanted by default; any non-empty value turns them off, even "0". */
    return env_set("KESH_DEBUG_OFF") != NULL ? 0 : 1;
}

/* One event is one line: control bytes are escaped so that a text never
 * spans lines; the text's own final newline is dropped. */
static size_t escape_text(char *out, const char *text, size_t len)
{
    /* Only one newline is dropped: a text ending in two keeps the first, written as \n. */
    if (len > 0 && text[len - 1] == '\n')
        len--;
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        /* Unsigned, so that bytes from 0x80 up do not turn negative where char is signed and pass
           the test for control bytes; they are copied unchanged. */
        unsigned char c = (unsigned char)text[i];
        if (c == '\n') {
            out[o++] = '\\';
            out[o++] = 'n';
        } else if (c == '\t') {
            out[o++] = '\\';
            out[o++] = 't';
        } else if (c == '\\') {
            /* Doubled, so a backslash followed by n in the text stays distinct from an escaped
               newline. */
            out[o++] = '\\';
            out[o++] = '\\';
        } else if (c < 0x20 || c == 0x7f) {
            /* Always four characters, such as \x1b for 0x1b. sprintf also stores a zero byte after
               them, which the next output overwrites. */
            o += (size_t)sprintf(out + o, "\\x%02x", c);
        } else {
            out[o++] = (char)c;
        }
    }
    return o;
}

/* Repeats after short writes and interrupted calls until all bytes are out; -1 may leave part of
   the line written. */
static int write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        buf += n;
        len -= (size_t)n;
    }
    return 0;
}

int tolva_hist_event(uint32_t subtype, uint32_t length, const void *record)
{
    const char *path = env_set("KESH_HIST_FILE");
    if (path == NULL || record == NULL || length < 4)
        return -1;

    uint32_t handle;
    /* Copied rather than read through a cast, since the record pointer carries no promise of
       alignment. */
    memcpy(&handle, record, sizeof handle);
    const char *text = (const char *)record + 4;
    /* The search is bounded by the given length, so a text without a zero byte ends with the
       record. A length of exactly 4 gives an empty text. */
    const char *end = memchr(text, '\0', length - 4);
    size_t text_len = end != NULL ? (size_t)(end - text) : length - 4;

    /* Prefix, then at most four bytes per text byte, newline. */
    char prefix[64];
    /* At most 42 characters (eight hex digits, ten decimal ones and the fixed words), so plen is
       never a truncated count. */
    int plen = snprintf(prefix, sizeof prefix, "subtype=0x%x handle=%u text=",
                        (unsigned)subtype, (unsigned)handle);
    /* The worst case is a text of control bytes only. The extra byte then takes sprintf's last
       zero, and afterwards the newline replaces it. */
    size_t cap = (size_t)plen + 4 * text_len + 1;
    char *line = malloc(cap);
    if (line == NULL)
        return -1;
    memcpy(line, prefix, (size_t)plen);
    size_t len = (size_t)plen + escape_text(line + plen, text, text_len);
    line[len++] = '\n';

    int rc = -1;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        /* One write per event keeps lines whole between processes. */
        rc = write_all(fd, line, len);
        /* A failed close also counts as not recorded, since a write error may show up only there. */
        if (close(fd) != 0)
            rc = -1;
    }
    free(line);
    return rc;
}
