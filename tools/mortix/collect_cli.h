// Option parsing shared by the collector's verbs (collect, list, show, rm,
// stats): CLI11 with the tool's exit codes.
#pragma once

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "collect_options.h"
#include "tool.h"

namespace mortix_tool {

// Parses argv (argv[0] is the verb).  False when the verb must end now
// with *status: 0 after --help (on stdout), kExitUsage after an error,
// named on stderr with a pointer to --help.
inline bool parse_verb(CLI::App &app, int argc, char **argv, int *status)
{
    try {
        app.parse(argc, argv);
        return true;
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        *status = kExitOk;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "%s: %s\nRun '%s --help' for more.\n", app.get_name().c_str(), e.what(),
                     app.get_name().c_str());
        *status = kExitUsage;
    }
    return false;
}

inline void add_spool_option(CLI::App &app, std::string &spool)
{
    app.add_option("--spool", spool, "the crash spool directory")->default_str(kDefaultSpool);
}

} // namespace mortix_tool
