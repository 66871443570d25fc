// mortix show: one stored crash as its text report, its JSON or its
// capture.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "collect_config.h"
#include "compress.h"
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
    app.name("mortix show");
    app.add_option("--spool", a.spool, "the crash spool directory (default: the collector's configured Spool=)")
        ->type_name("DIR");
    CLI::Option *j = app.add_flag("--json", a.as_json, "print the stored JSON document");
    app.add_flag("--mcap", a.as_mcap, "write the capture file to standard output")->excludes(j);
    // Required, but checked after the parse so that --help alone works.
    app.add_option("ID", a.which, "a crash id, or 'latest' for the newest crash");
    app.footer("Exit status: 0 shown; 1 no such crash; 2 usage error; 3 the spool or the crash's\n"
               "file cannot be read, or standard output cannot be written.");
}

void show_usage(bool full)
{
    Args a;
    CLI::App app;
    make_app(app, a);
    print_app_usage(full, app, "show");
}

} // namespace

int show_main(int argc, char **argv)
{
    Args a;
    CLI::App app;
    make_app(app, a);
    int status = parse_verb_options(app, argc, argv, show_usage);
    if (status != kParsed)
        return status;
    if (app.count("--spool") == 0)
        a.spool = configured_spool("show");
    if (a.which.empty()) {
        std::fprintf(stderr, "mortix show: ID is required\n");
        show_usage(false);
        return kExitUsage;
    }
    const std::string &spool_path = a.spool, &which = a.which;
    const bool as_json = a.as_json, as_mcap = a.as_mcap;

    if (as_mcap && isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "mortix show: --mcap writes a binary capture; redirect standard output "
                             "to a file or a pipe\n");
        return kExitUsage;
    }
    Spool spool;
    std::string err;
    if (!spool.open(spool_path, false, &err)) {
        std::fprintf(stderr, "mortix show: %s\n", err.c_str());
        return kExitSystem;
    }
    CrashId id;
    if (!resolve_crash(spool, which, &id, &err, &status)) {
        std::fprintf(stderr, "mortix show: %s\n", err.c_str());
        return status;
    }
    std::string bytes;
    const std::string name = id.text + (as_json ? ".json" : as_mcap ? ".mcap" : ".txt");
    if (!(as_json ? spool.read(name, &bytes, &err) : read_crash_file(spool.fd(), name, &bytes, &err))) {
        std::fprintf(stderr, "mortix show: %s\n", err.c_str());
        return kExitSystem;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "mortix show: write error on standard output\n");
        return kExitSystem;
    }
    return kExitOk;
}

} // namespace mortix_tool
