// What the spool's reading verbs (list, show, rm, stats) share.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "spool.h"
#include "tool.h"

namespace CLI {
class App;
} // namespace CLI

namespace mortix_tool {

// list, show, rm: no crash matched, or no such crash.
constexpr int kExitNoCrash = 1;

// A signal by number ("11") or name ("SEGV", "SIGSEGV", any case).
bool signal_number(const std::string &text, int *out);

// ID.json of a crash, parsed.  errno is ENOENT when it is gone.
bool read_crash_json(const Spool &spool, const CrashId &id, nlohmann::ordered_json *doc,
                     std::string *err);

// A crash named on the command line: an id or "latest".  Otherwise the
// verb's exit status: kExitUsage for a text that is no id, kExitNoCrash
// when there is no such crash.
bool resolve_crash(const Spool &spool, const std::string &text, CrashId *id, std::string *err,
                   int *status);

} // namespace mortix_tool
