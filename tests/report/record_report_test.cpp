// Whole-message reports and whole-record reports.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden_registers.h"
#include "memmap.h"
#include "msg_builder.h"
#include "report_output.h"
#include "store.h"
#include "mortix.h"

using mortix_test::memmap_value;
using mortix_test::message_report;
using mortix_test::Msg;
using mortix_test::record_report;
using mortix_test::total_kb;

namespace {

// Checks the report text character for character, first for a single message and then for a record
// that gathers the messages of several tasks. Messages are built with Msg, rendered by
// message_report or record_report, and compared with literal text joined to shared golden register
// and TLB strings. Records come from two places: OneMessageRecord lays one out by hand, while the
// StoredRecordReport tests pass messages through the intake, which returns null until the listed
// threads have reported. Those stored records live in the global database, so that fixture empties
// it after each test.
std::vector<uint8_t> bytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Fills the hex columns of a stack line that holds a single word: a column is eight digits and a
// space, so three absent words take 3 * 9 = 27 characters.
const std::string kBlank3(27, ' ');

} // namespace

// Sections appear in the order the records were added, so moving a call in the builder chain means
// moving its text in expected. The last record, type 8, adds no text: the expected report ends
// with the RLIMIT_AS line.
TEST(WholeMessage, EveryRecordType)
{
    std::vector<uint64_t> regs(21);
    for (uint32_t k = 0; k < 21; ++k)
        regs[k] = 0x100 + k;
    // Word 19 supplies the stack pointer. The stack section shows just its low half, DEADBEE0,
    // while the register section is compared with a golden set made for this value.
    regs[19] = 0x00007FFDDEADBEE0ull;
    std::vector<uint32_t> ppc(350, 0);
    // The first two words form one pair, number 1 with value 2, printed as "spr   1: 00000002".
    // The zero number in the next pair ends the list, leaving that line open before the TLB
    // heading.
    ppc[0] = 1;
    ppc[1] = 2;
    const std::vector<uint32_t> tlb_zero(150, 0);

    const Msg m = Msg(300, 0x8b, MORTIX_ARCH_X86_64)
                      .threads({302, 301})
                      .cwd("/srv/app")
                      .u32s(MORTIX_TLV_VM, {0x00400000, 0x00452000, 0x00651000, 0x00652000,
                                            0x01A2B000, 0x01A4C000, 0x7FFDE000, 512})
                      .u64s(MORTIX_TLV_REGS, regs)
                      .bytes_tlv(MORTIX_TLV_STACK, "0123456789abcdefghij")
                      .u32s(MORTIX_TLV_PPC_SPR_TLB, ppc)
                      .tlv(MORTIX_TLV_MEMMAP, bytes(memmap_value({{"a.out", 0x00400000}})))
                      .u32s(MORTIX_TLV_RLIMIT_AS, {0xFFFFFFFFu})
                      .bytes_tlv(8, "later");

    // The 20 stack bytes fill one line of 16 and a second of 4. Words are read little-endian, so
    // "ghij" (67 68 69 6A) prints as 6A696867. TOP repeats the seventh VM word, 7FFDE000.
    const std::string expected =
        "\n"
        "Threads: 302 301\n\n"
        "CWD: /srv/app\n\n"
        "Virtual Memory:\n\n"
        "    CODE      00400000 - 00452000\n"
        "    DATA      00651000 - 00652000\n"
        "    BRK       01A2B000 - 01A4C000\n"
        "    STACK     7FFDE000\n"
        "    TOTAL     " +
        total_kb(512) +
        " KB\n\n" +
        mortix_test::kX8664Set100RspDeadbee0 +
        "Stack: 20 bytes. RSP DEADBEE0, TOP 7FFDE000\n\n"
        "0xDEADBEE0: 33323130 37363534 62613938 66656463 0123456789abcdef\n"
        "0xDEADBEF0: 6A696867 " +
        kBlank3 + "ghij\n" + mortix_test::kSprHeading + "spr   1: 00000002  " +
        mortix_test::kTlbHeading + mortix_test::tlb_lines(tlb_zero.data()) +
        "\n\n"
        "Memory Map: 00400000 a.out \n"
        "RLIMIT_AS:\t4294967295\n\n";
    EXPECT_EQ(message_report(m), expected);
}

// The stack header needs the stack pointer, yet the register record comes after it here. The
// expected BFFF0000 shows that the pointer is found wherever its record stands, and TOP is zero
// because there is no VM record.
TEST(WholeMessage, StackBeforeRegisterRecord)
{
    std::vector<uint32_t> regs(16);
    for (uint32_t k = 0; k < 16; ++k)
        regs[k] = k;
    regs[14] = 0xBFFF0000;
    const Msg m = Msg(5, 0x06, MORTIX_ARCH_I386)
                      .bytes_tlv(MORTIX_TLV_STACK, "WXYZ")
                      .u32s(MORTIX_TLV_REGS, regs);
    EXPECT_EQ(message_report(m), "\nStack: 4 bytes. ESP BFFF0000, TOP 00000000\n\n"
                         "0xBFFF0000: 5A595857 " +
                             kBlank3 +
                             "WXYZ\n" +
                             mortix_test::kI386SetCountingEspBfff0000);
}

namespace {

// A record of one message, held outside the store.
struct OneMessageRecord {
    // The payload points into this object's own msg and entry points into its own storage, so use
    // the object where it was built: a member-wise copy would still refer to the source.
    explicit OneMessageRecord(const Msg &m) : msg(m)
    {
        // Zeroing comes first so that entry fields not set below read as zero or null.
        std::memset(storage, 0, sizeof storage);
        entry = reinterpret_cast<mortix_entry_t *>(storage);
        payload.msg = const_cast<mortix_msg_t *>(msg.get());
        payload.next = nullptr;
        entry->msgs_recvd = 1;
        entry->num_pids = 1;
        entry->first_payload = &payload;
        entry->pid_array[0] = m.get()->pid;
    }
    Msg msg;
    mortix_payload_t payload;
    // The additional int32_t gives room for the one element of pid_array, which lies behind the
    // entry.
    alignas(mortix_entry_t) unsigned char storage[sizeof(mortix_entry_t) + sizeof(int32_t)];
    mortix_entry_t *entry;
};

} // namespace

TEST(RecordReport, NullOrEmptyRecordWritesNothing)
{
    EXPECT_EQ(record_report(nullptr), "");
    alignas(mortix_entry_t) unsigned char storage[sizeof(mortix_entry_t) + sizeof(int32_t)] = {};
    auto *empty = reinterpret_cast<mortix_entry_t *>(storage);
    EXPECT_EQ(record_report(empty), "");
}

// The low seven bits choose the line. Zero means an exit, printed as the whole signed status, so
// 0x100 gives 256 and not 1. 0x7f gives no line. Other values are the signal number, with bit 0x80
// marking a core dump: 0x8b is 0x80 + 11, and 0x80000086 is signal 6 with a core.
TEST(RecordReport, ExitLineByStatusClass)
{
    struct StatusCase {
        int32_t status;
        std::string exit_line;
    } cases[] = {
        {0, "Exit code: exit 0\n"},
        {0x100, "Exit code: exit 256\n"},
        {0x80, "Exit code: exit 128\n"},
        {static_cast<int32_t>(0x80000000u), "Exit code: exit -2147483648\n"},
        {static_cast<int32_t>(0xFFFFFF00u), "Exit code: exit -256\n"},
        {0x8b, "Exit code: signal 11 (core dumped)\n"},
        {0x0b, "Exit code: signal 11 (no core)\n"},
        {0x4b0b, "Exit code: signal 11 (no core)\n"},
        {0x01, "Exit code: signal 1 (no core)\n"},
        {0x7e, "Exit code: signal 126 (no core)\n"},
        {0xfe, "Exit code: signal 126 (core dumped)\n"},
        {static_cast<int32_t>(0x80000086u), "Exit code: signal 6 (core dumped)\n"},
        {0x7f, ""},
        {0xff, ""},
        {0x137f, ""},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.status);
        OneMessageRecord r(Msg(42, c.status, MORTIX_ARCH_I386));
        // The message carries no records, so its own report is just the final newline.
        EXPECT_EQ(record_report(r.entry), "\nPID: 42 \n" + c.exit_line + "\n");
    }
}

TEST(RecordReport, PidLineIsSigned)
{
    OneMessageRecord r(Msg(-5, 0, MORTIX_ARCH_I386).cwd("/"));
    EXPECT_EQ(record_report(r.entry), "\nPID: -5 \nExit code: exit 0\n\nCWD: /\n\n");
}

// Records made through the intake; the store is emptied after each test.
class StoredRecordReport : public ::testing::Test {
protected:
    void TearDown() override { mortix_test::empty_store(); }
};

// The first message names two threads, so the record stays incomplete until both have reported and
// the third call returns it. The text follows arrival, 300, 302, 301. In the five-byte stack, "e"
// is padded to 00000065 and the two absent words leave 18 spaces.
TEST_F(StoredRecordReport, ThreeTasksInArrivalOrder)
{
    int32_t result = 0;
    const Msg first = Msg(300, 0x8b, MORTIX_ARCH_I386).threads({302, 301}).cwd("/srv");
    // The stack record ends the message: the stored copy has exactly its
    // size, so a read past the padding would leave the allocation.
    const Msg second = Msg(302, 0x100, MORTIX_ARCH_I386).bytes_tlv(MORTIX_TLV_STACK, "abcde");
    const Msg third = Msg(301, 0x0b, MORTIX_ARCH_I386).u32s(MORTIX_TLV_RLIMIT_AS, {4096});
    ASSERT_EQ(libmortix_process_msg(first, &result), nullptr);
    ASSERT_EQ(libmortix_process_msg(second, &result), nullptr);
    mortix_entry_t *entry = libmortix_process_msg(third, &result);
    ASSERT_NE(entry, nullptr);

    EXPECT_EQ(record_report(entry),
              "\nPID: 300 \nExit code: signal 11 (core dumped)\n"
              "\nThreads: 302 301\n\nCWD: /srv\n\n"
              "\nPID: 302 \nExit code: exit 256\n"
              "\nStack: 5 bytes. ESP 00000000, TOP 00000000\n\n"
              "0x00000000: 64636261 00000065 " +
                  std::string(18, ' ') +
                  "abcde\n"
                  "\nPID: 301 \nExit code: signal 11 (no core)\n"
                  "\nRLIMIT_AS:\t4096\n\n");
}

TEST_F(StoredRecordReport, StoppedTaskHasNoExitLine)
{
    // The intake drops stopped tasks' messages; one can still reach a
    // record through the store.
    int32_t result = 0;
    // Thread 401 is still awaited, so the intake returns null and the entry has to be fetched from
    // the store by pid.
    ASSERT_EQ(libmortix_process_msg(Msg(400, 0x06, MORTIX_ARCH_PPC).threads({401}), &result), nullptr);
    mortix_entry_t *entry = libmortix_database_get_pid_entry(database, 400);
    ASSERT_NE(entry, nullptr);
    const Msg stopped = Msg(401, 0x137f, MORTIX_ARCH_PPC).cwd("/tmp");
    // The insert takes the address of entry and may change it, so the report below must use entry
    // as it stands after this call.
    ASSERT_NE(libmortix_database_insert_existing_entry(&entry, stopped), nullptr);

    EXPECT_EQ(record_report(entry), "\nPID: 400 \nExit code: signal 6 (no core)\n"
                                    "\nThreads: 401\n\n"
                                    "\nPID: 401 \n"
                                    "\nCWD: /tmp\n\n");
}

// With no thread list there is nobody to wait for, and the first call already returns the record.
TEST_F(StoredRecordReport, ExitedTaskReturnedAtOnce)
{
    int32_t result = -1;
    mortix_entry_t *entry = libmortix_process_msg(Msg(77, 0x200, MORTIX_ARCH_X86_64), &result);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(record_report(entry), "\nPID: 77 \nExit code: exit 512\n\n");
}
