// The device messages of a process snapshot: one per task, in the order
// the tasks reached their exit, the first one carrying the ids of the
// others, laid out as the crash-report driver writes them.
#pragma once

#include <cstdint>
#include <vector>

#include "snapshot.h"

namespace mortix_capture {

using Bytes = std::vector<uint8_t>;

// A thread list's 16-bit record length holds this many ids.
constexpr size_t kMaxThreadIds = 65535 / 4;

// One message for task; threads, when given, become its thread list.
// Throws std::length_error for a record too long for its 16-bit length
// (a thread list of more than kMaxThreadIds ids): never a cut one.
Bytes encode_message(const ProcessSnapshot &proc, const TaskSnapshot &task,
                     const std::vector<uint32_t> *threads);

// Every task's message, in task order.  The first names the others; a
// process of more than kMaxThreadIds + 1 tasks has its first
// kMaxThreadIds + 1 encoded, and the ids of the rest, which no message can
// name, go to left_out.
std::vector<Bytes> encode_process(const ProcessSnapshot &proc, std::vector<pid_t> *left_out = nullptr);

} // namespace mortix_capture
