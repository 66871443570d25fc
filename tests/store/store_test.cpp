// The record store operations on a store of the test's own (not the
// global one).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "msg_builder.h"
#include "mortix.h"
#include "store.h"

using mortix_test::Msg;
using mortix_test::msg_pids;
using mortix_test::pids_of;
using mortix_test::stored_records;
using Pids = std::vector<int32_t>;

namespace {

// Exercises the linked list of records directly, on a head that the fixture creates and destroys.
// The head carries no entry of its own and records hang from its next pointer, so insertion takes
// the node to insert after, and lookup and removal search from the oldest record on. open()
// appends a record and remove() drops the first one holding a pid; the tests then compare nodes,
// pid arrays and message lists with the expected order. Tests about an absent or freshly made head
// keep their own head variable instead of using the fixture.
class Store : public ::testing::Test {
protected:
    // gtest takes head_ by reference, so the comparison reads the value that the call has just
    // written.
    void SetUp() override { ASSERT_EQ(libmortix_database_create(&head_), head_); }
    void TearDown() override { mortix_test::destroy_store(&head_); }

    // Opens a record at the end, as the intake does.
    mortix_entry_t *open(int32_t pid, const std::vector<uint32_t> &threads = {})
    {
        // Fetched anew for each record, because the previous open() moved the end of the list.
        mortix_db_node_t *last = libmortix_database_last_pos(&head_);
        const Msg m = Msg(pid).threads(threads);
        // The record's pid array is built from the ids passed here, not from the thread list
        // inside the message.
        mortix_db_node_t *node = libmortix_database_insert_new_entry(
            &last, m, threads.empty() ? nullptr : threads.data(), static_cast<uint32_t>(threads.size()));
        return libmortix_database_get_local_entry(node);
    }

    void remove(int32_t key) { libmortix_database_remove_entry(&head_, &key); }

    Pids first_pids() const { return mortix_test::first_pids(head_); }

    mortix_db_t *head_ = nullptr;
};

TEST_F(Store, NewHeadIsEmptyAndIsItsOwnLastPosition)
{
    EXPECT_EQ(head_->entry, nullptr);
    EXPECT_EQ(head_->next, nullptr);
    EXPECT_EQ(libmortix_database_last_pos(&head_), head_);
    mortix_entry_t *e = open(100);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(head_->next, nullptr);
    EXPECT_EQ(head_->next->entry, e);
    EXPECT_EQ(head_->entry, nullptr);
    EXPECT_EQ(libmortix_database_last_pos(&head_), head_->next);
    open(200);
    EXPECT_EQ(libmortix_database_last_pos(&head_), head_->next->next);
}

TEST(StoreAbsent, OperationsOnNoStoreDoNothing)
{
    mortix_db_t *none = nullptr;
    EXPECT_EQ(libmortix_database_last_pos(&none), nullptr);
    EXPECT_EQ(libmortix_database_get_pid_entry(nullptr, 100), nullptr);
    EXPECT_EQ(libmortix_database_get_local_entry(nullptr), nullptr);
    const int32_t key = 100;
    libmortix_database_remove_entry(&none, &key);
    // Covers both levels of null: above, a variable holding no head, and here no variable at all.
    libmortix_database_remove_entry(nullptr, &key);
    EXPECT_EQ(none, nullptr);
}

TEST(StoreCreate, WritesTheHeadWhateverTheVariableHeld)
{
    mortix_db_t stale{};
    // A non-null start shows that the old value is neither kept nor taken for an existing store.
    // stale is on the stack, so head must point at the new node before destroy_store frees it.
    mortix_db_t *head = &stale;
    mortix_db_t *made = libmortix_database_create(&head);
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made, &stale);
    EXPECT_EQ(head, made);
    EXPECT_EQ(made->entry, nullptr);
    EXPECT_EQ(made->next, nullptr);
    mortix_test::destroy_store(&head);
}

TEST_F(Store, OpeningFixesPidArrayAndCount)
{
    // Ids come in as uint32_t and are kept as int32_t, so 0xfffffffe reads back as -2.
    const uint32_t three[] = {101, 0xfffffffeu, 103};
    struct Case {
        const char *name;
        const uint32_t *ids;
        uint32_t count;
        Pids pids;
    };
    // The count matters only with a non-null array: null ids with count 0xffffffff still give one
    // pid, the message's own.
    const Case cases[] = {
        {"no ids", nullptr, 0, {500}},
        {"null ids, count 7", nullptr, 7, {500}},
        {"null ids, count max", nullptr, 0xffffffffu, {500}},
        {"ids, count 0", three, 0, {500}},
        {"three ids", three, 3, {500, 101, -2, 103}},
        {"first of three", three, 1, {500, 101}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Msg m = Msg(500).cwd("/w");
        mortix_db_node_t *last = libmortix_database_last_pos(&head_);
        mortix_db_node_t *node = libmortix_database_insert_new_entry(&last, m, c.ids, c.count);
        ASSERT_NE(node, nullptr);
        // last still names the node that was at the end before the insert, so its next is the new
        // node.
        EXPECT_EQ(node, last->next);
        EXPECT_EQ(node->next, nullptr);
        mortix_entry_t *e = libmortix_database_get_local_entry(node);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->msgs_recvd, 1u);
        EXPECT_EQ(e->num_pids, c.pids.size());
        EXPECT_EQ(pids_of(e), c.pids);
        ASSERT_NE(e->first_payload, nullptr);
        EXPECT_EQ(e->first_payload->next, nullptr);
        ASSERT_NE(e->first_payload->msg, nullptr);
        EXPECT_NE(e->first_payload->msg, m.get()) << "the caller's buffer is copied";
        EXPECT_EQ(std::memcmp(e->first_payload->msg, m.get(), m.size()), 0);
        // Empties the store again, since the rows share pid 500.
        remove(500);
        EXPECT_EQ(head_->next, nullptr);
    }
}

TEST_F(Store, CountThatWouldWrapNumPidsIsRefused)
{
    // Only the refusal is observable: the ids are never read.
    const uint32_t ids[] = {1};
    mortix_db_node_t *last = libmortix_database_last_pos(&head_);
    // num_pids is the count plus one for the message's own pid, and 0xffffffff + 1 would wrap to 0
    // in 32 bits.
    EXPECT_EQ(libmortix_database_insert_new_entry(&last, Msg(500), ids, 0xffffffffu), nullptr);
    EXPECT_EQ(head_->next, nullptr);
}

TEST_F(Store, CopyIsExactlyTheFramedMessage)
{
    // Records of lengths 0 and 5: 32 + 4 + 12 = 48 bytes, junk after them.
    Msg m = Msg(100).tlv(9, {}).tlv(10, {1, 2, 3, 4, 5}, 0xab);
    m.trailing(std::vector<uint8_t>(16, 0xcc));
    const mortix_msg_t *msg = m.get();
    // Fixes the length compared below. The empty record takes 4 bytes, the other 4 + 5 rounded up
    // to 12, and the 16 trailing bytes are not part of the message.
    ASSERT_EQ(32 + libmortix_get_tlv_size(msg), 48u);

    mortix_db_node_t *last = libmortix_database_last_pos(&head_);
    mortix_entry_t *e = libmortix_database_get_local_entry(libmortix_database_insert_new_entry(&last, msg, nullptr, 0));
    ASSERT_NE(e, nullptr);
    const mortix_msg_t *copy = e->first_payload->msg;
    EXPECT_EQ(std::memcmp(copy, msg, 48), 0) << "padding bytes travel too";
    EXPECT_EQ(32 + libmortix_get_tlv_size(copy), 48u);

    // A later message, the same way.
    ASSERT_EQ(libmortix_database_insert_existing_entry(&e, msg), e);
    EXPECT_EQ(std::memcmp(e->first_payload->next->msg, msg, 48), 0);
}

TEST_F(Store, InsertAfterAMiddleNodeKeepsTheRest)
{
    open(100);
    open(300);
    // The node of 100, which already has 300 behind it. The new node has to take over that link,
    // or 300 would drop out of the list.
    mortix_db_node_t *pos = head_->next;
    mortix_db_node_t *node = libmortix_database_insert_new_entry(&pos, Msg(200), nullptr, 0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(pos->next, node);
    EXPECT_EQ(first_pids(), (Pids{100, 200, 300}));
}

TEST_F(Store, LookupByAnyTaskIdOldestFirst)
{
    // All three records hold 555, a and b as a thread id and c as its own pid, so the lookup
    // result shows which record is reached first.
    mortix_entry_t *a = open(100, {101, 555});
    mortix_entry_t *b = open(200, {555, 201});
    mortix_entry_t *c = open(555);
    struct Case {
        int32_t pid;
        const mortix_entry_t *found;
    };
    const Case cases[] = {
        {100, a}, {101, a}, {555, a}, {200, b}, {201, b}, {102, nullptr}, {0, nullptr}, {-1, nullptr},
    };
    for (const Case &k : cases)
        EXPECT_EQ(libmortix_database_get_pid_entry(head_, k.pid), k.found) << k.pid;

    remove(555); // the oldest holder goes first
    EXPECT_EQ(libmortix_database_get_pid_entry(head_, 555), b);
    // Takes b out whole although 555 is only one of its threads, which leaves c alone in the
    // store.
    remove(555);
    EXPECT_EQ(libmortix_database_get_pid_entry(head_, 555), c);
    EXPECT_EQ(first_pids(), (Pids{555}));
}

TEST(StoreEmpty, LookupInEmptyStoreFindsNothing)
{
    mortix_db_t *head = nullptr;
    ASSERT_NE(libmortix_database_create(&head), nullptr);
    EXPECT_EQ(libmortix_database_get_pid_entry(head, 100), nullptr);
    mortix_test::destroy_store(&head);
}

TEST_F(Store, AddedMessagesFollowInArrivalOrderAndCountPastNumPids)
{
    mortix_entry_t *e = open(100, {101});
    // 102 is not in the pid array and 100 reports twice; the insert accepts both, and the count
    // goes from 1 to 4.
    for (int32_t pid : {102, 101, 100}) {
        // The call takes the address of an entry pointer. Passing a copy keeps e as an independent
        // value to compare with.
        mortix_entry_t *same = e;
        ASSERT_EQ(libmortix_database_insert_existing_entry(&same, Msg(pid)), e);
    }
    EXPECT_EQ(e->msgs_recvd, 4u);
    EXPECT_EQ(e->num_pids, 2u) << "later messages never change the pid array";
    EXPECT_EQ(msg_pids(e), (Pids{100, 102, 101, 100}));
}

TEST_F(Store, RemovalUnlinksAndKeepsOrder)
{
    struct Case {
        const char *name;
        Pids before;
        int32_t key;
        Pids after;
    };
    const Case cases[] = {
        {"only", {100}, 100, {}},
        {"first", {100, 200, 300}, 100, {200, 300}},
        {"middle", {100, 200, 300}, 200, {100, 300}},
        {"last", {100, 200, 300}, 300, {100, 200}},
        {"by thread id", {100, 200, 300}, 201, {100, 300}},
        {"unknown", {100, 200}, 999, {100, 200}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each record also gets pid + 1 as a thread id, which is how key 201 finds the record of
        // 200.
        for (int32_t pid : c.before)
            ASSERT_NE(open(pid, {static_cast<uint32_t>(pid + 1)}), nullptr);
        remove(c.key);
        EXPECT_EQ(first_pids(), c.after);
        if (c.after.empty()) {
            EXPECT_EQ(head_->next, nullptr);
        }
        // Clears what the row left behind. This frees the head too and sets head_ to null, so a
        // new one is made for the next row.
        mortix_test::destroy_store(&head_);
        ASSERT_NE(libmortix_database_create(&head_), nullptr);
    }
}

TEST_F(Store, RemovalReadsOnlyTheFirstId)
{
    open(100);
    open(200);
    // The first id is unknown while the others are stored, so if the later ids were tried too, a
    // record would disappear.
    const int32_t keys[] = {999, 100, 200};
    libmortix_database_remove_entry(&head_, keys);
    EXPECT_EQ(first_pids(), (Pids{100, 200}));
    libmortix_database_remove_entry(&head_, nullptr);
    EXPECT_EQ(first_pids(), (Pids{100, 200}));
}

TEST_F(Store, RemovalByTheRecordsOwnPidArray)
{
    // The release passes the array inside the record being freed; a copy
    // taken before stays usable.
    mortix_entry_t *e = open(100, {101, 102});
    // Gives the record a second stored message, so the removal deals with more than one payload.
    ASSERT_EQ(libmortix_database_insert_existing_entry(&e, Msg(101).cwd("/x")), e);
    const Pids kept = pids_of(e);
    // The key is read from the record that this call frees, so e is not touched again and the
    // check below uses the copy.
    libmortix_database_remove_entry(&head_, e->pid_array);
    EXPECT_EQ(head_->next, nullptr);
    EXPECT_EQ(kept, (Pids{100, 101, 102}));
}

} // namespace
