// The store's capture file, put together from the model's stacks and the
// rest of each message: byte for byte the capture of the whole messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture_file.h"
#include "crash_model.h"
#include "msg_builder.h"

namespace {

using mortix_test::Msg;

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

std::vector<uint32_t> copy_of(const Msg &m)
{
    std::vector<uint32_t> c((m.size() + 3) / 4, 0);
    std::memcpy(c.data(), m.bytes().data(), m.size());
    return c;
}

// Stacks of every alignment (padding bytes that are not zero included),
// a message without a stack, one with two (only the first is the task's)
// and one whose stack comes first or last.
TEST(StoreCapture, PiecesPutBackAreTheWholeMessages)
{
    std::vector<Msg> msgs;
    for (size_t len : {0u, 1u, 2u, 3u, 4u, 257u}) {
        Msg m(200 + static_cast<int32_t>(len), 0x0b);
        m.cwd("/srv").tlv(MORTIX_TLV_STACK, pattern(len, static_cast<uint8_t>(len)), 0xa5).cwd("/var");
        msgs.push_back(m);
    }
    msgs.push_back(Msg(300, 0).cwd("/"));
    msgs.push_back(Msg(301).tlv(MORTIX_TLV_STACK, pattern(9, 1), 0x5a).tlv(MORTIX_TLV_STACK, pattern(6, 2)));
    msgs.push_back(Msg(302).tlv(MORTIX_TLV_STACK, pattern(40, 3)));
    msgs.push_back(Msg(303).cwd("/x").tlv(MORTIX_TLV_STACK, pattern(5, 4), 0xff));

    std::vector<std::vector<uint32_t>> copies;
    std::vector<uint8_t> want = mortix_tool::encode_file_header();
    std::vector<uint64_t> stamps;
    for (size_t i = 0; i < msgs.size(); ++i) {
        copies.push_back(copy_of(msgs[i]));
        // The last message has no stamp: it gets the later time.
        if (i + 1 < msgs.size())
            stamps.push_back(1000 + i);
        mortix_tool::append_message(want, msgs[i].bytes().data(), static_cast<uint32_t>(msgs[i].size()),
                                    i + 1 < msgs.size() ? 1000 + i : 77);
    }

    std::vector<mortix_tool::StacklessMessage> rest;
    mortix_tool::RecordModel model = mortix_tool::record_model_taking_stacks(&copies, &rest);
    EXPECT_TRUE(copies.empty());
    ASSERT_EQ(model.process.tasks.size(), msgs.size());
    ASSERT_EQ(rest.size(), msgs.size());
    // Each task holds its message's first stack, as from the whole message.
    const mortix_tool::RecordModel whole = mortix_tool::record_model(
        [&] {
            std::vector<const mortix_msg_t *> v;
            for (const Msg &m : msgs)
                v.push_back(m.get());
            return v;
        }(),
        nullptr);
    for (size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(model.process.tasks[i].stack, whole.process.tasks[i].stack) << i;
        EXPECT_EQ(model.process.tasks[i].tid, whole.process.tasks[i].tid) << i;
        EXPECT_EQ(rest[i].bytes.size() + model.process.tasks[i].stack.size(), msgs[i].size()) << i;
    }

    const std::string got = mortix_tool::capture_of(&model, &rest, stamps, 77);
    EXPECT_EQ(got, std::string(want.begin(), want.end()));
    EXPECT_TRUE(model.process.tasks[0].stack.empty() && rest[0].bytes.empty());

    // And it reads back as those messages.
    FILE *f = fmemopen(const_cast<char *>(got.data()), got.size(), "rb");
    ASSERT_NE(f, nullptr);
    mortix_tool::CaptureReader reader(f);
    mortix_tool::CapturedMessage m;
    for (const Msg &expected : msgs) {
        ASSERT_EQ(reader.next(m), mortix_tool::CaptureReader::Result::Message) << reader.error();
        EXPECT_EQ(std::memcmp(m.msg(), expected.bytes().data(), expected.size()), 0);
    }
    EXPECT_EQ(reader.next(m), mortix_tool::CaptureReader::Result::End);
    std::fclose(f);
}

// The tasks of a process share their map: one parse for a run of equal
// map records, a new one where the record differs.
TEST(StoreCapture, EqualMapsParsedOnce)
{
    auto map = [](const std::string &name, uint32_t start) {
        std::vector<uint8_t> v(name.begin(), name.end());
        v.push_back(0);
        for (int k = 0; k < 4; ++k)
            v.push_back(static_cast<uint8_t>(start >> (8 * k)));
        v.push_back(0);
        return v;
    };
    const std::vector<Msg> msgs = {
        Msg(1).tlv(MORTIX_TLV_MEMMAP, map("/a", 0x1000)), Msg(2).tlv(MORTIX_TLV_MEMMAP, map("/a", 0x1000)),
        Msg(3).tlv(MORTIX_TLV_MEMMAP, map("/b", 0x2000)), Msg(4),
        Msg(5).tlv(MORTIX_TLV_MEMMAP, map("/b", 0x2000)),
    };
    std::vector<std::vector<uint32_t>> copies;
    for (const Msg &m : msgs)
        copies.push_back(copy_of(m));
    std::vector<mortix_tool::StacklessMessage> rest;
    const mortix_tool::RecordModel model = mortix_tool::record_model_taking_stacks(&copies, &rest);
    ASSERT_EQ(model.device_maps.size(), 4u);
    const std::vector<std::string> names = {"/a", "/a", "/b", "", "/b"};
    for (size_t i = 0; i < msgs.size(); ++i) {
        const auto &d = model.device_map(i);
        EXPECT_EQ(d.empty() ? std::string() : d[0].name, names[i]) << i;
    }
    EXPECT_EQ(model.map_of[0], model.map_of[1]);
}

} // namespace
