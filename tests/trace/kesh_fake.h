// Recording fake of the platform debug library: every call with all of
// its arguments, in order, and return values the test chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kesh_fake {

// One tracef argument after the format, as the format's conversion read it.
struct Arg {
    bool is_str;
    bool null_str; // a %s given a null pointer
    std::string str;
    int num;
};

struct Call {
    enum Kind { kSubtypeCheck, kHistEvent, kChkInt, kTracef };
    explicit Call(Kind k) : kind(k) {}
    Kind kind;
    // subtype check and history event
    uint32_t subtype = 0;
    uint32_t handle = 0; // subtype check: argument; event: the record's handle word
    uint32_t length = 0;
    bool record_null = false;
    std::string record_tail; // event: bytes 4..length of the record
    // chk_int
    int chk[3] = {0, 0, 0};
    // tracef
    int level = 0;
    const void *module = nullptr;
    int flags = 0;
    std::string fmt;
    std::vector<Arg> args;
    std::string line; // the whole formatted line
};

// A readable, complete rendering, so that lists of calls compare with a
// useful diff.
std::string render(const Call &c);
std::vector<std::string> render(const std::vector<Call> &calls);

extern std::vector<Call> calls;
// Results by the number of earlier calls of the same function.
extern std::function<int(size_t)> subtype_check_result;
extern std::function<int(size_t)> chk_int_result;
extern int hist_event_result;
extern int tracef_result;

void reset();

} // namespace kesh_fake
