// The store's capture, kept in a file from the release to the publishing:
// byte for byte the capture of the whole messages; the model's tasks load
// their stacks from it; its messages read back one at a time; a cap keeps
// whole frames only; and a file that cannot take it leaves the copies for
// another.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture_file.h"
#include "compress.h"
#include "crash_model.h"
#include "msg_builder.h"
#include "store_capture.h"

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

std::string contents(int fd)
{
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

int memory_file()
{
    return memfd_create("store-capture-test", MFD_CLOEXEC);
}

// Stacks of every alignment (padding bytes that are not zero included),
// a message without a stack, one with two (only the first is the task's)
// and one whose stack comes first or last.
TEST(StoreCapture, FileIsTheWholeMessagesAndTheTasksLoadTheirStacksFromIt)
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
    std::vector<uint8_t> want_bytes = mortix_tool::encode_file_header();
    std::vector<uint64_t> stamps;
    std::vector<const mortix_msg_t *> whole_msgs;
    for (size_t i = 0; i < msgs.size(); ++i) {
        copies.push_back(copy_of(msgs[i]));
        whole_msgs.push_back(msgs[i].get());
        // The last message has no stamp: it gets the later time.
        if (i + 1 < msgs.size())
            stamps.push_back(1000 + i);
        mortix_tool::append_message(want_bytes, msgs[i].bytes().data(), static_cast<uint32_t>(msgs[i].size()),
                                    i + 1 < msgs.size() ? 1000 + i : 77);
    }
    const std::string want(want_bytes.begin(), want_bytes.end());

    const int fd = memory_file();
    ASSERT_GE(fd, 0);
    mortix_tool::StoreCapture capture;
    mortix_tool::RecordModel model;
    std::string err;
    ASSERT_TRUE(capture.write(fd, copies, stamps, 77, &model, &err)) << err;
    EXPECT_EQ(contents(fd), want);
    EXPECT_EQ(capture.size(), want.size());

    // Each task loads its message's first stack, as the whole message's
    // model holds it, and holds none itself.
    const mortix_tool::RecordModel whole = mortix_tool::record_model(whole_msgs, nullptr);
    ASSERT_EQ(model.process.tasks.size(), msgs.size());
    ASSERT_TRUE(model.process.load_stack);
    for (size_t i = 0; i < msgs.size(); ++i) {
        std::vector<uint8_t> stack{9, 9};
        EXPECT_TRUE(model.process.load_stack(i, &stack)) << i;
        EXPECT_EQ(stack, whole.process.tasks[i].stack) << i;
        EXPECT_TRUE(model.process.tasks[i].stack.empty()) << i;
        EXPECT_EQ(model.process.tasks[i].tid, whole.process.tasks[i].tid) << i;
        EXPECT_EQ(model.process.tasks[i].stack_start, whole.process.tasks[i].stack_start) << i;
    }
    std::vector<uint8_t> none;
    EXPECT_FALSE(model.process.load_stack(msgs.size(), &none));

    // The messages read back in order, each aligned.
    size_t n = 0;
    ASSERT_TRUE(capture.each_message(
        [&](const mortix_msg_t *m) {
            ASSERT_LT(n, msgs.size());
            EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 4, 0u);
            EXPECT_EQ(std::memcmp(m, msgs[n].bytes().data(), msgs[n].size()), 0) << n;
            ++n;
        },
        &err))
        << err;
    EXPECT_EQ(n, msgs.size());

    // Copied or packed, any prefix is the file's.
    for (const uint64_t keep : {uint64_t{8}, uint64_t{want.size() / 2}, uint64_t{want.size()}}) {
        const int out = memory_file();
        ASSERT_TRUE(capture.copy_to(out, keep));
        EXPECT_EQ(contents(out), want.substr(0, keep));
        close(out);
        if (mortix_tool::have_zstd()) {
            std::string packed, plain;
            ASSERT_TRUE(capture.compress(keep, &packed, &err)) << err;
            ASSERT_TRUE(mortix_tool::zstd_decompress(packed.data(), packed.size(), keep + 1, &plain, &err)) << err;
            EXPECT_EQ(plain, want.substr(0, keep));
        }
    }
}

// A cap keeps the file's header and the whole frames that fit in it.
TEST(StoreCapture, ACapKeepsWholeFramesOnly)
{
    // Two frames of a 32-byte message each: 8 + 44 + 44 bytes.
    std::vector<std::vector<uint32_t>> copies = {copy_of(Msg(1)), copy_of(Msg(2))};
    ASSERT_EQ(Msg(1).size(), 32u);
    mortix_tool::StoreCapture capture;
    mortix_tool::RecordModel model;
    std::string err;
    ASSERT_TRUE(capture.write(memory_file(), copies, {}, 0, &model, &err)) << err;
    ASSERT_EQ(capture.size(), 96u);
    const struct {
        uint64_t max;
        uint64_t kept;
    } cases[] = {{0, 96}, {96, 96}, {200, 96}, {95, 52}, {52, 52}, {51, 8}, {3, 8}};
    for (const auto &c : cases)
        EXPECT_EQ(capture.kept(c.max), c.kept) << c.max;
}

// A file that refuses the bytes (a full disk) fails the write with the
// reason and leaves the copies whole, for a file that takes them.
TEST(StoreCapture, AFileThatCannotTakeItLeavesTheCopiesForAnother)
{
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full";
    const std::vector<std::vector<uint32_t>> copies = {copy_of(Msg(7).cwd("/a")), copy_of(Msg(8).cwd("/b"))};
    mortix_tool::StoreCapture capture;
    mortix_tool::RecordModel model;
    std::string err;
    EXPECT_FALSE(capture.write(full, copies, {}, 5, &model, &err));
    EXPECT_EQ(err, "capture: No space left on device");
    const int fd = memory_file();
    ASSERT_TRUE(capture.write(fd, copies, {}, 5, &model, &err)) << err;
    EXPECT_EQ(model.process.tasks.size(), 2u);
    size_t n = 0;
    EXPECT_TRUE(capture.each_message([&](const mortix_msg_t *) { ++n; }, &err));
    EXPECT_EQ(n, 2u);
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
    mortix_tool::StoreCapture capture;
    mortix_tool::RecordModel model;
    std::string err;
    ASSERT_TRUE(capture.write(memory_file(), copies, {}, 0, &model, &err)) << err;
    ASSERT_EQ(model.device_maps.size(), 4u);
    const std::vector<std::string> names = {"/a", "/a", "/b", "", "/b"};
    for (size_t i = 0; i < msgs.size(); ++i) {
        const auto &d = model.device_map(i);
        EXPECT_EQ(d.empty() ? std::string() : d[0].name, names[i]) << i;
    }
    EXPECT_EQ(model.map_of[0], model.map_of[1]);
}

} // namespace
