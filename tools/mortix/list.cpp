// mortix list: the crashes in the spool, oldest first, with filters.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <CLI/CLI.hpp>

#include "collect_config.h"
#include "crash_doc.h"
#include "crash_json.h"
#include "json.h"
#include "spool.h"
#include "spool_read.h"
#include "tool.h"

namespace mortix_tool {

namespace {

using json = nlohmann::ordered_json;

// UTC times as an operator types them: "2026-12-22T10:15:00Z",
// "2026-12-22 10:15:00", "2026-12-22", or "@SECONDS" since the epoch.
bool parse_time(const std::string &text, time_t *out)
{
    if (!text.empty() && text[0] == '@') {
        char *end = nullptr;
        const long long v = std::strtoll(text.c_str() + 1, &end, 10);
        if (end == text.c_str() + 1 || *end != '\0')
            return false;
        *out = static_cast<time_t>(v);
        return true;
    }
    for (const char *form : {"%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d"}) {
        tm t{};
        const char *end = strptime(text.c_str(), form, &t);
        if (end != nullptr && *end == '\0') {
            *out = timegm(&t);
            return true;
        }
    }
    return false;
}

std::string time_error(std::string &text)
{
    time_t t = 0;
    return parse_time(text, &t) ? std::string()
                                : "not a time (2026-12-22T10:15:00Z, 2026-12-22 or @SECONDS): " + text;
}

struct Filters {
    std::string since, until, exe, signal;
    int pid = 0;
    bool have_pid = false;
    time_t since_t = 0, until_t = 0;
    int signal_no = 0;
};

bool matches(const Filters &f, const CrashDoc &c)
{
    const CrashId &id = c.id;
    if (!f.since.empty() && id.time < f.since_t)
        return false;
    if (!f.until.empty() && id.time > f.until_t)
        return false;
    if (f.have_pid && id.pid != f.pid)
        return false;
    if (!f.exe.empty() && (!c.exe || (*c.exe != f.exe && base_name(*c.exe) != f.exe)))
        return false;
    if (!f.signal.empty() && (!c.signal || *c.signal != f.signal_no))
        return false;
    return true;
}

// What a field of the wrong type shows.
constexpr const char *kUnknown = "?";

std::string end_of(const CrashDoc &c)
{
    if (c.signal) {
        std::string end = "signal " + std::to_string(*c.signal);
        if (c.core_dumped.value_or(false))
            end += " (core dumped)";
        else if (!c.core_dumped && c.is_wrong("core_dumped"))
            end += " (core dumped: ?)";
        return end;
    }
    if (c.exit_code)
        return "exit status " + std::to_string(*c.exit_code);
    // Neither, by the document's own nulls: a stopped task.
    return c.is_wrong("signal") || c.is_wrong("exit_code") ? kUnknown : "stopped";
}

std::string line_of(const CrashDoc &c)
{
    std::string line = c.id.text + "  " + rfc3339_utc(c.id.time) + "  pid " + std::to_string(c.id.pid) +
                       "  " + (c.exe ? base_name(*c.exe) : std::string(kUnknown)) + "  " + end_of(c) + "  " +
                       (c.tasks ? count_of(*c.tasks, "task", "tasks") : std::string("? tasks"));
    if (c.partial.value_or(false))
        line += "  partial";
    else if (!c.partial && c.is_wrong("partial"))
        line += "  partial: ?";
    // Later crashes of its signature counted on it.
    if (c.repeats.value_or(0) != 0)
        line += "  +" + count_of(*c.repeats, "repeat", "repeats");
    return line;
}

struct Args {
    std::string spool = kDefaultSpool;
    bool as_json = false, reverse = false;
    size_t newest = 0;
    Filters f;
};

void make_app(CLI::App &app, Args &a)
{
    app.description("Lists the crashes in the spool, oldest first: id, time, pid, executable,\n"
                    "signal or exit status, tasks, whether the record is partial, and how\n"
                    "many later crashes of its signature were counted on it as repeats.");
    app.add_option("--spool", a.spool, "the crash spool directory (default: the collector's configured Spool=)")
        ->type_name("DIR");
    app.add_flag("--json", a.as_json, "print one JSON array of one summary object per crash");
    app.add_option("--since", a.f.since, "only crashes at or after TIME (UTC)")
        ->check(CLI::Validator(time_error, "TIME"));
    app.add_option("--until", a.f.until, "only crashes at or before TIME (UTC)")
        ->check(CLI::Validator(time_error, "TIME"));
    app.add_option("--pid", a.f.pid, "only crashes of this pid")->check(CLI::PositiveNumber);
    app.add_option("--exe", a.f.exe, "only crashes of this executable (base name or path)");
    app.add_option("--signal", a.f.signal, "only crashes by this signal (number or name)")
        ->check(CLI::Validator(
            [](std::string &s) {
                int n = 0;
                return signal_number(s, &n) ? std::string() : "not a signal: " + s;
            },
            "SIG"));
    app.add_option("-n", a.newest, "only the newest N")->check(CLI::Range(size_t{1}, SIZE_MAX));
    app.add_flag("-r", a.reverse, "newest first");
    app.footer("Exit status: 0 crashes listed; 1 none matched ('--json' prints []); 2 usage\n"
               "error; 3 the spool cannot be read.");
}

} // namespace

int list_main(int argc, char **argv)
{
    constexpr const char *kVerb = "list";
    Args a;
    CLI::App app;
    make_app(app, a);
    const int rc = parse_verb(app, kVerb, argc, argv);
    if (rc != kParsed)
        return rc;
    if (app.count("--spool") == 0)
        a.spool = configured_spool(kVerb);
    Filters &f = a.f;
    f.have_pid = app.count("--pid") != 0;
    parse_time(f.since, &f.since_t);
    parse_time(f.until, &f.until_t);
    signal_number(f.signal, &f.signal_no);

    Spool spool;
    std::string err;
    if (!spool.open(a.spool, false, &err))
        return verb_fail(kVerb, kExitSystem, err);
    std::vector<CrashDoc> found;
    for (const CrashId &id : spool.crashes()) {
        CrashDoc c;
        std::vector<std::string> warnings;
        if (!read_crash_doc(spool.fd(), id, &c, &warnings, &err)) {
            // Removed meanwhile: gone.  Damaged: named, and listed with
            // what its id says.
            if (errno == ENOENT)
                continue;
            verb_error(kVerb, err);
            c = crash_doc(id, nlohmann::ordered_json::object(), nullptr);
        }
        for (const std::string &w : warnings)
            verb_error(kVerb, w);
        if (matches(f, c))
            found.push_back(std::move(c));
    }
    if (a.newest != 0 && found.size() > a.newest)
        found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(a.newest));
    if (a.reverse)
        std::reverse(found.begin(), found.end());
    if (a.as_json) {
        json all = json::array();
        for (const CrashDoc &c : found)
            all.push_back(crash_summary_json(c, crash_files(spool.fd(), c.id.text).size));
        std::fputs((json_line(all) + "\n").c_str(), stdout);
    } else {
        for (const CrashDoc &c : found)
            std::puts(line_of(c).c_str());
    }
    if (std::fflush(stdout) != 0)
        return verb_fail(kVerb, kExitSystem, "write error on standard output");
    return found.empty() ? kExitNoCrash : kExitOk;
}

} // namespace mortix_tool
