// Capture files: a stream of device messages as the tool's capture writes
// them and its report reads them.  The framing is in framing.h, the facts
// frame of version 2 in facts.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "facts.h"
#include "framing.h"
#include "mortix.h"

namespace mortix_tool {

// What a mortix_msg_check() result other than MORTIX_MSG_OK means, for
// error lines.
const char *msg_check_text(int rc);

std::vector<uint8_t> encode_file_header(uint32_t version = kCaptureVersion);
// The head of a message's frame, for a message of msg_bytes (its exact
// size) that the caller appends after it.
template <class Bytes>
void put_frame_header(Bytes &out, uint32_t msg_bytes, uint64_t timestamp_ns)
{
    put_le(out, msg_bytes, 4);
    put_le(out, timestamp_ns, 8);
}

// Appends one message (msg_bytes of it, which must be its exact size) with
// its frame header to out.
void append_message(std::vector<uint8_t> &out, const void *msg, uint32_t msg_bytes,
                    uint64_t timestamp_ns);
// The messages of a version-1 capture this process put together in
// memory (whole messages, so each one 4-byte aligned in a string's
// buffer), in file order; ends at the first frame that does not fit.
std::vector<const mortix_msg_t *> messages_in(const std::string &capture);

// Appends a version-2 facts frame with body (as encode_facts makes it).
void append_facts(std::vector<uint8_t> &out, const std::vector<uint8_t> &body,
                  uint64_t timestamp_ns);

// One message read from a capture, checked with mortix_msg_check and held
// 4-byte aligned.
struct CapturedMessage {
    size_t index = 0;       // counted from 0 in file order
    uint64_t offset = 0;    // byte offset of its frame header in the file
    uint64_t timestamp_ns = 0;
    uint32_t size = 0;
    std::vector<uint32_t> words;

    const mortix_msg_t *msg() const { return reinterpret_cast<const mortix_msg_t *>(words.data()); }
};

// Reads a capture from a stdio stream, one message at a time.  The reader
// never hands on a message that failed the check.  The facts frames of a
// version-2 file are decoded on the way and kept until taken.
class CaptureReader {
public:
    enum class Result { Message, End, Error };

    explicit CaptureReader(FILE *in) : in_(in) {}

    // Message: out holds the next message.  End: the input ended cleanly
    // after a whole message (or right after the file header).  Error:
    // error() says what is wrong and where; every later call gives Error.
    Result next(CapturedMessage &out);

    const std::string &error() const { return error_; }
    // The Error came from reading the stream, not from its contents.
    bool read_failed() const { return read_failed_; }
    // Messages handed out so far.
    size_t count() const { return index_; }
    // The file's version, once its header has been read.
    uint32_t version() const { return version_; }
    // The facts frames read so far and not yet taken, in file order.
    std::vector<ProcessFacts> take_facts() { return std::move(facts_); }

private:
    size_t read_fully(void *buf, size_t n);
    Result fail(std::string what);
    Result read_error(uint64_t frame_offset);
    Result fail_at(uint64_t frame_offset, const std::string &what);
    Result next_frame(CapturedMessage &out);
    Result read_facts(uint64_t frame_offset, uint32_t length);

    FILE *in_;
    bool header_done_ = false;
    bool failed_ = false;
    bool read_failed_ = false;
    size_t index_ = 0;
    uint64_t offset_ = 0;
    uint32_t version_ = 0;
    bool in_facts_ = false; // the last frame read was a facts frame
    std::string error_;
    std::vector<ProcessFacts> facts_;
};

} // namespace mortix_tool
