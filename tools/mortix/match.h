// MATCH: how a person names one stored crash.
#pragma once

#include <string>
#include <vector>

#include "spool.h"

namespace mortix_tool {

struct MatchOutcome {
    bool found = false;
    CrashId id;                     // the newest matching crash
    std::vector<CrashId> ambiguous; // a prefix that names more than one
    std::string error;              // why nothing was found, for a person
    int status = 0;                 // the verb's exit status when not found
};

// text is a crash id, a unique id prefix, "latest", a pid (the newest
// crash of that pid), or an executable's name or path (its newest crash).
// A prefix of more than one crash fills ambiguous, oldest first.
MatchOutcome match_crash(const Spool &spool, const std::string &text);

// Says why nothing was found as "mortix VERB: ..." (an ambiguous prefix
// with the crashes it names, one a line), and gives the exit status.
int match_fail(const char *verb, const MatchOutcome &m);

} // namespace mortix_tool
