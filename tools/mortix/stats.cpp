// mortix stats: the collector's counters from DIR/stats.json.
#include <cerrno>
#include <cstdio>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include <CLI/CLI.hpp>

#include "crash_doc.h"
#include "spool.h"
#include "spool_read.h"
#include "tool.h"

namespace mortix_tool {

namespace {

// Prints the counters document of a spool, either as raw text or as a table of labelled lines. The
// options are parsed and the spool opened first, then the document is read into memory; only the
// table path parses it. Fields of the wrong type do not stop the table: their warnings gather in
// one vector while the lines are printed and go to stderr at the end.
struct Args {
    std::string spool;
    bool as_json = false;
};

void make_app(CLI::App &app, Args &a)
{
    app.description("Prints the counters of the collector that uses the spool, as it last wrote\n"
                    "them (every 10 s while it runs, when it stops, and once a crash is stored\n"
                    "after others could not be), and the last crashes it could not store.");
    // The app keeps the addresses of these members and fills them in during the parse, so the Args
    // must stay in place until then.
    add_spool_option(app, &a.spool);
    app.add_flag("--json", a.as_json, "print the counters' JSON document");
    app.footer("Exit status: 0 printed; 1 no collector has written counters yet; 2 usage error;\n"
               "3 the spool or its counters cannot be read.");
}

} // namespace

int stats_main(int argc, char **argv)
{
    constexpr const char *kVerb = "stats";
    Args a;
    CLI::App app;
    make_app(app, a);
    Spool spool;
    const int rc = parse_spool_verb(app, kVerb, argc, argv, &a.spool, &spool);
    if (rc != kParsed)
        return rc;
    std::string err, text;
    if (!spool.read(kStatsFile, &text, &err, kMaxSpoolDocBytes)) {
        // Tested straight after the failed read, before another call can change errno. A missing
        // file gives status 1, other failures give 3.
        if (errno == ENOENT)
            return verb_fail(kVerb, kExitNoCrash, "no counters in " + a.spool + " yet");
        return verb_fail(kVerb, kExitSystem, err);
    }
    if (a.as_json) {
        // The text goes out as read, without being parsed, so a malformed document is not noticed
        // here.
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? kExitOk : kExitSystem;
    }
    nlohmann::ordered_json doc;
    if (!parse_object(text, kStatsFile, &doc, &err))
        return verb_fail(kVerb, kExitSystem, err);
    // Each field by its type; a wrong one is shown as "?" and named.
    std::vector<std::string> warnings;
    const Fields f(doc, kStatsFile, &warnings);
    // A counter the document lacks is one its collector never had: 0.
    auto shown = [](const Fields &fields, const char *key) {
        // Three cases: a readable counter prints its number, one of the wrong type prints "?", and
        // an absent one prints "0".
        const auto v = fields.count(key);
        return v ? std::to_string(*v) : fields.is_wrong(key) ? std::string("?") : std::string("0");
    };
    std::printf("since              %s\n", f.text("started").value_or("?").c_str());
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
        std::printf("%-18s %s\n", r.label, shown(f, r.key).c_str());
    const nlohmann::ordered_json *lat = f.object("release_latency_ms");
    // Stands in for a missing latency object. As a named const object of the same type as *lat, it
    // lets the conditional below yield a reference rather than a temporary copy.
    const nlohmann::ordered_json none = nlohmann::ordered_json::object();
    // Fields keeps a reference: the object must outlive it.
    const Fields l = f.nested(lat != nullptr ? *lat : none, "release_latency_ms");
    std::printf("%-18s p50 %s ms, p99 %s ms, max %s ms\n", "release latency", shown(l, "p50").c_str(),
                shown(l, "p99").c_str(), shown(l, "max").c_str());
    if (const nlohmann::ordered_json *lost = f.array("not_stored")) {
        size_t i = 0;
        for (const auto &u : *lost) {
            // The index goes up here, before the check below, which is why that warning uses i -
            // 1: for the first entry both texts say not_stored[0].
            const Fields e = f.nested(u, "not_stored[" + std::to_string(i++) + "]");
            if (!u.is_object()) {
                warnings.push_back(std::string(kStatsFile) + ": not_stored[" + std::to_string(i - 1) +
                                   "] is not an object; left out");
                continue;
            }
            const auto pid = e.integer("pid");
            std::printf("not stored         %s pid %s: %s\n", e.text("time").value_or("?").c_str(),
                        pid ? std::to_string(*pid).c_str() : "?", e.text("reason").value_or("?").c_str());
        }
    }
    // Warnings come after the table and leave the exit status alone.
    for (const std::string &w : warnings)
        verb_error(kVerb, w);
    // Output is buffered, so a failed write may show only at this flush.
    return std::fflush(stdout) == 0 ? kExitOk : kExitSystem;
}

} // namespace mortix_tool
