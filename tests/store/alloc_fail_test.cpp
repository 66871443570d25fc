// Allocation failure at each allocation of the store, by injection.  This
// executable is linked with --wrap=malloc --wrap=free, so every malloc and
// free of the library (and of this file) passes through the wrappers
// below.  While armed, the wrapper fails the chosen call and records the
// sizes asked for; it always tracks which of its blocks are still live.
// The table holds the addresses disguised, so that LeakSanitizer does not
// take it for a reference and still reports a leaked block.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "msg_builder.h"
#include "mortix.h"
#include "interpose.h"
#include "store.h"

extern "C" {
void *__real_malloc(size_t size);
void __real_free(void *p);
void *__wrap_malloc(size_t size);
void __wrap_free(void *p);
}

namespace {

// Fixed storage only: the wrappers must not allocate.
constexpr size_t kMaxLive = 4096;
constexpr size_t kMaxCalls = 16;

struct Injector {
    bool armed = false;
    unsigned fail_at = 0; // 1-based call while armed; 0 never
    unsigned calls = 0;
    size_t sizes[kMaxCalls] = {};
    uintptr_t live[kMaxLive] = {}; // disguised addresses, 0 free
    size_t live_count = 0;
    bool overflow = false;
} inj;

constexpr uintptr_t kDisguise = ~uintptr_t{0};

void track(void *p)
{
    for (uintptr_t &slot : inj.live) {
        if (slot == 0) {
            slot = reinterpret_cast<uintptr_t>(p) ^ kDisguise;
            ++inj.live_count;
            return;
        }
    }
    inj.overflow = true;
}

bool untrack(void *p)
{
    for (uintptr_t &slot : inj.live) {
        if (slot == (reinterpret_cast<uintptr_t>(p) ^ kDisguise)) {
            slot = 0;
            --inj.live_count;
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" void *__wrap_malloc(size_t size)
{
    if (inj.armed) {
        const unsigned n = ++inj.calls;
        if (n <= kMaxCalls)
            inj.sizes[n - 1] = size;
        if (n == inj.fail_at)
            return nullptr;
    }
    void *p = __real_malloc(size);
    if (p != nullptr)
        track(p);
    return p;
}

extern "C" void __wrap_free(void *p)
{
    if (p != nullptr)
        untrack(p);
    __real_free(p);
}

namespace {

using mortix_test::Msg;
using mortix_test::msg_pids;
using mortix_test::stored_records;
using Pids = std::vector<int32_t>;

bool &reset_injector(unsigned fail_at)
{
    inj.calls = 0;
    inj.fail_at = fail_at;
    std::memset(inj.sizes, 0, sizeof inj.sizes);
    return inj.armed;
}

// Arms the injector, its counts reset, for the one library call made
// inside its lifetime.
class Armed {
public:
    explicit Armed(unsigned fail_at) : guard_(reset_injector(fail_at)) {}

private:
    mortix_test::InterposerGuard guard_;
};

class AllocFail : public mortix_test::FreshDatabase {
protected:
    void SetUp() override
    {
        FreshDatabase::SetUp();
        live_before_ = inj.live_count;
    }
    void TearDown() override
    {
        FreshDatabase::TearDown();
        EXPECT_FALSE(inj.overflow);
        EXPECT_EQ(inj.live_count, live_before_) << "blocks left behind";
    }

    // One intake call with the fail_at-th allocation failing.  Checks that
    // the call kept nothing it allocated and returns what it returned.
    mortix_entry_t *file_failing(const Msg &m, unsigned fail_at, int32_t &result)
    {
        const mortix_msg_t *msg = m.get();
        const size_t live = inj.live_count;
        mortix_entry_t *got;
        {
            Armed armed(fail_at);
            got = libmortix_process_msg(msg, &result);
        }
        EXPECT_EQ(inj.live_count, live) << "a failed call keeps allocations";
        return got;
    }

    size_t live_before_ = 0;
};

const Msg kOpening = Msg(100, 0x0b).threads({101, 102}).cwd("/w");

TEST_F(AllocFail, StoreHead)
{
    int32_t result = 0;
    EXPECT_EQ(file_failing(kOpening, 1, result), nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(database, nullptr);
    EXPECT_EQ(inj.calls, 1u) << "nothing else is tried without a store";

    // The next call tries again.
    result = 0;
    EXPECT_EQ(libmortix_process_msg(kOpening, &result), nullptr);
    EXPECT_EQ(result, 100);
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(stored_records(database).size(), 1u);
}

TEST_F(AllocFail, StoreHeadFailsAlsoForAStoppedTask)
{
    int32_t result = 0;
    EXPECT_EQ(file_failing(Msg(100, 0x7f), 1, result), nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(database, nullptr);
}

TEST_F(AllocFail, CreateWritesNullToTheVariable)
{
    mortix_db_t stale{};
    mortix_db_t *head = &stale;
    {
        Armed armed(1);
        EXPECT_EQ(libmortix_database_create(&head), nullptr);
    }
    EXPECT_EQ(head, nullptr);
}

// The allocations of opening a record, in order.
struct OpenStep {
    const char *name;
    unsigned fail_at;
};
const OpenStep kOpenSteps[] = {{"store node", 1}, {"record", 2}, {"payload node", 3}, {"message copy", 4}};

TEST_F(AllocFail, OpeningARecordInEmptyAndFilledStore)
{
    for (bool filled : {false, true}) {
        for (const OpenStep &s : kOpenSteps) {
            SCOPED_TRACE(std::string(s.name) + (filled ? ", store holds a record" : ", empty store"));
            mortix_test::destroy_store(&database);
            int32_t result = 0;
            ASSERT_EQ(libmortix_process_msg(Msg(300, 0x7f), &result), nullptr); // makes the store
            mortix_entry_t *older = nullptr;
            if (filled) {
                ASSERT_EQ(libmortix_process_msg(Msg(200, 0x0b).threads({201}), &result), nullptr);
                older = database->next->entry;
            }
            const mortix_db_node_t *tail = libmortix_database_last_pos(&database);

            EXPECT_EQ(file_failing(kOpening, s.fail_at, result), nullptr);
            EXPECT_EQ(result, -1);
            EXPECT_EQ(inj.calls, s.fail_at) << "no allocation after the failing one";
            EXPECT_EQ(tail->next, nullptr) << "nothing linked";
            EXPECT_EQ(stored_records(database),
                      filled ? std::vector<const mortix_entry_t *>{older} : std::vector<const mortix_entry_t *>{});
            if (filled) {
                EXPECT_EQ(older->msgs_recvd, 1u);
                EXPECT_EQ(msg_pids(older), (Pids{200}));
            }
            EXPECT_EQ(libmortix_database_get_pid_entry(database, 100), nullptr);

            // A later message of the process opens the record afresh.
            mortix_entry_t *again = libmortix_process_msg(kOpening, &result);
            EXPECT_EQ(again, nullptr);
            EXPECT_EQ(result, 100);
            EXPECT_NE(libmortix_database_get_pid_entry(database, 100), nullptr);
        }
    }
}

TEST_F(AllocFail, OpeningThroughTheStoreOperation)
{
    mortix_db_t *head = nullptr;
    ASSERT_NE(libmortix_database_create(&head), nullptr);
    const uint32_t ids[] = {101, 102, 103};
    for (const OpenStep &s : kOpenSteps) {
        SCOPED_TRACE(s.name);
        mortix_db_node_t *pos = head;
        const size_t live = inj.live_count;
        {
            Armed armed(s.fail_at);
            EXPECT_EQ(libmortix_database_insert_new_entry(&pos, kOpening, ids, 3), nullptr);
        }
        EXPECT_EQ(inj.live_count, live);
        EXPECT_EQ(pos, head);
        EXPECT_EQ(head->next, nullptr);
    }
    mortix_test::destroy_store(&head);
}

TEST_F(AllocFail, OpeningAllocatesExactlyTheListedBlocks)
{
    // Store node, record with its pids, payload node, copy of the framed
    // message (32 + 12 + 8 bytes here) and nothing else.  The record's
    // header is 8 bytes and a pointer, so its size follows the target.
    int32_t result = 0;
    ASSERT_EQ(libmortix_process_msg(Msg(1, 0x7f), &result), nullptr);
    {
        Armed armed(0);
        ASSERT_EQ(libmortix_process_msg(kOpening, &result), nullptr);
    }
    ASSERT_EQ(inj.calls, 4u);
    EXPECT_EQ(inj.sizes[0], 2 * sizeof(void *));
    EXPECT_EQ(inj.sizes[1], 8 + sizeof(void *) + 3 * sizeof(int32_t));
    EXPECT_EQ(inj.sizes[2], 2 * sizeof(void *));
    EXPECT_EQ(inj.sizes[3], 52u);
    EXPECT_EQ(offsetof(mortix_entry_t, pid_array), sizeof(void *) == 4 ? 12u : 16u);

    // Adding a message: payload node and exact copy.
    {
        Armed armed(0);
        ASSERT_EQ(libmortix_process_msg(Msg(101, 0x0b).tlv(9, {}).tlv(10, {1, 2, 3, 4, 5}), &result), nullptr);
    }
    ASSERT_EQ(inj.calls, 2u);
    EXPECT_EQ(inj.sizes[0], 2 * sizeof(void *));
    EXPECT_EQ(inj.sizes[1], 48u);

    // A stopped task costs nothing once the store exists.
    {
        Armed armed(0);
        ASSERT_EQ(libmortix_process_msg(Msg(102, 0x7f), &result), nullptr);
    }
    EXPECT_EQ(inj.calls, 0u);
}

// The allocations of adding a message, in order.
const OpenStep kAddSteps[] = {{"payload node", 1}, {"message copy", 2}};

TEST_F(AllocFail, AddingAMessage)
{
    for (const OpenStep &s : kAddSteps) {
        SCOPED_TRACE(s.name);
        mortix_test::destroy_store(&database);
        int32_t result = 0;
        ASSERT_EQ(libmortix_process_msg(kOpening, &result), nullptr);
        mortix_entry_t *e = database->next->entry;

        EXPECT_EQ(file_failing(Msg(101, 0x0b), s.fail_at, result), nullptr);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(inj.calls, s.fail_at);
        EXPECT_EQ(e->msgs_recvd, 2u) << "counted before the copy failed";
        EXPECT_EQ(msg_pids(e), (Pids{100}));

        // The lost message still counts: the next one completes the record
        // without it.
        EXPECT_EQ(libmortix_process_msg(Msg(102, 0x0b), &result), e);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(msg_pids(e), (Pids{100, 102}));
    }
}

TEST_F(AllocFail, LostLastMessageLeavesARecordThatTestsComplete)
{
    int32_t result = 0;
    ASSERT_EQ(libmortix_process_msg(Msg(100, 0x0b).threads({101}), &result), nullptr);
    mortix_entry_t *e = database->next->entry;
    EXPECT_EQ(file_failing(Msg(101, 0x0b), 2, result), nullptr);
    EXPECT_EQ(result, -1);
    // Not handed out by that call, but found by any task id and complete.
    EXPECT_EQ(libmortix_database_get_pid_entry(database, 101), e);
    EXPECT_EQ(libmortix_check_if_all_msgs_recvd(e), 1);
    EXPECT_EQ(libmortix_process_msg(Msg(101, 0x0b), &result), nullptr);
    EXPECT_EQ(result, 101);
    EXPECT_EQ(e->msgs_recvd, 3u);
}

TEST_F(AllocFail, AddingThroughTheStoreOperation)
{
    mortix_db_t *head = nullptr;
    ASSERT_NE(libmortix_database_create(&head), nullptr);
    mortix_db_node_t *pos = head;
    mortix_entry_t *e = libmortix_database_get_local_entry(libmortix_database_insert_new_entry(&pos, kOpening, nullptr, 0));
    ASSERT_NE(e, nullptr);
    for (const OpenStep &s : kAddSteps) {
        SCOPED_TRACE(s.name);
        const uint32_t before = e->msgs_recvd;
        const size_t live = inj.live_count;
        {
            Armed armed(s.fail_at);
            EXPECT_EQ(libmortix_database_insert_existing_entry(&e, Msg(101)), nullptr);
        }
        EXPECT_EQ(inj.live_count, live);
        EXPECT_EQ(e->msgs_recvd, before + 1);
        EXPECT_EQ(e->first_payload->next, nullptr);
    }
    mortix_test::destroy_store(&head);
}

} // namespace
