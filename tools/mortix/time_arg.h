// Time arguments of the verbs (--since, --until): one parser, so every
// verb takes the same forms and says the same when it cannot.
#pragma once

#include <ctime>
#include <string>

namespace CLI {
class Validator;
} // namespace CLI

namespace mortix_tool {

// Parses text, relative to now, into seconds since the epoch:
//   RFC 3339                  2026-12-24T04:40:00Z, 2026-12-24T05:40:00+01:00
//   local date and time       2026-12-24, 2026-12-24 04:40, 2026-12-24 04:40:30
//   local midnight            today, yesterday
//   now                       now
//   before now                -30s, -30min, -2h, -3d, -1w
//   seconds since the epoch   @1766551200
// On failure *err names the text and gives an example of each form.
bool parse_time_arg(const std::string &text, time_t now, time_t *out, std::string *err);

// A CLI11 check of the same ("" when text is a time).
std::string time_arg_error(const std::string &text);

// A CLI11 check that also keeps the time, taken relative to now, in *out.
CLI::Validator time_option(time_t now, time_t *out);

} // namespace mortix_tool
