// A sequence of messages through the intake, the record queries, the
// record report and the release from the store.  Input: repeated
// [16-bit little-endian length][that many bytes]; each piece that passes
// the message check is filed.  Every record left at the end is removed, so
// nothing outlives one input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framed_input.h"
#include "mortix.h"

namespace {

bool release(mortix_entry_t *entry)
{
    uint32_t count = 0;
    const int32_t *pids = libmortix_get_pid_array(entry, &count);
    if (pids == nullptr || count == 0)
        return false;
    // The removal frees the record, pid array included: key from a copy.
    const int32_t key = pids[0];
    libmortix_database_remove_entry(&database, &key);
    return true;
}

void report(FILE *out, mortix_entry_t *entry)
{
    (void)libmortix_get_exit_code(entry);
    (void)libmortix_get_core_pid(entry);
    (void)libmortix_get_cwd(entry);
    // A record may hold one pid twice, which makes the pid walk cycle:
    // bound it by the number of messages.
    uint32_t messages = 0;
    for (const mortix_payload_t *p = libmortix_get_first_payload(entry); p != nullptr;
         p = libmortix_get_next_payload(p))
        ++messages;
    int32_t pid = libmortix_get_next_pid(entry, 0);
    for (uint32_t i = 0; pid != 0 && i < messages; ++i)
        pid = libmortix_get_next_pid(entry, pid);
    libmortix_dump_logs(out, entry);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    if (out == nullptr)
        return 0;

    size_t off = 0;
    void *buf = nullptr;
    size_t n = 0;
    while (fuzz::next_piece(data, size, &off, &buf, &n)) {
        size_t msg_size = 0;
        if (mortix_msg_check(buf, n, &msg_size) == MORTIX_MSG_OK) {
            // Exactly the message, so a read past it is caught.
            void *msg = std::malloc(msg_size);
            if (msg != nullptr) {
                std::memcpy(msg, buf, msg_size);
                int32_t result = 0;
                mortix_entry_t *entry =
                    libmortix_process_msg(static_cast<const mortix_msg_t *>(msg), &result);
                // The intake keeps its own copy.
                std::free(msg);
                if (entry != nullptr) {
                    report(out, entry);
                    release(entry);
                }
            }
        }
        std::free(buf);
    }

    while (database != nullptr && database->next != nullptr) {
        mortix_entry_t *entry = database->next->entry;
        report(out, entry);
        if (!release(entry))
            break;
    }
    std::fclose(out);
    std::free(text);
    return 0;
}
