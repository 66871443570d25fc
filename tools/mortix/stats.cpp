// mortix stats: the collector's counters from DIR/stats.json.
#include <cerrno>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include <CLI/CLI.hpp>

#include "collect_config.h"
#include "spool.h"
#include "spool_read.h"
#include "tool.h"

namespace mortix_tool {

namespace {

struct Args {
    std::string spool = kDefaultSpool;
    bool as_json = false;
};

void make_app(CLI::App &app, Args &a)
{
    app.description("Prints the counters of the collector that uses the spool, as it last wrote\n"
                    "them (every 10 s while it runs, when it stops, and once a crash is stored\n"
                    "after others could not be), and the last crashes it could not store.");
    app.name("mortix stats");
    app.add_option("--spool", a.spool, "the crash spool directory (default: the collector's configured Spool=)")
        ->type_name("DIR");
    app.add_flag("--json", a.as_json, "print the counters' JSON document");
    app.footer("Exit status: 0 printed; 1 no collector has written counters yet; 2 usage error;\n"
               "3 the spool or its counters cannot be read.");
}

void stats_usage(bool full)
{
    Args a;
    CLI::App app;
    make_app(app, a);
    print_app_usage(full, app, "stats");
}

} // namespace

int stats_main(int argc, char **argv)
{
    Args a;
    CLI::App app;
    make_app(app, a);
    const int rc = parse_verb_options(app, argc, argv, stats_usage);
    if (rc != kParsed)
        return rc;
    if (app.count("--spool") == 0)
        a.spool = configured_spool("stats");
    const std::string &spool_path = a.spool;
    const bool as_json = a.as_json;

    Spool spool;
    std::string err, text;
    if (!spool.open(spool_path, false, &err)) {
        std::fprintf(stderr, "mortix stats: %s\n", err.c_str());
        return kExitSystem;
    }
    if (!spool.read(kStatsFile, &text, &err)) {
        const bool none = errno == ENOENT;
        std::fprintf(stderr, "mortix stats: %s\n",
                     none ? ("no counters in " + spool_path + " yet").c_str() : err.c_str());
        return none ? kExitNoCrash : kExitSystem;
    }
    if (as_json) {
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? kExitOk : kExitSystem;
    }
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        std::fprintf(stderr, "mortix stats: %s: not a counters document\n", kStatsFile);
        return kExitSystem;
    }
    auto num = [&doc](const char *key) -> unsigned long long {
        const auto it = doc.find(key);
        return it != doc.end() && it->is_number_unsigned() ? it->get<unsigned long long>() : 0;
    };
    const nlohmann::json lat = doc.value("release_latency_ms", nlohmann::json::object());
    auto ms = [&lat](const char *key) -> unsigned long long {
        return lat.is_object() ? lat.value(key, 0ull) : 0;
    };
    std::printf("since              %s\n", doc.value("started", std::string("?")).c_str());
    const struct {
        const char *label, *key;
    } rows[] = {{"messages", "messages"},
                {"bad messages", "bad_messages"},
                {"records", "records"},
                {"partial records", "partial_records"},
                {"releases", "releases"},
                {"release failures", "release_failures"},
                {"stored", "stored"},
                {"storage failures", "storage_failures"},
                {"suppressed", "suppressed"},
                {"evicted", "evicted"}};
    for (const auto &r : rows)
        std::printf("%-18s %llu\n", r.label, num(r.key));
    std::printf("%-18s p50 %llu ms, p99 %llu ms, max %llu ms\n", "release latency", ms("p50"),
                ms("p99"), ms("max"));
    const auto lost = doc.find("not_stored");
    if (lost != doc.end() && lost->is_array())
        for (const auto &u : *lost)
            if (u.is_object())
                std::printf("not stored         %s pid %lld: %s\n", u.value("time", std::string("?")).c_str(),
                            u.value("pid", 0ll), u.value("reason", std::string("?")).c_str());
    return std::fflush(stdout) == 0 ? kExitOk : kExitSystem;
}

} // namespace mortix_tool
