/*
 * Builds captures in memory and reads them back from a stdio stream. The encode and append
 * functions add little-endian bytes to the end of a vector. CaptureReader goes the other way:
 * next() checks the file header on its first call, then loops over next_frame(), which returns a
 * checked message or passes a facts frame to read_facts() to be stored. The byte offset, message
 * index and file version carry over from call to call, and the first two go into the error texts.
 * A failure is kept, so no later call reads on from the middle of a frame.
 */
#include "capture_file.h"

#include <cerrno>
#include <cstring>

namespace mortix_tool {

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

std::vector<uint8_t> encode_file_header(uint32_t version)
{
    std::vector<uint8_t> out(kCaptureMagic, kCaptureMagic + sizeof kCaptureMagic);
    put_le(out, version, 4);
    return out;
}

void append_facts(std::vector<uint8_t> &out, const std::vector<uint8_t> &body, uint64_t timestamp_ns)
{
    // The kind sits above the 28 length bits, so a 100-byte body gives the word 0x10000064. A body
    // of 1 << 28 bytes or more would spill into the kind.
    put_le(out, static_cast<uint32_t>(body.size()) | kFrameFacts << kFrameKindShift, 4);
    put_le(out, timestamp_ns, 8);
    out.insert(out.end(), body.begin(), body.end());
}

void append_message(std::vector<uint8_t> &out, const void *msg, uint32_t msg_bytes,
                    uint64_t timestamp_ns)
{
    // The plain length serves both versions: in version 2 its four zero top bits are
    // kFrameMessage.
    put_frame_header(out, msg_bytes, timestamp_ns);
    const auto *p = static_cast<const uint8_t *>(msg);
    out.insert(out.end(), p, p + msg_bytes);
}

// The pointers look into capture's own buffer, so they hold only while that string lives
// unchanged. The length word is used whole, with no frame kind split off. The first body starts at
// byte 8 + 12 = 20.
std::vector<const mortix_msg_t *> messages_in(const std::string &capture)
{
    std::vector<const mortix_msg_t *> out;
    size_t at = kCaptureFileHeaderBytes;
    while (capture.size() >= at + kCaptureFrameHeaderBytes) {
        const uint32_t length = get_le32(reinterpret_cast<const unsigned char *>(capture.data() + at));
        // The loop condition has shown that a frame header fits, so this subtraction cannot wrap.
        if (length > capture.size() - at - kCaptureFrameHeaderBytes)
            break;
        out.push_back(reinterpret_cast<const mortix_msg_t *>(capture.data() + at + kCaptureFrameHeaderBytes));
        at += kCaptureFrameHeaderBytes + length;
    }
    return out;
}

// Repeats fread until n bytes are in or it gives none. A short count can mean the end of the input
// or an error, and the callers tell them apart with ferror.
size_t CaptureReader::read_fully(void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const size_t r = std::fread(static_cast<char *>(buf) + got, 1, n - got, in_);
        if (r == 0)
            break;
        got += r;
    }
    // Counts the bytes of a short read too, so offset_ stays the stream's position.
    offset_ += got;
    return got;
}

CaptureReader::Result CaptureReader::fail(std::string what)
{
    failed_ = true;
    error_ = std::move(what);
    return Result::Error;
}

CaptureReader::Result CaptureReader::read_error(uint64_t frame_offset)
{
    // errno becomes text first, before later calls can change it.
    const std::string what = std::string("read error: ") + std::strerror(errno);
    read_failed_ = true;
    // Until the file header is accepted there is no message to name, so the text then goes without
    // index and offset.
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
        uint8_t hdr[kCaptureFileHeaderBytes];
        const size_t got = read_fully(hdr, sizeof hdr);
        // Tested before the count: a failed read also comes up short and would otherwise be
        // reported as empty or truncated input.
        if (std::ferror(in_))
            return read_error(0);
        if (got == 0)
            return fail("empty input: no capture file header");
        if (got < sizeof hdr)
            return fail("truncated capture file header (" + std::to_string(got) + " of " +
                        std::to_string(sizeof hdr) + " bytes)");
        if (std::memcmp(hdr, kCaptureMagic, sizeof kCaptureMagic) != 0)
            return fail("not a capture file (bad magic at byte offset 0)");
        const uint32_t version = get_le32(hdr + 4);
        if (version != kCaptureVersion && version != kCaptureVersionFacts)
            return fail("unsupported capture file version " + std::to_string(version));
        version_ = version;
        header_done_ = true;
    }

    for (;;) {
        const Result r = next_frame(out);
        // End has two meanings here: the input is over, or, with in_facts_ set, a facts frame was
        // stored and a message may still follow.
        if (r != Result::End || failed_ || !in_facts_)
            return r;
        // Left set, the flag would turn the real end of the input into an endless loop.
        in_facts_ = false; // a facts frame was read: go on to the next frame
    }
}

CaptureReader::Result CaptureReader::next_frame(CapturedMessage &out)
{
    const uint64_t frame_offset = offset_;
    uint8_t frame[kCaptureFrameHeaderBytes];
    const size_t got = read_fully(frame, sizeof frame);
    if (std::ferror(in_))
        return read_error(frame_offset);
    // Only an input that stops exactly between two frames is a clean end; even one byte of a
    // further header is an error.
    if (got == 0)
        return Result::End;
    if (got < sizeof frame)
        return fail_at(frame_offset, "truncated frame header (" + std::to_string(got) + " of " +
                                         std::to_string(sizeof frame) + " bytes)");

    // No valid frame starts with these bytes: read as a length word they are 0x5041434D, far over
    // the version 1 limit and kind 5 in version 2. The test only gives a clearer message than the
    // checks below would.
    if (std::memcmp(frame, kCaptureMagic, sizeof kCaptureMagic) == 0)
        return fail_at(frame_offset, "a second capture file header (files joined into one "
                                     "stream? give each file as its own argument)");
    uint32_t length = get_le32(frame);
    if (version_ == kCaptureVersionFacts) {
        const uint32_t kind = length >> kFrameKindShift;
        length &= kFrameLengthMask;
        if (kind == kFrameFacts)
            return read_facts(frame_offset, length);
        if (kind != kFrameMessage)
            return fail_at(frame_offset, "unknown frame kind " + std::to_string(kind));
    }
    // Refuses a bad length before memory is taken for it. The multiple of 4 lets the body fill
    // whole 32-bit words.
    if (length < sizeof(mortix_msg_t) || length % 4 != 0 || length > kCaptureMaxMessageBytes)
        return fail_at(frame_offset, "bad message length " + std::to_string(length));

    // A vector of uint32_t gives the message its 4-byte alignment. On a later error out.words may
    // hold refused bytes, while the other fields of out are still unset by this call.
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
    // The check passes when the records end early, so bytes left over behind them are caught here.
    if (msg_size != length)
        return fail_at(frame_offset, "corrupt message: its records end at byte " +
                                         std::to_string(msg_size) + " of " +
                                         std::to_string(length));

    // The index moves on only for an accepted message, so an error names the number the failing
    // message would have had.
    out.index = index_++;
    out.offset = frame_offset;
    out.timestamp_ns = get_le64(frame + 4);
    out.size = length;
    return Result::Message;
}

// Reads the body of a facts frame and queues the decoded facts. It returns End with in_facts_ set,
// which next() takes as a sign to go on. The frame's own timestamp is not kept.
CaptureReader::Result CaptureReader::read_facts(uint64_t frame_offset, uint32_t length)
{
    auto bad = [&](const std::string &what) {
        return fail("facts frame at byte offset " + std::to_string(frame_offset) + " (before message " +
                    std::to_string(index_) + "): " + what);
    };
    // The 28 length bits allow almost 256 MiB, so the 16 MiB limit has to be applied before the
    // buffer is allocated.
    if (length > kCaptureMaxMessageBytes)
        return bad("bad length " + std::to_string(length));
    std::vector<uint8_t> body(length);
    const size_t got = read_fully(body.data(), length);
    if (std::ferror(in_))
        return read_error(frame_offset);
    if (got < length)
        return bad("truncated (" + std::to_string(got) + " of " + std::to_string(length) + " bytes)");
    ProcessFacts f;
    std::string why;
    if (!decode_facts(body.data(), body.size(), &f, &why))
        return bad(why);
    facts_.push_back(std::move(f));
    in_facts_ = true;
    return Result::End;
}

} // namespace mortix_tool
