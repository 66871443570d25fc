// mortix: capture a real crash as device messages, replay a capture through
// libmortix and print its crash report, or watch a device as a daemon would.
#include <cstdio>
#include <cstring>
#include <utility>

#include "tool.h"

namespace mortix_tool {

void print_usage(bool full, const char *verb, const char *synopsis, const char *details)
{
    FILE *out = full ? stdout : stderr;
    std::fputs(synopsis, out);
    if (full)
        std::fputs(details, out);
    else
        std::fprintf(out, "Run 'mortix %s --help' for more.\n", verb);
}

} // namespace mortix_tool

namespace {

void usage(FILE *out)
{
    std::fputs("Usage: mortix COMMAND [OPTIONS] [ARGS]\n"
               "\n"
               "Commands:\n"
               "  capture   run a command under ptrace and write the messages that the\n"
               "            crash-report device would emit when its process dies or exits\n"
               "  report    replay a capture through libmortix and print its crash reports\n"
               "  watch     read /dev/mortixN as a daemon would: print and release each record\n"
               "  collect   the device's daemon: release every crash, store it in the spool\n"
               "  list, show, rm, stats   read the spool (list crashes, show one, remove, counters)\n"
               "  help      show help for a command\n"
               "\n"
               "Run 'mortix COMMAND --help' for the options of a command.\n",
               out);
}

} // namespace

int main(int argc, char **argv)
{
    using namespace mortix_tool;
    if (argc < 2) {
        usage(stderr);
        return kExitUsage;
    }
    const char *cmd = argv[1];
    if (std::strcmp(cmd, "capture") == 0)
        return capture_main(argc - 1, argv + 1);
    if (std::strcmp(cmd, "report") == 0)
        return report_main(argc - 1, argv + 1);
    if (std::strcmp(cmd, "watch") == 0)
        return watch_main(argc - 1, argv + 1);
    // The collector's verbs; "help VERB" runs VERB --help.
    const bool help = std::strcmp(cmd, "help") == 0 && argc == 3;
    for (const auto &v : {std::make_pair("collect", collect_main), std::make_pair("list", list_main),
                          std::make_pair("show", show_main), std::make_pair("rm", rm_main),
                          std::make_pair("stats", stats_main)}) {
        char help_flag[] = "--help";
        char *help_argv[] = {argv[2], help_flag, nullptr};
        if (std::strcmp(help ? argv[2] : cmd, v.first) == 0)
            return help ? v.second(2, help_argv) : v.second(argc - 1, argv + 1);
    }
    if (std::strcmp(cmd, "--help") == 0 || std::strcmp(cmd, "-h") == 0) {
        usage(stdout);
        return kExitOk;
    }
    if (std::strcmp(cmd, "help") == 0) {
        if (argc < 3) {
            usage(stdout);
            return kExitOk;
        }
        if (std::strcmp(argv[2], "capture") == 0) {
            capture_usage(true);
            return kExitOk;
        }
        if (std::strcmp(argv[2], "report") == 0) {
            report_usage(true);
            return kExitOk;
        }
        if (std::strcmp(argv[2], "watch") == 0) {
            watch_usage(true);
            return kExitOk;
        }
        std::fprintf(stderr, "mortix: no such command: %s\n", argv[2]);
        return kExitUsage;
    }
    std::fprintf(stderr, "mortix: no such command: %s\n", cmd);
    usage(stderr);
    return kExitUsage;
}
