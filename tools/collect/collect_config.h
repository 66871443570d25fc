// The collector's configuration: every key of the [Collect] section with
// its default, loading from the main file and its drop-ins, and printing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
} // namespace CLI

namespace mortix_tool {

// Journal=: auto sends a stored crash's entry when the journal's socket is
// there, yes always tries (a failure is logged), no never.
enum class JournalMode { Auto, Yes, No };
bool parse_journal_mode(const std::string &text, JournalMode *out);
const char *journal_mode_name(JournalMode mode);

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
    uint64_t max_queue_size = 64u << 20;     // bytes of crashes waiting for the store
    uint64_t max_queue_jobs = 256;           // crashes waiting for the store
    uint64_t stop_timeout_sec = 10;          // the store's drain at a stop
    bool compress = false;
    bool proc_facts = true; // read /proc for a record while its tasks are held
    JournalMode journal = JournalMode::Auto;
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

// One key of the [Collect] section: its name, the command-line option
// that overrides it (null: none), its value's name and --help text, whether a
// change needs a restart, and how it is parsed and printed.  The one
// table of keys: the files, --print-config, the overrides and the reload
// all go through it.
struct ConfigKey {
    const char *key;
    const char *option;
    const char *value_name; // in --help: "N", "SIZE"; null: a flag, no value
    const char *help;
    bool restart;
    // Sets the key from value; on a bad value says why (without the key).
    bool (*parse)(CollectConfig *cfg, const std::string &value, std::string *why);
    std::string (*print)(const CollectConfig &cfg);
};

// Every key, in the order --print-config prints them.
const std::vector<ConfigKey> &config_keys();
// The key named key or the key of option ("--max-count"); null when none.
const ConfigKey *find_config_key(const std::string &key);
const ConfigKey *find_config_option(const std::string &option);

// Sets one key from its text.  On a bad key or value returns false and
// says why in *why, naming the key: "MaxCount=ten: not a whole number".
bool apply_setting(CollectConfig *cfg, const std::string &key, const std::string &value, std::string *why);

// A command-line override (option, value), kept for a reload.
struct ConfigOverride {
    std::string option;
    std::string value;
};

// Adds the option of key to app (its help from the table), collected
// into *overrides in command-line order.  A flag (Syslog) takes no value.
void add_config_option(CLI::App &app, const char *key, std::vector<ConfigOverride> *overrides);

// Applies the overrides on top of *cfg; an error names the option:
// "--max-count ten: not a whole number (0: no limit)".
bool apply_overrides(CollectConfig *cfg, const std::vector<ConfigOverride> &overrides, std::string *err);

// What a reload keeps: each key that needs a restart and differs in next
// is set back to running, with a line that says so for the log.
std::vector<std::string> keep_restart_keys(CollectConfig *next, const CollectConfig &running);

// Reads one file on top of *cfg.  Errors name "file:line" and the key.
// Only a regular file is read.
bool load_config_file(const std::string &path, CollectConfig *cfg, std::string *err);

// Defaults, then the main file, then the drop-ins (those that are not
// regular files, dangling links among them, are skipped).  On error *cfg
// is left as it was, so a reload keeps the running configuration.
bool load_collect_config(const ConfigSources &src, CollectConfig *cfg, std::string *err);

// The same, but a file that does not load is left out and named in
// *errors; *cfg is what the others set.  For the verbs that only need to
// find the spool.
void load_collect_config_lenient(const ConfigSources &src, CollectConfig *cfg, std::vector<std::string> *errors);

// The spool the collector is configured with, for the verbs that read it
// when no --spool is given.  A file that does not load is named on stderr
// after "mortix VERB: ", and the others are used.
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
