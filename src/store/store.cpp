// The process-wide record store: a singly linked list of records, oldest
// first, each record owning its list of message copies.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "message/walk.h"
#include "store/detach.h"
#include "mortix.h"

static_assert(offsetof(mortix_db_node_t, entry) == 0, "node: entry first");
static_assert(offsetof(mortix_db_node_t, next) == sizeof(void *), "node: next second");
static_assert(sizeof(mortix_db_node_t) == 2 * sizeof(void *), "node: two pointers");
static_assert(offsetof(mortix_payload_t, msg) == 0, "payload: msg first");
static_assert(offsetof(mortix_payload_t, next) == sizeof(void *), "payload: next second");
static_assert(sizeof(mortix_payload_t) == 2 * sizeof(void *), "payload: two pointers");
static_assert(offsetof(mortix_entry_t, msgs_recvd) == 0, "entry: msgs_recvd first");
static_assert(offsetof(mortix_entry_t, num_pids) == 4, "entry: num_pids second");
static_assert(offsetof(mortix_entry_t, first_payload) == 8, "entry: first_payload third");
static_assert(offsetof(mortix_entry_t, pid_array) == 8 + sizeof(void *),
              "entry: pid array right after first_payload");
static_assert(sizeof(mortix_entry_t) == 8 + sizeof(void *), "entry: header size");

extern "C" {

mortix_db_t *database = nullptr;

namespace {

bool entry_holds(const mortix_entry_t *entry, int32_t pid)
{
    for (uint32_t i = 0; i < entry->num_pids; ++i) {
        if (entry->pid_array[i] == pid)
            return true;
    }
    return false;
}

mortix_msg_t *copy_msg(const mortix_msg_t *msg)
{
    const size_t size = mortix::kHeaderSize + libmortix_get_tlv_size(msg);
    auto *copy = static_cast<mortix_msg_t *>(std::malloc(size));
    if (copy != nullptr)
        std::memcpy(copy, msg, size);
    return copy;
}

// Takes node out of the list behind prev and frees its record's messages
// in list order; the record and the node are left to the caller.
void unlink_node(mortix_db_node_t *prev, mortix_db_node_t *node)
{
    prev->next = node->next;
    mortix_payload_t *payload = node->entry->first_payload;
    while (payload != nullptr) {
        mortix_payload_t *next = payload->next;
        std::free(payload->msg);
        std::free(payload);
        payload = next;
    }
}

} // namespace

mortix_db_t *libmortix_database_create(mortix_db_t **head)
{
    auto *db = static_cast<mortix_db_t *>(std::malloc(sizeof(mortix_db_t)));
    if (db != nullptr) {
        db->entry = nullptr;
        db->next = nullptr;
    }
    *head = db;
    return db;
}

mortix_db_node_t *libmortix_database_last_pos(mortix_db_t **head)
{
    mortix_db_node_t *node = *head;
    if (node == nullptr)
        return nullptr;
    while (node->next != nullptr)
        node = node->next;
    return node;
}

mortix_db_node_t *libmortix_database_insert_new_entry(mortix_db_node_t **pos,
                                                      const mortix_msg_t *msg,
                                                      const uint32_t *thread_ids,
                                                      uint32_t count)
{
    const uint32_t n = thread_ids == nullptr ? 0 : count;

    auto *node = static_cast<mortix_db_node_t *>(std::malloc(sizeof(mortix_db_node_t)));
    if (node == nullptr)
        return nullptr;

    // A count whose record size does not fit size_t (32-bit targets), or
    // whose num_pids would wrap to 0, fails like the record's allocation.
    const size_t max_pids = (SIZE_MAX - sizeof(mortix_entry_t)) / sizeof(int32_t);
    auto *entry = static_cast<size_t>(n) < max_pids && n < UINT32_MAX
                      ? static_cast<mortix_entry_t *>(std::malloc(
                            sizeof(mortix_entry_t) + (static_cast<size_t>(n) + 1) * sizeof(int32_t)))
                      : nullptr;
    if (entry == nullptr) {
        std::free(node);
        return nullptr;
    }
    node->entry = entry;
    node->next = nullptr;
    entry->msgs_recvd = 1;
    entry->num_pids = n + 1;
    entry->pid_array[0] = msg->pid;
    if (n != 0)
        std::memcpy(&entry->pid_array[1], thread_ids, static_cast<size_t>(n) * sizeof(int32_t));

    auto *payload = static_cast<mortix_payload_t *>(std::malloc(sizeof(mortix_payload_t)));
    if (payload == nullptr) {
        std::free(entry);
        std::free(node);
        return nullptr;
    }
    entry->first_payload = payload;

    payload->msg = copy_msg(msg);
    if (payload->msg == nullptr) {
        std::free(payload);
        std::free(entry);
        std::free(node);
        return nullptr;
    }
    payload->next = nullptr;

    node->next = (*pos)->next;
    (*pos)->next = node;
    return (*pos)->next;
}

mortix_entry_t *libmortix_database_get_local_entry(const mortix_db_node_t *node)
{
    return node == nullptr ? nullptr : node->entry;
}

mortix_entry_t *libmortix_database_get_pid_entry(const mortix_db_t *head, int32_t pid)
{
    if (head == nullptr)
        return nullptr;
    for (const mortix_db_node_t *node = head->next; node != nullptr; node = node->next) {
        if (entry_holds(node->entry, pid))
            return node->entry;
    }
    return nullptr;
}

mortix_entry_t *libmortix_database_insert_existing_entry(mortix_entry_t **entry,
                                                         const mortix_msg_t *msg)
{
    mortix_entry_t *record = *entry;
    // Counted before anything can fail: a lost message still counts as
    // arrived, so the record does not wait for it forever.
    record->msgs_recvd += 1;

    auto *payload = static_cast<mortix_payload_t *>(std::malloc(sizeof(mortix_payload_t)));
    if (payload == nullptr)
        return nullptr;
    payload->msg = copy_msg(msg);
    if (payload->msg == nullptr) {
        std::free(payload);
        return nullptr;
    }
    payload->next = nullptr;

    mortix_payload_t **link = &record->first_payload;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = payload;
    return record;
}

void libmortix_database_remove_entry(mortix_db_t **head, const int32_t *pids)
{
    if (head == nullptr || *head == nullptr || pids == nullptr)
        return;
    const int32_t key = pids[0];

    mortix_db_node_t *prev = *head;
    mortix_db_node_t *node = prev->next;
    while (node != nullptr && !entry_holds(node->entry, key)) {
        prev = node;
        node = node->next;
    }
    if (node == nullptr)
        return;
    unlink_node(prev, node);
    std::free(node->entry);
    std::free(node);
}

} // extern "C"

bool mortix::detach_entry(mortix_db_t *head, mortix_entry_t *entry)
{
    if (head == nullptr)
        return false;
    mortix_db_node_t *prev = head;
    mortix_db_node_t *node = prev->next;
    while (node != nullptr && node->entry != entry) {
        prev = node;
        node = node->next;
    }
    if (node == nullptr)
        return false;
    unlink_node(prev, node);
    std::free(node);
    return true;
}
