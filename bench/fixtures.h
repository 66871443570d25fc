// Device messages for the benchmarks, framed as the driver frames them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mortix.h"

namespace bench {

class Msg {
public:
    Msg(int32_t pid, int32_t status, uint32_t arch);
    Msg &tlv(uint16_t type, const void *value, size_t len);
    Msg &threads(const std::vector<uint32_t> &ids);
    const mortix_msg_t *get() const { return reinterpret_cast<const mortix_msg_t *>(words_.data()); }
    size_t size() const { return words_.size() * 4; }

private:
    std::vector<uint32_t> words_;
};

constexpr size_t kStackBytes = 65532;
constexpr size_t kStackMessages = 1000;

// Random bytes, the same for a seed on every build.
std::vector<unsigned char> random_bytes(uint32_t seed, size_t n);

// A message whose one record is a stack of these bytes.
Msg stack_message(const std::vector<unsigned char> &stack, uint32_t arch = MORTIX_ARCH_X86_64);

// A task as the driver reports it: cwd, memory layout, registers, stack,
// memory map of map_entries entries, address-space limit; the thread list
// first when threads is not empty.
Msg task_message(int32_t pid, int32_t status, const std::vector<uint32_t> &threads,
                 size_t stack_bytes, size_t map_entries, uint32_t arch = MORTIX_ARCH_X86_64);

// The messages of one process of tasks tasks, pids first_pid up: the
// opening message with the thread list, then the threads, ascending or
// descending.
std::vector<Msg> process_messages(int32_t first_pid, uint32_t tasks, bool descending,
                                  size_t stack_bytes, size_t map_entries);

// A PowerPC task: its 32-bit register set and special registers.
Msg ppc_message(int32_t pid);

} // namespace bench
