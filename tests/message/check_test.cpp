// Framing check of untrusted bytes.  Buffers are placed so that they end
// right before an inaccessible page: a read past nbytes faults.  Cuts that
// leave nbytes unaligned cannot end on a page boundary at an aligned
// start; those also run from a heap block of exactly nbytes, which the
// sanitizer build bounds byte for byte.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "msg_builder.h"
#include "mortix.h"

using mortix_test::Msg;

namespace {

constexpr size_t kUntouched = 0x5a5a5a5a;

class GuardedBuffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        base_ = static_cast<unsigned char *>(p);
        ASSERT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
    }
    void TearDown() override
    {
        if (base_ != nullptr)
            munmap(base_, 2 * page_);
    }

    // The first nbytes of bytes, ending exactly at the guard page.
    const void *place(const std::vector<uint8_t> &bytes, size_t nbytes)
    {
        EXPECT_LE(nbytes, page_);
        unsigned char *dst = base_ + page_ - nbytes;
        std::memcpy(dst, bytes.data(), std::min(nbytes, bytes.size()));
        return dst;
    }

    // Checks the first nbytes of bytes where a read past them is caught:
    // from an exact heap block and, where the start stays aligned (or the
    // bytes are too few to be read at all), right before the guard page.
    int check(const std::vector<uint8_t> &bytes, size_t nbytes, size_t *size)
    {
        void *heap = std::malloc(nbytes == 0 ? 1 : nbytes);
        std::memcpy(heap, bytes.data(), std::min(nbytes, bytes.size()));
        size_t heap_size = *size;
        const int rc_heap = mortix_msg_check(heap, nbytes, &heap_size);
        std::free(heap);
        if (nbytes % 4 != 0 && nbytes >= 32) {
            *size = heap_size;
            return rc_heap;
        }
        const int rc = mortix_msg_check(place(bytes, nbytes), nbytes, size);
        EXPECT_EQ(rc, rc_heap) << "result depends on where the bytes lie";
        EXPECT_EQ(*size, heap_size);
        return rc;
    }

    size_t page_ = 0;
    unsigned char *base_ = nullptr;
};

TEST_F(GuardedBuffer, WholeMessagesGiveTheirExactSize)
{
    struct Case {
        const char *name;
        Msg msg;
    };
    const Case cases[] = {
        {"header only", Msg()},
        {"lengths 0 and 5", Msg().tlv(9, {}).tlv(10, {1, 2, 3, 4, 5}, 0xff)},
        {"typical", Msg(100, 0x8b).threads({101, 102}).cwd("/root").u32s(MORTIX_TLV_VM, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"odd value ends", Msg().bytes_tlv(MORTIX_TLV_STACK, "abcdefg").cwd("/x")},
        {"largest record", Msg().tlv(MORTIX_TLV_STACK, std::vector<uint8_t>(65535, 0x11))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t whole = 32 + libmortix_get_tlv_size(c.msg.get());
        ASSERT_EQ(whole, c.msg.size());
        size_t size = kUntouched;
        if (whole <= page_) {
            EXPECT_EQ(check(c.msg.bytes(), whole, &size), MORTIX_MSG_OK);
        } else {
            void *heap = std::malloc(whole);
            std::memcpy(heap, c.msg.bytes().data(), whole);
            EXPECT_EQ(mortix_msg_check(heap, whole, &size), MORTIX_MSG_OK);
            std::free(heap);
        }
        EXPECT_EQ(size, whole);
    }
}

TEST_F(GuardedBuffer, TrailingBytesAreAllowedAndNotCounted)
{
    for (size_t junk : {1u, 3u, 4u, 64u}) {
        SCOPED_TRACE(junk);
        Msg m = Msg().threads({101}).cwd("/tmp");
        const size_t whole = m.size();
        m.trailing(std::vector<uint8_t>(junk, 0xff));
        size_t size = kUntouched;
        EXPECT_EQ(check(m.bytes(), m.size(), &size), MORTIX_MSG_OK);
        EXPECT_EQ(size, whole);
    }
}

TEST_F(GuardedBuffer, CutMessagesAreRefused)
{
    // Records: 32..40 threads {101} (value 4), 40..52 stack "abcde" (value
    // 5, padding 3), 52..64 vm-like 8 bytes.
    const Msg m = Msg().threads({101}).bytes_tlv(MORTIX_TLV_STACK, "abcde").tlv(9, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(m.size(), 64u);
    struct Case {
        const char *name;
        size_t nbytes;
        int rc;
    };
    const Case cases[] = {
        {"empty", 0, MORTIX_MSG_ESHORT},
        {"header cut", 31, MORTIX_MSG_ESHORT},
        {"header only", 32, MORTIX_MSG_ETRUNCATED},
        {"first record header cut", 34, MORTIX_MSG_ETRUNCATED},
        {"first value cut", 38, MORTIX_MSG_ETRUNCATED},
        {"second record header missing", 40, MORTIX_MSG_ETRUNCATED},
        {"second record header cut", 43, MORTIX_MSG_ETRUNCATED},
        {"second value cut", 44, MORTIX_MSG_ETRUNCATED},
        {"second padding cut", 49, MORTIX_MSG_ETRUNCATED},
        {"second padding cut by one", 51, MORTIX_MSG_ETRUNCATED},
        {"third record header missing", 52, MORTIX_MSG_ETRUNCATED},
        {"third record header cut", 54, MORTIX_MSG_ETRUNCATED},
        {"last value cut", 60, MORTIX_MSG_ETRUNCATED},
        {"last byte missing", 63, MORTIX_MSG_ETRUNCATED},
        {"whole", 64, MORTIX_MSG_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t size = kUntouched;
        EXPECT_EQ(check(m.bytes(), c.nbytes, &size), c.rc);
        EXPECT_EQ(size, c.rc == MORTIX_MSG_OK ? 64u : kUntouched);
    }
}

TEST_F(GuardedBuffer, LengthFieldPastTheBufferIsRefused)
{
    // Claims 65535 value bytes with only 100 present.
    const Msg m = Msg().raw_tlv(MORTIX_TLV_STACK, 65535, std::vector<uint8_t>(100, 7));
    size_t size = kUntouched;
    EXPECT_EQ(check(m.bytes(), 136, &size), MORTIX_MSG_ETRUNCATED);
    EXPECT_EQ(size, kUntouched);
}

TEST_F(GuardedBuffer, HugeTlvCountIsRefused)
{
    size_t size = kUntouched;
    for (uint32_t count : {0xffffffffu, 0x80000000u, 2u}) {
        SCOPED_TRACE(count);
        const Msg m = Msg().set_tlv_count(count);
        EXPECT_EQ(check(m.bytes(), 32, &size), MORTIX_MSG_ETRUNCATED);
        const Msg one = Msg().tlv(9, {}).set_tlv_count(count);
        EXPECT_EQ(check(one.bytes(), 36, &size), MORTIX_MSG_ETRUNCATED);
    }
    EXPECT_EQ(size, kUntouched);
}

TEST_F(GuardedBuffer, PageFullOfEmptyRecords)
{
    // As many 4-byte records as fit exactly up to the guard; one more
    // counted record than fits is refused.
    const uint32_t fit = static_cast<uint32_t>((page_ - 32) / 4);
    Msg m;
    for (uint32_t i = 0; i < fit; ++i)
        m.tlv(9, {});
    ASSERT_EQ(m.size(), page_);
    size_t size = kUntouched;
    EXPECT_EQ(check(m.bytes(), page_, &size), MORTIX_MSG_OK);
    EXPECT_EQ(size, page_);
    m.set_tlv_count(fit + 1);
    size = kUntouched;
    EXPECT_EQ(check(m.bytes(), page_, &size), MORTIX_MSG_ETRUNCATED);
    m.set_tlv_count(0xffffffffu);
    EXPECT_EQ(check(m.bytes(), page_, &size), MORTIX_MSG_ETRUNCATED);
    EXPECT_EQ(size, kUntouched);
}

TEST(MsgCheck, NullAndMisalignedBuffers)
{
    const Msg m = Msg().cwd("/x");
    std::vector<uint32_t> words(m.size() / 4 + 1);
    std::memcpy(words.data(), m.bytes().data(), m.size());
    const auto *aligned = reinterpret_cast<const unsigned char *>(words.data());
    size_t size = kUntouched;

    EXPECT_EQ(mortix_msg_check(nullptr, 64, &size), MORTIX_MSG_ESHORT);
    for (size_t shift : {1u, 2u, 3u}) {
        SCOPED_TRACE(shift);
        EXPECT_EQ(mortix_msg_check(aligned + shift, m.size(), &size), MORTIX_MSG_EALIGN);
    }
    EXPECT_EQ(size, kUntouched);
    // A misaligned buffer too short for a header is short first.
    EXPECT_EQ(mortix_msg_check(aligned + 1, 31, &size), MORTIX_MSG_ESHORT);
    EXPECT_EQ(mortix_msg_check(aligned, m.size(), &size), MORTIX_MSG_OK);
    EXPECT_EQ(size, m.size());
    // The size is optional.
    EXPECT_EQ(mortix_msg_check(aligned, m.size(), nullptr), MORTIX_MSG_OK);
    EXPECT_EQ(mortix_msg_check(aligned, 31, nullptr), MORTIX_MSG_ESHORT);
}

// A message of 4 GiB or more would pass every framing test, but its record
// area cannot be measured in the 32 bits the library uses: it is refused.
TEST(MsgCheck, MessageOfFourGibibytesIsRefused)
{
    if (sizeof(size_t) < 8)
        GTEST_SKIP() << "a 32-bit address space holds no 4 GiB buffer";
    constexpr size_t kSpan = 65540; // a record of the largest length
    // The fewest records whose message passes UINT32_MAX bytes.
    constexpr size_t kRecords = (UINT32_MAX - 32) / kSpan + 1;
    const size_t nbytes = 32 + kRecords * kSpan;
    void *map = mmap(nullptr, nbytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (map == MAP_FAILED)
        GTEST_SKIP() << "cannot map " << nbytes << " bytes";
    auto *bytes = static_cast<unsigned char *>(map);
    const uint32_t count = static_cast<uint32_t>(kRecords);
    std::memcpy(bytes + 28, &count, 4);
    const uint16_t length = 65535;
    for (size_t i = 0; i < kRecords; ++i)
        std::memcpy(bytes + 32 + i * kSpan + 2, &length, 2);

    size_t size = kUntouched;
    EXPECT_EQ(mortix_msg_check(bytes, nbytes, &size), MORTIX_MSG_ETOOBIG);
    EXPECT_EQ(size, kUntouched);
    // One record fewer fits in 32 bits and passes.
    const uint32_t fewer = count - 1;
    std::memcpy(bytes + 28, &fewer, 4);
    EXPECT_EQ(mortix_msg_check(bytes, nbytes, &size), MORTIX_MSG_OK);
    EXPECT_EQ(size, nbytes - kSpan);
    munmap(map, nbytes);
}

} // namespace
