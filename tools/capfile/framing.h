// The framing of a capture file, header-only so that the device stand-in
// reads the same bytes the tools write.
//
//   file header, 8 bytes:  "MCAP", uint32 version (1 or 2)
//   then per frame:        uint32 length word, uint64 timestamp (ns since
//                          the Unix epoch), length bytes of the body
//
// Little-endian throughout.  In version 1 every frame is a message, and
// the length is its exact size, a multiple of 4 and at most
// kCaptureMaxMessageBytes.  Version 2 keeps the frame kind in the top bits
// of the length word; a facts frame (facts.h) comes before each process's
// messages.  docs/capture-format.md describes the layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "little_endian.h"

namespace mortix_tool {

constexpr char kCaptureMagic[4] = {'M', 'C', 'A', 'P'};
constexpr uint32_t kCaptureVersion = 1;
constexpr uint32_t kCaptureVersionFacts = 2;
constexpr size_t kCaptureFileHeaderBytes = 8;
constexpr size_t kCaptureFrameHeaderBytes = 12;
// Far above what one task's message holds; refuses absurd lengths from a
// damaged file before anything is allocated for them.
constexpr uint32_t kCaptureMaxMessageBytes = 16u << 20;

// Frame kinds, the top four bits of a version-2 frame's length word.
constexpr uint32_t kFrameKindShift = 28;
constexpr uint32_t kFrameLengthMask = (1u << kFrameKindShift) - 1;
constexpr uint32_t kFrameMessage = 0;
constexpr uint32_t kFrameFacts = 1;

} // namespace mortix_tool
