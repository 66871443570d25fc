// Helpers shared by the store tests: reading a record back, and putting
// the global store back to "never used".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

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
inline std::vector<const mortix_entry_t *> records_of(const mortix_db_t *head)
{
    std::vector<const mortix_entry_t *> out;
    for (const mortix_db_node_t *n = head == nullptr ? nullptr : head->next; n != nullptr; n = n->next)
        out.push_back(n->entry);
    return out;
}

// Empties a store and frees its head.  The library never frees a head;
// only tests do, to see first-call behaviour again.
inline void destroy_store(mortix_db_t **head)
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
    std::free(*head);
    *head = nullptr;
}

// Every test starts and ends with no store at all.
class FreshDatabase : public ::testing::Test {
protected:
    void SetUp() override { destroy_store(&database); }
    void TearDown() override { destroy_store(&database); }
};

} // namespace mortix_test
