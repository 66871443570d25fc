// mortix rm: removes stored crashes.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "collect_config.h"
#include "spool.h"
#include "spool_read.h"
#include "tool.h"

namespace mortix_tool {

namespace {

struct Args {
    std::string spool = kDefaultSpool;
    std::vector<std::string> ids;
};

void make_app(CLI::App &app, Args &a)
{
    app.description("Removes stored crashes, each one's .json first so that a crash half removed\n"
                    "never lists.");
    app.name("mortix rm");
    app.add_option("--spool", a.spool, "the crash spool directory (default: the collector's configured Spool=)")
        ->type_name("DIR");
    // Required, but checked after the parse so that --help alone works.
    app.add_option("ID", a.ids, "crash ids");
    app.footer("Exit status: 0 all removed; 1 one was no such crash (the others are removed);\n"
               "2 usage error; 3 the spool cannot be written.");
}

void rm_usage(bool full)
{
    Args a;
    CLI::App app;
    make_app(app, a);
    print_app_usage(full, app, "rm");
}

} // namespace

int rm_main(int argc, char **argv)
{
    Args a;
    CLI::App app;
    make_app(app, a);
    int status = parse_verb_options(app, argc, argv, rm_usage);
    if (status != kParsed)
        return status;
    if (app.count("--spool") == 0)
        a.spool = configured_spool("rm");
    if (a.ids.empty()) {
        std::fprintf(stderr, "mortix rm: ID is required\n");
        rm_usage(false);
        return kExitUsage;
    }
    const std::string &spool_path = a.spool;
    const std::vector<std::string> &ids = a.ids;
    // Every argument must be an id before anything goes.
    std::vector<CrashId> parsed;
    for (const std::string &text : ids) {
        CrashId id;
        if (!parse_crash_id(text, &id)) {
            std::fprintf(stderr, "mortix rm: not a crash id (YYYYMMDDTHHMMSSZ-PID-SEQ): %s\n",
                         text.c_str());
            return kExitUsage;
        }
        parsed.push_back(id);
    }

    Spool spool;
    std::string err;
    if (!spool.open(spool_path, false, &err)) {
        std::fprintf(stderr, "mortix rm: %s\n", err.c_str());
        return kExitSystem;
    }
    status = kExitOk;
    for (const CrashId &id : parsed) {
        bool missing = false;
        if (!spool.remove(id, &missing, &err)) {
            std::fprintf(stderr, "mortix rm: %s\n", err.c_str());
            if (!missing)
                status = kExitSystem;
            else if (status == kExitOk)
                status = kExitNoCrash;
        }
    }
    return status;
}

} // namespace mortix_tool
