// The facts frame of a version-2 capture file: what a process snapshot
// knows beyond its device messages, one frame per process, written before
// the process's messages.  docs/capture-format.md describes the layout.
#pragma once

#include <cstdint>
#include <vector>

#include "snapshot.h"

namespace mortix_capture {

// Frame kinds, the top four bits of a version-2 frame's length word.
constexpr uint32_t kFrameKindShift = 28;
constexpr uint32_t kFrameLengthMask = (1u << kFrameKindShift) - 1;
constexpr uint32_t kFrameMessage = 0;
constexpr uint32_t kFrameFacts = 1;

// Why a task's stack copy ends, as the facts frame codes it.
enum class StackCut : uint8_t {
    None = 0,        // the copy reaches the end of the stack's mapping
    Requested = 1,   // --stack-bytes
    RecordLimit = 2, // a record holds at most 65535 bytes
    NoMapping = 3,   // the stack pointer lies in no mapping
    Unreadable = 4,  // the memory could not be read from there on
};
constexpr uint8_t kStackCutLast = 4;

StackCut stack_cut_of(StackEnd end);

// The body of the facts frame of proc.
std::vector<uint8_t> encode_facts(const ProcessSnapshot &proc);

} // namespace mortix_capture
