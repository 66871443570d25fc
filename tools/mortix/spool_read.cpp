// Helpers of the spool's reading verbs.
#include "spool_read.h"

#include <signal.h>
#include <string.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "collect_config.h"
#include "crash_doc.h"

namespace mortix_tool {

// Opens the spool for the verbs that read it, and turns signal names, crash documents and byte
// counts into what those verbs use or print. The option must be added before the parse;
// parse_spool_verb then parses and opens the directory, and only its kParsed leaves a spool to
// read from.
void add_spool_option(CLI::App &app, std::string *dir)
{
    app.add_option("--spool", *dir, "the crash spool directory (default: the collector's configured Spool=)")
        ->type_name("DIR");
}

bool open_verb_spool(const CLI::App &app, const char *verb, std::string *dir, Spool *spool)
{
    // Meaningful only after the parse; a directory given by the user is left as it is.
    if (app.count("--spool") == 0)
        *dir = configured_spool(verb);
    std::string err;
    if (spool->open(*dir, false, &err))
        return true;
    verb_error(verb, err);
    return false;
}

int parse_spool_verb(CLI::App &app, const char *verb, int argc, char **argv, std::string *dir, Spool *spool)
{
    const int rc = parse_verb(app, verb, argc, argv);
    if (rc != kParsed)
        return rc;
    return open_verb_spool(app, verb, dir, spool) ? kParsed : kExitSystem;
}

bool signal_number(const std::string &text, int *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // A text that is a number to its last character is settled here, never looked up as a name:
    // "11" gives 11, "0" fails, and an overflow comes back as LONG_MAX or LONG_MIN, outside the
    // range.
    if (*end == '\0')
        return v >= 1 && v < NSIG && (*out = static_cast<int>(v), true);
    std::string name;
    for (char c : text)
        name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (name.compare(0, 3, "SIG") == 0)
        name.erase(0, 3);
    for (int sig = 1; sig < NSIG; ++sig) {
        const char *abbrev = sigabbrev_np(sig);
        if (abbrev != nullptr && name == abbrev) {
            *out = sig;
            return true;
        }
    }
    return false;
}

bool read_crash_json(const Spool &spool, const CrashId &id, nlohmann::ordered_json *doc,
                     std::string *err)
{
    std::string text;
    const std::string name = id.text + kJsonSuffix;
    if (!spool.read(name, &text, err, kMaxSpoolDocBytes))
        return false;
    if (!parse_object(text, name, doc, err)) {
        // Sets a malformed document apart from a missing one, for which errno is ENOENT.
        errno = EINVAL;
        return false;
    }
    return true;
}

std::string human_size(uint64_t bytes)
{
    const char *units = "BKMGT";
    double v = static_cast<double>(bytes);
    int u = 0;
    // Stops at T, the last unit. 5530 bytes become 5.4 after one division and print as "5.4K";
    // from 9.95 up one decimal would round to "10.0", so 10189 bytes print as "10K".
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%lluB", static_cast<unsigned long long>(bytes));
    else if (v < 9.95)
        std::snprintf(buf, sizeof buf, "%.1f%c", v, units[u]);
    else
        std::snprintf(buf, sizeof buf, "%.0f%c", v, units[u]);
    return buf;
}

} // namespace mortix_tool
