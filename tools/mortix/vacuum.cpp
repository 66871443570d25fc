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
#include "tool.h"

namespace mortix_tool {

namespace {

struct Args {
    std::string config;
    std::vector<ConfigOverride> overrides;
};

void make_app(CLI::App &app, Args &a)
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
    app.footer("Exit status: 0 done; 2 usage or configuration error; 3 the spool cannot\n"
               "be read or a crash cannot be removed.");
}

} // namespace

int vacuum_main(int argc, char **argv)
{
    constexpr const char *kVerb = "vacuum";
    Args a;
    CLI::App app;
    make_app(app, a);
    const int rc = parse_verb(app, kVerb, argc, argv);
    if (rc != kParsed)
        return rc;

    CollectConfig cfg;
    std::string err;
    if (!load_collect_config(config_sources(a.config), &cfg, &err) || !apply_overrides(&cfg, a.overrides, &err))
        return verb_fail(kVerb, kExitUsage, err);
    Spool spool;
    if (!spool.open(cfg.spool, false, &err))
        return verb_fail(kVerb, kExitSystem, err);
    RetentionResult result;
    const bool ok = enforce_retention(spool.fd(), retention_limits(cfg), static_cast<int64_t>(std::time(nullptr)),
                                      &result, &err);
    for (const std::string &name : result.orphans)
        std::printf("removed orphaned file %s\n", name.c_str());
    for (const std::string &id : result.evicted)
        std::printf("removed %s\n", id.c_str());
    if (std::fflush(stdout) != 0)
        return verb_fail(kVerb, kExitSystem, std::string("cannot write the output: ") + std::strerror(errno));
    if (!ok)
        return verb_fail(kVerb, kExitSystem, err);
    return kExitOk;
}

} // namespace mortix_tool
