// The record store as the tests see it: reading records back, filing a
// waiting record, and putting the global store back to "empty" or to
// "never used".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "msg_builder.h"
#include "mortix.h"

namespace mortix_test {

inline std::vector<int32_t> pids_of(const mortix_entry_t *entry)
{
    return std::vector<int32_t>(entry->pid_array, entry->pid_array + entry->num_pids);
}

// Pids of the stored messages, in list order.
inline std::vector<int32_t> msg_pids(const mortix_entry_t *entry)
{
    std::vector<int32_t> pids;
    for (const mortix_payload_t *p = entry->first_payload; p != nullptr; p = p->next)
        pids.push_back(p->msg->pid);
    return pids;
}

// Records of a store, oldest first.
// The first record in list order whose pid array holds pid: the plain
// walk that the store's index must agree with.
inline const mortix_entry_t *walk_lookup(const mortix_db_t *head, int32_t pid)
{
    for (const mortix_db_node_t *n = head->next; n != nullptr; n = n->next) {
        for (uint32_t i = 0; i < n->entry->num_pids; ++i) {
            if (n->entry->pid_array[i] == pid)
                return n->entry;
        }
    }
    return nullptr;
}

inline std::vector<const mortix_entry_t *> stored_records(const mortix_db_t *head)
{
    std::vector<const mortix_entry_t *> out;
    for (const mortix_db_node_t *n = head == nullptr ? nullptr : head->next; n != nullptr; n = n->next)
        out.push_back(n->entry);
    return out;
}

// First pid of each record of a store, oldest first.
inline std::vector<int32_t> first_pids(const mortix_db_t *head = database)
{
    std::vector<int32_t> out;
    for (const mortix_entry_t *e : stored_records(head))
        out.push_back(e->pid_array[0]);
    return out;
}

// Removes every record of a store; the head stays.
inline void empty_store(mortix_db_t **head = &database)
{
    while (*head != nullptr && (*head)->next != nullptr) {
        const mortix_db_node_t *oldest = (*head)->next;
        const int32_t key = oldest->entry->pid_array[0];
        libmortix_database_remove_entry(head, &key);
        if ((*head)->next == oldest) {
            ADD_FAILURE() << "removing pid " << key << " left the oldest record in place";
            break;
        }
    }
}

// Empties a store and frees its head.  The library never frees a head;
// only tests do, to see first-call behaviour again.
inline void destroy_store(mortix_db_t **head)
{
    empty_store(head);
    std::free(*head);
    *head = nullptr;
}

// Every test starts and ends with no store at all.
class FreshDatabase : public ::testing::Test {
protected:
    void SetUp() override { destroy_store(&database); }
    void TearDown() override { destroy_store(&database); }
};

// Files a signalled message of pid announcing n - 1 further tasks pid + 1,
// pid + 2, ...; the record stays in the store, waiting for the others.
inline mortix_entry_t *file_waiting_record(int32_t pid, uint32_t n, const char *cwd = nullptr)
{
    std::vector<uint32_t> threads;
    for (uint32_t i = 1; i < n; ++i)
        threads.push_back(static_cast<uint32_t>(pid) + i);
    Msg m(pid, 0x0b);
    if (!threads.empty())
        m.threads(threads);
    if (cwd != nullptr)
        m.cwd(cwd);
    int32_t result = 0;
    libmortix_process_msg(m.get(), &result);
    return libmortix_database_get_pid_entry(database, pid);
}

} // namespace mortix_test
