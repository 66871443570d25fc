// The store's answers stay those of the plain list walks whatever was done
// to the lists: records opened in front of others through the exported
// operations, nodes relinked by hand, records removed and opened again
// under the same pids, message lists relinked by hand.  Each answer is
// checked against a walk written here over the exported fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "msg_builder.h"
#include "mortix.h"
#include "store.h"

namespace {

using mortix_test::Msg;
using mortix_test::walk_lookup;
using mortix_test::msg_pids;
using mortix_test::stored_records;
using Pids = std::vector<int32_t>;

const mortix_db_node_t *walk_last(const mortix_db_t *head)
{
    const mortix_db_node_t *n = head;
    while (n->next != nullptr)
        n = n->next;
    return n;
}

// Every pid from lo to hi is found where the walk finds it.
void expect_lookups_match(int32_t lo, int32_t hi)
{
    EXPECT_EQ(libmortix_database_last_pos(&database), walk_last(database));
    for (int32_t pid = lo; pid <= hi; ++pid) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(libmortix_database_get_pid_entry(database, pid), walk_lookup(database, pid));
    }
    EXPECT_EQ(libmortix_database_last_pos(&database), walk_last(database));
}

mortix_entry_t *file(const Msg &m, int32_t *result = nullptr)
{
    int32_t r = 0;
    mortix_entry_t *e = libmortix_process_msg(m, &r);
    if (result != nullptr)
        *result = r;
    return e;
}

mortix_db_node_t *node_of(const mortix_entry_t *entry)
{
    for (mortix_db_node_t *n = database->next; n != nullptr; n = n->next) {
        if (n->entry == entry)
            return n;
    }
    return nullptr;
}

class StoreIndex : public mortix_test::FreshDatabase {};

TEST_F(StoreIndex, RecordOpenedInFrontThroughTheStoreOperation)
{
    file(Msg(100, 0x0b).threads({101, 999}));
    file(Msg(200, 0x0b).threads({201}));
    // A record that also holds 999, linked right behind the head: it is now
    // the oldest, and wins every lookup of 999.
    mortix_db_node_t *pos = database;
    const uint32_t ids[] = {999, 301};
    mortix_entry_t *front =
        libmortix_database_get_local_entry(libmortix_database_insert_new_entry(&pos, Msg(300, 0x0b), ids, 2));
    ASSERT_NE(front, nullptr);
    ASSERT_EQ(database->next->entry, front);
    EXPECT_EQ(libmortix_database_get_pid_entry(database, 999), front);
    expect_lookups_match(99, 302);
    expect_lookups_match(998, 1000);

    // The intake files into it and opens after the true last record.
    int32_t result = 0;
    EXPECT_EQ(file(Msg(999, 0x0b), &result), nullptr);
    EXPECT_EQ(msg_pids(front), (Pids{300, 999}));
    file(Msg(400, 0x0b).threads({401}));
    ASSERT_EQ(stored_records(database).size(), 4u);
    EXPECT_EQ(stored_records(database).back()->pid_array[0], 400);
    expect_lookups_match(99, 402);
}

// Relinkings by hand that the lookups and the opening must see.
TEST_F(StoreIndex, NodesRelinkedByHand)
{
    struct Case {
        const char *name;
        void (*relink)();
    };
    const Case cases[] = {
        {"last moved to the front",
         [] {
             mortix_db_node_t *prev = database;
             while (prev->next->next != nullptr)
                 prev = prev->next;
             mortix_db_node_t *last = prev->next;
             prev->next = nullptr;
             last->next = database->next;
             database->next = last;
         }},
        {"whole list reversed",
         [] {
             mortix_db_node_t *rev = nullptr;
             for (mortix_db_node_t *n = database->next; n != nullptr;) {
                 mortix_db_node_t *next = n->next;
                 n->next = rev;
                 rev = n;
                 n = next;
             }
             database->next = rev;
         }},
        {"second and third swapped",
         [] {
             mortix_db_node_t *a = database->next, *b = a->next, *c = b->next;
             a->next = c;
             b->next = c->next;
             c->next = b;
         }},
        {"last node unlinked and kept aside",
         [] {
             mortix_db_node_t *prev = database;
             while (prev->next->next != nullptr)
                 prev = prev->next;
             prev->next = nullptr; // freed by the test below
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mortix_test::destroy_store(&database);
        // Four waiting records, each holding the shared id 999.
        std::vector<mortix_entry_t *> recs;
        for (int32_t p : {100, 200, 300, 400}) {
            file(Msg(p, 0x0b).threads({static_cast<uint32_t>(p + 1), 999}));
            recs.push_back(database == nullptr ? nullptr : const_cast<mortix_entry_t *>(stored_records(database).back()));
        }
        expect_lookups_match(99, 402); // the index has seen them
        mortix_db_node_t *last = node_of(recs.back());

        c.relink();
        expect_lookups_match(99, 402);
        expect_lookups_match(999, 999);

        // Opening goes after the new last node, and the next lookup sees it.
        file(Msg(500, 0x0b).threads({501}));
        EXPECT_EQ(walk_last(database)->entry->pid_array[0], 500);
        expect_lookups_match(99, 502);
        // Filing a thread's message reaches the record the walk finds.
        const mortix_entry_t *holder = walk_lookup(database, 999);
        file(Msg(999, 0x0b));
        EXPECT_EQ(msg_pids(holder).back(), 999);

        if (walk_lookup(database, 400) == nullptr) {
            // The unlinked node, freed through a head of its own.
            mortix_db_t aside{nullptr, last};
            mortix_db_t *aside_head = &aside;
            libmortix_database_remove_entry(&aside_head, &recs.back()->pid_array[0]);
            EXPECT_EQ(aside.next, nullptr);
        }
    }
}

TEST_F(StoreIndex, PidOfARemovedRecordFiledIntoTheRecordOpenedAgain)
{
    int32_t result = 0;
    file(Msg(100, 0x0b).threads({101, 102}));
    file(Msg(101, 0x0b));
    const mortix_entry_t *old = file(Msg(102, 0x0b), &result);
    ASSERT_NE(old, nullptr);
    const int32_t key = 100;
    libmortix_database_remove_entry(&database, &key);
    EXPECT_EQ(libmortix_database_get_pid_entry(database, 101), nullptr);

    // The pids come back in a new process, in other roles.
    EXPECT_EQ(file(Msg(102, 0x0b).threads({100, 101}), &result), nullptr);
    EXPECT_EQ(result, 102);
    EXPECT_EQ(file(Msg(101, 0x0b), &result), nullptr);
    EXPECT_EQ(result, 101);
    mortix_entry_t *again = file(Msg(100, 0x0b), &result);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(msg_pids(again), (Pids{102, 101, 100}));
    EXPECT_EQ(libmortix_get_next_pid(again, 102), 101);
    EXPECT_EQ(libmortix_get_next_pid(again, 101), 100);
    EXPECT_EQ(libmortix_get_next_pid(again, 100), 0);
    expect_lookups_match(99, 103);
}

TEST_F(StoreIndex, RemovingTheOlderOfTwoHoldersLeavesTheYounger)
{
    file(Msg(200, 0x0b).threads({999}));
    file(Msg(300, 0x0b).threads({999}));
    const mortix_entry_t *younger = stored_records(database).back();
    const int32_t key = 200;
    libmortix_database_remove_entry(&database, &key);
    EXPECT_EQ(libmortix_database_get_pid_entry(database, 999), younger);
    expect_lookups_match(199, 301);
}

// A message list reordered or extended by hand, and a record the store
// never made: appending and the next-pid walk follow the list as it is.
TEST_F(StoreIndex, MessageListsRelinkedByHandAndRecordsBuiltByHand)
{
    file(Msg(100, 0x0b).threads({101, 102, 103, 104}));
    for (int32_t p : {101, 102, 103})
        file(Msg(p, 0x0b));
    mortix_entry_t *e = const_cast<mortix_entry_t *>(stored_records(database).front());
    // 100 101 102 103 -> 100 102 101 103
    mortix_payload_t *a = e->first_payload, *b = a->next, *c = b->next;
    a->next = c;
    b->next = c->next;
    c->next = b;
    EXPECT_EQ(libmortix_get_next_pid(e, 100), 102);
    EXPECT_EQ(libmortix_get_next_pid(e, 102), 101);
    EXPECT_EQ(libmortix_get_next_pid(e, 101), 103);
    // Last node moved to the front: 103 100 102 101.
    mortix_payload_t *last = b->next;
    b->next = nullptr;
    last->next = e->first_payload;
    e->first_payload = last;
    EXPECT_EQ(libmortix_get_next_pid(e, 0), 103);
    EXPECT_EQ(libmortix_get_next_pid(e, 101), 0);
    int32_t result = 0;
    EXPECT_EQ(file(Msg(104, 0x0b), &result), e);
    EXPECT_EQ(msg_pids(e), (Pids{103, 100, 102, 101, 104}));
    EXPECT_EQ(libmortix_get_next_pid(e, 101), 104);

    // A record made by hand, outside any store.
    auto *hand = static_cast<mortix_entry_t *>(std::malloc(sizeof(mortix_entry_t) + sizeof(int32_t)));
    hand->msgs_recvd = 0;
    hand->num_pids = 1;
    hand->pid_array[0] = 7;
    hand->first_payload = nullptr;
    const Msg m7(7, 0x0b), m8(8, 0x0b);
    ASSERT_EQ(libmortix_database_insert_existing_entry(&hand, m7), hand);
    ASSERT_EQ(libmortix_database_insert_existing_entry(&hand, m8), hand);
    EXPECT_EQ(msg_pids(hand), (Pids{7, 8}));
    EXPECT_EQ(libmortix_get_next_pid(hand, 7), 8);
    for (mortix_payload_t *p = hand->first_payload; p != nullptr;) {
        mortix_payload_t *next = p->next;
        std::free(p->msg);
        std::free(p);
        p = next;
    }
    std::free(hand);
}

// A store built by hand beside the global one, through the exported
// operations, keeps the plain semantics and leaves the global store alone.
TEST_F(StoreIndex, SecondStoreBuiltByHand)
{
    file(Msg(100, 0x0b).threads({101}));
    mortix_db_t *mine = nullptr;
    ASSERT_NE(libmortix_database_create(&mine), nullptr);
    const uint32_t ids[] = {101};
    mortix_db_node_t *pos = mine;
    ASSERT_NE(libmortix_database_insert_new_entry(&pos, Msg(900, 0x0b), ids, 1), nullptr);
    pos = mine;
    ASSERT_NE(libmortix_database_insert_new_entry(&pos, Msg(800, 0x0b), ids, 1), nullptr);
    EXPECT_EQ(libmortix_database_get_pid_entry(mine, 101)->pid_array[0], 800);
    EXPECT_EQ(libmortix_database_last_pos(&mine)->entry->pid_array[0], 900);
    EXPECT_EQ(libmortix_database_get_pid_entry(database, 101)->pid_array[0], 100);
    expect_lookups_match(99, 102);
    mortix_test::destroy_store(&mine);
    expect_lookups_match(99, 102);
}

// Random opening, filing and removal, with hand relinks now and then:
// every lookup agrees with the walk.
TEST_F(StoreIndex, RandomOperationsAgreeWithTheWalk)
{
    std::mt19937 rng(99);
    std::uniform_int_distribution<int32_t> pid(1, 400);
    for (int step = 0; step < 3000; ++step) {
        const unsigned op = rng() % 10;
        if (op < 5) {
            std::vector<uint32_t> ids;
            for (unsigned k = rng() % 4; k > 0; --k)
                ids.push_back(static_cast<uint32_t>(pid(rng)));
            file(Msg(pid(rng), 0x0b).threads(ids));
        } else if (op < 8) {
            const int32_t key = pid(rng);
            libmortix_database_remove_entry(&database, &key);
        } else if (op == 8 && database != nullptr && database->next != nullptr &&
                   database->next->next != nullptr) {
            // Swap the first two records by hand.
            mortix_db_node_t *a = database->next, *b = a->next;
            a->next = b->next;
            b->next = a;
            database->next = b;
        } else {
            const int32_t p = pid(rng);
            ASSERT_EQ(libmortix_database_get_pid_entry(database, p), walk_lookup(database, p)) << step;
        }
        if (step % 500 == 0)
            expect_lookups_match(1, 400);
    }
    expect_lookups_match(1, 400);
}

} // namespace
