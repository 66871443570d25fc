// mortix rm: removes stored crashes.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "collect_cli.h"
#include "spool.h"
#include "spool_read.h"
#include "tool.h"

namespace mortix_tool {

int rm_main(int argc, char **argv)
{
    std::string spool_path = kDefaultSpool;
    std::vector<std::string> ids;
    CLI::App app("Removes stored crashes, each one's .json first so that a crash half removed\n"
                 "never lists.",
                 "mortix rm");
    add_spool_option(app, spool_path);
    app.add_option("ID", ids, "crash ids")->required();
    app.footer("Exit status: 0 all removed; 1 one was no such crash (the others are removed);\n"
               "2 usage error; 3 the spool cannot be written.");
    int status = 0;
    if (!parse_verb(app, argc, argv, &status))
        return status;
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
