// Reading and printing the collector's configuration.  inih does the
// parsing; this file knows the keys and their values.
#include "collect_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include <CLI/CLI.hpp>
#include <ini.h>

#include "tool.h"

namespace mortix_tool {

// Turns configuration text into a CollectConfig and back through one table, kKeys, whose rows pair
// a key with a parser and a printer. load_file feeds a file to inih through read_line; on_key
// hands what inih finds to apply_setting, whose table row checks and stores the value. The loaders
// layer defaults, main file and drop-ins, so a later source wins. Command-line values are only
// collected by add_config_option and take effect in apply_overrides, which has to run after the
// files. keep_restart_keys parses printed values again, so a printer must write text that its own
// parser accepts with the same meaning.
uint64_t SizeLimit::resolve(uint64_t fs_bytes) const
{
    // A byte limit ignores fs_bytes. For a percentage, fs_bytes is split into whole hundreds and a
    // remainder: 1050 bytes at 15% give 10 * 15 = 150 plus 50 * 15 / 100 = 7, so 157.
    if (!is_percent)
        return bytes;
    // Percent of the filesystem, without overflowing on huge ones.
    return fs_bytes / 100 * percent + fs_bytes % 100 * percent / 100;
}

namespace {

enum class Number { kOk, kNotANumber, kOutOfRange };

// Takes plain digits only: a sign, a blank or an empty text is kNotANumber. *out is written on kOk
// alone, so callers can pass a live field and keep its old value on a failure. max must be at
// least 9, or max - d could wrap.
Number parse_number(const std::string &text, uint64_t max, uint64_t *out)
{
    if (text.empty())
        return Number::kNotANumber;
    uint64_t v = 0;
    bool over = false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return Number::kNotANumber;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v * 10 + d can neither pass max nor wrap. With max 100,
        // "101" reaches its last digit with v = 10 against (100 - 1) / 10 = 9 and is over; "100"
        // compares 10 with 10 and passes. The loop goes on after an overflow because a later
        // non-digit still makes the text kNotANumber.
        if (v > (max - d) / 10)
            over = true;
        else
            v = v * 10 + d;
    }
    if (over)
        return Number::kOutOfRange;
    *out = v;
    return Number::kOk;
}

bool parse_uint(const std::string &text, uint64_t max, uint64_t *out)
{
    return parse_number(text, max, out) == Number::kOk;
}

bool parse_bool(const std::string &text, bool *out)
{
    std::string t = text;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7f can be.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t == "yes" || t == "true" || t == "on" || t == "1") {
        *out = true;
        return true;
    }
    if (t == "no" || t == "false" || t == "off" || t == "0") {
        *out = false;
        return true;
    }
    return false;
}

const char *yes_no(bool b)
{
    return b ? "yes" : "no";
}

} // namespace

namespace {

// Splits off one suffix letter and scales by a shift: "64M" is 64 << 20 = 67108864. Anything else
// after the digits, as in "64MB" or "1.5G", ends as kNotANumber.
Number parse_size_number(const std::string &text, uint64_t *out)
{
    if (text.empty())
        return Number::kNotANumber;
    unsigned shift = 0;
    std::string digits = text;
    switch (text.back()) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    default: break;
    }
    // A lone "K" leaves no digits here, and parse_number refuses the empty text.
    if (shift != 0)
        digits.pop_back();
    uint64_t v = 0;
    // The bound is the largest count that survives the shift, so v << shift loses no bits. For T
    // it is UINT64_MAX >> 40 = 16777215, the figure that the out-of-range messages below quote.
    const Number n = parse_number(digits, UINT64_MAX >> shift, &v);
    if (n == Number::kOk)
        *out = v << shift;
    return n;
}

} // namespace

bool parse_size(const std::string &text, uint64_t *out)
{
    return parse_size_number(text, out) == Number::kOk;
}

std::string format_size(uint64_t bytes)
{
    static const char units[] = "KMGT";
    int unit = -1;
    // Moves up a unit only while the division is exact, so parse_size reads back the same number:
    // 67108864 becomes 65536K and then 64M, while 1536 stays "1536". Without the zero test, 0
    // would climb to "0T". T is the last unit, so larger values keep a bigger count, such as
    // 1024T.
    while (unit < 3 && bytes != 0 && bytes % 1024 == 0) {
        bytes /= 1024;
        unit++;
    }
    std::string s = std::to_string(bytes);
    if (unit >= 0)
        s += units[unit];
    return s;
}

bool parse_size_limit(const std::string &text, bool allow_percent, SizeLimit *out)
{
    // The number before the sign is capped at 100, and a bare "%" fails as an empty number.
    // Without allow_percent the text goes on to parse_size, which refuses the sign.
    if (allow_percent && !text.empty() && text.back() == '%') {
        uint64_t p = 0;
        if (!parse_uint(text.substr(0, text.size() - 1), 100, &p))
            return false;
        *out = SizeLimit{0, static_cast<unsigned>(p), true};
        return true;
    }
    uint64_t b = 0;
    if (!parse_size(text, &b))
        return false;
    *out = SizeLimit{b, 0, false};
    return true;
}

std::string format_size_limit(const SizeLimit &limit)
{
    return limit.is_percent ? std::to_string(limit.percent) + "%" : format_size(limit.bytes);
}

namespace {

// The longest value a line of ours may carry: a path's limit.
constexpr size_t kMaxValue = 4095;

// The keys' parsers and printers, by kind.

template <typename T, T CollectConfig::*F, uint64_t Lo, uint64_t Hi>
bool number_key(CollectConfig *cfg, const std::string &value, std::string *why, const char *what)
{
    uint64_t n = 0;
    // Parsed against the full 64-bit range first, so bad text and a bad range get different
    // messages: Timeout=abc is "not a number of seconds...", Timeout=0 is "out of range: 1 to
    // 86400".
    const Number r = parse_number(value, UINT64_MAX, &n);
    if (r == Number::kNotANumber) {
        *why = std::string("not ") + what;
        return false;
    }
    if (r == Number::kOutOfRange || n < Lo || n > Hi) {
        *why = "out of range: " + std::to_string(Lo) + " to " + std::to_string(Hi);
        return false;
    }
    // Lossless only as long as Hi fits in T; keep that in mind when widening a range in the table.
    cfg->*F = static_cast<T>(n);
    return true;
}

template <typename T, T CollectConfig::*F>
std::string print_number(const CollectConfig &cfg)
{
    return std::to_string(cfg.*F);
}

template <uint64_t CollectConfig::*F>
bool size_key(CollectConfig *cfg, const std::string &value, std::string *why, const char *what)
{
    // Goes straight into the field, which keeps its old value on a failure because
    // parse_size_number stores on kOk alone.
    const Number r = parse_size_number(value, &(cfg->*F));
    if (r == Number::kOk)
        return true;
    *why = r == Number::kOutOfRange ? std::string("out of range: at most 16777215T") : std::string("not ") + what;
    return false;
}

template <uint64_t CollectConfig::*F>
std::string print_size(const CollectConfig &cfg)
{
    return format_size(cfg.*F);
}

template <SizeLimit CollectConfig::*F>
bool size_limit_key(CollectConfig *cfg, const std::string &value, std::string *why)
{
    if (parse_size_limit(value, true, &(cfg->*F)))
        return true;
    // The value is already refused; this second parse only picks the message, and n is dropped.
    // "150%" has a number before its sign, so it is out of range, while "x%" is not a percentage
    // at all.
    uint64_t n = 0;
    const bool percent = !value.empty() && value.back() == '%';
    if (percent ? parse_number(value.substr(0, value.size() - 1), UINT64_MAX, &n) != Number::kNotANumber
                : parse_size_number(value, &n) == Number::kOutOfRange)
        *why = percent ? "out of range: 0% to 100%" : "out of range: at most 16777215T";
    else
        *why = "not a size (like 64M) or a percentage (like 10%)";
    return false;
}

template <SizeLimit CollectConfig::*F>
std::string print_size_limit(const CollectConfig &cfg)
{
    return format_size_limit(cfg.*F);
}

template <bool CollectConfig::*F>
bool bool_key(CollectConfig *cfg, const std::string &value, std::string *why)
{
    if (parse_bool(value, &(cfg->*F)))
        return true;
    *why = "not yes or no";
    return false;
}

template <bool CollectConfig::*F>
std::string print_bool(const CollectConfig &cfg)
{
    return yes_no(cfg.*F);
}

template <std::string CollectConfig::*F>
bool name_key(CollectConfig *cfg, const std::string &value, std::string *why)
{
    // An empty name passes, as that is the default of User and Group. A ':' separates the fields
    // of the passwd and group files, so a name there cannot contain one.
    if (value.size() > 255 || value.find_first_of(" \t:/;#") != std::string::npos) {
        *why = "not a user or group name";
        return false;
    }
    cfg->*F = value;
    return true;
}

template <std::string CollectConfig::*F>
std::string print_text(const CollectConfig &cfg)
{
    return cfg.*F;
}

bool spool_key(CollectConfig *cfg, const std::string &value, std::string *why)
{
    if (value.empty() || value[0] != '/') {
        *why = "not an absolute path";
        return false;
    }
    // What --print-config writes must load back the same: a file's value
    // ends at " ;" (a comment), loses blanks at its end, and is one line.
    if (value.size() > kMaxValue) {
        *why = "longer than " + std::to_string(kMaxValue) + " characters";
        return false;
    }
    for (size_t i = 0; i < value.size(); ++i) {
        // Unsigned, so that the bytes of UTF-8 text, 0x80 and up, do not compare as negative and
        // count as control characters.
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f) {
            *why = "contains a control character";
            return false;
        }
        // value[i - 1] exists because the first character is known to be '/', so i is at least 1
        // at a ';'. "/var/a;b" is accepted and "/var/a ;b" is refused.
        if (c == ';' && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
            *why = "contains a blank before ';', which a configuration file reads as a comment";
            return false;
        }
    }
    if (value.back() == ' ' || value.back() == '\t') {
        *why = "ends in a blank, which a configuration file drops";
        return false;
    }
    cfg->spool = value;
    return true;
}

bool compress_key(CollectConfig *cfg, const std::string &value, std::string *why)
{
    // The word is parsed before the build is considered, so Compress=no is valid without zstd too,
    // and a misspelt word gets the usual yes-or-no message.
    if (!bool_key<&CollectConfig::compress>(cfg, value, why))
        return false;
#ifndef MORTIX_HAVE_ZSTD
    if (cfg->compress) {
        *why = "this build has no zstd compression";
        return false;
    }
#endif
    return true;
}

// Expands to two initialisers, the parse and the print member of a ConfigKey, so both name the
// same field. The lambda captures nothing, which lets it convert to the plain function pointer in
// the row; lo and hi become template arguments and must be constants.
#define MORTIX_NUMBER(T, field, lo, hi, what)                                              \
    [](CollectConfig *c, const std::string &v, std::string *w) {                           \
        return number_key<T, &CollectConfig::field, lo, hi>(c, v, w, what);                \
    },                                                                                     \
        print_number<T, &CollectConfig::field>
#define MORTIX_SIZE(field, what)                                                           \
    [](CollectConfig *c, const std::string &v, std::string *w) {                           \
        return size_key<&CollectConfig::field>(c, v, w, what);                             \
    },                                                                                     \
        print_size<&CollectConfig::field>

// The row order is the order of --print-config and of the lines from keep_restart_keys. A row with
// a null option can be set only from a file; a null value_name beside an option makes it a flag.
// The restart member decides whether a reload may change the key. Ranges are stated twice in some
// rows, in the bounds and in the message text, and have to be changed together.
const std::vector<ConfigKey> kKeys = {
    {"Spool", "--spool", "DIR", "the crash spool directory (Spool=)", true, spool_key,
     print_text<&CollectConfig::spool>},
    {"Unit", "--unit", "N", "read /dev/mortixN (Unit=)", true,
     MORTIX_NUMBER(int, unit, 0, INT32_MAX, "a unit number (0 or more)")},
    {"Timeout", "--timeout", "SEC", "seconds an incomplete record waits from its first message (Timeout=)", false,
     MORTIX_NUMBER(unsigned, timeout_sec, 1, 86400, "a number of seconds from 1 to 86400")},
    {"MaxCount", "--max-count", "N", "keep at most N crashes (0: no limit)", false,
     MORTIX_NUMBER(uint64_t, max_count, 0, UINT32_MAX, "a whole number (0: no limit)")},
    {"MaxUse", "--max-use", "SIZE", "keep at most SIZE (like 64M, or 10% of the filesystem)", false,
     size_limit_key<&CollectConfig::max_use>, print_size_limit<&CollectConfig::max_use>},
    {"KeepFree", "--keep-free", "SIZE", "leave SIZE free on the filesystem (like 1M or 15%)", false,
     size_limit_key<&CollectConfig::keep_free>, print_size_limit<&CollectConfig::keep_free>},
    {"MaxAgeSec", "--max-age", "SEC", "remove crashes older than SEC seconds (0: no limit)", false,
     MORTIX_NUMBER(uint64_t, max_age_sec, 0, UINT32_MAX, "a number of seconds (0: no limit)")},
    {"RateLimitIntervalSec", nullptr, nullptr, nullptr, false,
     MORTIX_NUMBER(uint64_t, rate_limit_interval_sec, 0, UINT32_MAX, "a number of seconds (0: no rate limit)")},
    {"RateLimitBurst", nullptr, nullptr, nullptr, false,
     MORTIX_NUMBER(uint64_t, rate_limit_burst, 0, UINT32_MAX, "a whole number (0: no rate limit)")},
    {"MaxReportSize", nullptr, nullptr, nullptr, false, MORTIX_SIZE(max_report_size, "a size (like 4M; 0: no cap)")},
    {"MaxQueueSize", nullptr, nullptr, nullptr, false, MORTIX_SIZE(max_queue_size, "a size (like 64M)")},
    {"MaxQueueJobs", nullptr, nullptr, nullptr, false,
     MORTIX_NUMBER(uint64_t, max_queue_jobs, 1, 1000000, "a whole number from 1 to 1000000")},
    {"StopTimeoutSec", nullptr, nullptr, nullptr, false,
     MORTIX_NUMBER(uint64_t, stop_timeout_sec, 0, 3600, "a number of seconds from 0 to 3600")},
    {"Compress", nullptr, nullptr, nullptr, false, compress_key, print_bool<&CollectConfig::compress>},
    {"ProcFacts", nullptr, nullptr, nullptr, false, bool_key<&CollectConfig::proc_facts>,
     print_bool<&CollectConfig::proc_facts>},
    {"Journal", nullptr, nullptr, nullptr, false,
     [](CollectConfig *c, const std::string &v, std::string *w) {
         if (parse_journal_mode(v, &c->journal))
             return true;
         *w = "not auto, yes or no";
         return false;
     },
     [](const CollectConfig &c) { return std::string(journal_mode_name(c.journal)); }},
    {"User", nullptr, nullptr, nullptr, true, name_key<&CollectConfig::user>, print_text<&CollectConfig::user>},
    {"Group", nullptr, nullptr, nullptr, true, name_key<&CollectConfig::group>, print_text<&CollectConfig::group>},
    {"Syslog", "--syslog", nullptr, "log through syslog(3) instead of standard error (Syslog=)", false,
     bool_key<&CollectConfig::syslog>, print_bool<&CollectConfig::syslog>},
};

#undef MORTIX_NUMBER
#undef MORTIX_SIZE

} // namespace

// Compares with the names journal_mode_name prints, so the two directions cannot drift apart. A
// new mode has to be added to this list as well. Case matters here, unlike for the yes-or-no keys:
// "Yes" is refused.
bool parse_journal_mode(const std::string &text, JournalMode *out)
{
    for (JournalMode m : {JournalMode::Auto, JournalMode::Yes, JournalMode::No})
        if (text == journal_mode_name(m)) {
            *out = m;
            return true;
        }
    return false;
}

const char *journal_mode_name(JournalMode mode)
{
    switch (mode) {
    case JournalMode::Yes:
        return "yes";
    case JournalMode::No:
        return "no";
    case JournalMode::Auto:
        break;
    }
    return "auto";
}

const std::vector<ConfigKey> &config_keys()
{
    return kKeys;
}

// Key names are matched exactly, case included. The pointer goes into kKeys, which is constant, so
// it stays valid while the program runs.
const ConfigKey *find_config_key(const std::string &key)
{
    for (const ConfigKey &k : kKeys)
        if (key == k.key)
            return &k;
    return nullptr;
}

const ConfigKey *find_config_option(const std::string &option)
{
    // The null test comes first because comparing a std::string with a null pointer is undefined,
    // and many rows have no option.
    for (const ConfigKey &k : kKeys)
        if (k.option != nullptr && option == k.option)
            return &k;
    return nullptr;
}

bool apply_setting(CollectConfig *cfg, const std::string &key, const std::string &value, std::string *why)
{
    const ConfigKey *k = find_config_key(key);
    if (k == nullptr) {
        *why = "unknown key '" + key + "'";
        return false;
    }
    // The row's parser gives the bare reason; the key and value are put in front here, so a parser
    // need not know which key it serves.
    if (k->parse(cfg, value, why))
        return true;
    *why = key + "=" + value + ": " + *why;
    return false;
}

void add_config_option(CLI::App &app, const char *key, std::vector<ConfigOverride> *overrides)
{
    // An unknown key, or one without an option, adds nothing and reports nothing.
    const ConfigKey *k = find_config_key(key);
    if (k == nullptr || k->option == nullptr)
        return;
    const std::string option = k->option;
    if (k->value_name == nullptr) {
        // The callbacks run when app parses the command line, so *overrides must still exist then;
        // option is captured by value and outlives this call. A flag is stored as "yes", which
        // lets apply_overrides treat it like a typed value.
        app.add_flag_callback(option, [overrides, option] { overrides->push_back({option, "yes"}); }, k->help);
        return;
    }
    app.add_option_function<std::string>(
           option, [overrides, option](const std::string &value) { overrides->push_back({option, value}); }, k->help)
        ->type_name(k->value_name);
}

// Values are checked here, not when the command line is parsed, so the same list can be applied
// again after a reload. Of two overrides for one option the later wins. Those before a failing one
// stay applied to *cfg.
bool apply_overrides(CollectConfig *cfg, const std::vector<ConfigOverride> &overrides, std::string *err)
{
    for (const ConfigOverride &o : overrides) {
        const ConfigKey *k = find_config_option(o.option);
        std::string why;
        if (k == nullptr) {
            *err = o.option + ": no such option";
            return false;
        }
        if (!k->parse(cfg, o.value, &why)) {
            *err = o.option + " " + o.value + ": " + why;
            return false;
        }
    }
    return true;
}

std::vector<std::string> keep_restart_keys(CollectConfig *next, const CollectConfig &running)
{
    std::vector<std::string> lines;
    for (const ConfigKey &k : kKeys) {
        if (!k.restart)
            continue;
        // Comparing printed text gives one test for fields of any type. Both strings are taken
        // before next changes: with Unit going from 0 to 1, the line reads "Unit=1 needs a
        // restart; keeping 0", and then "0" is parsed back into next.
        const std::string now = k.print(*next), was = k.print(running);
        if (now == was)
            continue;
        lines.push_back(std::string(k.key) + "=" + now + " needs a restart; keeping " + was);
        std::string why;
        k.parse(next, was, &why);
    }
    return lines;
}

namespace {

// Shared by read_line and on_key during one ini_parse_stream call, which gets it both as the
// stream and as the user pointer. cfg is a working copy, so a file that fails halfway leaves the
// caller's configuration alone.
struct ParseState {
    FILE *file = nullptr;
    const std::string *path = nullptr;
    CollectConfig cfg;
    int line = 0;     // the line inih is working on
    int err_line = 0; // where the first error was found
    std::string err;
    // Values of lines longer than inih's buffer, handed over by index.
    std::vector<std::string> long_values;
};

// Marks a value kept in ParseState::long_values: "\x01INDEX".
constexpr char kLongValue = '\x01';

std::string trim(const std::string &s)
{
    const size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// Hands inih one line at a time so the handler knows its line number.
// Leading blanks are dropped: a key's value never continues on the next
// line.  A line longer than inih's buffer is read here: a comment becomes
// an empty line, a key=value line the key with its value kept aside, as
// inih would take it (up to a blank and ';', blanks trimmed).
char *read_line(char *str, int num, void *stream)
{
    auto *st = static_cast<ParseState *>(stream);
    std::string line;
    int c;
    // Reads up to the newline whatever the length, so one call takes exactly one line of the file.
    // That keeps st->line equal to inih's own count, which load_file relies on when it compares
    // error lines.
    while ((c = std::fgetc(st->file)) != EOF) {
        line += static_cast<char>(c);
        if (c == '\n')
            break;
    }
    if (line.empty())
        return nullptr;
    st->line++;
    const size_t start = line.find_first_not_of(" \t");
    // inih would take an indented line after a key as more of that key's value. A line of blanks
    // keeps just its newline and counts as empty.
    line.erase(0, start == std::string::npos ? line.size() : start);
    if (line.size() >= static_cast<size_t>(num)) {
        // The 24 is the room needed after the key: '=', the marker, up to 20 digits of index, the
        // newline and the final null are 1 + 1 + 20 + 1 + 1. A key too long for that falls through
        // to the last branch.
        const size_t eq = line.find('=');
        if (line[0] == ';' || line[0] == '#') {
            line = "\n";
        } else if (eq != std::string::npos && eq + 24 < static_cast<size_t>(num)) {
            std::string value = line.substr(eq + 1);
            // Starts at 1 because a ';' opens a comment only after a blank, so one directly behind
            // the '=' belongs to the value.
            for (size_t i = 1; i < value.size(); ++i)
                if (value[i] == ';' && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
                    value.resize(i);
                    break;
                }
            st->long_values.push_back(trim(value));
            line = line.substr(0, eq + 1) + kLongValue + std::to_string(st->long_values.size() - 1) + "\n";
        } else {
            // Neither: inih says it is no key=value line.
            line = "?\n";
        }
    }
    // Fits with its null: a line of num characters or more was replaced above by a shorter one.
    std::memcpy(str, line.c_str(), line.size() + 1);
    return str;
}

int on_key(void *user, const char *section, const char *name, const char *value)
{
    auto *st = static_cast<ParseState *>(user);
    // inih goes on after a failed key unless built to stop, so later calls return at once and the
    // first message survives.
    if (!st->err.empty())
        return 0;
    std::string why;
    std::string text = value;
    if (!text.empty() && text[0] == kLongValue) {
        // The index was written by read_line, which stores the value before inih sees the line.
        const size_t i = std::strtoul(text.c_str() + 1, nullptr, 10);
        text = i < st->long_values.size() ? st->long_values[i] : std::string();
    }
    if (std::strcmp(section, "Collect") != 0)
        why = std::string("key '") + name + "' is outside the [Collect] section";
    else if (apply_setting(&st->cfg, name, text, &why))
        return 1;
    st->err = *st->path + ":" + std::to_string(st->line) + ": " + why;
    st->err_line = st->line;
    return 0;
}

// Reads path on top of *cfg; a missing file is fine when missing_ok.
// Only a regular file: not a device that never ends, not a FIFO that
// never opens.
bool load_file(const std::string &path, bool missing_ok, CollectConfig *cfg, std::string *err)
{
    // O_NONBLOCK lets the open of a FIFO return without a writer, so that the type check below can
    // refuse it.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && missing_ok)
            return true;
        *err = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st_buf {};
    if (fstat(fd, &st_buf) != 0 || !S_ISREG(st_buf.st_mode)) {
        close(fd);
        *err = path + ": not a regular file";
        return false;
    }
    // From here the stream owns fd, and fclose closes both; only a failed fdopen leaves fd to be
    // closed by hand.
    FILE *f = fdopen(fd, "r");
    if (f == nullptr) {
        close(fd);
        *err = path + ": " + std::strerror(errno);
        return false;
    }
    ParseState st;
    st.file = f;
    st.path = &path;
    st.cfg = *cfg;
    const int rc = ini_parse_stream(read_line, &st, on_key, &st);
    // Has to be asked before fclose, which ends the stream. inih takes a failed read for the end
    // of the file, so without this a cut-off file would load as complete.
    const bool read_failed = std::ferror(f) != 0;
    std::fclose(f);
    if (rc > 0 && (st.err.empty() || rc < st.err_line))
        st.err = path + ":" + std::to_string(rc) + ": not a key=value line or [section]";
    else if (rc == -2)
        st.err = path + ": out of memory";
    else if (read_failed && st.err.empty())
        st.err = path + ": read error";
    if (!st.err.empty()) {
        *err = st.err;
        return false;
    }
    *cfg = st.cfg;
    return true;
}

// The drop-ins to read, in order: regular files named *.conf (through a
// link to one too); anything else, a dangling link included, is skipped.
bool dropin_files(const std::string &dir, std::vector<std::string> *paths, std::string *err)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared first and saved before closedir can change it.
        errno = 0;
        while (struct dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            // Skips hidden files; the size test leaves out names too short to have anything before
            // ".conf".
            if (name[0] != '.' && name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
                names.push_back(name);
        }
        const int read_errno = errno;
        closedir(d);
        if (read_errno != 0) {
            *err = dir + ": " + std::strerror(read_errno);
            return false;
        }
    } else if (errno != ENOENT) {
        *err = dir + ": " + std::strerror(errno);
        return false;
    }
    // readdir gives no useful order, and order decides which drop-in wins. Names compare byte by
    // byte, so "10-a.conf" comes before "9-b.conf" and the latter overrides it.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            paths->push_back(path);
    }
    return true;
}

} // namespace

ConfigSources config_sources(const std::string &config_option)
{
    ConfigSources src;
    // A file named by the user must exist, while the default one may be missing.
    if (!config_option.empty()) {
        src.file = config_option;
        src.file_required = true;
    }
    return src;
}

bool load_config_file(const std::string &path, CollectConfig *cfg, std::string *err)
{
    return load_file(path, false, cfg, err);
}

bool load_collect_config(const ConfigSources &src, CollectConfig *cfg, std::string *err)
{
    // Starts from the defaults rather than from *cfg, so a key deleted from the files returns to
    // its default on a reload. Overrides are not part of this and have to be applied again
    // afterwards.
    CollectConfig next;
    std::vector<std::string> paths;
    if (!load_file(src.file, !src.file_required, &next, err) || !dropin_files(src.dropin_dir, &paths, err))
        return false;
    for (const std::string &path : paths)
        if (!load_file(path, false, &next, err))
            return false;
    *cfg = next;
    return true;
}

void load_collect_config_lenient(const ConfigSources &src, CollectConfig *cfg, std::vector<std::string> *errors)
{
    CollectConfig next;
    std::string err;
    // Each file loads whole or not at all.
    if (!load_file(src.file, !src.file_required, &next, &err))
        errors->push_back(err);
    std::vector<std::string> paths;
    // When the directory cannot be read to its end, paths stays empty, so no drop-in is used
    // rather than a part of them.
    if (!dropin_files(src.dropin_dir, &paths, &err))
        errors->push_back(err);
    for (const std::string &path : paths)
        if (!load_file(path, false, &next, &err))
            errors->push_back(err);
    *cfg = next;
}

std::string format_config(const CollectConfig &cfg)
{
    std::string s = "[Collect]\n";
    for (const ConfigKey &k : kKeys)
        s += std::string(k.key) + "=" + k.print(cfg) + "\n";
    return s;
}

std::string configured_spool(const char *verb)
{
    CollectConfig cfg;
    std::vector<std::string> errors;
    // Settings that did load still count: with a broken drop-in, the spool of the main file is
    // used. The warnings come after loading because they name the spool finally chosen.
    load_collect_config_lenient(config_sources(""), &cfg, &errors);
    for (const std::string &err : errors)
        verb_error(verb, err + "; left out, using the spool " + cfg.spool);
    return cfg.spool;
}

} // namespace mortix_tool
