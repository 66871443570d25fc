// Allocation failure inside the store's index.  The index takes its tables
// from calloc; this executable is linked with --wrap=calloc, and the
// wrapper below fails the chosen calls.  Whatever fails, no message is
// lost and every answer is the walk's.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "msg_builder.h"
#include "mortix.h"
#include "store.h"

extern "C" {
void *__real_calloc(size_t n, size_t size);
void *__wrap_calloc(size_t n, size_t size);
}

namespace {

struct CallocFail {
    unsigned calls = 0;
    unsigned fail_from = 0; // 1-based; 0 never
    unsigned fail_count = 0; // how many calls fail from there on
} cf;

} // namespace

extern "C" void *__wrap_calloc(size_t n, size_t size)
{
    const unsigned call = ++cf.calls;
    if (cf.fail_from != 0 && call >= cf.fail_from && call < cf.fail_from + cf.fail_count)
        return nullptr;
    return __real_calloc(n, size);
}

namespace {

using mortix_test::Msg;
using mortix_test::walk_lookup;
using mortix_test::msg_pids;
using Pids = std::vector<int32_t>;

class IndexAllocFail : public mortix_test::FreshDatabase {
protected:
    void TearDown() override
    {
        cf.fail_from = 0;
        FreshDatabase::TearDown();
    }
};

constexpr int32_t kFirst = 1000;
constexpr uint32_t kTasks = 300; // enough for the tables to grow

// Files one process of kTasks tasks, a few waiting records around it, and
// checks that everything arrived and every answer is the walk's.
void file_and_check(bool descending)
{
    int32_t result = 0;
    for (int32_t w = 0; w < 50; ++w)
        ASSERT_EQ(libmortix_process_msg(Msg(50000 + 2 * w, 0x0b).threads({static_cast<uint32_t>(50001 + 2 * w)}), &result), nullptr);

    std::vector<uint32_t> ids;
    for (uint32_t i = 1; i < kTasks; ++i)
        ids.push_back(kFirst + i);
    Pids expected{kFirst};
    ASSERT_EQ(libmortix_process_msg(Msg(kFirst, 0x0b).threads(ids), &result), nullptr);
    mortix_entry_t *rec = nullptr;
    for (uint32_t i = 1; i < kTasks; ++i) {
        const int32_t pid = kFirst + static_cast<int32_t>(descending ? kTasks - i : i);
        expected.push_back(pid);
        rec = libmortix_process_msg(Msg(pid, 0x0b), &result);
        ASSERT_EQ(rec == nullptr, i + 1 < kTasks) << "task " << pid;
    }
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(msg_pids(rec), expected) << "every message filed, in order";

    Pids walked;
    for (int32_t pid = libmortix_get_next_pid(rec, 0); pid != 0; pid = libmortix_get_next_pid(rec, pid))
        walked.push_back(pid);
    EXPECT_EQ(walked, expected);
    for (int32_t pid : {kFirst, kFirst + 1, kFirst + 299, 50001, 50099, 7})
        EXPECT_EQ(libmortix_database_get_pid_entry(database, pid), walk_lookup(database, pid)) << pid;

    const int32_t key = kFirst + 7;
    libmortix_database_remove_entry(&database, &key);
    EXPECT_EQ(libmortix_database_get_pid_entry(database, kFirst), nullptr);
    EXPECT_EQ(libmortix_database_get_pid_entry(database, 50099), walk_lookup(database, 50099));
}

TEST_F(IndexAllocFail, EveryIndexAllocationFails)
{
    for (bool descending : {false, true}) {
        SCOPED_TRACE(descending ? "descending" : "ascending");
        mortix_test::destroy_store(&database);
        cf.calls = 0;
        cf.fail_from = 1;
        cf.fail_count = ~0u / 2;
        file_and_check(descending);
    }
}

// One failure at each of the first allocations the index makes (its
// tables grow several times for this process), and a run of failures
// starting there: the index turns off, the walk serves, and a
// later rebuild takes over again.
TEST_F(IndexAllocFail, FailureAtEachAllocation)
{
    for (unsigned count : {1u, 5u}) {
        for (unsigned at = 1; at <= 8; ++at) {
            SCOPED_TRACE("failing " + std::to_string(count) + " from call " + std::to_string(at));
            cf.fail_from = 0;
            mortix_test::destroy_store(&database);
            cf.calls = 0;
            cf.fail_from = at;
            cf.fail_count = count;
            file_and_check(at % 2 == 0);
            EXPECT_GE(cf.calls, at) << "the failure was reached";
        }
    }
}

} // namespace
