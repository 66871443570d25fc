// Crash report of a whole record: per task a PID line, how it ended, and
// the message report.  The whole record goes through one buffer, and the
// character column is taken from the locale once for the record.
#include <cstdint>
#include <cstdio>

#include "message/format.h"
#include "mortix.h"
#include "report/out.h"
#include "report/registers.h"

extern "C" void libmortix_dump_logs(FILE *stream, const mortix_entry_t *entry)
{
    const mortix_payload_t *p = libmortix_get_first_payload(entry);
    if (p == nullptr)
        return;
    mortix::CharColumn col;
    mortix::fill_char_column(&col);
    mortix::Out out(stream);
    for (; p != nullptr; p = libmortix_get_next_payload(p)) {
        const mortix_msg_t *msg = libmortix_get_msg(p);
        const int32_t status = msg->status;
        char *t = out.room(64);
        t = mortix::lit(t, "\nPID: ");
        t = mortix::lit(mortix::sdec(t, msg->pid), " \n");

        const int32_t signal = status & mortix::kStatusSignalMask;
        if (signal == 0) {
            // The whole status word, not the exit code in bits 8-15.
            t = mortix::lit(t, "Exit code: exit ");
            t = mortix::sdec(t, status);
            *t++ = '\n';
        } else if (signal != mortix::kStatusStopped) {
            t = mortix::lit(t, "Exit code: signal ");
            t = mortix::sdec(t, signal);
            t = (status & mortix::kStatusCoreDumped) != 0 ? mortix::lit(t, " (core dumped)\n")
                                                          : mortix::lit(t, " (no core)\n");
        }
        // A stopped task gets no exit line.
        out.commit(t);
        mortix::format_message(out, msg, col);
    }
}
