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

bool matches(const Filters &f, const CrashId &id, const json &doc)
{
    if (!f.since.empty() && id.time < f.since_t)
        return false;
    if (!f.until.empty() && id.time > f.until_t)
        return false;
    if (f.have_pid && id.pid != f.pid)
        return false;
    if (!f.exe.empty()) {
        const json &exe = doc.value("exe", json(nullptr));
        if (!exe.is_string() ||
            (exe.get<std::string>() != f.exe && base_name(exe.get<std::string>()) != f.exe))
            return false;
    }
    if (!f.signal.empty()) {
        const json &sig = doc.value("signal", json(nullptr));
        if (!sig.is_number_integer() || sig.get<int>() != f.signal_no)
            return false;
    }
    return true;
}

// "  +27 repeats": later crashes of its signature counted on it.
std::string repeats_of(const json &doc)
{
    const json r = doc.value("repeats", json(0));
    if (!r.is_number_unsigned() || r.get<uint64_t>() == 0)
        return "";
    const uint64_t n = r.get<uint64_t>();
    return "  +" + std::to_string(n) + (n == 1 ? " repeat" : " repeats");
}

std::string line_of(const CrashId &id, const json &doc)
{
    const json exe = doc.value("exe", json(nullptr));
    const json sig = doc.value("signal", json(nullptr));
    const json code = doc.value("exit_code", json(nullptr));
    std::string end = "stopped";
    if (sig.is_number_integer())
        end = "signal " + std::to_string(sig.get<int>()) +
              (doc.value("core_dumped", false) ? " (core dumped)" : "");
    else if (code.is_number_integer())
        end = "exit status " + std::to_string(code.get<int>());
    const json pids = doc.value("pids", json::array());
    const size_t n = pids.is_array() ? pids.size() : 0;
    return id.text + "  " + rfc3339_utc(id.time) + "  pid " + std::to_string(id.pid) + "  " +
           (exe.is_string() ? base_name(exe.get<std::string>()) : std::string("?")) + "  " + end +
           "  " + std::to_string(n) + (n == 1 ? " task" : " tasks") +
           (doc.value("partial", false) ? "  partial" : "") + repeats_of(doc);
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
    app.name("mortix list");
    app.add_option("--spool", a.spool, "the crash spool directory (default: the collector's configured Spool=)")
        ->type_name("DIR");
    app.add_flag("--json", a.as_json, "print one JSON array of the stored crash documents");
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

void list_usage(bool full)
{
    Args a;
    CLI::App app;
    make_app(app, a);
    print_app_usage(full, app, "list");
}

} // namespace

int list_main(int argc, char **argv)
{
    Args a;
    CLI::App app;
    make_app(app, a);
    const int rc = parse_verb_options(app, argc, argv, list_usage);
    if (rc != kParsed)
        return rc;
    if (app.count("--spool") == 0)
        a.spool = configured_spool("list");
    Filters &f = a.f;
    const std::string &spool_path = a.spool;
    const bool as_json = a.as_json, reverse = a.reverse;
    const size_t newest = a.newest;
    f.have_pid = app.count("--pid") != 0;
    parse_time(f.since, &f.since_t);
    parse_time(f.until, &f.until_t);
    signal_number(f.signal, &f.signal_no);

    Spool spool;
    std::string err;
    if (!spool.open(spool_path, false, &err)) {
        std::fprintf(stderr, "mortix list: %s\n", err.c_str());
        return kExitSystem;
    }
    std::vector<std::pair<CrashId, json>> found;
    for (const CrashId &id : spool.crashes()) {
        json doc;
        if (!read_crash_json(spool, id, &doc, &err)) {
            // Removed meanwhile, or damaged: name it and go on.
            if (errno != ENOENT)
                std::fprintf(stderr, "mortix list: %s\n", err.c_str());
            continue;
        }
        if (matches(f, id, doc))
            found.emplace_back(id, std::move(doc));
    }
    if (newest != 0 && found.size() > newest)
        found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(newest));
    if (reverse)
        std::reverse(found.begin(), found.end());
    if (as_json) {
        json all = json::array();
        for (auto &c : found)
            all.push_back(std::move(c.second));
        std::fputs((json_line(all) + "\n").c_str(), stdout);
    } else {
        for (const auto &c : found)
            std::puts(line_of(c.first, c.second).c_str());
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "mortix list: write error on standard output\n");
        return kExitSystem;
    }
    return found.empty() ? kExitNoCrash : kExitOk;
}

} // namespace mortix_tool
