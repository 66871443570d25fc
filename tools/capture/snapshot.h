// What a process left behind when it died or exited, task by task: all a
// capture's messages are made of, and more facts for later readers.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <map>
#include <cstdint>
#include <string>
#include <vector>

#include "procfs.h"

namespace mortix_capture {

// Why the stack bytes end where they do.
enum class StackEnd {
    MappingEnd,  // the mapping holding the stack pointer ends there
    Requested,   // the --stack-bytes limit
    RecordLimit, // a record holds at most 65535 bytes
    NoMapping,   // the stack pointer lies in no mapping
    Unreadable,  // the memory could not be read (from that byte on)
};

struct Stack {
    uint64_t sp = 0;
    std::vector<uint8_t> bytes; // from sp up
    uint64_t unmapped = 0;      // leading zeros: bytes below the stack's mapping (an overflow)
    uint64_t cut = 0;           // bytes of the mapping left out above them
    StackEnd end = StackEnd::MappingEnd;
};

// Fields of /proc/PID/task/TID/stat, read at the task's exit stop.
struct VmFields {
    uint64_t start_code = 0, end_code = 0;
    uint64_t start_data = 0, end_data = 0;
    uint64_t start_brk = 0, start_stack = 0;
    uint64_t vsize = 0; // bytes
};

// user_regs_struct of x86-64, in its own field order.
using X86_64Regs = std::array<uint64_t, 27>;

struct TaskSnapshot {
    pid_t tid = 0;
    std::string comm;
    int32_t status = 0;        // the wait status it exits with
    uint64_t time_ns = 0;      // CLOCK_REALTIME at its exit stop
    uint64_t took_ns = 0;      // time spent taking this snapshot, with its share of reads made for many tasks at once
    bool has_cwd = false;
    std::string cwd;
    bool has_vm = false;
    VmFields vm;
    bool has_regs = false;
    X86_64Regs regs{};
    bool is_32bit = false;     // an i386 task: regs hold its 32-bit values
    Stack stack;               // only with has_regs
    bool has_siginfo = false;  // the fatal signal was delivered to this task
    siginfo_t siginfo{};
    uint64_t rlimit_as = 0;    // soft limit in bytes; UINT64_MAX unlimited
};

struct ProcessSnapshot {
    pid_t pid = 0;
    std::string exe;                  // empty when the link cannot be read
    std::vector<std::string> cmdline;
    std::vector<MapEntry> maps;       // read once, at the first task's exit stop
    std::map<std::string, std::vector<uint8_t>> build_ids; // GNU build-id by mapped file path
    uint64_t vdso_start = 0;
    std::vector<uint8_t> vdso;        // the [vdso] mapping's bytes; empty if none
    std::string abort_message;        // glibc's, for a process that aborted; empty if none
    uint64_t time_ns = 0;             // the first task's exit stop
    uint64_t page_size = 4096;
    std::vector<TaskSnapshot> tasks;  // in the order they reached their exit
};

} // namespace mortix_capture
