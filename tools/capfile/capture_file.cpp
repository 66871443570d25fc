#include "capture_file.h"

#include <cerrno>
#include <cstring>


namespace mortix_tool {

namespace {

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

// Reads the fields of a facts frame in order; any read past the end sets
// bad and gives zeros.
struct Cursor {
    const uint8_t *p;
    size_t left;
    bool bad = false;

    uint64_t num(size_t n)
    {
        if (left < n) {
            bad = true;
            left = 0;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v |= static_cast<uint64_t>(p[i]) << (8 * i);
        p += n;
        left -= n;
        return v;
    }
    std::string bytes(size_t n)
    {
        if (left < n) {
            bad = true;
            left = 0;
            return {};
        }
        std::string s(reinterpret_cast<const char *>(p), n);
        p += n;
        left -= n;
        return s;
    }
    std::string str() { return bytes(num(4)); }
    // A count of items of at least min_bytes each, refused when the rest
    // cannot hold them.
    size_t count(size_t min_bytes)
    {
        const uint64_t n = num(4);
        if (n > left / min_bytes) {
            bad = true;
            return 0;
        }
        return n;
    }
};

} // namespace

const char *stack_cut_text(StackCut cut)
{
    switch (cut) {
    case StackCut::Requested:
        return "--stack-bytes";
    case StackCut::RecordLimit:
        return "the record's 65535-byte limit";
    case StackCut::NoMapping:
        return "the stack pointer in no mapping";
    case StackCut::Unreadable:
        return "unreadable memory";
    case StackCut::None:
        break;
    }
    return "the mapping's end";
}

const TaskFacts *ProcessFacts::task(int32_t tid) const
{
    for (const TaskFacts &t : tasks)
        if (t.tid == tid)
            return &t;
    return nullptr;
}

bool decode_facts(const uint8_t *body, size_t size, ProcessFacts *out, std::string *why)
{
    Cursor c{body, size};
    ProcessFacts f;
    f.pid = static_cast<int32_t>(c.num(4));
    f.fault_tid = static_cast<int32_t>(c.num(4));
    f.time_ns = c.num(8);
    f.signo = static_cast<int32_t>(c.num(4));
    f.code = static_cast<int32_t>(c.num(4));
    f.has_addr = c.num(1) != 0;
    f.addr = c.num(8);
    f.exe = c.str();
    for (size_t n = c.count(4); n > 0 && !c.bad; --n)
        f.cmdline.push_back(c.str());
    for (size_t n = c.count(4 + 8 + 1 + 4); n > 0 && !c.bad; --n) {
        TaskFacts t;
        t.tid = static_cast<int32_t>(c.num(4));
        t.stack_cut = c.num(8);
        const uint64_t cut = c.num(1);
        if (cut > mortix_capture::kStackCutLast) {
            *why = "unknown stack cut reason " + std::to_string(cut);
            return false;
        }
        t.cut = static_cast<StackCut>(cut);
        t.comm = c.str();
        f.tasks.push_back(std::move(t));
    }
    for (size_t n = c.count(3 * 8 + 4 + 4 + 1); n > 0 && !c.bad; --n) {
        MapFacts m;
        m.start = c.num(8);
        m.end = c.num(8);
        m.offset = c.num(8);
        m.perms = c.str();
        m.path = c.str();
        const std::string id = c.bytes(c.num(1));
        m.build_id.assign(id.begin(), id.end());
        f.maps.push_back(std::move(m));
    }
    for (size_t n = c.count(8 + 4 + 4); n > 0 && !c.bad; --n) {
        ImageFacts img;
        img.start = c.num(8);
        img.name = c.str();
        const std::string bytes = c.str();
        img.bytes.assign(bytes.begin(), bytes.end());
        f.images.push_back(std::move(img));
    }
    if (c.bad) {
        *why = "its fields run past its end";
        return false;
    }
    if (c.left != 0) {
        *why = std::to_string(c.left) + " bytes after its last field";
        return false;
    }
    *out = std::move(f);
    return true;
}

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
    std::vector<uint8_t> out(mortix::kCaptureMagic, mortix::kCaptureMagic + sizeof mortix::kCaptureMagic);
    put_u32(out, version);
    return out;
}

void append_facts(std::vector<uint8_t> &out, const std::vector<uint8_t> &body, uint64_t timestamp_ns)
{
    put_u32(out, static_cast<uint32_t>(body.size()) |
                     mortix_capture::kFrameFacts << mortix_capture::kFrameKindShift);
    put_u64(out, timestamp_ns);
    out.insert(out.end(), body.begin(), body.end());
}

void append_message(std::vector<uint8_t> &out, const void *msg, uint32_t msg_bytes,
                    uint64_t timestamp_ns)
{
    put_u32(out, msg_bytes);
    put_u64(out, timestamp_ns);
    const auto *p = static_cast<const uint8_t *>(msg);
    out.insert(out.end(), p, p + msg_bytes);
}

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
        if (version != mortix::kCaptureVersion && version != kCaptureVersionFacts)
            return fail("unsupported capture file version " + std::to_string(version));
        version_ = version;
        header_done_ = true;
    }

    for (;;) {
        const Result r = next_frame(out);
        if (r != Result::End || failed_ || !in_facts_)
            return r;
        in_facts_ = false; // a facts frame was read: go on to the next frame
    }
}

CaptureReader::Result CaptureReader::next_frame(CapturedMessage &out)
{
    const uint64_t frame_offset = offset_;
    uint8_t frame[mortix::kCaptureFrameHeaderBytes];
    const size_t got = read_fully(frame, sizeof frame);
    if (std::ferror(in_))
        return read_error(frame_offset);
    if (got == 0)
        return Result::End;
    if (got < sizeof frame)
        return fail_at(frame_offset, "truncated frame header (" + std::to_string(got) + " of " +
                                         std::to_string(sizeof frame) + " bytes)");

    if (std::memcmp(frame, mortix::kCaptureMagic, sizeof mortix::kCaptureMagic) == 0)
        return fail_at(frame_offset, "a second capture file header (files joined into one "
                                     "stream? give each file as its own argument)");
    uint32_t length = mortix::get_le32(frame);
    if (version_ == kCaptureVersionFacts) {
        const uint32_t kind = length >> mortix_capture::kFrameKindShift;
        length &= mortix_capture::kFrameLengthMask;
        if (kind == mortix_capture::kFrameFacts)
            return read_facts(frame_offset, length);
        if (kind != mortix_capture::kFrameMessage)
            return fail_at(frame_offset, "unknown frame kind " + std::to_string(kind));
    }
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
    if (msg_size != length)
        return fail_at(frame_offset, "corrupt message: its records end at byte " +
                                         std::to_string(msg_size) + " of " +
                                         std::to_string(length));

    out.index = index_++;
    out.offset = frame_offset;
    out.timestamp_ns = mortix::get_le64(frame + 4);
    out.size = length;
    return Result::Message;
}

CaptureReader::Result CaptureReader::read_facts(uint64_t frame_offset, uint32_t length)
{
    auto bad = [&](const std::string &what) {
        return fail("facts frame at byte offset " + std::to_string(frame_offset) + " (before message " +
                    std::to_string(index_) + "): " + what);
    };
    if (length > mortix::kCaptureMaxMessageBytes)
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
