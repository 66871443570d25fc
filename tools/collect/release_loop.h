// The collector's release loop: reads the device, checks and files each
// message, and for every record that completes (or whose time limit
// passes) reports it into memory, traces and releases it, logs the
// release and hands an owned copy to the store.  It never waits on the
// disk; the library's store and records are used on this thread alone.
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
