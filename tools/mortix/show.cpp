// mortix show: one stored crash as its text report, its JSON or its
// capture.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "collect_config.h"
#include "spool.h"
#include "spool_read.h"
#include "tool.h"

namespace mortix_tool {

namespace {

struct Args {
    std::string spool = kDefaultSpool, which;
    bool as_json = false, as_mcap = false;
};

void make_app(CLI::App &app, Args &a)
{
    app.description("Prints a stored crash: its text report (as 'mortix report' prints it), its\n"
                    "JSON document, or its capture file for 'mortix report' to replay.  A\n"
                    "compressed crash (.txt.zst, .mcap.zst) is shown decompressed.");
    app.add_option("--spool", a.spool, "the crash spool directory (default: the collector's configured Spool=)")
        ->type_name("DIR");
    CLI::Option *j = app.add_flag("--json", a.as_json, "print the stored JSON document");
    app.add_flag("--mcap", a.as_mcap, "write the capture file to standard output")->excludes(j);
    // Required, but checked after the parse so that --help alone works.
    app.add_option("ID", a.which, "a crash id, or 'latest' for the newest crash");
    app.footer("Exit status: 0 shown; 1 no such crash; 2 usage error; 3 the spool or the crash's\n"
               "file cannot be read, or standard output cannot be written.");
}

} // namespace

int show_main(int argc, char **argv)
{
    constexpr const char *kVerb = "show";
    Args a;
    CLI::App app;
    make_app(app, a);
    int status = parse_verb(app, kVerb, argc, argv);
    if (status != kParsed)
        return status;
    if (a.which.empty())
        return verb_usage_error(app, kVerb, "ID is required");
    if (app.count("--spool") == 0)
        a.spool = configured_spool(kVerb);
    if (a.as_mcap && isatty(STDOUT_FILENO))
        return verb_fail(kVerb, kExitUsage,
                         "--mcap writes a binary capture; redirect standard output to a file or a pipe");
    Spool spool;
    std::string err;
    if (!spool.open(a.spool, false, &err))
        return verb_fail(kVerb, kExitSystem, err);
    CrashId id;
    if (!resolve_crash(spool, a.which, &id, &err, &status))
        return verb_fail(kVerb, status, err);
    std::string bytes;
    const std::string name = id.text + (a.as_json ? ".json" : a.as_mcap ? ".mcap" : ".txt");
    if (!(a.as_json ? spool.read(name, &bytes, &err, kMaxSpoolDocBytes)
                    : read_crash_file(spool.fd(), name, &bytes, &err)))
        return verb_fail(kVerb, kExitSystem, err);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
        return verb_fail(kVerb, kExitSystem, "write error on standard output");
    return kExitOk;
}

} // namespace mortix_tool
