// Line-by-line trace of one record to the platform's history log and
// debug print.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mortix.h"
#include "trace/trace.h"

namespace {

constexpr const char *kName = "libmortix_tracef";

// The history sink: asked afresh for every line; the line is formatted
// only when the sink takes it.
__attribute__((format(printf, 2, 3))) void hist_line(uint32_t handle, const char *fmt, ...)
{
    if (tolva_hist_event_subtype_check(MORTIX_HIST_SUBTYPE, handle) != 0)
        return;
    mortix::hist_rec rec;
    rec.handle = handle;
    va_list ap;
    va_start(ap, fmt);
    // A longer line is cut at 511 characters; the debug print still gets
    // it whole.
    if (std::vsnprintf(rec.text, sizeof rec.text, fmt, ap) < 0)
        rec.text[0] = '\0';
    va_end(ap);
    const uint32_t length = static_cast<uint32_t>(std::strlen(rec.text)) + 5u;
    tolva_hist_event(MORTIX_HIST_SUBTYPE, length, &rec);
}

// The debug sink takes every line when the caller has no handle.
bool debug_takes(uint32_t handle)
{
    return handle == 0 || tolva_chk_int(handle, 0, 0, 1) != 0;
}

} // namespace

// Each format stays a literal at its line, so the compiler checks it
// against its arguments for both sinks.
#define MORTIX_TRACE_LINE(handle, ...)                                 \
    do {                                                               \
        hist_line((handle), __VA_ARGS__);                              \
        if (debug_takes(handle))                                       \
            tracef(1, &tolva_dbg_modname, 0, __VA_ARGS__);             \
    } while (0)

extern "C" {

void libmortix_tracef(uint32_t handle, const mortix_entry_t *entry)
{
    MORTIX_TRACE_LINE(handle, "%s: Printing conents of mortix structure:\n", kName);

    uint32_t n = 0;
    // Only read through the pointer; the query takes a non-const record.
    const int32_t *pids = libmortix_get_pid_array(const_cast<mortix_entry_t *>(entry), &n);
    MORTIX_TRACE_LINE(handle, "%s: Contents of pid array:\n", kName);
    for (uint32_t i = 0; i < n; i++)
        MORTIX_TRACE_LINE(handle, "%s: pid: %i\n", kName, pids[i]);

    const mortix_payload_t *node = libmortix_get_first_payload(entry);
    if (node == nullptr) {
        MORTIX_TRACE_LINE(handle, "%s: No payload in first entry--ERROR\n", kName);
        return;
    }
    for (; node != nullptr; node = libmortix_get_next_payload(node)) {
        const mortix_msg_t *msg = libmortix_get_msg(node);
        const char *cwd = mortix_get_cwd(msg);
        // Neither sink is handed a null "%s".
        if (cwd == nullptr)
            cwd = "(null)";
        MORTIX_TRACE_LINE(handle, "%s: MSG for pid: %i, exit_code: %i, cwd: %s\n", kName,
                          msg->pid, msg->status, cwd);
    }
    MORTIX_TRACE_LINE(handle, "%s: Printing of mortix entry completed successfully\n", kName);
}

} // extern "C"
