// What the record trace hands to the platform's history log.
#pragma once

#include <cstddef>
#include <cstdint>

#include <kesh.h>

// History subtype of every event the trace asks about and records.
#define MORTIX_HIST_SUBTYPE 0x730000u

namespace mortix {

constexpr size_t kHistTextSize = 512;

// One history event: the debug handle, then the zero-terminated line.
// Only the handle, the text and its zero byte are handed over.
struct hist_rec {
    uint32_t handle;
    char text[kHistTextSize];
};

static_assert(offsetof(hist_rec, text) == 4, "history text follows the handle");
static_assert(sizeof(hist_rec) == 4 + kHistTextSize, "history record has no padding");

} // namespace mortix
