// JSON form of a record, built from the message fields (not from the text
// report).  The layout is described in docs/json-schema.md.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "mortix.h"

namespace mortix_tool {

// One task's message.  msg must be a whole, checked message.
nlohmann::ordered_json message_json(const mortix_msg_t *msg);

// A record of the store: its pids, whether it is complete, the announced
// tasks that never reported (missing), and one entry per stored message.
nlohmann::ordered_json record_json(mortix_entry_t *record, const std::vector<int32_t> &missing);

// The same from the record's parts: its pid array and its messages in
// record order (e.g. copies that outlive the record's release).
nlohmann::ordered_json record_json(const std::vector<int32_t> &pids, const std::vector<const mortix_msg_t *> &msgs,
                                   const std::vector<int32_t> &missing);

// The document as one line of text, with invalid UTF-8 replaced.
std::string json_line(const nlohmann::ordered_json &doc);

} // namespace mortix_tool
