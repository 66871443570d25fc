// mortix: capture a real crash as device messages, replay a capture through
// libmortix and print its crash report, or watch a device as a daemon would.
#include <cstdio>
#include <cstring>

#include "tool.h"

namespace mortix_tool {
int export_main(int argc, char **argv); // export.cpp
int fleet_main(int argc, char **argv);  // fleet.cpp
int info_main(int argc, char **argv);   // info.cpp
} // namespace mortix_tool

namespace {

using namespace mortix_tool;

struct Verb {
    const char *name;
    const char *help; // lines after the first are indented under it
    // Gets the verb's own name as argv[0], so a verb parses its arguments like a separate program.
    int (*main)(int argc, char **argv);
    void (*usage)(bool full); // null: the verb's own parser prints its help
};

// The order here is the order in the command list. "help" has no entry: main answers it itself,
// after the lookup in this table has failed.
const Verb kVerbs[] = {
    {"capture",
     "run a command under ptrace and write the messages that the\n"
     "crash-report device would emit when its process dies or exits",
     capture_main, capture_usage},
    {"report", "replay a capture through libmortix and print its crash reports", report_main, nullptr},
    {"watch", "read /dev/mortixN as a daemon would: print and release each record", watch_main, nullptr},
    {"collect", "the device's daemon: release every crash, store it in the spool", collect_main,
     nullptr},
    {"list", "list the crashes in the spool", list_main, nullptr},
    {"show", "show one stored crash: its report, JSON or capture", show_main, nullptr},
    {"rm", "remove stored crashes", rm_main, nullptr},
    {"stats", "the collector's counters", stats_main, nullptr},
    {"vacuum", "remove crashes from the spool until it is within its limits", vacuum_main,
     nullptr},
    {"info", "one stored crash as a person reads it (MATCH: id, prefix, latest, pid, exe)",
     info_main, nullptr},
    {"export", "print the spool's crashes for a log pipeline (JSON lines, journal export)",
     export_main, nullptr},
    {"fleet", "the crashes of every device from the central journal, by signature", fleet_main,
     nullptr},
};

void usage(FILE *out)
{
    std::fputs("Usage: mortix COMMAND [OPTIONS] [ARGS]\n"
               "\n"
               "Commands:\n",
               out);
    // The name column is 2 + 9 + 1 = 12 characters wide, and each newline in a help text is
    // followed by 12 spaces, so further lines start under the first. A name of more than 9
    // characters would push its first line out of the column.
    auto line = [out](const char *name, const char *help) {
        std::fprintf(out, "  %-9s ", name);
        for (const char *p = help; *p != '\0'; ++p) {
            std::fputc(*p, out);
            if (*p == '\n')
                std::fputs("            ", out);
        }
        std::fputc('\n', out);
    };
    for (const Verb &v : kVerbs)
        line(v.name, v.help);
    line("help", "show help for a command");
    std::fputs("\n"
               "Run 'mortix COMMAND --help' for the options of a command.\n",
               out);
}

// The whole name must match, so an abbreviation is an unknown command. The result points into
// kVerbs and stays valid for the whole run.
const Verb *find_verb(const char *name)
{
    for (const Verb &v : kVerbs)
        if (std::strcmp(v.name, name) == 0)
            return &v;
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    // Without a command the list goes to stderr with a usage status; when it is asked for, it goes
    // to stdout with kExitOk.
    if (argc < 2) {
        usage(stderr);
        return kExitUsage;
    }
    const char *cmd = argv[1];
    // "mortix rm ID" arrives with argc 3 and reaches rm_main with argc 2 and argv[0] "rm". Verbs
    // are looked up before the options and "help" below, so a table entry with one of those names
    // would hide it.
    if (const Verb *v = find_verb(cmd))
        return v->main(argc - 1, argv + 1);
    if (std::strcmp(cmd, "--help") == 0 || std::strcmp(cmd, "-h") == 0) {
        usage(stdout);
        return kExitOk;
    }
    if (std::strcmp(cmd, "--version") == 0) {
        std::printf("mortix %s\n", MORTIX_VERSION);
        return kExitOk;
    }
    if (std::strcmp(cmd, "help") == 0) {
        if (argc < 3) {
            usage(stdout);
            return kExitOk;
        }
        if (const Verb *v = find_verb(argv[2])) {
            if (v->usage == nullptr) {
                // argv elements are char *, which a string literal does not convert to, so the
                // option is a local array. The closing null keeps the form of a real argv, whose
                // argv[argc] is null.
                char help[] = "--help";
                char *args[] = {argv[2], help, nullptr};
                return v->main(2, args);
            }
            // A verb with a usage function prints its help directly, without its main being run.
            v->usage(true);
            return kExitOk;
        }
        std::fprintf(stderr, "mortix: no such command: %s\n", argv[2]);
        return kExitUsage;
    }
    std::fprintf(stderr, "mortix: no such command: %s\n", cmd);
    usage(stderr);
    return kExitUsage;
}
