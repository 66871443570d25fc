// mortix show: one stored crash as its text report, its JSON or its
// capture.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "collect_cli.h"
#include "spool.h"
#include "spool_read.h"
#include "tool.h"

namespace mortix_tool {

int show_main(int argc, char **argv)
{
    std::string spool_path = kDefaultSpool, which;
    bool as_json = false, as_mcap = false;
    CLI::App app("Prints a stored crash: its text report (as 'mortix report' prints it), its\n"
                 "JSON document, or its capture file for 'mortix report' to replay.",
                 "mortix show");
    add_spool_option(app, spool_path);
    CLI::Option *j = app.add_flag("--json", as_json, "print the stored JSON document");
    app.add_flag("--mcap", as_mcap, "write the capture file to standard output")->excludes(j);
    app.add_option("ID", which, "a crash id, or 'latest' for the newest crash")->required();
    app.footer("Exit status: 0 shown; 1 no such crash; 2 usage error; 3 the spool or the crash's\n"
               "file cannot be read, or standard output cannot be written.");
    int status = 0;
    if (!parse_verb(app, argc, argv, &status))
        return status;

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
    if (!spool.read(name, &bytes, &err)) {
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
