/*
 * Turns a ProcessFacts into the body of a facts frame and back. The fields follow one another
 * without tags, so encode_facts() and decode_facts() must keep the same order and widths, and a
 * change to one needs the same change in the other. Strings and most lists carry a 4-byte count in
 * front. Decoding runs through a Cursor whose bad flag stays set once a read fails, which lets the
 * decoder test it after a run of fields. The caller's object is written only when the whole body
 * was used up exactly.
 */
#include "facts.h"

#include "framing.h"

namespace mortix_tool {

namespace {

// Writes the length, then the bytes with no terminator: "abc" takes 4 + 3 = 7 bytes.
void put_str(std::vector<uint8_t> &b, const std::string &s)
{
    put_le(b, s.size(), 4);
    b.insert(b.end(), s.begin(), s.end());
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
            // With nothing left, each later read of one byte or more fails too, so decoding cannot
            // pick up again at a wrong place.
            left = 0;
            return 0;
        }
        const uint64_t v = get_le(p, n);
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
    // If the length itself cannot be read it counts as 0, and the result is an empty string with
    // bad set.
    std::string str() { return bytes(num(4)); }
    // A count of items of at least min_bytes each, refused when the rest
    // cannot hold them.
    size_t count(size_t min_bytes)
    {
        const uint64_t n = num(4);
        // Dividing avoids the overflow that n * min_bytes could have. With 100 bytes left and
        // items of at least 17, a count of 5 passes and 6 is refused, so a damaged count cannot
        // drive a long loop.
        if (n > left / min_bytes) {
            bad = true;
            return 0;
        }
        return n;
    }
};

} // namespace

std::vector<uint8_t> encode_facts(const ProcessFacts &f)
{
    std::vector<uint8_t> b;
    // The cast keeps the bits of a negative number: -1 is written as ff ff ff ff, and the
    // decoder's cast to int32_t restores it.
    put_le(b, static_cast<uint32_t>(f.pid), 4);
    put_le(b, static_cast<uint32_t>(f.fault_tid), 4);
    put_le(b, f.time_ns, 8);
    put_le(b, static_cast<uint32_t>(f.signo), 4);
    put_le(b, static_cast<uint32_t>(f.code), 4);
    put_le(b, f.has_addr ? 1 : 0, 1);
    put_le(b, f.addr, 8);
    put_str(b, f.exe);
    put_le(b, f.cmdline.size(), 4);
    for (const std::string &arg : f.cmdline)
        put_str(b, arg);
    put_le(b, f.tasks.size(), 4);
    for (const TaskFacts &t : f.tasks) {
        put_le(b, static_cast<uint32_t>(t.tid), 4);
        put_le(b, t.stack_cut, 8);
        put_le(b, static_cast<uint8_t>(t.cut), 1);
        put_str(b, t.comm);
    }
    put_le(b, f.maps.size(), 4);
    for (const MapFacts &m : f.maps) {
        put_le(b, m.start, 8);
        put_le(b, m.end, 8);
        put_le(b, m.offset, 8);
        put_str(b, m.perms);
        put_str(b, m.path);
        // The length is one byte: a longer id is left out.
        const bool has_id = m.build_id.size() <= 255;
        // An id left out still writes its length byte, as 0, so the fields after it stay in place.
        put_le(b, has_id ? m.build_id.size() : 0, 1);
        if (has_id)
            b.insert(b.end(), m.build_id.begin(), m.build_id.end());
    }
    put_le(b, f.images.size(), 4);
    for (const ImageFacts &img : f.images) {
        put_le(b, img.start, 8);
        put_str(b, img.name);
        put_le(b, img.bytes.size(), 4);
        b.insert(b.end(), img.bytes.begin(), img.bytes.end());
    }
    if (!f.abort_message.empty())
        put_str(b, f.abort_message);
    return b;
}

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
        // Leaves the switch for the shared return. Without a default label a compiler can warn
        // when a new StackCut value has no case.
        break;
    }
    return "the mapping's end";
}

// Gives the first task with this tid, or null. The pointer goes into tasks and is good only until
// that vector changes.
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
    // Filled in place of *out, which therefore keeps its old value when decoding fails.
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
    // The smallest task is 17 bytes: tid, stack_cut, the reason byte and the length word of an
    // empty comm. The minimum of each list must follow its layout in encode_facts().
    for (size_t n = c.count(4 + 8 + 1 + 4); n > 0 && !c.bad; --n) {
        TaskFacts t;
        t.tid = static_cast<int32_t>(c.num(4));
        t.stack_cut = c.num(8);
        const uint64_t cut = c.num(1);
        // Checked before the cast, so t.cut is always one of the named values.
        if (cut > kStackCutLast) {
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
    // Bytes left at this point can only be the optional abort message; a body that ends here has
    // none.
    if (!c.bad && c.left != 0)
        f.abort_message = c.str();
    // Tested before the leftover check, because a failed read sets left to 0 and would look like a
    // body used up exactly.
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

} // namespace mortix_tool
