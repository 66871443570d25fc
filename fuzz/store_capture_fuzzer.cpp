// The store's capture file: every piece that passes mortix_msg_check is a
// message the device gave; the file written from them must be their
// capture byte for byte, read back as those messages, and each task's
// stack loaded from it must be its message's.
//
// Input: as the intake harness's, [16-bit little-endian length][bytes]
// pieces (framed_input.h).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture_file.h"
#include "crash_model.h"
#include "framed_input.h"
#include "mortix.h"
#include "store_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::vector<uint32_t>> copies;
    std::vector<const mortix_msg_t *> msgs;
    std::vector<uint8_t> want = mortix_tool::encode_file_header();
    std::vector<uint64_t> stamps;
    size_t off = 0;
    void *buf = nullptr;
    size_t len = 0;
    while (fuzz::next_piece(data, size, &off, &buf, &len)) {
        // Held aligned, as the collector holds its copies.
        std::vector<uint32_t> c((len + 3) / 4, 0);
        if (len != 0)
            std::memcpy(c.data(), buf, len);
        std::free(buf);
        size_t msg_size = 0;
        if (mortix_msg_check(c.data(), len, &msg_size) != MORTIX_MSG_OK || msg_size != len)
            continue;
        stamps.push_back(copies.size());
        mortix_tool::append_message(want, c.data(), static_cast<uint32_t>(len), copies.size());
        copies.push_back(std::move(c));
    }
    for (const std::vector<uint32_t> &c : copies)
        msgs.push_back(reinterpret_cast<const mortix_msg_t *>(c.data()));
    const int fd = memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    mortix_tool::StoreCapture capture;
    mortix_tool::RecordModel model;
    std::string err;
    if (!capture.write(fd, copies, stamps, 0, &model, &err))
        std::abort();
    std::vector<uint8_t> got(want.size() + 1);
    if (pread(fd, got.data(), got.size(), 0) != static_cast<ssize_t>(want.size()) ||
        std::memcmp(got.data(), want.data(), want.size()) != 0)
        std::abort();
    size_t n = 0;
    if (!capture.each_message(
            [&](const mortix_msg_t *m) {
                if (n >= msgs.size() || std::memcmp(m, msgs[n], 32u + libmortix_get_tlv_size(msgs[n])) != 0)
                    std::abort();
                ++n;
            },
            &err) ||
        n != msgs.size())
        std::abort();
    const mortix_tool::RecordModel whole = mortix_tool::record_model(msgs, nullptr);
    for (size_t i = 0; i < msgs.size(); ++i) {
        std::vector<uint8_t> stack;
        if (!model.process.load_stack(i, &stack) || stack != whole.process.tasks[i].stack)
            std::abort();
    }
    return 0;
}
