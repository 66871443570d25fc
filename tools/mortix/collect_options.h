// What `mortix collect` runs with.  Plain values with their defaults, so
// the command line (and later a configuration file, read before it) can
// fill one of these field by field.
#pragma once

#include <string>

namespace mortix_tool {

constexpr const char *kDefaultSpool = "/var/lib/mortix/crashes";

struct CollectOptions {
    int unit = 0;                      // reads /dev/mortixUNIT
    std::string spool = kDefaultSpool; // where crashes are stored
    unsigned timeout_sec = 30;         // an incomplete record waits this long
    bool syslog = false;               // log lines through syslog(3)
    std::string log_file;              // else append them here; empty: stderr
};

// Seconds between two rewrites of DIR/stats.json while the collector runs.
constexpr unsigned kStatsIntervalSec = 10;

} // namespace mortix_tool
