// Crash report of a whole record: per task a PID line, how it ended, and
// the message report.
#include <cstdint>
#include <cstdio>

#include "message/walk.h"
#include "mortix.h"

extern "C" void libmortix_dump_logs(FILE *stream, const mortix_entry_t *entry)
{
    for (const mortix_payload_t *p = libmortix_get_first_payload(entry); p != nullptr;
         p = libmortix_get_next_payload(p)) {
        const mortix_msg_t *msg = libmortix_get_msg(p);
        const int32_t status = msg->status;
        std::fprintf(stream, "\nPID: %i \n", static_cast<int>(msg->pid));

        const int32_t signal = status & mortix::kStatusSignalMask;
        if (signal == 0) {
            // The whole status word, not the exit code in bits 8-15.
            std::fprintf(stream, "Exit code: exit %d\n", static_cast<int>(status));
        } else if (signal != mortix::kStatusStopped) {
            std::fprintf(stream, "Exit code: signal %d %s\n", static_cast<int>(signal),
                         (status & mortix::kStatusCoreDumped) != 0 ? "(core dumped)" : "(no core)");
        }
        // A stopped task gets no exit line.
        mortix_dump_logs(stream, msg);
    }
}
