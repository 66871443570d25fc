// MATCH: how a person names one stored crash.
#include "match.h"

#include <cstdio>

#include "crash_doc.h"
#include "crash_json.h"
#include "spool_read.h"
#include "tool.h"
#include "text.h"

namespace mortix_tool {

namespace {

// The empty string needs its own test: find_first_not_of finds nothing in it either, and it would
// pass as a number.
bool all_digits(const std::string &s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

MatchOutcome none(const std::string &why, int status)
{
    MatchOutcome m;
    m.error = why;
    m.status = status;
    return m;
}

// Takes the last element, so ids must be ordered oldest first. An empty list gives found == false
// with no error text, so callers check for that case first.
MatchOutcome newest(const std::vector<CrashId> &ids)
{
    MatchOutcome m;
    m.found = !ids.empty();
    if (m.found)
        m.id = ids.back();
    return m;
}

} // namespace

MatchOutcome match_crash(const Spool &spool, const std::string &text)
{
    const std::vector<CrashId> all = spool.crashes(); // oldest first
    // An empty text would otherwise be a prefix of every id below.
    if (text.empty())
        return none("an empty name matches no crash", kExitUsage);
    if (text == "latest")
        return all.empty() ? none("no crashes in " + spool.path(), kExitNoCrash) : newest(all);
    CrashId exact;
    // A complete id is settled here, found or not; it is never tried as a prefix or an executable.
    if (parse_crash_id(text, &exact)) {
        for (const CrashId &id : all)
            if (id.text == text)
                return newest({id});
        return none("no such crash: " + text, kExitNoCrash);
    }
    // A pid has at most 7 digits (the kernel's limit is 4194304); a longer
    // run of digits is the start of an id's date.
    if (all_digits(text) && text.size() <= 7) {
        // At most seven digits, so the value fits a long and stol cannot throw.
        const long pid = std::stol(text);
        if (pid < 1)
            return none("a pid is at least 1, not " + text, kExitUsage);
        std::vector<CrashId> of_pid;
        for (const CrashId &id : all)
            if (id.pid == pid)
                of_pid.push_back(id);
        // With no crash of that pid the digits go on as an id prefix: "2024" is first pid 2024,
        // then the ids that start with 2024.
        if (!of_pid.empty())
            return newest(of_pid);
    }
    std::vector<CrashId> prefixed;
    for (const CrashId &id : all)
        if (id.text.compare(0, text.size(), text) == 0)
            prefixed.push_back(id);
    if (prefixed.size() == 1)
        return newest(prefixed);
    if (prefixed.size() > 1) {
        MatchOutcome m = none(text + " names " + std::to_string(prefixed.size()) + " crashes; give more of the id:",
                              kExitNoCrash);
        // found stays false, so the caller goes to match_fail, which lists these ids.
        m.ambiguous = prefixed;
        return m;
    }
    // Tried last because it reads the document of every crash. A crash whose document cannot be
    // read or names no executable is passed over, and its error text is dropped.
    std::vector<CrashId> of_exe;
    for (const CrashId &id : all) {
        CrashDoc doc;
        std::string err;
        if (read_crash_doc(spool.fd(), id, &doc, nullptr, &err) && doc.exe &&
            (*doc.exe == text || base_name(*doc.exe) == text))
            of_exe.push_back(id);
    }
    if (!of_exe.empty())
        return newest(of_exe);
    return none("no crash matches " + text + " (an id, an id prefix, latest, a pid or an executable)",
                kExitNoCrash);
}

int match_fail(const char *verb, const MatchOutcome &m)
{
    verb_error(verb, m.error);
    for (const CrashId &id : m.ambiguous)
        std::fprintf(stderr, "  %s\n", id.text.c_str());
    return m.status;
}

} // namespace mortix_tool
