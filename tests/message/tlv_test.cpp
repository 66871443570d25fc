// Measuring a message, finding records by type, the working directory and
// the thread list.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "msg_builder.h"
#include "mortix.h"

using mortix_test::Msg;

namespace {

// Turns an offset counted from the start of the message into an address, so a found record can be
// compared by position and not only by content. Offset 32 is the first record header, just after
// the message header, and 36 is that record's value.
const unsigned char *at(const mortix_msg_t *msg, size_t offset)
{
    return reinterpret_cast<const unsigned char *>(msg) + offset;
}

// A record of each length in lengths, of type 8 + its index, value bytes 0xee.
Msg with_lengths(const std::vector<uint16_t> &lengths, uint8_t pad = 0)
{
    // Types count up from 8 so that each record can be looked up on its own; five lengths use
    // types 8 to 12.
    Msg m(100, 0x0b);
    for (size_t i = 0; i < lengths.size(); ++i)
        m.tlv(static_cast<uint16_t>(8 + i), std::vector<uint8_t>(lengths[i], 0xee), pad);
    return m;
}

TEST(TlvSize, SumsRoundedRecordSizes)
{
    // The size covers the records alone, without the 32-byte message header.
    struct Case {
        std::vector<uint16_t> lengths;
        uint32_t size;
    };
    // A record takes 4 header bytes plus its value rounded up to a multiple of 4. Length 5 gives 4
    // + 8 = 12, length 65535 gives 4 + 65536 = 65540, and lengths 0, 1, 4, 5, 8 give 4 + 8 + 8 +
    // 12 + 12 = 44.
    const Case cases[] = {
        {{}, 0},
        {{0}, 4},
        {{1}, 8},
        {{4}, 8},
        {{5}, 12},
        {{8}, 12},
        {{0, 1, 4, 5, 8}, 44},
        {{0, 0, 0}, 12},
        {{65535}, 65540},
        {{65535, 65535, 3}, 2 * 65540 + 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.lengths));
        // Padding of 0xff makes a walk that forgets to round up read a wrong header instead of
        // harmless zeros.
        const Msg m = with_lengths(c.lengths, 0xff);
        EXPECT_EQ(libmortix_get_tlv_size(m), c.size);
        EXPECT_EQ(m.size(), 32u + c.size) << "builder and library disagree on framing";
    }
}

TEST(TlvSize, CountsOnlyTlvCountRecords)
{
    // Bytes after the last counted record look like a record; they are not one.
    Msg m = with_lengths({5});
    // The count is set after the append, so the stack record's bytes stay in the buffer while the
    // header counts only the first record.
    m.tlv(MORTIX_TLV_STACK, std::vector<uint8_t>(20, 1)).set_tlv_count(1);
    EXPECT_EQ(libmortix_get_tlv_size(m), 12u);
    EXPECT_EQ(get_mortix_tlv(m, MORTIX_TLV_STACK), nullptr);
}

TEST(GetTlv, FindsEachRecordAtItsFramedOffset)
{
    // Lengths 0, 1, 4, 5, 8 with junk padding: the fifth record starts at 64.
    const Msg m = with_lengths({0, 1, 4, 5, 8}, 0xff);
    const mortix_msg_t *msg = m.get();
    // Each offset is the previous one plus the rounded record size: 32 + 4 = 36, + 8 = 44, + 8 =
    // 52, + 12 = 64.
    const size_t offsets[] = {32, 36, 44, 52, 64};
    for (uint32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const mortix_tlv_t *tlv = get_mortix_tlv(msg, 8 + i);
        ASSERT_NE(tlv, nullptr);
        EXPECT_EQ(reinterpret_cast<const unsigned char *>(tlv), at(msg, offsets[i]));
        EXPECT_EQ(tlv->type, 8 + i);
    }
    // 13 is one past the last type used, so this search runs through all five records and must
    // stop at the count.
    EXPECT_EQ(get_mortix_tlv(msg, 13), nullptr);
}

TEST(GetTlv, NoRecordsFindsNothing)
{
    const Msg m(100, 0x0b);
    for (uint32_t type : {0u, 1u, 7u, 8u, 0xffffu})
        EXPECT_EQ(get_mortix_tlv(m, type), nullptr) << type;
}

TEST(GetTlv, FirstOfTwoSameTypeWins)
{
    const Msg m = Msg(100, 0x0b)
                      .cwd("/a")
                      .u32s(MORTIX_TLV_VM, {1, 2, 3, 4, 5, 6, 7, 8})
                      .u32s(MORTIX_TLV_VM, {9, 9, 9, 9, 9, 9, 9, 9});
    const mortix_msg_t *msg = m.get();
    // Both layout records have the same type and length, so only the address tells which one was
    // returned.
    const mortix_tlv_t *tlv = get_mortix_tlv(msg, MORTIX_TLV_VM);
    ASSERT_NE(tlv, nullptr);
    // The header of the first one, after the 8-byte cwd record.
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(tlv), at(msg, 40));
    // The length field holds the value alone: eight words of 4 bytes, without the record header.
    EXPECT_EQ(tlv->length, 32u);
}

TEST(GetTlv, TypeAbove16BitsMatchesNothing)
{
    const Msg m = Msg(100, 0x0b).threads({101}).u32s(MORTIX_TLV_VM, {0, 0, 0, 0, 0, 0, 0, 0});
    // The low 16 bits of 0x10000 and 0x10002 are 0 and 2, types this message does hold. A lookup
    // that narrowed the type to 16 bits would wrongly find them.
    const uint32_t wide[] = {0x10000u, 0x10002u, 0xffff0000u, 0xffffffffu};
    for (uint32_t type : wide)
        EXPECT_EQ(get_mortix_tlv(m, type), nullptr) << std::hex << type;
    // Types 0 and 2 are present, so the misses above come from the high bits and not from missing
    // records.
    EXPECT_NE(get_mortix_tlv(m, 0), nullptr);
    EXPECT_NE(get_mortix_tlv(m, 2), nullptr);
}

TEST(GetTlv, HighTypeValuesCompareUnsigned)
{
    // 0xffff must not be taken as -1 anywhere on the way.
    const Msg m = Msg(100, 0x0b).tlv(0xffff, {1, 2}).tlv(0x8000, {});
    const mortix_msg_t *msg = m.get();
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(get_mortix_tlv(msg, 0xffff)), at(msg, 32));
    // The two value bytes before this record are padded to 4, so it starts at 32 + 4 + 4 = 40.
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(get_mortix_tlv(msg, 0x8000)), at(msg, 40));
    EXPECT_EQ(libmortix_get_tlv_size(msg), 12u);
}

TEST(GetCwd, FirstWorkingDirectoryRecordDecides)
{
    struct Case {
        const char *name;
        Msg msg;
        long offset; // of the text, -1 for none
    };
    // Only the first working directory record is considered: if it yields no text, a later one
    // does not stand in for it. Offsets point at the value, so the third-place case adds the
    // header (32), two thread ids (4 + 8), eight layout words (4 + 32) and the record's own 4-byte
    // header.
    const Case cases[] = {
        {"no records", Msg(), -1},
        {"no cwd record", Msg().threads({1}).u32s(MORTIX_TLV_RLIMIT_AS, {5}), -1},
        {"cwd first", Msg().cwd("/root"), 36},
        {"cwd third", Msg().threads({101, 102}).u32s(MORTIX_TLV_VM, {1, 2, 3, 4, 5, 6, 7, 8}).cwd("/var/tmp"),
         32 + 12 + 36 + 4},
        {"empty first, text later", Msg().cwd("").cwd("/later"), -1},
        {"text first, empty later", Msg().cwd("/first").cwd(""), 36},
        {"two texts", Msg().cwd("/first").cwd("/second"), 36},
        // A text is only handed out with its zero byte inside the value.
        {"no zero byte", Msg().bytes_tlv(MORTIX_TLV_CWD, "/abc"), -1},
        {"no zero byte, later text", Msg().bytes_tlv(MORTIX_TLV_CWD, "/abc").cwd("/later"), -1},
        {"zero byte inside", Msg().bytes_tlv(MORTIX_TLV_CWD, std::string("/a\0bc", 5)), 36},
        {"zero byte last", Msg().bytes_tlv(MORTIX_TLV_CWD, std::string("/abcdef\0", 8)), 36},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const mortix_msg_t *msg = c.msg.get();
        const char *cwd = mortix_get_cwd(msg);
        if (c.offset < 0) {
            EXPECT_EQ(cwd, nullptr);
        } else {
            ASSERT_NE(cwd, nullptr);
            EXPECT_EQ(reinterpret_cast<const unsigned char *>(cwd), at(msg, static_cast<size_t>(c.offset)));
        }
    }
    const Msg m = Msg().threads({101}).cwd("/var/tmp");
    EXPECT_STREQ(mortix_get_cwd(m), "/var/tmp");
}

TEST(GetThreadIds, OnlyAFirstThreadListCounts)
{
    // A start value that no case expects as a count, so a write on the not-found path shows up.
    constexpr uint32_t kUntouched = 0xdeadbeef;
    struct Case {
        const char *name;
        Msg msg;
        bool found;     // result is message + 36
        uint32_t count; // written when found
    };
    // The count is the value length divided by 4, rounded down: 10 bytes hold 2 ids and 3 bytes
    // hold none. A list without a whole id still returns a pointer, which tells it apart from a
    // message whose first record is no thread list.
    const Case cases[] = {
        {"three ids", Msg().threads({101, 102, 103}), true, 3},
        {"length 0", Msg().threads({}), true, 0},
        {"length 3", Msg().raw_tlv(MORTIX_TLV_THREADS, 3, {1, 2, 3}), true, 0},
        {"length 10", Msg().raw_tlv(MORTIX_TLV_THREADS, 10, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0}), true, 2},
        {"list then cwd", Msg().threads({7}).cwd("/"), true, 1},
        {"list second", Msg().cwd("/").threads({101, 102}), false, 0},
        {"no records", Msg(), false, 0},
        {"other first record", Msg().u32s(MORTIX_TLV_RLIMIT_AS, {1}), false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const mortix_msg_t *msg = c.msg.get();
        uint32_t count = kUntouched;
        const uint32_t *ids = mortix_get_thread_ids(msg, &count);
        if (c.found) {
            EXPECT_EQ(reinterpret_cast<const unsigned char *>(ids), at(msg, 36));
            EXPECT_EQ(count, c.count);
        } else {
            EXPECT_EQ(ids, nullptr);
            EXPECT_EQ(count, kUntouched);
        }
    }
}

TEST(GetThreadIds, GivesTheIdsInOrder)
{
    const Msg m = Msg(100).threads({101, 0x80000000u, 7});
    uint32_t count = 0;
    const uint32_t *ids = mortix_get_thread_ids(m, &count);
    // Stops the test before the reads below could index past a shorter list.
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(ids[0], 101u);
    EXPECT_EQ(ids[1], 0x80000000u);
    EXPECT_EQ(ids[2], 7u);
}

TEST(GetThreadIds, NullMessageLeavesCount)
{
    uint32_t count = 42;
    EXPECT_EQ(mortix_get_thread_ids(nullptr, &count), nullptr);
    EXPECT_EQ(count, 42u);
}

TEST(GetThreadIds, ListInSecondPlaceIsStillARecord)
{
    const Msg m = Msg().cwd("/").threads({101, 102});
    const mortix_msg_t *msg = m.get();
    // The general lookup finds the list in any place, while mortix_get_thread_ids returns null for
    // the same message because its first record is another type. The list starts at 40, as "/"
    // with its zero byte is padded to a 4-byte value.
    const mortix_tlv_t *tlv = get_mortix_tlv(msg, MORTIX_TLV_THREADS);
    ASSERT_NE(tlv, nullptr);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(tlv), at(msg, 40));
}

} // namespace
