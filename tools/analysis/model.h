// What the analysis needs to know about a crashed process, independent of
// any file format: per task its architecture, its register block as the
// device message carries it and the stack bytes from its stack pointer;
// per process the memory map.
#ifndef MORTIX_ANALYSIS_MODEL_H
#define MORTIX_ANALYSIS_MODEL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mortix::analysis {

struct Mapping {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;       // file offset of start
    std::string perms;         // as in /proc/PID/maps, e.g. "r-xp"
    std::string path;          // empty for an anonymous mapping
    std::vector<uint8_t> build_id; // GNU build-id of the file; empty if unknown
    std::string problem;       // set when the file is not to be read, and why
};

struct Task {
    int32_t tid = 0;
    uint32_t arch = 0;          // MORTIX_ARCH_*
    std::vector<uint8_t> regs;  // register block, byte for byte as in the message
    uint64_t stack_start = 0;   // address of stack[0]: the stack pointer
    std::vector<uint8_t> stack;
    uint64_t stack_cut = 0;     // stack bytes above the copy that were left out
    std::string cut_reason;     // why they were left out, e.g. "--stack-bytes"
};

// The bytes of a mapping that has no file but holds an ELF image the
// kernel made: the vDSO, where a task waiting in a system call may sit.
struct MemoryImage {
    uint64_t start = 0;
    std::string name;            // as the map names it, "[vdso]"
    std::vector<uint8_t> bytes;
};

struct Process {
    std::vector<Task> tasks;
    std::vector<Mapping> maps; // in any order
    std::vector<MemoryImage> images;
    // Where the stacks are of tasks that do not hold their own (a big
    // crash's, kept in a file rather than in memory): task i's bytes into
    // *out, false when they cannot be had.  Empty: each task holds its own.
    std::function<bool(size_t task, std::vector<uint8_t> *out)> load_stack;
};

// The device's own memory-map record: start addresses and names only.
struct DeviceMapEntry {
    uint32_t start = 0;
    std::string name;
};
using DeviceMap = std::vector<DeviceMapEntry>;

// Entries of a memory-map record's value, in record order.  Parsing ends
// at the end marker, or after the last entry that fits in the value.
DeviceMap parse_device_map(const uint8_t *value, size_t length);

} // namespace mortix::analysis

#endif
