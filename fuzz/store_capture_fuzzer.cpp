// The store's capture from the model and the rest of each message: every
// piece that passes mortix_msg_check is a message the device gave, its
// stack taken into the model's task and put back, and the capture must be
// that of the whole messages, byte for byte.
//
// Input: as the intake harness's, [16-bit little-endian length][bytes]
// pieces (framed_input.h).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture_file.h"
#include "crash_model.h"
#include "framed_input.h"
#include "mortix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::vector<uint32_t>> copies;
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
    std::vector<mortix_tool::StacklessMessage> rest;
    mortix_tool::RecordModel model = mortix_tool::record_model_taking_stacks(&copies, &rest);
    const std::string got = mortix_tool::capture_of(&model, &rest, stamps, 0);
    if (got.size() != want.size() || std::memcmp(got.data(), want.data(), want.size()) != 0)
        std::abort();
    return 0;
}
