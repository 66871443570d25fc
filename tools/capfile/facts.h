// The facts frame of a version-2 capture file: what a process snapshot
// knows beyond its device messages, one frame per process, written before
// the process's messages.  docs/capture-format.md describes the layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mortix_tool {

// Why a task's stack copy ends, as the facts frame codes it.
enum class StackCut : uint8_t {
    None = 0,        // the copy reaches the end of the stack's mapping
    Requested = 1,   // --stack-bytes
    RecordLimit = 2, // a record holds at most 65535 bytes
    NoMapping = 3,   // the stack pointer lies in no mapping
    Unreadable = 4,  // the memory could not be read from there on
};
constexpr uint8_t kStackCutLast = 4;

// The words the report prints for a cut: "--stack-bytes", "the mapping's end"...
const char *stack_cut_text(StackCut cut);

struct TaskFacts {
    int32_t tid = 0;
    std::string comm;
    uint64_t stack_cut = 0; // stack bytes above the copy that were left out
    StackCut cut = StackCut::None;
};

struct MapFacts {
    uint64_t start = 0, end = 0, offset = 0;
    std::string perms; // as in /proc/PID/maps
    std::string path;  // empty for an unnamed mapping
    std::vector<uint8_t> build_id; // at most 255 bytes are written
};

// The bytes of a mapping without a file that the analysis reads as code.
struct ImageFacts {
    uint64_t start = 0;
    std::string name; // "[vdso]"
    std::vector<uint8_t> bytes;
};

struct ProcessFacts {
    int32_t pid = 0;        // the process (thread group) id
    int32_t fault_tid = 0;  // the task the fatal signal was delivered to; 0 if none
    uint64_t time_ns = 0;   // the crash: the first task's exit, ns since the epoch
    int32_t signo = 0;      // the fatal signal's siginfo; 0 when there was none
    int32_t code = 0;
    bool has_addr = false;  // addr is a fault signal's address
    // Without an address: a sender's pid (low half) and uid (high half).
    uint64_t addr = 0;
    std::string exe;        // empty when unknown
    std::vector<std::string> cmdline;
    std::vector<TaskFacts> tasks;
    std::vector<MapFacts> maps;
    std::vector<ImageFacts> images;
    // glibc's abort message (an assert's, a heap check's); empty if none.
    // Written last, and only when there is one: older files end before it.
    std::string abort_message;

    const TaskFacts *task(int32_t tid) const;
};

// The body of the facts frame of f.
std::vector<uint8_t> encode_facts(const ProcessFacts &f);

// Decodes a facts frame's body.  false with the reason in *why when it is
// damaged.
bool decode_facts(const uint8_t *body, size_t size, ProcessFacts *out, std::string *why);

} // namespace mortix_tool
