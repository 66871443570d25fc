/*
 * kesh: workstation stand-in for the platform support library's debug
 * print and history-event log.
 *
 * Debug print: tracef() writes the formatted line to stderr.  History
 * log: events are appended, one readable line each, to the file named by
 * KESH_HIST_FILE.  See README.md beside this folder for the line format
 * and the environment variables.
 */
#ifndef KESH_H
#define KESH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KESH_API __attribute__((visibility("default")))
#define KESH_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KESH_API
#define KESH_PRINTF(fmt, args)
#endif

/* A module name that debug prints are filed under. */
typedef struct tolva_dbg_module {
    char name[16];
} tolva_dbg_module_t;

/* The module name of callers that have none of their own. */
KESH_API extern const tolva_dbg_module_t tolva_dbg_modname;

/* Debug print of one formatted line at level, for module (a
 * tolva_dbg_module_t or NULL), with flags (0: none).  Returns the number
 * of characters printed, or negative on failure. */
KESH_API int tracef(int level, const void *module, int flags, const char *fmt, ...)
    KESH_PRINTF(4, 5);

/* 0 when the history log takes events of subtype for handle; any other
 * value when it does not. */
KESH_API int tolva_hist_event_subtype_check(uint32_t subtype, uint32_t handle);

/* Records one history event: length bytes at record, which begin with
 * the 32-bit handle and go on with a zero-terminated text.  0 on success,
 * negative when the event was not recorded. */
KESH_API int tolva_hist_event(uint32_t subtype, uint32_t length, const void *record);

/* Non-zero when debug prints for handle at (module, category, level)
 * are wanted; 0 when they are not. */
KESH_API int tolva_chk_int(uint32_t handle, int module, int category, int level);

#ifdef __cplusplus
}
#endif

#endif /* KESH_H */
