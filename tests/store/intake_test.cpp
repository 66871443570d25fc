// Filing messages into records through the global store.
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

// Files messages through libmortix_process_msg into the global store `database` and checks which
// record a message opens or joins, which pointer comes back and which result word is written.
// Answers depend on what earlier calls left in the store, so the order of calls inside a test
// matters, and the fixture base empties the store around each test. A null return with result 0
// means the message was dropped, null with the message's pid means its record is not handed back
// yet, and a record with result 0 is ready for the caller. The last test leaves the store out and
// checks the completeness comparison on hand-filled entries.
constexpr int32_t kUnset = 0x12345678;

class Intake : public mortix_test::FreshDatabase {
protected:
    // Files m; result_ holds the result word.
    mortix_entry_t *file(const Msg &m)
    {
        // Reset before the call, so a result word left unwritten shows up as 0x12345678 instead of
        // passing as the previous answer.
        result_ = kUnset;
        return libmortix_process_msg(m, &result_);
    }

    int32_t result_ = kUnset;
};

TEST_F(Intake, FirstMessageDecidesByStatusAndThreadList)
{
    struct Case {
        const char *name;
        Msg msg;
        bool returned;     // the record comes back at once
        int32_t result;    // result word
        uint32_t num_pids; // 0: no record opened
    };
    // The low seven bits of the status decide. All set (0x7f, 0xff, 0x17f, -1) opens no record.
    // Zero (0, 0x80, 0x100, 0x200) returns the record at once, threads or not. Other values wait
    // if the first TLV is a thread list holding whole ids: 0x86 & 0x7f is 6, so with thread 101
    // the record waits for 2 messages. A list that is empty, 3 bytes long or in second place adds
    // no pids, which leaves num_pids at 1.
    const Case cases[] = {
        {"stopped 0x7f", Msg(100, 0x7f).threads({101}), false, 0, 0},
        {"stopped 0xff", Msg(100, 0xff), false, 0, 0},
        {"stopped 0x17f", Msg(100, 0x17f), false, 0, 0},
        {"stopped, high bits all set", Msg(100, -1), false, 0, 0},
        {"signalled, no records", Msg(100, 0x0b), true, 0, 1},
        {"signalled, no thread list", Msg(100, 0x0b).cwd("/"), true, 0, 1},
        {"signalled, empty thread list", Msg(100, 0x0b).threads({}), true, 0, 1},
        {"signalled, thread list of length 3", Msg(100, 0x0b).raw_tlv(MORTIX_TLV_THREADS, 3, {1, 2, 3}), true, 0, 1},
        {"signalled, thread list second", Msg(100, 0x0b).cwd("/").threads({101, 102}), true, 0, 1},
        {"signalled 126 with threads", Msg(100, 0x7e).threads({101, 102}), false, 100, 3},
        {"signalled and core dumped", Msg(100, 0x86).threads({101}), false, 100, 2},
        {"exited 0, three threads", Msg(100, 0).threads({101, 102, 103}), true, 0, 4},
        {"exited 0x100, one thread", Msg(100, 0x100).threads({101}), true, 0, 2},
        {"exited 0x80, one thread", Msg(100, 0x80).threads({101}), true, 0, 2},
        {"exited, no threads", Msg(100, 0x200), true, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mortix_entry_t *got = file(c.msg);
        EXPECT_EQ(result_, c.result);
        // Checked for dropped messages too, since the head is made before the message is judged
        // worth a record.
        ASSERT_NE(database, nullptr);
        const auto records = stored_records(database);
        if (c.num_pids == 0) {
            EXPECT_EQ(got, nullptr);
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            const mortix_entry_t *e = records[0];
            // A waiting record is already in the store although the call returned null, so the
            // stored entry is examined in both cases.
            EXPECT_EQ(got, c.returned ? e : nullptr);
            EXPECT_EQ(e->num_pids, c.num_pids);
            EXPECT_EQ(e->msgs_recvd, 1u);
            EXPECT_EQ(e->pid_array[0], 100);
            EXPECT_EQ(msg_pids(e), (Pids{100}));
        }
        // The rows share pid 100. Without this the next message would join the record left by this
        // row instead of opening its own.
        mortix_test::destroy_store(&database);
    }
}

TEST_F(Intake, FirstCallCreatesTheStoreEvenForAStoppedTask)
{
    ASSERT_EQ(database, nullptr);
    EXPECT_EQ(file(Msg(100, 0x7f)), nullptr);
    EXPECT_EQ(result_, 0);
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(database->next, nullptr);
    const mortix_db_t *head = database;
    EXPECT_NE(file(Msg(100, 0x0b)), nullptr);
    EXPECT_EQ(database, head) << "the head is made once";
}

TEST_F(Intake, StoppedTaskOfAWaitingRecordIsNotCounted)
{
    // Null here means waiting, so the next line has to fetch the record by pid to watch its count.
    ASSERT_EQ(file(Msg(100, 0x0b).threads({101})), nullptr);
    mortix_entry_t *e = libmortix_database_get_pid_entry(database, 100);
    EXPECT_EQ(file(Msg(101, 0x7f)), nullptr);
    EXPECT_EQ(result_, 0);
    // Had the stopped message been counted, the record would stand at 2 of 2 and the signalled
    // message from 101 would be the third, not the completing one.
    EXPECT_EQ(e->msgs_recvd, 1u);
    EXPECT_EQ(file(Msg(101, 0x0b)), e);
    EXPECT_EQ(result_, 0);
}

TEST_F(Intake, WaitingRecordOfPidMinusOneAnswersLikeOutOfMemory)
{
    // The waiting answer is the message's pid, so pid -1 gives -1: only
    // the record held under the pid tells it from out of memory.
    EXPECT_EQ(file(Msg(-1, 0x0b).threads({5})), nullptr);
    EXPECT_EQ(result_, -1);
    mortix_entry_t *e = libmortix_database_get_pid_entry(database, -1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(pids_of(e), (Pids{-1, 5}));
    EXPECT_EQ(libmortix_check_if_all_msgs_recvd(e), 0);
    // Second message of the two expected, so the record comes back and the result changes from -1
    // to 0.
    EXPECT_EQ(file(Msg(5, 0x0b)), e);
    EXPECT_EQ(result_, 0);
}

TEST_F(Intake, ThreeTasksCompleteOnTheLastArrival)
{
    struct Case {
        const char *name;
        Pids order;
    };
    // The opener is 100 in both rows and order[0] only serves the final comparison; the rows
    // differ in which thread reports first.
    const Case cases[] = {{"in order", {100, 101, 102}}, {"threads swapped", {100, 102, 101}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(file(Msg(100, 0x0b).threads({101, 102})), nullptr);
        EXPECT_EQ(result_, 100);
        ASSERT_EQ(file(Msg(c.order[1], 0x0b)), nullptr);
        EXPECT_EQ(result_, c.order[1]) << "the waiting answer names this message's pid";
        mortix_entry_t *e = file(Msg(c.order[2], 0x0b));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(result_, 0);
        EXPECT_EQ(msg_pids(e), c.order);
        // The pid array keeps the order of the opening list, while the message list above follows
        // arrival. For the swapped row they are 100, 101, 102 and 100, 102, 101.
        EXPECT_EQ(pids_of(e), (Pids{100, 101, 102}));
        EXPECT_EQ(libmortix_check_if_all_msgs_recvd(e), 1);
        // Handing a complete record back does not take it out of the store.
        EXPECT_EQ(stored_records(database).size(), 1u);
        mortix_test::destroy_store(&database);
    }
}

TEST_F(Intake, ExitedOpeningReturnsAtOnceAndKeepsCollecting)
{
    // Status 0 hands the record back with 1 of 4 messages, so a non-null return does not by itself
    // mean that it is complete.
    mortix_entry_t *e = file(Msg(100, 0).threads({101, 102, 103}));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(e->num_pids, 4u);
    EXPECT_EQ(e->msgs_recvd, 1u);
    EXPECT_EQ(libmortix_check_if_all_msgs_recvd(e), 0);

    // Kept in the store, it is answered like any waiting record; exited
    // later messages included.
    EXPECT_EQ(file(Msg(101, 0)), nullptr);
    EXPECT_EQ(result_, 101);
    EXPECT_EQ(file(Msg(103, 0x0b)), nullptr);
    EXPECT_EQ(result_, 103);
    // The fourth of four messages, so the same record is returned a second time, now complete.
    EXPECT_EQ(file(Msg(102, 0x100)), e);
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(msg_pids(e), (Pids{100, 101, 103, 102}));
}

TEST_F(Intake, CompleteButUnreleasedRecordCountsPastNumPids)
{
    ASSERT_EQ(file(Msg(100, 0x0b).threads({101})), nullptr);
    mortix_entry_t *e = file(Msg(101, 0x0b));
    ASSERT_NE(e, nullptr);
    // The record stands at 2 of 2 and is still stored. These messages raise the count to 3, 4 and
    // 5, and since completeness is an exact match they are answered as waiting.
    for (int32_t pid : {101, 100, 101}) {
        EXPECT_EQ(file(Msg(pid, 0x0b)), nullptr);
        EXPECT_EQ(result_, pid);
    }
    EXPECT_EQ(e->msgs_recvd, 5u);
    EXPECT_EQ(e->num_pids, 2u);
    EXPECT_EQ(libmortix_check_if_all_msgs_recvd(e), 0);
    EXPECT_EQ(msg_pids(e), (Pids{100, 101, 101, 100, 101}));
}

TEST_F(Intake, LaterThreadListIsIgnored)
{
    ASSERT_EQ(file(Msg(100, 0x0b).threads({101})), nullptr);
    mortix_entry_t *e = file(Msg(101, 0x0b).threads({103, 104}));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(pids_of(e), (Pids{100, 101}));
    // 103 belongs to no record, so it opens one of its own.
    mortix_entry_t *other = file(Msg(103, 0x0b));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, e);
    EXPECT_EQ(stored_records(database), (std::vector<const mortix_entry_t *>{e, other}));
}

TEST_F(Intake, ThreadBeforeItsProcessOpensItsOwnRecord)
{
    // The thread's message carries a list naming the main task.
    ASSERT_EQ(file(Msg(101, 0x0b).threads({100})), nullptr);
    EXPECT_EQ(result_, 101);
    mortix_entry_t *e = libmortix_database_get_pid_entry(database, 101);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(pids_of(e), (Pids{101, 100}));
    // The main task's message is then found by the thread's list.
    EXPECT_EQ(file(Msg(100, 0x0b).threads({101, 102})), e);
    EXPECT_EQ(pids_of(e), (Pids{101, 100}));
    // Without a list the thread's record is complete at once, and the main
    // task's message later opens another.
    mortix_entry_t *lone = file(Msg(201, 0x0b));
    ASSERT_NE(lone, nullptr);
    EXPECT_EQ(pids_of(lone), (Pids{201}));
    EXPECT_EQ(file(Msg(200, 0x0b).threads({201})), nullptr);
    EXPECT_EQ(result_, 200);
    // The records opened by 101, 201 and 200. The last one is separate because the record of 201
    // holds no 200 to match.
    EXPECT_EQ(stored_records(database).size(), 3u);
}

TEST_F(Intake, RecordsKeepOrderOfCreation)
{
    ASSERT_EQ(file(Msg(300, 0x0b).threads({301})), nullptr);
    ASSERT_EQ(file(Msg(100, 0x0b).threads({101})), nullptr);
    ASSERT_NE(file(Msg(200, 0x0b)), nullptr);
    ASSERT_NE(file(Msg(101, 0x0b)), nullptr);
    Pids first;
    for (const mortix_entry_t *e : stored_records(database))
        first.push_back(e->pid_array[0]);
    // Neither the immediate return of 200 nor the later completion of 100 moves a record from its
    // place.
    EXPECT_EQ(first, (Pids{300, 100, 200}));
}

TEST_F(Intake, CallersBufferIsBorrowedOnly)
{
    Msg m = Msg(100, 0x0b).threads({101}).cwd("/home");
    // 32-bit elements give the buffer the alignment of the message's 32-bit fields. The division
    // rounds down, so the copy below fits only while the message size is a multiple of four.
    std::vector<uint32_t> buf(m.size() / 4);
    std::memcpy(buf.data(), m.bytes().data(), m.size());
    auto *msg = reinterpret_cast<mortix_msg_t *>(buf.data());
    int32_t result = kUnset;
    ASSERT_EQ(libmortix_process_msg(msg, &result), nullptr);
    // The buffer is reused for the next read.
    std::memset(buf.data(), 0xff, m.size());
    mortix_entry_t *e = libmortix_database_get_pid_entry(database, 100);
    ASSERT_NE(e, nullptr);
    // The untouched m is the reference: a record still pointing into buf would now read 0xff
    // bytes.
    EXPECT_EQ(std::memcmp(e->first_payload->msg, m.get(), m.size()), 0);
    EXPECT_STREQ(mortix_get_cwd(e->first_payload->msg), "/home");
}

TEST(CompletenessTest, ComparesReceivedWithExpected)
{
    EXPECT_EQ(libmortix_check_if_all_msgs_recvd(nullptr), 0);
    struct Case {
        uint32_t recvd, expected;
        int complete;
    };
    // Equality decides, not reaching the number: 4 of 3 is incomplete, and 0 of 0 is complete.
    const Case cases[] = {{1, 1, 1}, {1, 3, 0}, {3, 3, 1}, {4, 3, 0}, {0, 0, 1}};
    for (const Case &c : cases) {
        mortix_entry_t e{};
        e.msgs_recvd = c.recvd;
        e.num_pids = c.expected;
        EXPECT_EQ(libmortix_check_if_all_msgs_recvd(&e), c.complete) << c.recvd << "/" << c.expected;
    }
}

} // namespace
