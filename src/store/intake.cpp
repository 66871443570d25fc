// Files each device message into the record of its process.
#include <cstdint>

#include "message/format.h"
#include "mortix.h"

namespace {

// Opens a record at the end of the store, so the store stays in order of
// creation.
mortix_entry_t *append_entry(const mortix_msg_t *msg,
                             const uint32_t *thread_ids, uint32_t count)
{
    mortix_db_node_t *last = libmortix_database_last_pos(&database);
    if (last == nullptr)
        return nullptr;
    mortix_db_node_t *node = libmortix_database_insert_new_entry(&last, msg, thread_ids, count);
    if (node == nullptr)
        return nullptr;
    return libmortix_database_get_local_entry(node);
}

} // namespace

extern "C" {

mortix_entry_t *libmortix_process_msg(const mortix_msg_t *msg, int32_t *result)
{
    *result = 0;
    if (database == nullptr && libmortix_database_create(&database) == nullptr) {
        *result = -1;
        return nullptr;
    }

    const int32_t signal_bits = msg->status & mortix::kStatusSignalMask;
    if (signal_bits == mortix::kStatusStopped)
        return nullptr;
    const bool exited = signal_bits == 0;

    uint32_t thread_count = 0;
    const uint32_t *thread_ids = mortix_get_thread_ids(msg, &thread_count);

    mortix_entry_t *entry = libmortix_database_get_pid_entry(database, msg->pid);
    if (entry != nullptr) {
        if (libmortix_database_insert_existing_entry(&entry, msg) == nullptr) {
            *result = -1;
            return nullptr;
        }
    } else {
        entry = append_entry(msg, thread_ids, thread_count);
        if (entry == nullptr) {
            *result = -1;
            return nullptr;
        }
        // An exited task's record goes to the caller at once.
        if (exited)
            return entry;
    }

    if (libmortix_check_if_all_msgs_recvd(entry))
        return entry;
    *result = msg->pid;
    return nullptr;
}

int libmortix_check_if_all_msgs_recvd(const mortix_entry_t *entry)
{
    return entry != nullptr && entry->msgs_recvd == entry->num_pids ? 1 : 0;
}

} // extern "C"
