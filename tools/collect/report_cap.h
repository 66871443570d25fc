// The cap on a stored text report.
#pragma once

#include <cstdint>
#include <string>

namespace mortix_tool {

// When text is longer than max_bytes (0: no cap), cuts it after the last
// whole line that leaves room for a closing line
//   "[report truncated: N bytes left out]\n"
// and appends that line.  Returns whether it cut.  The result stays
// within max_bytes unless max_bytes cannot hold even the closing line.
bool cap_report(std::string *text, uint64_t max_bytes);
// The same for a text of total_bytes of which *text holds the first part
// (at least max_bytes of it), as a ReportBuffer keeps it.
bool cap_report(std::string *text, uint64_t max_bytes, uint64_t total_bytes);

// A capture file (its 8-byte header, then frames of a 12-byte head and
// the message) longer than max_bytes (0: no cap) keeps its header and the
// whole frames that fit, never part of one.  Returns whether it cut.
bool cap_capture(std::string *mcap, uint64_t max_bytes);

} // namespace mortix_tool
