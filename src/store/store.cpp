// The process-wide record store: a singly linked list of records, oldest
// first, each record owning its list of message copies.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "message/format.h"
#include "store/detach.h"
#include "store/index.h"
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

} // extern "C"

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
    const size_t size = mortix::kMsgHeaderBytes + libmortix_get_tlv_size(msg);
    auto *copy = static_cast<mortix_msg_t *>(std::malloc(size));
    if (copy != nullptr)
        std::memcpy(copy, msg, size);
    return copy;
}

struct Position {
    mortix_db_node_t *prev = nullptr;
    mortix_db_node_t *node = nullptr; // null: no record matched
};

// The one walk of the store: the first node whose record matches, with
// the node in front of it (the head for the first record).
template <class Match>
Position walk_store(mortix_db_t *head, Match match)
{
    Position at;
    at.prev = head;
    for (at.node = head->next; at.node != nullptr; at.prev = at.node, at.node = at.node->next) {
        if (match(at.node->entry))
            break;
    }
    return at;
}

Position find_by_pid(mortix_db_t *head, int32_t pid)
{
    Position at;
    if (mortix::index::find_pid(head, pid, &at.prev, &at.node))
        return at;
    return walk_store(head, [pid](const mortix_entry_t *e) { return entry_holds(e, pid); });
}

Position find_by_entry(mortix_db_t *head, const mortix_entry_t *entry)
{
    Position at;
    if (mortix::index::find_entry(head, entry, &at.prev, &at.node))
        return at;
    return walk_store(head, [entry](const mortix_entry_t *e) { return e == entry; });
}

// Takes the found node out of the list and frees its record's messages in
// list order; the record and the node are left to the caller.
void unlink_node(const Position &at)
{
    at.prev->next = at.node->next;
    mortix::index::node_unlinking(at.prev, at.node);
    mortix_payload_t *payload = at.node->entry->first_payload;
    while (payload != nullptr) {
        mortix_payload_t *next = payload->next;
        std::free(payload->msg);
        std::free(payload);
        payload = next;
    }
}

} // namespace

extern "C" {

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
    if (mortix::index::last_pos(node, &node))
        return node;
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
    // A count whose record size does not fit size_t (32-bit targets), or
    // whose num_pids would wrap to 0, fails like the record's allocation.
    const size_t max_pids = (SIZE_MAX - sizeof(mortix_entry_t)) / sizeof(int32_t);
    const bool fits = static_cast<size_t>(n) < max_pids && n < UINT32_MAX;

    // Four allocations in a fixed order; a failure frees what came before,
    // newest first, and links nothing.
    mortix_entry_t *entry = nullptr;
    mortix_payload_t *payload = nullptr;
    auto *node = static_cast<mortix_db_node_t *>(std::malloc(sizeof(mortix_db_node_t)));
    if (node == nullptr)
        goto fail_node;
    entry = fits ? static_cast<mortix_entry_t *>(std::malloc(
                       sizeof(mortix_entry_t) + (static_cast<size_t>(n) + 1) * sizeof(int32_t)))
                 : nullptr;
    if (entry == nullptr)
        goto fail_entry;
    payload = static_cast<mortix_payload_t *>(std::malloc(sizeof(mortix_payload_t)));
    if (payload == nullptr)
        goto fail_payload;
    payload->msg = copy_msg(msg);
    if (payload->msg == nullptr)
        goto fail_copy;

    payload->next = nullptr;
    node->entry = entry;
    entry->msgs_recvd = 1;
    entry->num_pids = n + 1;
    entry->first_payload = payload;
    entry->pid_array[0] = msg->pid;
    if (n != 0)
        std::memcpy(&entry->pid_array[1], thread_ids, static_cast<size_t>(n) * sizeof(int32_t));

    node->next = (*pos)->next;
    (*pos)->next = node;
    mortix::index::node_linked(*pos, node);
    return (*pos)->next;

fail_copy:
    std::free(payload);
fail_payload:
    std::free(entry);
fail_entry:
    std::free(node);
fail_node:
    return nullptr;
}

mortix_entry_t *libmortix_database_get_local_entry(const mortix_db_node_t *node)
{
    return node == nullptr ? nullptr : node->entry;
}

mortix_entry_t *libmortix_database_get_pid_entry(const mortix_db_t *head, int32_t pid)
{
    if (head == nullptr)
        return nullptr;
    // Lookups only read; the walk shares its code with the removal.
    const Position at = find_by_pid(const_cast<mortix_db_t *>(head), pid);
    return at.node == nullptr ? nullptr : at.node->entry;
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

    mortix_payload_t *last = nullptr;
    if (!mortix::index::last_payload(record, &last)) {
        last = record->first_payload;
        while (last != nullptr && last->next != nullptr)
            last = last->next;
    }
    (last == nullptr ? record->first_payload : last->next) = payload;
    mortix::index::payload_appended(record, payload);
    return record;
}

void libmortix_database_remove_entry(mortix_db_t **head, const int32_t *pids)
{
    if (head == nullptr || *head == nullptr || pids == nullptr)
        return;
    const Position at = find_by_pid(*head, pids[0]);
    if (at.node == nullptr)
        return;
    unlink_node(at);
    std::free(at.node->entry);
    std::free(at.node);
}

} // extern "C"

bool mortix::detach_entry(mortix_db_t *head, mortix_entry_t *entry)
{
    if (head == nullptr)
        return false;
    const Position at = find_by_entry(head, entry);
    if (at.node == nullptr)
        return false;
    unlink_node(at);
    std::free(at.node);
    return true;
}
