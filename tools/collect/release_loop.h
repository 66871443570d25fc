// The collector's release loop: reads the device, checks and files each
// message, and for every record that completes (or whose time limit
// passes) reads its /proc facts, traces and releases it, logs the release
// and hands the store an owned copy of its messages, from which the store
// makes the text report and everything else.  It never waits on the disk;
// the library's store and records are used on this thread alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collect_config.h"
#include "log.h"
#include "spool.h"

namespace mortix_tool {

// Where the configuration comes from, kept for SIGHUP.
struct Settings {
    CollectConfig cfg;
    ConfigSources sources;
    std::vector<ConfigOverride> overrides;
};

// Runs the daemon on the open device fd and spool until SIGTERM or
// SIGINT (or the device fails), then releases what waits and gives the
// store up to StopTimeoutSec.  Returns the exit status.
int run_collector(Settings &set, int fd, Spool &spool, Log &log, uint64_t first_seq);

} // namespace mortix_tool
