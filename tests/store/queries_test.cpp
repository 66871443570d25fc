// Read-only questions about a record.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "msg_builder.h"
#include "mortix.h"
#include "store.h"

using mortix_test::Msg;
using Pids = std::vector<int32_t>;

namespace {

// Checks the read-only accessors on records built straight from the store operations, bypassing
// the intake, so a record can hold whatever mix of statuses and pids a case needs. record() opens
// an entry at the end of the test's own store and appends the remaining messages in order, and the
// tests compare the answers with what that order implies. Pointers the accessors return lead into
// the entry, so they are used before the entry is removed or TearDown destroys the store.
class Queries : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(libmortix_database_create(&head_), nullptr); }
    void TearDown() override { mortix_test::destroy_store(&head_); }

    // A record holding msgs in this order, opened by the first.
    mortix_entry_t *record(const std::vector<Msg> &msgs, const std::vector<uint32_t> &threads = {})
    {
        // Insertion goes after a given node. In an empty store that node is the head itself.
        mortix_db_node_t *last = libmortix_database_last_pos(&head_);
        mortix_entry_t *e = libmortix_database_get_local_entry(libmortix_database_insert_new_entry(
            &last, msgs.at(0), threads.empty() ? nullptr : threads.data(), static_cast<uint32_t>(threads.size())));
        // A failed insert makes e null, which ends the loop and reaches the caller as a null
        // record.
        for (size_t i = 1; i < msgs.size() && e != nullptr; ++i)
            e = libmortix_database_insert_existing_entry(&e, msgs[i]);
        return e;
    }

    mortix_db_t *head_ = nullptr;
};

// The n-th stored message of e.
const mortix_msg_t *nth(const mortix_entry_t *e, size_t n)
{
    const mortix_payload_t *p = libmortix_get_first_payload(e);
    // n counts steps from the first message, so 0 is the first. Running off the end leaves p null,
    // and the message lookup then gives null as well.
    while (n-- > 0 && p != nullptr)
        p = libmortix_get_next_payload(p);
    return libmortix_get_msg(p);
}

TEST_F(Queries, RepresentativeMessageIsTheFirstCoreDumpElseTheFirst)
{
    struct Task {
        int32_t status;
        std::string cwd; // "-": no record at all, "": empty record
    };
    struct Case {
        const char *name;
        std::vector<Task> tasks;
        int32_t exit_code;
        int32_t core_pid;
        int cwd_of; // index of the message whose text is the answer, -1 null
    };
    // The first message with status bit 0x80 speaks for the record, else the first message. With
    // 0x0b, 0x8b, 0x86 the second wins: code 0x8b, pid 101, cwd "/b". 0xff and -1 have that bit,
    // 0x8000 does not. The cwd comes from the chosen message alone, so if its text is empty or
    // absent the answer is null even when a later message has one.
    const Case cases[] = {
        {"core in the middle", {{0x0b, "/a"}, {0x8b, "/b"}, {0x86, "/c"}}, 0x8b, 101, 1},
        {"no core", {{0x0b, "/a"}, {0x06, "/b"}, {0x09, "/c"}}, 0x0b, 0, 0},
        {"exited first, no core", {{0x100, "/a"}}, 256, 0, 0},
        {"clean exit first, signal later", {{0, "/a"}, {0x0b, "/b"}}, 0, 0, 0},
        {"core only last", {{0x0b, "/a"}, {0x06, "/b"}, {0x80, "/c"}}, 0x80, 102, 2},
        {"core with stopped bits", {{0x0b, "/a"}, {0xff, "/b"}}, 0xff, 101, 1},
        {"core in the high bits only", {{0x100, "/a"}, {0x8000, "/b"}}, 0x100, 0, 0},
        {"negative status word", {{0x0b, "/a"}, {-1, "/b"}}, -1, 101, 1},
        {"representative cwd empty, later not", {{0x0b, ""}, {0x06, "/b"}}, 0x0b, 0, -1},
        {"representative has no cwd record", {{0x8b, "-"}, {0x8b, "/b"}}, 0x8b, 100, -1},
        {"first has none, core has one", {{0x0b, "-"}, {0x8b, "/b"}}, 0x8b, 101, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Msg> msgs;
        for (size_t i = 0; i < c.tasks.size(); ++i) {
            // Pids follow the index, so core_pid 102 means the third message, and 0 means that no
            // message has the core bit.
            Msg m(static_cast<int32_t>(100 + i), c.tasks[i].status);
            // Goes in ahead of the cwd, so the cwd is not the first record of the message.
            m.u32s(MORTIX_TLV_RLIMIT_AS, {1});
            if (c.tasks[i].cwd != "-")
                m.cwd(c.tasks[i].cwd);
            msgs.push_back(m);
        }
        mortix_entry_t *e = record(msgs);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(libmortix_get_exit_code(e), c.exit_code);
        EXPECT_EQ(libmortix_get_core_pid(e), c.core_pid);
        const char *cwd = libmortix_get_cwd(e);
        if (c.cwd_of < 0) {
            EXPECT_EQ(cwd, nullptr);
        } else {
            // The text inside the stored copy, not a copy of it.
            EXPECT_EQ(cwd, mortix_get_cwd(nth(e, static_cast<size_t>(c.cwd_of))));
            // The right side is a std::string, so this compares text where the check above
            // compares addresses.
            EXPECT_EQ(cwd, c.tasks[static_cast<size_t>(c.cwd_of)].cwd);
        }
        // The key lies inside the entry being removed, and cwd points into its stored message;
        // neither e nor cwd may be used afterwards.
        libmortix_database_remove_entry(&head_, &e->pid_array[0]);
    }
}

TEST_F(Queries, PidArrayIsWhatTheRecordExpects)
{
    mortix_entry_t *e = record({Msg(100)}, {101, 102});
    ASSERT_NE(e, nullptr);
    uint32_t count = 0;
    const int32_t *pids = libmortix_get_pid_array(e, &count);
    EXPECT_EQ(pids, e->pid_array);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(Pids(pids, pids + count), (Pids{100, 101, 102}));
    // The count of 3 is the number of expected tasks, not of messages received.
    EXPECT_EQ(e->msgs_recvd, 1u);

    // Starts at a nonzero value, so the 0 below must have been written by the call.
    count = 99;
    EXPECT_EQ(libmortix_get_pid_array(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(Queries, NextPidWalksArrivalOrderAndStopsAtTheFirstMatch)
{
    struct Step {
        int32_t pid, next;
    };
    struct Case {
        const char *name;
        Pids arrival;
        std::vector<Step> steps;
    };
    // Pid 0 asks for the start, and 0 as an answer means the end or an unknown pid. A repeated pid
    // is matched at its first place: in 100, 200, 100 the pid after 100 is 200 again, so a walk by
    // pid would circle without reaching 0. The payload walk below has no such limit.
    const Case cases[] = {
        {"distinct", {100, 102, 101}, {{0, 100}, {100, 102}, {102, 101}, {101, 0}, {555, 0}, {-1, 0}}},
        {"repeated pid", {100, 200, 100}, {{0, 100}, {100, 200}, {200, 100}, {300, 0}}},
        {"one message", {100}, {{0, 100}, {100, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Msg> msgs;
        for (int32_t pid : c.arrival)
            msgs.emplace_back(pid);
        mortix_entry_t *e = record(msgs);
        ASSERT_NE(e, nullptr);
        for (const Step &s : c.steps)
            EXPECT_EQ(libmortix_get_next_pid(e, s.pid), s.next) << "after " << s.pid;

        // The payload walk visits every message once, repeats included.
        Pids walked;
        for (const mortix_payload_t *p = libmortix_get_first_payload(e); p != nullptr; p = libmortix_get_next_payload(p))
            walked.push_back(libmortix_get_msg(p)->pid);
        EXPECT_EQ(walked, c.arrival);
        libmortix_database_remove_entry(&head_, &e->pid_array[0]);
    }
    for (int32_t pid : {0, 100, -1})
        EXPECT_EQ(libmortix_get_next_pid(nullptr, pid), 0);
}

TEST_F(Queries, OneMessageRecordAndNullArguments)
{
    const Msg m = Msg(100).cwd("/x");
    mortix_entry_t *e = record({m});
    ASSERT_NE(e, nullptr);
    mortix_payload_t *p = libmortix_get_first_payload(e);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, e->first_payload);
    EXPECT_EQ(libmortix_get_msg(p), p->msg);
    EXPECT_EQ(libmortix_get_msg(p)->pid, 100);
    EXPECT_EQ(libmortix_get_next_payload(p), nullptr);

    EXPECT_EQ(libmortix_get_first_payload(nullptr), nullptr);
    EXPECT_EQ(libmortix_get_next_payload(nullptr), nullptr);
    EXPECT_EQ(libmortix_get_msg(nullptr), nullptr);
}

} // namespace
