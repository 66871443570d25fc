// The capture file reader and the JSON form of a message, in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture_file.h"
#include "json.h"
#include "msg_builder.h"

namespace {

using mortix_test::Msg;
using mortix_tool::CapturedMessage;
using mortix_tool::CaptureReader;

using Bytes = std::vector<uint8_t>;

// Frames each message in order behind the 8-byte file header. Timestamps start at 1000 and rise by
// one per message, so a test can tell from a message's time which one it got.
Bytes capture_of(const std::vector<Msg> &msgs)
{
    Bytes file = mortix_tool::encode_file_header();
    uint64_t ts = 1000;
    for (const Msg &m : msgs)
        mortix_tool::append_message(file, m.bytes().data(), static_cast<uint32_t>(m.size()), ts++);
    return file;
}

struct ReadAll {
    std::vector<CapturedMessage> msgs;
    bool clean_end = false;
    std::string error;
};

// Runs a whole capture through the reader and keeps what came out: the messages delivered before
// the end, whether that end was clean, and the reader's error text. The bytes go through a
// temporary file because the reader takes a FILE pointer, and that file must stay open until the
// last call to next().
ReadAll read_all(const Bytes &bytes)
{
    FILE *f = tmpfile();
    // An empty vector's data() may be null, so nothing is written for it; the reader then sees a
    // file of zero bytes.
    if (!bytes.empty())
        fwrite(bytes.data(), 1, bytes.size(), f);
    // The same stream is written and then read, which needs a reposition in between; without it
    // the reader would start at the end of the data.
    rewind(f);
    CaptureReader reader(f);
    ReadAll r;
    for (;;) {
        CapturedMessage m;
        const auto res = reader.next(m);
        if (res == CaptureReader::Result::Message) {
            r.msgs.push_back(m);
            continue;
        }
        r.clean_end = res == CaptureReader::Result::End;
        r.error = reader.error();
        // Once failed, the reader stays failed.
        if (!r.clean_end) {
            EXPECT_EQ(reader.next(m), CaptureReader::Result::Error);
        }
        break;
    }
    fclose(f);
    return r;
}

// Overwrites four bytes in place, in host byte order. The length of the buffer does not change, so
// offsets worked out from the undamaged file still hold. The caller must keep at + 4 within the
// buffer.
void put_u32_at(Bytes &b, size_t at, uint32_t v)
{
    std::memcpy(&b[at], &v, 4);
}

const Msg kFirst = Msg(100, 0x0b).threads({101}).cwd("/x");
const Msg kSecond = Msg(101, 0x0b).u32s(MORTIX_TLV_RLIMIT_AS, {7});

TEST(CaptureFile, MessagesComeBackWithTheirPlaceAndTime)
{
    const ReadAll r = read_all(capture_of({kFirst, kSecond}));
    ASSERT_TRUE(r.clean_end) << r.error;
    ASSERT_EQ(r.msgs.size(), 2u);
    EXPECT_EQ(r.msgs[0].index, 0u);
    EXPECT_EQ(r.msgs[0].offset, 8u);
    EXPECT_EQ(r.msgs[0].timestamp_ns, 1000u);
    EXPECT_EQ(r.msgs[1].index, 1u);
    // An offset names the start of a message's frame, not of its bytes: 8 for the file header,
    // then 12 for the first frame's length and timestamp, then the first message itself.
    EXPECT_EQ(r.msgs[1].offset, 8u + 12u + kFirst.size());
    EXPECT_EQ(r.msgs[1].timestamp_ns, 1001u);
    ASSERT_EQ(r.msgs[1].size, kSecond.size());
    EXPECT_EQ(std::memcmp(r.msgs[1].msg(), kSecond.bytes().data(), kSecond.size()), 0);
    // The message is read through a struct of 32-bit fields, so its copy in memory has to be
    // 4-byte aligned wherever it lay in the file.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r.msgs[1].msg()) % 4, 0u);
}

// A header with nothing after it ends cleanly, unlike a file of zero bytes, which is an error.
TEST(CaptureFile, HeaderAloneIsAnEmptyCapture)
{
    const ReadAll r = read_all(capture_of({}));
    EXPECT_TRUE(r.clean_end);
    EXPECT_TRUE(r.msgs.empty());
}

// Each case damages its own copy of one good two-message file. It states how many messages must
// still be delivered before the failure and which text the error must contain.
TEST(CaptureFile, DamagedFilesNameTheMessageAndOffset)
{
    const Bytes good = capture_of({kFirst, kSecond});
    const size_t second_at = 8 + 12 + kFirst.size();
    struct Case {
        const char *name;
        Bytes bytes;
        size_t messages_before;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, 0, "empty input: no capture file header"});
    cases.push_back({"short header", Bytes(good.begin(), good.begin() + 5), 0,
                     "truncated capture file header (5 of 8 bytes)"});
    Bytes magic = good;
    magic[0] = 'X';
    cases.push_back({"bad magic", magic, 0, "not a capture file"});
    Bytes version = good;
    // The version follows the four magic bytes.
    put_u32_at(version, 4, 3);
    cases.push_back({"version", version, 0, "unsupported capture file version 3"});
    cases.push_back({"short frame header", Bytes(good.begin(), good.begin() + second_at + 4), 1,
                     "message 1 at byte offset " + std::to_string(second_at) +
                         ": truncated frame header (4 of 12 bytes)"});
    cases.push_back({"short message", Bytes(good.begin(), good.end() - 3), 1,
                     "message 1 at byte offset " + std::to_string(second_at) + ": truncated message (" +
                         std::to_string(kSecond.size() - 3) + " of " + std::to_string(kSecond.size()) +
                         " bytes)"});
    // 0 and 31 are shorter than the 32-byte message header, 34 is long enough but not a multiple
    // of 4, and the last is above the limit. The error has to be about the length itself, not
    // about a message cut short.
    for (uint32_t bad_len : {0u, 31u, 34u, mortix_tool::kCaptureMaxMessageBytes + 4}) {
        Bytes b = good;
        put_u32_at(b, second_at, bad_len);
        cases.push_back({"bad length", b, 1,
                         "message 1 at byte offset " + std::to_string(second_at) +
                             ": bad message length " + std::to_string(bad_len)});
    }
    Bytes count = good;
    // The field lies 28 bytes into the message, so at file offset 8 + 12 + 28 = 48. The frame
    // length is still right, so only walking the records can find this damage. The intact second
    // message is not delivered either: reading stops at the first error.
    put_u32_at(count, 8 + 12 + 28, 50); // tlv_count of the first message
    cases.push_back({"records past the end", count, 0,
                     "message 0 at byte offset 8: corrupt message: its records run past its end"});
    // A frame longer than its message: the reader refuses to guess.
    Bytes longer = capture_of({Msg(7, 0).trailing({0, 0, 0, 0})});
    // The frame holds a 32-byte header without records plus 4 stray bytes. Its length of 36 passes
    // the length check, so the mismatch shows only once the records have been walked.
    cases.push_back({"frame longer than message", longer, 0,
                     "message 0 at byte offset 8: corrupt message: its records end at byte 32 of 36"});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadAll r = read_all(c.bytes);
        EXPECT_FALSE(r.clean_end);
        EXPECT_EQ(r.msgs.size(), c.messages_before);
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
}

// Every cut of a file either ends cleanly on a message boundary or names the
// message it breaks and where that message starts.
TEST(CaptureFile, EveryTruncationIsCaught)
{
    const Bytes good = capture_of({kFirst, kSecond});
    // The three places where a cut is clean: after the file header, after the first message and at
    // the end of the file. The first two are also where messages 0 and 1 start, which the error
    // check below relies on.
    const size_t frames[] = {8, 8 + 12 + kFirst.size(), good.size()};
    for (size_t cut = 0; cut <= good.size(); ++cut) {
        SCOPED_TRACE(cut);
        const ReadAll r = read_all(Bytes(good.begin(), good.begin() + cut));
        size_t whole = 0;
        // Counts the messages that fit completely in the cut. A cut 5 bytes into the second frame
        // gives 1, which is both the number delivered and the index of the broken message. The
        // bound of 2 keeps the index inside the array.
        while (whole < 2 && frames[whole + 1] <= cut)
            ++whole;
        EXPECT_EQ(r.msgs.size(), cut < 8 ? 0 : whole);
        const bool boundary = cut == frames[0] || cut == frames[1] || cut == frames[2];
        EXPECT_EQ(r.clean_end, boundary);
        // Cuts below 8 bytes break the file header, so their error has no message to name.
        if (!boundary && cut >= 8) {
            EXPECT_NE(r.error.find("message " + std::to_string(whole) + " at byte offset " +
                                   std::to_string(frames[whole]) + ": truncated"),
                      std::string::npos)
                << r.error;
        }
    }
}

// --- JSON ---------------------------------------------------------------

using mortix_tool::message_json;

// The low 7 bits of the status pick the class: 0 is an exit, 0x7f a stop, anything else the
// signal. 0x8b is signal 11 with the core bit 0x80 set. That bit counts only for a signal, so 0x80
// alone is a plain exit with code 0. Fields that do not apply to a class are null, not 0.
TEST(MessageJson, StatusClasses)
{
    struct Case {
        int32_t status;
        const char *cls;
        nlohmann::ordered_json exit_code, signal;
        bool core;
    };
    const Case cases[] = {
        {0, "exited", 0, nullptr, false},         {0x100, "exited", 1, nullptr, false},
        {0x80, "exited", 0, nullptr, false},      {0x0b, "signalled", nullptr, 11, false},
        {0x8b, "signalled", nullptr, 11, true},   {0x86, "signalled", nullptr, 6, true},
        {0x7f, "stopped", nullptr, nullptr, false}, {0x137f, "stopped", nullptr, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        const auto j = message_json(Msg(5, c.status));
        EXPECT_EQ(j["status"], c.status);
        EXPECT_EQ(j["class"], c.cls);
        EXPECT_EQ(j["exit_code"], c.exit_code);
        EXPECT_EQ(j["signal"], c.signal);
        EXPECT_EQ(j["core"], c.core);
    }
}

TEST(MessageJson, X86_64RegistersStackAndLayout)
{
    std::vector<uint64_t> words(21);
    for (uint64_t k = 0; k < 21; ++k)
        words[k] = (k << 32) | (0x1000 + k);
    const auto j = message_json(Msg(9, 0x0b)
                                    .u32s(MORTIX_TLV_VM, {1, 2, 3, 4, 5, 6, 0xbffff000, 256})
                                    .tlv(MORTIX_TLV_STACK, {0x41, 0x00, 0xff})
                                    .u64s(MORTIX_TLV_REGS, words));
    const auto &r = j["registers"];
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.size(), 21u);
    EXPECT_EQ(r["r15"], words[0]);
    EXPECT_EQ(r["r10"], words[6]); // block word 6 is R10, word 7 R11
    EXPECT_EQ(r["r11"], words[7]);
    EXPECT_EQ(r["orig_rdx"], words[15]);
    EXPECT_EQ(r["rsp"], words[19]);
    EXPECT_EQ(r["ss"], words[20]);
    // The stack pointer is the low half of RSP, even from a later record.
    EXPECT_EQ(j["stack"]["address"], 0x1000u + 19);
    // The top comes from the seventh value of the VM record, not from the stack record.
    EXPECT_EQ(j["stack"]["top"], 0xbffff000u);
    EXPECT_EQ(j["stack"]["length"], 3);
    // Two digits per byte, and the zero byte in the middle does not end the dump.
    EXPECT_EQ(j["stack"]["bytes"], "4100ff");
    EXPECT_EQ(j["memory_layout"]["total_pages"], 256);
    EXPECT_EQ(j["memory_layout"]["brk_end"], 6);
    EXPECT_TRUE(j["corrupt_records"].empty());
}

TEST(MessageJson, I386RegistersAndBadSizes)
{
    std::vector<uint32_t> words(16);
    for (uint32_t k = 0; k < 16; ++k)
        words[k] = 0x100 + k;
    const auto j = message_json(Msg(9, 0x0b, MORTIX_ARCH_I386).u32s(MORTIX_TLV_REGS, words).tlv(MORTIX_TLV_STACK, {}));
    EXPECT_EQ(j["arch_name"], "i386");
    EXPECT_EQ(j["registers"]["ebx"], 0x100);
    EXPECT_EQ(j["registers"]["xfs"], 0x109);
    EXPECT_EQ(j["registers"]["orig_eax"], 0x10a);
    EXPECT_EQ(j["registers"]["esp"], 0x10e);
    // Word 14 of the block. The address is given even though the stack record is empty.
    EXPECT_EQ(j["stack"]["address"], 0x10e);

    // A 64-byte block in an x86-64 message is not a register set.
    const auto bad = message_json(Msg(9, 0x0b).u32s(MORTIX_TLV_REGS, words));
    EXPECT_TRUE(bad["registers"].is_null());
    ASSERT_EQ(bad["corrupt_records"].size(), 1u);
    EXPECT_EQ(bad["corrupt_records"][0]["length"], 64);
}

TEST(MessageJson, MemoryMapEntriesAndDamage)
{
    // One map entry: the name, a zero byte, then a 4-byte address with no padding. "/lib/a.so"
    // takes 9 + 1 + 4 = 14 bytes, so its address sits at offset 10, which is not 4-byte aligned.
    auto entry = [](const std::string &name, uint32_t addr) {
        Bytes v(name.begin(), name.end());
        v.push_back(0);
        const auto *p = reinterpret_cast<const uint8_t *>(&addr);
        v.insert(v.end(), p, p + 4);
        return v;
    };
    Bytes two = entry("/lib/a.so", 0x1000);
    const Bytes b = entry("/bin/x", 0x400000);
    two.insert(two.end(), b.begin(), b.end());
    Bytes ended = two;
    // A zero byte where the next name would start, an empty name, marks the end of the map.
    ended.push_back(0);

    const auto ok = message_json(Msg().tlv(MORTIX_TLV_MEMMAP, ended));
    ASSERT_EQ(ok["memory_map"].size(), 2u);
    EXPECT_EQ(ok["memory_map"][1]["name"], "/bin/x");
    EXPECT_EQ(ok["memory_map"][1]["address"], 0x400000);
    EXPECT_TRUE(ok["corrupt_records"].empty());

    // The end marker alone is a valid map without entries, not damage.
    const auto empty = message_json(Msg().tlv(MORTIX_TLV_MEMMAP, {0}));
    EXPECT_TRUE(empty["memory_map"].empty());
    EXPECT_TRUE(empty["corrupt_records"].empty());

    // No end marker, and an entry whose address is cut off.
    const auto unended = message_json(Msg().tlv(MORTIX_TLV_MEMMAP, two));
    EXPECT_EQ(unended["memory_map"].size(), 2u);
    EXPECT_EQ(unended["corrupt_records"].size(), 1u);
    // The second entry starts at byte 14 and its name ends at 21, which leaves 2 of the 4 address
    // bytes. The entry is dropped and the record reported, while the first entry is kept.
    const auto cut = message_json(Msg().tlv(MORTIX_TLV_MEMMAP, Bytes(two.begin(), two.end() - 2)));
    EXPECT_EQ(cut["memory_map"].size(), 1u);
    EXPECT_EQ(cut["corrupt_records"].size(), 1u);
}

TEST(MessageJson, TextsAndThreadList)
{
    const auto j = message_json(Msg().cwd("").cwd("/later").threads({1, 2}));
    EXPECT_TRUE(j["cwd"].is_null()); // the first working directory counts
    EXPECT_TRUE(j["threads"].is_null()); // not the first record
    // Here the thread list is the first record, so it is accepted. The path has no closing zero
    // byte, so the record's length has to end it.
    const auto k = message_json(Msg().threads({1, 2}).bytes_tlv(MORTIX_TLV_CWD, "/no-zero"));
    EXPECT_EQ(k["threads"], nlohmann::ordered_json::array({1, 2}));
    EXPECT_EQ(k["cwd"], "/no-zero"); // kept inside the record
    // A record of a type without a field of its own is listed with its type instead of being
    // dropped.
    const auto other = message_json(Msg().tlv(9, {1, 2, 3}));
    ASSERT_EQ(other["other_records"].size(), 1u);
    EXPECT_EQ(other["other_records"][0]["type"], 9);
}

} // namespace
