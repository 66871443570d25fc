// mortix rm: removes stored crashes.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "spool.h"
#include "spool_read.h"
#include "tool.h"

namespace mortix_tool {

namespace {

struct Args {
    std::string spool;
    std::vector<std::string> ids;
};

// The options write straight into a, so a must still exist when app is parsed.
void make_app(CLI::App &app, Args &a)
{
    app.description("Removes stored crashes, each one's .json first so that a crash half removed\n"
                    "never lists.");
    add_spool_option(app, &a.spool);
    // Required, but checked after the parse so that --help alone works.
    app.add_option("ID", a.ids, "crash ids");
    app.footer("Exit status: 0 all removed; 1 one was no such crash (the others are removed);\n"
               "2 usage error; 3 the spool cannot be written.");
}

} // namespace

int rm_main(int argc, char **argv)
{
    constexpr const char *kVerb = "rm";
    Args a;
    CLI::App app;
    make_app(app, a);
    int status = parse_verb(app, kVerb, argc, argv);
    if (status != kParsed)
        return status;
    if (a.ids.empty())
        return verb_usage_error(app, kVerb, "ID is required");
    // Every argument must be an id before anything goes.
    std::vector<CrashId> parsed;
    // One malformed id ends the command before the spool is even opened, so a typing error in the
    // last argument leaves the crashes named before it in place. Repeated ids are not merged; each
    // is passed to remove.
    for (const std::string &text : a.ids) {
        CrashId id;
        if (!parse_crash_id(text, &id))
            return verb_fail(kVerb, kExitUsage, "not a crash id (YYYYMMDDTHHMMSSZ-PID-SEQ): " + text);
        parsed.push_back(id);
    }
    Spool spool;
    if (!open_verb_spool(app, kVerb, &a.spool, &spool))
        return kExitSystem;
    std::string err;
    status = kExitOk;
    // A failure is reported and the loop goes on to the next id. The worst status wins: a missing
    // crash sets kExitNoCrash only over kExitOk, while another failure sets kExitSystem over
    // either. Missing, failed, missing thus ends as kExitSystem.
    for (const CrashId &id : parsed) {
        // Fresh for each id, so that one missing crash does not colour the next failure.
        bool missing = false;
        if (!spool.remove(id, &missing, &err)) {
            verb_error(kVerb, err);
            if (!missing)
                status = kExitSystem;
            else if (status == kExitOk)
                status = kExitNoCrash;
        }
    }
    return status;
}

} // namespace mortix_tool
