/*
 * Streams a crash's messages into a capture file, noting where each frame ends and where each
 * message's stack bytes lie, so that later reads go straight to those offsets. A successful write
 * must come first; the readers then walk the frames, cut the file at a frame boundary, or copy or
 * compress a leading part of it. The model that write returns calls back into this object for its
 * stacks.
 */
#include "store_capture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "capture_file.h"
#include "compress.h"
#include "message/format.h"
#include "read_at.h"
#include "spool.h"

namespace mortix_tool {

namespace {

// What is written or read at a time.
constexpr size_t kPiece = 256 * 1024;

} // namespace

StoreCapture::~StoreCapture()
{
    if (fd_ >= 0)
        close(fd_);
}

bool StoreCapture::write(int fd, const std::vector<std::vector<uint32_t>> &copies, const std::vector<uint64_t> &stamps,
                         uint64_t later_ns, RecordModel *model, std::string *err)
{
    // A second write closes the earlier file, so fd must not be the descriptor already held, and
    // stacks of an earlier model can no longer be loaded.
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
    size_ = 0;
    frame_ends_.clear();
    stacks_.clear();
    std::vector<uint8_t> out = encode_file_header();
    out.reserve(kPiece);
    uint64_t at = 0; // file offset of out[0]
    // Advancing at only after a full write keeps at + out.size() the file offset of the next byte:
    // with 300000 written and 100 buffered, that is 300100.
    const auto flush = [&] {
        if (!write_all(fd_, reinterpret_cast<const char *>(out.data()), out.size()))
            return false;
        at += out.size();
        out.clear();
        return true;
    };
    RecordModelBuilder builder;
    bool ok = true;
    for (size_t i = 0; i < copies.size() && ok; ++i) {
        const std::vector<uint32_t> &copy = copies[i];
        const auto *msg = reinterpret_cast<const mortix_msg_t *>(copy.data());
        const auto *bytes = reinterpret_cast<const uint8_t *>(copy.data());
        // The length comes from the message itself, not from the vector, which may be rounded up
        // to whole words; copy must hold at least this many bytes.
        const uint32_t length = static_cast<uint32_t>(mortix::kMsgHeaderBytes + libmortix_get_tlv_size(msg));
        put_frame_header(out, length, i < stamps.size() ? stamps[i] : later_ns);
        const uint64_t msg_at = at + out.size();
        std::pair<uint64_t, uint32_t> stack{0, 0};
        for (const mortix::Record r : mortix::message_records(msg))
            if (r.type == MORTIX_TLV_STACK) {
                // The record's place in the copy becomes a file offset: a message at 1000 with its
                // stack 200 bytes in gives 1200. The first stack record wins.
                stack = {msg_at + static_cast<uint64_t>(r.value - bytes), r.length};
                break;
            }
        out.insert(out.end(), bytes, bytes + length);
        builder.add(msg, false);
        // Pushed even without a stack, as 0, 0, because load_stack uses the task number as an
        // index into this list.
        stacks_.push_back(stack);
        frame_ends_.push_back(at + out.size());
        if (out.size() >= kPiece)
            ok = flush();
    }
    // After a failed flush the second one is skipped, so errno still tells of the first failure;
    // the text is made before close can change it.
    if (!ok || !flush()) {
        *err = std::string("capture: ") + std::strerror(errno);
        close(fd_);
        fd_ = -1;
        frame_ends_.clear();
        stacks_.clear();
        return false;
    }
    size_ = at;
    *model = builder.take();
    model->process.load_stack = [this](size_t task, std::vector<uint8_t> *bytes) {
        if (task >= stacks_.size())
            return false;
        bytes->resize(stacks_[task].second);
        return pread_all(fd_, bytes->data(), bytes->size(), stacks_[task].first);
    };
    return true;
}

bool StoreCapture::each_message(const std::function<void(const mortix_msg_t *)> &fn, std::string *err) const
{
    std::vector<uint32_t> msg;
    uint64_t from = kCaptureFileHeaderBytes;
    for (const uint64_t end : frame_ends_) {
        const uint64_t length = end - from - kCaptureFrameHeaderBytes;
        // Rounded up to whole words for alignment: 10 bytes take 3 words. The buffer is reused, so
        // fn must not keep the pointer.
        msg.resize((length + 3) / 4);
        if (!pread_all(fd_, msg.data(), length, from + kCaptureFrameHeaderBytes)) {
            *err = std::string("capture: ") + std::strerror(errno);
            return false;
        }
        fn(reinterpret_cast<const mortix_msg_t *>(msg.data()));
        from = end;
    }
    return true;
}

// Frame ends only grow, so the last one within the cap is the answer: ends of 300, 700 and 1200
// under a cap of 1000 keep 700. The file header is kept even when the cap is smaller than it.
uint64_t StoreCapture::kept(uint64_t max_bytes) const
{
    if (max_bytes == 0 || size_ <= max_bytes)
        return size_;
    uint64_t keep = kCaptureFileHeaderBytes;
    for (const uint64_t end : frame_ends_) {
        if (end > max_bytes)
            break;
        keep = end;
    }
    return keep;
}

// n should come from size or kept, as the file holds nothing beyond. 600000 bytes go as two pieces
// of 262144 and one of 75712; zero writes nothing.
bool StoreCapture::copy_to(int out, uint64_t n) const
{
    std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(n, kPiece)));
    for (uint64_t at = 0; at < n;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - at, buf.size()));
        if (!pread_all(fd_, buf.data(), piece, at) || !write_all(out, buf.data(), piece))
            return false;
        at += piece;
    }
    return true;
}

bool StoreCapture::compress(uint64_t n, std::string *out, std::string *err) const
{
    ZstdWriter z;
    std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(n, kPiece)));
    for (uint64_t at = 0; at < n;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - at, buf.size()));
        if (!pread_all(fd_, buf.data(), piece, at)) {
            *err = std::string("capture: ") + std::strerror(errno);
            return false;
        }
        if (!z.append(buf.data(), piece)) {
            *err = "zstd: out of memory";
            return false;
        }
        at += piece;
    }
    // out is first handed over here, so an earlier failure leaves it untouched.
    if (!z.finish(out)) {
        *err = "zstd: out of memory";
        return false;
    }
    return true;
}

} // namespace mortix_tool
