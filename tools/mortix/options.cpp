// What every verb shares: its usage text and the parse of its options.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "tool.h"

namespace mortix_tool {

namespace {

// usage(full) prints the verb's help or its synopsis.
int parse_app(CLI::App &app, const char *verb, int argc, char **argv, const std::function<void(bool)> &usage)
{
    // Called without a name, this removes CLI11's built-in help flag, which would end the parse
    // with an exception. The flag added below is an ordinary one that the code can test
    // afterwards.
    app.set_help_flag();
    bool help = false;
    app.add_flag("-h,--help", help, "print this help and exit");
    // Surplus arguments then do not fail the parse; the loop below reports the first of them in
    // this tool's own words.
    app.allow_extras();
    std::string bad;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        bad = e.what();
    }
    // Tested before the surplus arguments, so "--help extra" still prints the help. A parse error
    // comes first, though: with one, the help flag is ignored.
    if (bad.empty() && help) {
        usage(true);
        return kExitOk;
    }
    // CLI11 keeps the "--" mark among the extras.
    for (const std::string &extra : app.remaining())
        if (bad.empty() && extra != "--")
            bad = "unexpected argument: " + extra;
    if (bad.empty())
        return kParsed;
    verb_error(verb, bad);
    usage(false);
    return kExitUsage;
}

} // namespace

int parse_verb(CLI::App &app, const char *verb, int argc, char **argv)
{
    app.name(std::string("mortix ") + verb);
    return parse_app(app, verb, argc, argv, [&app, verb](bool full) { print_app_usage(full, app, verb); });
}

void verb_error(const char *verb, const std::string &message)
{
    std::fprintf(stderr, "mortix %s: %s\n", verb, message.c_str());
}

// Hands status back so that a caller can report and return in one statement.
int verb_fail(const char *verb, int status, const std::string &message)
{
    verb_error(verb, message);
    return status;
}

int verb_usage_error(const CLI::App &app, const char *verb, const std::string &message)
{
    verb_error(verb, message);
    print_app_usage(false, app, verb);
    return kExitUsage;
}

// Both bounds are inclusive. The validator keeps the pointer what, not a copy, so the text must
// outlive the app. An empty result accepts the value; any other result is the error message.
CLI::Validator whole_number(long long lo, long long hi, const char *what)
{
    return CLI::Validator(
        [lo, hi, what](std::string &text) -> std::string {
            // strtoll sets errno on overflow but does not clear it on success, so an old value
            // would reject a good number.
            errno = 0;
            char *end = nullptr;
            const long long v = std::strtoll(text.c_str(), &end, 10);
            // end catches what errno does not: with "" it has not moved from the start, and with
            // "12x" it stops at the x.
            if (errno == 0 && end != text.c_str() && *end == '\0' && v >= lo && v <= hi)
                return "";
            // LLONG_MAX as hi stands for no upper limit, so the message leaves it out. With bounds
            // 1 and 10, "12" is refused as "from 1 to 10, not '12'".
            const std::string range = hi == LLONG_MAX ? "of at least " + std::to_string(lo)
                                                      : "from " + std::to_string(lo) + " to " +
                                                            std::to_string(hi);
            return std::string("expects ") + what + " " + range + ", not '" + text + "'";
        },
        // No text of its own in the help: the option's type name says it.
        "");
}

std::string count_of(unsigned long long n, const char *singular, const char *plural)
{
    return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

void print_app_usage(bool full, const CLI::App &app, const char *verb)
{
    const std::string help = app.help();
    if (full) {
        std::fputs(help.c_str(), stdout);
        return;
    }
    // The synopsis is the help's first paragraph's "Usage:" line.
    const size_t at = help.find("Usage:");
    // If the usage line is the last one, end is npos; end - at is then a very large count, which
    // substr cuts to the rest of the text.
    const size_t end = at == std::string::npos ? std::string::npos : help.find('\n', at);
    if (at != std::string::npos)
        std::fprintf(stderr, "%s\n", help.substr(at, end - at).c_str());
    std::fprintf(stderr, "Run 'mortix %s --help' for more.\n", verb);
}

} // namespace mortix_tool
