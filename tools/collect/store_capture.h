// A crash's messages as the store keeps them between the release and the
// publishing: its capture file, written to an unnamed file of the spool,
// whose page cache the kernel may reclaim, rather than held in memory.  The
// analysis loads each task's stack from it as it walks that task; the JSON
// and the text report read its messages one at a time; the stored .mcap is
// copied from it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "crash_model.h"
#include "mortix.h"

namespace mortix_tool {

class StoreCapture {
public:
    StoreCapture() = default;
    ~StoreCapture();
    StoreCapture(const StoreCapture &) = delete;
    StoreCapture &operator=(const StoreCapture &) = delete;

    // Writes the capture of copies (whole messages), message i framed with
    // stamps[i] (later_ns past their end), into fd, which this then owns;
    // and gives the model of the messages, their stacks left in the file
    // for the model's load_stack, which needs this to outlive it.  False
    // with *err when fd cannot take it: this is then as if new, and the
    // copies can go to another file.
    bool write(int fd, const std::vector<std::vector<uint32_t>> &copies, const std::vector<uint64_t> &stamps,
               uint64_t later_ns, RecordModel *model, std::string *err);

    // Calls fn with each message in file order (an aligned copy, valid
    // during the call); false with *err when the file cannot be read.
    bool each_message(const std::function<void(const mortix_msg_t *)> &fn, std::string *err) const;

    // The file's size, and how much of it a cap of max_bytes (0: none)
    // keeps: the header and the whole frames that fit, never part of one.
    uint64_t size() const { return size_; }
    uint64_t kept(uint64_t max_bytes) const;
    // Writes the file's first n bytes to out; false with errno set.
    bool copy_to(int out, uint64_t n) const;
    // The file's first n bytes as one zstd frame.
    bool compress(uint64_t n, std::string *out, std::string *err) const;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    std::vector<uint64_t> frame_ends_;                  // offset past each frame
    std::vector<std::pair<uint64_t, uint32_t>> stacks_; // each task's stack bytes: offset, length
};

} // namespace mortix_tool
