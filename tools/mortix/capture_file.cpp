/*
 * Builds and reads a capture stream: a magic and version, then frames of a 32-bit length, a 64-bit
 * time stamp and the message itself, with the numbers little-endian. The writers append to a byte
 * vector and do no I/O. The reader pulls one frame per call of next(), checking the file header on
 * the first call and the message's records before handing it out. Its first error is final: later
 * calls return Error without reading on.
 */
#include "capture_file.h"

#include <cerrno>
#include <cstring>

namespace mortix_tool {

namespace {

// Shifting makes the byte order independent of the host: 0x01020304 is stored as 04 03 02 01,
// which get_le32 reads back.
void put_u32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t> &out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

const char *msg_check_text(int rc)
{
    switch (rc) {
    case MORTIX_MSG_ESHORT:
        return "shorter than a message header";
    case MORTIX_MSG_ETRUNCATED:
        return "its records run past its end";
    case MORTIX_MSG_EALIGN:
        return "misaligned buffer";
    case MORTIX_MSG_ETOOBIG:
        return "4 GiB or larger";
    default:
        return "failed the message check";
    }
}

std::vector<uint8_t> encode_file_header()
{
    std::vector<uint8_t> out(mortix::kCaptureMagic, mortix::kCaptureMagic + sizeof mortix::kCaptureMagic);
    put_u32(out, mortix::kCaptureVersion);
    return out;
}

// The length is not checked here, but next() refuses one below the message header's size, above
// its maximum or not a multiple of 4.
void append_message(std::vector<uint8_t> &out, const void *msg, uint32_t msg_bytes,
                    uint64_t timestamp_ns)
{
    put_u32(out, msg_bytes);
    put_u64(out, timestamp_ns);
    const auto *p = static_cast<const uint8_t *>(msg);
    out.insert(out.end(), p, p + msg_bytes);
}

// A short count means end of file or a read error, so callers look at ferror() next. offset_
// advances by what was really read.
size_t CaptureReader::read_fully(void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const size_t r = std::fread(static_cast<char *>(buf) + got, 1, n - got, in_);
        if (r == 0)
            break;
        got += r;
    }
    offset_ += got;
    return got;
}

CaptureReader::Result CaptureReader::fail(std::string what)
{
    failed_ = true;
    error_ = std::move(what);
    return Result::Error;
}

// Runs straight after the failed read, while errno still belongs to it. Before the file header is
// done there is no message to name.
CaptureReader::Result CaptureReader::read_error(uint64_t frame_offset)
{
    const std::string what = std::string("read error: ") + std::strerror(errno);
    read_failed_ = true;
    return header_done_ ? fail_at(frame_offset, what) : fail(what);
}

CaptureReader::Result CaptureReader::fail_at(uint64_t frame_offset, const std::string &what)
{
    return fail("message " + std::to_string(index_) + " at byte offset " +
                std::to_string(frame_offset) + ": " + what);
}

CaptureReader::Result CaptureReader::next(CapturedMessage &out)
{
    if (failed_)
        return Result::Error;

    if (!header_done_) {
        uint8_t hdr[mortix::kCaptureFileHeaderBytes];
        const size_t got = read_fully(hdr, sizeof hdr);
        // Tested before the count, since a read error also comes back short and would be reported
        // as a truncated file.
        if (std::ferror(in_))
            return read_error(0);
        if (got == 0)
            return fail("empty input: no capture file header");
        if (got < sizeof hdr)
            return fail("truncated capture file header (" + std::to_string(got) + " of " +
                        std::to_string(sizeof hdr) + " bytes)");
        if (std::memcmp(hdr, mortix::kCaptureMagic, sizeof mortix::kCaptureMagic) != 0)
            return fail("not a capture file (bad magic at byte offset 0)");
        const uint32_t version = mortix::get_le32(hdr + 4);
        if (version != mortix::kCaptureVersion)
            return fail("unsupported capture file version " + std::to_string(version));
        header_done_ = true;
    }

    const uint64_t frame_offset = offset_;
    uint8_t frame[mortix::kCaptureFrameHeaderBytes];
    const size_t got = read_fully(frame, sizeof frame);
    if (std::ferror(in_))
        return read_error(frame_offset);
    // Nothing at a frame boundary is the regular end; a partial frame header is an error.
    if (got == 0)
        return Result::End;
    if (got < sizeof frame)
        return fail_at(frame_offset, "truncated frame header (" + std::to_string(got) + " of " +
                                         std::to_string(sizeof frame) + " bytes)");

    if (std::memcmp(frame, mortix::kCaptureMagic, sizeof mortix::kCaptureMagic) == 0)
        return fail_at(frame_offset, "a second capture file header (files joined into one "
                                     "stream? give each file as its own argument)");
    const uint32_t length = mortix::get_le32(frame);
    // Checked before the buffer is sized, so a corrupt length cannot ask for a huge allocation.
    if (length < sizeof(mortix_msg_t) || length % 4 != 0 || length > mortix::kCaptureMaxMessageBytes)
        return fail_at(frame_offset, "bad message length " + std::to_string(length));

    out.words.assign(length / 4, 0);
    const size_t body = read_fully(out.words.data(), length);
    if (std::ferror(in_))
        return read_error(frame_offset);
    if (body < length)
        return fail_at(frame_offset, "truncated message (" + std::to_string(body) + " of " +
                                         std::to_string(length) + " bytes)");

    size_t msg_size = 0;
    const int rc = mortix_msg_check(out.words.data(), length, &msg_size);
    if (rc != MORTIX_MSG_OK)
        return fail_at(frame_offset, std::string("corrupt message: ") + msg_check_text(rc));
    // The records must fill the frame exactly: records ending at byte 120 of a 128-byte frame are
    // refused.
    if (msg_size != length)
        return fail_at(frame_offset, "corrupt message: its records end at byte " +
                                         std::to_string(msg_size) + " of " +
                                         std::to_string(length));

    // Reached on success alone, so index_ in an error text is the number of the message that
    // failed.
    out.index = index_++;
    out.offset = frame_offset;
    out.timestamp_ns = mortix::get_le64(frame + 4);
    out.size = length;
    return Result::Message;
}

} // namespace mortix_tool
