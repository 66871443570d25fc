// Records of thousands of tasks, whose index rows are made when the record
// opens and dropped all at once when the store's last record goes: the
// pids come back in other records and roles, with another record beside
// them or none, and every answer is still the walk's.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "msg_builder.h"
#include "mortix.h"
#include "store.h"

namespace {

using mortix_test::Msg;
using mortix_test::walk_lookup;

// Opens the record of first, announcing the tasks first + 1 .. first + n - 1,
// and files all but the last of them, in reverse order when asked.
mortix_entry_t *file_all_but_one(int32_t first, uint32_t n, bool reverse)
{
    std::vector<uint32_t> ids;
    for (uint32_t i = 1; i < n; ++i)
        ids.push_back(static_cast<uint32_t>(first) + i);
    int32_t result = 0;
    libmortix_process_msg(Msg(first, 0x0b).threads(ids), &result);
    for (uint32_t i = 1; i + 1 < n; ++i) {
        const int32_t pid = first + static_cast<int32_t>(reverse ? n - i : i);
        EXPECT_EQ(libmortix_process_msg(Msg(pid, 0x0b), &result), nullptr);
        EXPECT_EQ(result, pid);
    }
    return libmortix_database_get_pid_entry(database, first);
}

void expect_lookups_match(int32_t lo, int32_t hi)
{
    for (int32_t pid = lo; pid <= hi; ++pid)
        ASSERT_EQ(libmortix_database_get_pid_entry(database, pid), walk_lookup(database, pid)) << pid;
}

class StoreIndexLarge : public mortix_test::FreshDatabase {};

TEST_F(StoreIndexLarge, PidsOfARemovedRecordComeBackInOtherRecords)
{
    constexpr uint32_t kTasks = 3000;
    struct Case {
        const char *what;
        bool neighbour; // a small record opened before the large ones stays throughout
        bool reverse;
    };
    const Case cases[] = {
        {"alone, in order", false, false},
        {"alone, in reverse", false, true},
        {"beside another record, in order", true, false},
        {"beside another record, in reverse", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mortix_test::destroy_store(&database);
        int32_t result = 0;
        if (c.neighbour)
            libmortix_process_msg(Msg(50, 0x0b).threads({51}), &result);

        mortix_entry_t *first = file_all_but_one(1000, kTasks, c.reverse);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->msgs_recvd, kTasks - 1);
        const int32_t last = c.reverse ? 1001 : 1000 + static_cast<int32_t>(kTasks) - 1;
        EXPECT_EQ(libmortix_process_msg(Msg(last, 0x0b), &result), first);
        const int32_t key = 1000;
        libmortix_database_remove_entry(&database, &key);
        expect_lookups_match(999, 1000 + static_cast<int32_t>(kTasks));

        // The same pids again, shifted by half: the old rows must be gone.
        mortix_entry_t *second = file_all_but_one(1000 + kTasks / 2, kTasks, !c.reverse);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->msgs_recvd, kTasks - 1);
        EXPECT_EQ(libmortix_database_get_pid_entry(database, 1000), nullptr);
        EXPECT_EQ(libmortix_database_get_pid_entry(database, 51), c.neighbour ? walk_lookup(database, 51) : nullptr);
        expect_lookups_match(999, 1000 + 2 * static_cast<int32_t>(kTasks));
        // Enumerating the second record's tasks meets each once.
        uint32_t seen = 0;
        for (int32_t pid = libmortix_get_next_pid(second, 0); pid != 0; pid = libmortix_get_next_pid(second, pid))
            ++seen;
        EXPECT_EQ(seen, kTasks - 1);
    }
}

} // namespace
