// What the spool's reading verbs (list, show, rm, stats, info) share.
#pragma once

#include <cstdint>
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

// The --spool option of a verb that reads the spool.
void add_spool_option(CLI::App &app, std::string *dir);

// After the parse: opens for reading the spool of --spool, else the
// collector's configured Spool= (then in *dir).  False when it cannot,
// with the error named after "mortix VERB: "; the verb exits kExitSystem.
bool open_verb_spool(const CLI::App &app, const char *verb, std::string *dir, Spool *spool);

// parse_verb, then open_verb_spool: kParsed with the spool open, else
// the verb's exit status.
int parse_spool_verb(CLI::App &app, const char *verb, int argc, char **argv, std::string *dir, Spool *spool);

// A signal by number ("11") or name ("SEGV", "SIGSEGV", any case).
bool signal_number(const std::string &text, int *out);

// ID.json of a crash, parsed.  errno is ENOENT when it is gone.
bool read_crash_json(const Spool &spool, const CrashId &id, nlohmann::ordered_json *doc,
                     std::string *err);

// A size as ls -h gives it: "812B", "5.4K", "54K", "1.2M".
std::string human_size(uint64_t bytes);

} // namespace mortix_tool
