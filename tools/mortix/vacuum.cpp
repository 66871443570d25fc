// mortix vacuum: applies the spool's retention limits now, as the
// collector does before and after each crash it stores.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "collect_config.h"
#include "retention.h"
#include "spool.h"
#include "spool_read.h"
#include "time_arg.h"
#include "tool.h"

namespace mortix_tool {

namespace {

// Applies the retention limits to the spool once and lists what was removed. Limits come from the
// configuration, then the command line's overrides, then --before, which can only tighten the age
// limit. One clock reading, taken before the parse, serves the time option, the check that its
// time is past and the removal itself. Options and configuration are checked before the spool is
// opened, so an error in them removes nothing.
struct Args {
    std::string config, before_text;
    // Set by the option's check during the parse; before_text keeps the user's own words for the
    // error message.
    time_t before = 0;
    std::vector<ConfigOverride> overrides;
};

void make_app(CLI::App &app, Args &a, time_t now)
{
    app.description("Removes crashes from the spool until it is within its limits: oldest first,\n"
                    "keeping the newest crash of each signature while an older one can go.\n"
                    "Limits not given come from the collector's configuration.  Prints\n"
                    "'removed ID' for each crash removed, and 'removed orphaned file NAME'\n"
                    "for files of a crash whose .json is gone, once they are ten minutes old.");
    app.add_option("--config", a.config, "configuration file instead of /etc/mortix/collect.conf")
        ->type_name("FILE");
    for (const char *key : {"Spool", "MaxCount", "MaxUse", "KeepFree", "MaxAgeSec"})
        add_config_option(app, key, &a.overrides);
    app.add_option("--before", a.before_text, "also remove every crash from before TIME (as list --since takes it)")
        ->check(time_option(now, &a.before))
        ->type_name("TIME");
    app.footer("Exit status: 0 done; 2 usage or configuration error; 3 the spool cannot\n"
               "be read or a crash cannot be removed.");
}

} // namespace

int vacuum_main(int argc, char **argv)
{
    constexpr const char *kVerb = "vacuum";
    Args a;
    CLI::App app;
    const time_t now = std::time(nullptr);
    make_app(app, a, now);
    const int rc = parse_verb(app, kVerb, argc, argv);
    if (rc != kParsed)
        return rc;
    // Older than TIME is an age limit taken from now; the stricter of it
    // and MaxAgeSec holds.
    uint64_t before_age = 0;
    if (app.count("--before") != 0) {
        // A time equal to now is refused too: it would give an age of 0, which below means that
        // --before was not given.
        if (a.before >= now)
            return verb_usage_error(app, kVerb, "--before: " + a.before_text + " is not in the past");
        before_age = static_cast<uint64_t>(now - a.before);
    }

    CollectConfig cfg;
    std::string err;
    // The order matters: overrides go on top of the loaded configuration, and are not tried when
    // loading failed.
    if (!load_collect_config(config_sources(a.config), &cfg, &err) || !apply_overrides(&cfg, a.overrides, &err))
        return verb_fail(kVerb, kExitUsage, err);
    Spool spool;
    if (!spool.open(cfg.spool, false, &err))
        return verb_fail(kVerb, kExitSystem, err);
    RetentionLimits limits = retention_limits(cfg);
    // A max_age_sec of 0 means no age limit, so it needs its own test. With --before one day back,
    // before_age is 86400: it replaces 0 or 604800, but a configured 3600 stays.
    if (before_age != 0 && (limits.max_age_sec == 0 || before_age < limits.max_age_sec))
        limits.max_age_sec = before_age;
    RetentionResult result;
    // The outcome is kept, not acted on yet, so that removals made before a failure are still
    // printed.
    const bool ok = enforce_retention(spool.fd(), limits, static_cast<int64_t>(now), &result, &err);
    for (const std::string &name : result.orphans)
        std::printf("removed orphaned file %s\n", name.c_str());
    for (const std::string &id : result.evicted)
        std::printf("removed %s\n", id.c_str());
    // Comes before the test of ok, so when both fail the output error is the one reported.
    if (std::fflush(stdout) != 0)
        return verb_fail(kVerb, kExitSystem, std::string("cannot write the output: ") + std::strerror(errno));
    if (!ok)
        return verb_fail(kVerb, kExitSystem, err);
    return kExitOk;
}

} // namespace mortix_tool
