// The device messages of a process snapshot: one per task, in the order
// the tasks reached their exit, the first one carrying the ids of the
// others, laid out as the crash-report driver writes them.
#pragma once

#include <cstdint>
#include <vector>

#include "snapshot.h"

namespace mortix_capture {

using Bytes = std::vector<uint8_t>;

// One message for task; threads, when given, become its thread list.
Bytes encode_message(const ProcessSnapshot &proc, const TaskSnapshot &task,
                     const std::vector<uint32_t> *threads);

// Every task's message, in task order.
std::vector<Bytes> encode_process(const ProcessSnapshot &proc);

} // namespace mortix_capture
