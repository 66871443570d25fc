// mortix collect: the verb that starts the collector daemon - its
// options, the configuration, the spool, the device and the dropped
// privileges - and hands over to the release loop (tools/collect).
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include "collect_config.h"
#include "log.h"
#include "mortix.h"
#include "privileges.h"
#include "release_loop.h"
#include "spool.h"
#include "tool.h"
#include "unique_fd.h"

namespace mortix_tool {

namespace {

bool storage_errno(int e)
{
    return e == ENOSPC || e == EDQUOT || e == EIO || e == EROFS;
}

// The verb's options; the limits only come from the configuration.
struct Args {
    std::string config, log_file;
    std::vector<ConfigOverride> overrides; // --unit, --spool, --timeout, --syslog
    bool print_config = false;
};

void make_app(CLI::App &app, Args &a)
{
    app.description("Reads the crash-report device as a daemon: releases every crashed task and\n"
                    "stores each crash in the spool (ID.txt, ID.mcap, ID.json), within the\n"
                    "limits of its configuration: /etc/mortix/collect.conf, then\n"
                    "/etc/mortix/collect.conf.d/*.conf; the options below override them.\n"
                    "SIGHUP re-reads the configuration and re-opens the log.");
    app.name("mortix collect");
    app.add_option("--config", a.config, "read FILE instead of /etc/mortix/collect.conf")
        ->type_name("FILE");
    for (const char *key : {"Unit", "Spool", "Timeout", "Syslog"})
        add_config_option(app, key, &a.overrides);
    app.add_option("--log", a.log_file, "append log lines to FILE (re-opened on SIGHUP)")
        ->type_name("FILE");
    app.add_flag("--print-config", a.print_config, "print the effective configuration and exit");
    app.footer("Exit status: 0 after SIGTERM or SIGINT (every waiting record released and\n"
               "queued as partial; the store gets StopTimeoutSec= for what is queued),\n"
               "or after --print-config; 2 usage or configuration error; 3 the spool is\n"
               "refused (a link, writable by others, not ours, not writable by User=),\n"
               "the device cannot be opened or fails.  A read-only or\n"
               "full spool is not refused: each crash is released and logged 'not stored'.");
}

} // namespace

int collect_main(int argc, char **argv)
{
    Args a;
    CLI::App app;
    make_app(app, a);
    const int rc = parse_verb(app, "collect", argc, argv);
    if (rc != kParsed)
        return rc;

    Settings set;
    set.sources = config_sources(a.config);
    std::string err;
    if (!load_collect_config(set.sources, &set.cfg, &err)) {
        std::fprintf(stderr, "mortix collect: %s\n", err.c_str());
        return kExitUsage;
    }
    set.overrides = a.overrides;
    if (!apply_overrides(&set.cfg, set.overrides, &err)) {
        std::fprintf(stderr, "mortix collect: %s\n", err.c_str());
        return kExitUsage;
    }
    set.cfg.log_file = a.log_file;
    CollectConfig &cfg = set.cfg;
    if (a.print_config) {
        std::fputs(format_config(cfg).c_str(), stdout);
        return std::fflush(stdout) == 0 ? kExitOk : kExitSystem;
    }
    Identity identity;
    if (!resolve_identity(cfg.user, cfg.group, &identity, &err)) {
        std::fprintf(stderr, "mortix collect: %s\n", err.c_str());
        return kExitUsage;
    }

    signal(SIGPIPE, SIG_IGN);
    Log log;
    if (!log.open(cfg, &err)) {
        std::fprintf(stderr, "mortix collect: %s\n", err.c_str());
        return kExitSystem;
    }
    Spool spool;
    struct stat st {};
    const bool existed = lstat(cfg.spool.c_str(), &st) == 0;
    if (!spool.open(cfg.spool, true, &err) || !spool.lock(&err)) {
        log.line(LOG_ERR, err);
        return kExitSystem;
    }
    if (fstat(spool.fd(), &st) != 0) {
        log.line(LOG_ERR, "spool " + cfg.spool + ": " + std::strerror(errno));
        return kExitSystem;
    }
    const bool dropping = !identity.user.empty() && identity.uid != geteuid();
    if (!existed && dropping && fchown(spool.fd(), identity.uid, identity.gid) != 0) {
        log.line(LOG_ERR, "spool " + cfg.spool + ": cannot give it to " + identity.user + ": " +
                              std::strerror(errno));
        return kExitSystem;
    }
    if (existed && st.st_uid != 0 && st.st_uid != geteuid() && !(dropping && st.st_uid == identity.uid)) {
        log.line(LOG_ERR, "spool " + cfg.spool + ": owned by uid " + std::to_string(st.st_uid) +
                              ", not by this collector; refusing it");
        return kExitSystem;
    }
    // A read-only or full spool is no reason to leave tasks held: the
    // collector runs and logs each crash it cannot store.
    if (!spool.writable(&err)) {
        if (!storage_errno(errno)) {
            log.line(LOG_ERR, err);
            return kExitSystem;
        }
        log.line(LOG_WARNING, err + "; crashes are released, and stored once it can be written");
    }
    // Numbered on past every crash file, those swept now included.
    const uint64_t first_seq = spool.next_seq();
    if (const size_t swept = spool.sweep())
        log.line(LOG_INFO, "swept " + std::to_string(swept) + " left-over files from " + cfg.spool);

    const std::string node = "/dev/mortix" + std::to_string(cfg.unit);
    const UniqueFd fd(mortix_open(cfg.unit));
    if (!fd.valid()) {
        log.line(LOG_ERR, node + ": " + std::strerror(errno));
        return kExitSystem;
    }
    // ppoll decides when to read; a read never blocks the time limits.
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        log.line(LOG_ERR, node + ": fcntl: " + std::strerror(errno));
        return kExitSystem;
    }
    // The device and the spool are open: nothing more needs root.
    // Each crash checks that the spool's path still names the directory
    // opened, so the dropped user must be able to reach it by that path.
    if (!drop_privileges(identity, &err) || !check_spool_writable(spool.fd(), cfg.spool, &err) ||
        !spool.still_there(&err)) {
        log.line(LOG_ERR, err);
        return kExitSystem;
    }

    log.line(LOG_INFO, "collecting from " + node + " into " + cfg.spool);
    return run_collector(set, fd.get(), spool, log, first_seq);
}

} // namespace mortix_tool
