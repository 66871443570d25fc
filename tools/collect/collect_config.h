// The collector's configuration: every key of the [Collect] section with
// its default, loading from the main file and its drop-ins, and printing.
#pragma once

#include <cstdint>
#include <string>

namespace mortix_tool {

constexpr const char *kDefaultSpool = "/var/lib/mortix/crashes";

// Seconds between two rewrites of DIR/stats.json while the collector runs.
constexpr unsigned kStatsIntervalSec = 10;

// A size limit written as bytes ("64M") or as a share of the spool's
// filesystem ("10%").  Zero in either form means no limit.
struct SizeLimit {
    uint64_t bytes = 0;
    unsigned percent = 0;
    bool is_percent = false;

    // The limit in bytes for a filesystem of fs_bytes.
    uint64_t resolve(uint64_t fs_bytes) const;
    bool operator==(const SizeLimit &o) const
    {
        return bytes == o.bytes && percent == o.percent && is_percent == o.is_percent;
    }
};

// What `mortix collect` runs with: the [Collect] keys, filled from the
// files and then from the command line, which overrides them.
struct CollectConfig {
    std::string spool = kDefaultSpool;
    int unit = 0;                  // /dev/mortixUNIT
    unsigned timeout_sec = 30;     // for incomplete records
    uint64_t max_count = 100;      // 0: no limit
    SizeLimit max_use{64u << 20, 0, false};
    SizeLimit keep_free{0, 15, true};
    uint64_t max_age_sec = 30 * 86400; // 0: no limit
    uint64_t rate_limit_interval_sec = 3600; // 0: no rate limit
    uint64_t rate_limit_burst = 5;           // 0: no rate limit
    uint64_t max_report_size = 4u << 20;     // 0: no cap
    bool compress = false;
    // The store's queue between the release and the disk.
    uint64_t max_queue_size = 64u << 20;
    uint64_t max_queue_jobs = 256;
    // After SIGTERM, how long the store may go on with what is queued.
    unsigned stop_timeout_sec = 10;
    std::string user;  // empty: keep the starting user
    std::string group; // empty: the user's primary group
    bool syslog = false;
    // Command line only, never a key: append log lines to this file
    // (re-opened on SIGHUP); empty: standard error.
    std::string log_file;
};

// Where the configuration comes from: the main file (a --config FILE
// replaces it, and must then exist) and the drop-in directory, whose
// *.conf files are read in lexical order.
struct ConfigSources {
    std::string file = "/etc/mortix/collect.conf";
    bool file_required = false;
    std::string dropin_dir = "/etc/mortix/collect.conf.d";
};

// The default sources, with config_option (empty if not given) as --config.
ConfigSources config_sources(const std::string &config_option);

// Sets one key from its text.  On a bad key or value returns false and
// says why in *why, naming the key.  Command-line overrides go through
// here too.
bool apply_setting(CollectConfig *cfg, const std::string &key, const std::string &value, std::string *why);

// Reads one file on top of *cfg.  Errors name "file:line" and the key.
bool load_config_file(const std::string &path, CollectConfig *cfg, std::string *err);

// Defaults, then the main file, then the drop-ins.  On error *cfg is
// left as it was, so a reload keeps the running configuration.
bool load_collect_config(const ConfigSources &src, CollectConfig *cfg, std::string *err);

// The spool the collector is configured with, for the verbs that read it
// when no --spool is given.  A configuration that does not load is named
// on stderr after "mortix VERB: " and the built-in default is used.
std::string configured_spool(const char *verb);

// The effective configuration as a file that loads back to the same.
std::string format_config(const CollectConfig &cfg);

// Size text: digits with an optional K, M, G or T suffix (powers of 1024).
bool parse_size(const std::string &text, uint64_t *out);
std::string format_size(uint64_t bytes);

// A size or, when allow_percent, a percentage from 0% to 100%.
bool parse_size_limit(const std::string &text, bool allow_percent, SizeLimit *out);
std::string format_size_limit(const SizeLimit &limit);

} // namespace mortix_tool
