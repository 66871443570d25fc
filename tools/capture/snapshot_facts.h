// What a process snapshot contributes to its capture's facts frame.
#pragma once

#include "facts.h"
#include "snapshot.h"

namespace mortix_capture {

mortix_tool::StackCut stack_cut_of(StackEnd end);

// The facts of proc, as the capture writes them before its messages.
mortix_tool::ProcessFacts facts_of(const ProcessSnapshot &proc);

} // namespace mortix_capture
