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

#include <CLI/CLI.hpp>

#include "collect_config.h"
#include "retention.h"
#include "spool_read.h"
#include "tool.h"

namespace mortix_tool {

namespace {

// Applies a command-line override; the message names the option.
bool override_key(CollectConfig *cfg, const char *option, const char *key, const std::string &value)
{
    std::string why;
    if (apply_setting(cfg, key, value, &why))
        return true;
    // apply_setting says "Key=value: reason"; name the option instead.
    const std::string prefix = std::string(key) + "=" + value + ": ";
    if (why.compare(0, prefix.size(), prefix) == 0)
        why.erase(0, prefix.size());
    std::fprintf(stderr, "mortix vacuum: %s %s: %s\n", option, value.c_str(), why.c_str());
    return false;
}

// The spool directory itself, never through a link.
int open_spool(const std::string &dir)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "mortix vacuum: spool %s is a symbolic link; refusing it\n", dir.c_str());
        return -1;
    }
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        std::fprintf(stderr, "mortix vacuum: cannot open spool %s: %s\n", dir.c_str(), std::strerror(errno));
    return fd;
}

struct Args {
    std::string config, spool, max_count, max_use, keep_free, max_age;
};

void make_app(CLI::App &app, Args &a)
{
    app.description("Removes crashes from the spool until it is within its limits: oldest first,\n"
                    "keeping the newest crash of each signature while an older one can go.\n"
                    "Limits not given come from the collector's configuration.  Prints\n"
                    "'removed ID' for each crash removed, and 'removed orphaned file NAME'\n"
                    "for files of a crash whose .json is gone, once they are ten minutes old.");
    app.name("mortix vacuum");
    app.add_option("--config", a.config, "configuration file instead of /etc/mortix/collect.conf")
        ->type_name("FILE");
    app.add_option("--spool", a.spool, "the spool directory (default from the configuration)")
        ->type_name("DIR");
    app.add_option("--max-count", a.max_count, "keep at most N crashes (0: no limit)")->type_name("N");
    app.add_option("--max-use", a.max_use, "keep at most SIZE (like 64M, or 10% of the filesystem)")
        ->type_name("SIZE");
    app.add_option("--keep-free", a.keep_free, "leave SIZE free on the filesystem (like 1M or 15%)")
        ->type_name("SIZE");
    app.add_option("--max-age", a.max_age, "remove crashes older than SEC seconds (0: no limit)")
        ->type_name("SEC");
    app.footer("Exit status: 0 done; 2 usage or configuration error; 3 the spool cannot\n"
               "be read or a crash cannot be removed.");
}

void vacuum_usage(bool full)
{
    Args a;
    CLI::App app;
    make_app(app, a);
    print_app_usage(full, app, "vacuum");
}

} // namespace

int vacuum_main(int argc, char **argv)
{
    Args a;
    CLI::App app;
    make_app(app, a);
    const int rc = parse_verb_options(app, argc, argv, vacuum_usage);
    if (rc != kParsed)
        return rc;
    const std::string &config = a.config, &spool = a.spool, &max_count = a.max_count,
                      &max_use = a.max_use, &keep_free = a.keep_free, &max_age = a.max_age;

    CollectConfig cfg;
    std::string err;
    if (!load_collect_config(config_sources(config), &cfg, &err)) {
        std::fprintf(stderr, "mortix vacuum: %s\n", err.c_str());
        return kExitUsage;
    }
    if ((!spool.empty() && !override_key(&cfg, "--spool", "Spool", spool)) ||
        (!max_count.empty() && !override_key(&cfg, "--max-count", "MaxCount", max_count)) ||
        (!max_use.empty() && !override_key(&cfg, "--max-use", "MaxUse", max_use)) ||
        (!keep_free.empty() && !override_key(&cfg, "--keep-free", "KeepFree", keep_free)) ||
        (!max_age.empty() && !override_key(&cfg, "--max-age", "MaxAgeSec", max_age)))
        return kExitUsage;

    const int dirfd = open_spool(cfg.spool);
    if (dirfd < 0)
        return kExitSystem;
    RetentionResult result;
    const bool ok = enforce_retention(dirfd, retention_limits(cfg), static_cast<int64_t>(std::time(nullptr)),
                                      &result, &err);
    close(dirfd);
    for (const std::string &name : result.orphans)
        std::printf("removed orphaned file %s\n", name.c_str());
    for (const std::string &id : result.evicted)
        std::printf("removed %s\n", id.c_str());
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "mortix vacuum: cannot write the output: %s\n", std::strerror(errno));
        return kExitSystem;
    }
    if (!ok) {
        std::fprintf(stderr, "mortix vacuum: %s\n", err.c_str());
        return kExitSystem;
    }
    return kExitOk;
}

} // namespace mortix_tool
