// Reading and printing the collector's configuration.  inih does the
// parsing; this file knows the keys and their values.
#include "collect_config.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include <ini.h>

namespace mortix_tool {

uint64_t SizeLimit::resolve(uint64_t fs_bytes) const
{
    if (!is_percent)
        return bytes;
    // Percent of the filesystem, without overflowing on huge ones.
    return fs_bytes / 100 * percent + fs_bytes % 100 * percent / 100;
}

namespace {

bool parse_uint(const std::string &text, uint64_t max, uint64_t *out)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

bool parse_bool(const std::string &text, bool *out)
{
    std::string t = text;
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

bool parse_size(const std::string &text, uint64_t *out)
{
    if (text.empty())
        return false;
    unsigned shift = 0;
    std::string digits = text;
    switch (text.back()) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    default: break;
    }
    if (shift != 0)
        digits.pop_back();
    uint64_t v = 0;
    if (!parse_uint(digits, UINT64_MAX >> shift, &v))
        return false;
    *out = v << shift;
    return true;
}

std::string format_size(uint64_t bytes)
{
    static const char units[] = "KMGT";
    int unit = -1;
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

bool apply_setting(CollectConfig *cfg, const std::string &key, const std::string &value, std::string *why)
{
    auto bad = [&](const char *expected) {
        *why = key + "=" + value + ": " + expected;
        return false;
    };
    auto number = [&](uint64_t max, uint64_t *out) {
        return parse_uint(value, max, out);
    };
    uint64_t n = 0;
    if (key == "Spool") {
        if (value.empty() || value[0] != '/')
            return bad("not an absolute path");
        cfg->spool = value;
    } else if (key == "Unit") {
        if (!number(INT_MAX, &n))
            return bad("not a unit number (0 or more)");
        cfg->unit = static_cast<int>(n);
    } else if (key == "Timeout") {
        if (!number(86400, &n) || n == 0)
            return bad("not a number of seconds from 1 to 86400");
        cfg->timeout_sec = static_cast<unsigned>(n);
    } else if (key == "MaxCount") {
        if (!number(UINT32_MAX, &cfg->max_count))
            return bad("not a whole number (0: no limit)");
    } else if (key == "MaxUse") {
        if (!parse_size_limit(value, true, &cfg->max_use))
            return bad("not a size (like 64M) or a percentage (like 10%)");
    } else if (key == "KeepFree") {
        if (!parse_size_limit(value, true, &cfg->keep_free))
            return bad("not a size (like 64M) or a percentage (like 10%)");
    } else if (key == "MaxAgeSec") {
        if (!number(UINT32_MAX, &cfg->max_age_sec))
            return bad("not a number of seconds (0: no limit)");
    } else if (key == "RateLimitIntervalSec") {
        if (!number(UINT32_MAX, &cfg->rate_limit_interval_sec))
            return bad("not a number of seconds (0: no rate limit)");
    } else if (key == "RateLimitBurst") {
        if (!number(UINT32_MAX, &cfg->rate_limit_burst))
            return bad("not a whole number (0: no rate limit)");
    } else if (key == "MaxReportSize") {
        if (!parse_size(value, &cfg->max_report_size))
            return bad("not a size (like 4M; 0: no cap)");
    } else if (key == "MaxQueueSize") {
        if (!parse_size(value, &cfg->max_queue_size) || cfg->max_queue_size == 0)
            return bad("not a size of at least 1 (like 64M)");
    } else if (key == "MaxQueueJobs") {
        if (!number(UINT32_MAX, &cfg->max_queue_jobs) || cfg->max_queue_jobs == 0)
            return bad("not a whole number of at least 1");
    } else if (key == "StopTimeoutSec") {
        if (!number(3600, &n))
            return bad("not a number of seconds from 0 to 3600");
        cfg->stop_timeout_sec = static_cast<unsigned>(n);
    } else if (key == "Compress") {
        if (!parse_bool(value, &cfg->compress))
            return bad("not yes or no");
#ifndef MORTIX_HAVE_ZSTD
        if (cfg->compress)
            return bad("this build has no zstd compression");
#endif
    } else if (key == "Syslog") {
        if (!parse_bool(value, &cfg->syslog))
            return bad("not yes or no");
    } else if (key == "User" || key == "Group") {
        if (value.find_first_of(" \t:/") != std::string::npos)
            return bad("not a user or group name");
        (key == "User" ? cfg->user : cfg->group) = value;
    } else {
        *why = "unknown key '" + key + "'";
        return false;
    }
    return true;
}

namespace {

struct ParseState {
    FILE *file = nullptr;
    const std::string *path = nullptr;
    CollectConfig cfg;
    int line = 0;     // the line inih is working on
    int err_line = 0; // where the first error was found
    std::string err;
};

// Hands inih one line at a time so the handler knows its line number.
// Leading blanks are dropped: a key's value never continues on the next line.
char *read_line(char *str, int num, void *stream)
{
    auto *st = static_cast<ParseState *>(stream);
    std::string line;
    int c;
    while ((c = std::fgetc(st->file)) != EOF) {
        line += static_cast<char>(c);
        if (c == '\n')
            break;
    }
    if (line.empty())
        return nullptr;
    st->line++;
    const size_t start = line.find_first_not_of(" \t");
    line.erase(0, start == std::string::npos ? line.size() : start);
    if (line.size() >= static_cast<size_t>(num)) {
        if (st->err.empty()) {
            st->err = *st->path + ":" + std::to_string(st->line) + ": line too long";
            st->err_line = st->line;
        }
        return nullptr;
    }
    std::memcpy(str, line.c_str(), line.size() + 1);
    return str;
}

int on_key(void *user, const char *section, const char *name, const char *value)
{
    auto *st = static_cast<ParseState *>(user);
    if (!st->err.empty())
        return 0;
    std::string why;
    if (std::strcmp(section, "Collect") != 0)
        why = std::string("key '") + name + "' is outside the [Collect] section";
    else if (apply_setting(&st->cfg, name, value, &why))
        return 1;
    st->err = *st->path + ":" + std::to_string(st->line) + ": " + why;
    st->err_line = st->line;
    return 0;
}

// Reads path on top of *cfg; a missing file is fine when missing_ok.
bool load_file(const std::string &path, bool missing_ok, CollectConfig *cfg, std::string *err)
{
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        if (errno == ENOENT && missing_ok)
            return true;
        *err = path + ": " + std::strerror(errno);
        return false;
    }
    ParseState st;
    st.file = f;
    st.path = &path;
    st.cfg = *cfg;
    const int rc = ini_parse_stream(read_line, &st, on_key, &st);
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

} // namespace

ConfigSources config_sources(const std::string &config_option)
{
    ConfigSources src;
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
    CollectConfig next;
    if (!load_file(src.file, !src.file_required, &next, err))
        return false;
    std::vector<std::string> names;
    if (DIR *d = opendir(src.dropin_dir.c_str())) {
        errno = 0;
        while (struct dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name[0] != '.' && name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
                names.push_back(name);
        }
        const int read_errno = errno;
        closedir(d);
        if (read_errno != 0) {
            *err = src.dropin_dir + ": " + std::strerror(read_errno);
            return false;
        }
    } else if (errno != ENOENT) {
        *err = src.dropin_dir + ": " + std::strerror(errno);
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = src.dropin_dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            continue;
        if (!load_file(path, false, &next, err))
            return false;
    }
    *cfg = next;
    return true;
}

std::string format_config(const CollectConfig &cfg)
{
    std::string s = "[Collect]\n";
    auto line = [&](const char *key, const std::string &value) {
        s += key;
        s += '=';
        s += value;
        s += '\n';
    };
    line("Spool", cfg.spool);
    line("Unit", std::to_string(cfg.unit));
    line("Timeout", std::to_string(cfg.timeout_sec));
    line("MaxCount", std::to_string(cfg.max_count));
    line("MaxUse", format_size_limit(cfg.max_use));
    line("KeepFree", format_size_limit(cfg.keep_free));
    line("MaxAgeSec", std::to_string(cfg.max_age_sec));
    line("RateLimitIntervalSec", std::to_string(cfg.rate_limit_interval_sec));
    line("RateLimitBurst", std::to_string(cfg.rate_limit_burst));
    line("MaxReportSize", format_size(cfg.max_report_size));
    line("Compress", yes_no(cfg.compress));
    line("User", cfg.user);
    line("Group", cfg.group);
    line("Syslog", yes_no(cfg.syslog));
    return s;
}

std::string configured_spool(const char *verb)
{
    CollectConfig cfg;
    std::string err;
    if (!load_collect_config(config_sources(""), &cfg, &err))
        std::fprintf(stderr, "mortix %s: %s; using the spool %s\n", verb, err.c_str(), kDefaultSpool);
    return cfg.spool;
}

} // namespace mortix_tool
