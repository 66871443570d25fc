// Time arguments of the verbs.
#include "time_arg.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <CLI/CLI.hpp>

namespace mortix_tool {

namespace {

// Whole digits of text[at, at + n) as a number.
bool digits(const std::string &text, size_t at, size_t n, int *out)
{
    if (at + n > text.size())
        return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
        v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
}

// The broken-down time is what it says (no 31 February): it survives the
// round trip through timegm.
bool real_date(const tm &t)
{
    tm copy = t;
    const time_t v = timegm(&copy);
    tm back{};
    return v != static_cast<time_t>(-1) && gmtime_r(&v, &back) != nullptr &&
           back.tm_year == t.tm_year && back.tm_mon == t.tm_mon && back.tm_mday == t.tm_mday &&
           back.tm_hour == t.tm_hour && back.tm_min == t.tm_min && back.tm_sec == t.tm_sec;
}

time_t local_midnight(time_t now, int days_back)
{
    tm t{};
    localtime_r(&now, &t);
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    t.tm_mday -= days_back;
    t.tm_isdst = -1;
    return mktime(&t);
}

bool relative(const std::string &text, time_t now, time_t *out)
{
    errno = 0;
    char *end = nullptr;
    const long long n = std::strtoll(text.c_str() + 1, &end, 10);
    if (end == text.c_str() + 1 || !std::isdigit(static_cast<unsigned char>(text[1])) || errno != 0)
        return false;
    struct Unit {
        const char *name;
        long long seconds;
    };
    static const Unit units[] = {{"s", 1},        {"sec", 1},      {"min", 60},   {"h", 3600},
                                 {"hour", 3600},  {"d", 86400},    {"day", 86400}, {"days", 86400},
                                 {"w", 604800},   {"week", 604800}};
    for (const Unit &u : units)
        if (std::strcmp(end, u.name) == 0) {
            if (n > LLONG_MAX / u.seconds)
                return false;
            *out = now - static_cast<time_t>(n * u.seconds);
            return true;
        }
    return false;
}

// "YYYY-MM-DD" then, after sep, "HH:MM[:SS]"; the rest from *at.
bool date_time(const std::string &text, tm *t, size_t *at, bool *has_time)
{
    int y = 0, mo = 0, d = 0;
    if (!digits(text, 0, 4, &y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, &mo) ||
        text[7] != '-' || !digits(text, 8, 2, &d))
        return false;
    *t = tm{};
    t->tm_year = y - 1900;
    t->tm_mon = mo - 1;
    t->tm_mday = d;
    *at = 10;
    *has_time = false;
    if (text.size() == 10)
        return true;
    const char sep = text[10];
    if (sep != ' ' && sep != 'T' && sep != 't')
        return false;
    int h = 0, mi = 0, s = 0;
    if (!digits(text, 11, 2, &h) || text.size() < 16 || text[13] != ':' || !digits(text, 14, 2, &mi))
        return false;
    *at = 16;
    if (text.size() > 16 && text[16] == ':') {
        if (!digits(text, 17, 2, &s))
            return false;
        *at = 19;
    }
    t->tm_hour = h;
    t->tm_min = mi;
    t->tm_sec = s;
    *has_time = true;
    return true;
}

bool absolute(const std::string &text, time_t *out)
{
    tm t{};
    size_t at = 0;
    bool has_time = false;
    if (!date_time(text, &t, &at, &has_time) || !real_date(t))
        return false;
    const bool rfc = at > 10 && (text[10] == 'T' || text[10] == 't');
    if (at == text.size() && !rfc) { // local time
        t.tm_isdst = -1;
        const time_t v = mktime(&t);
        if (v == static_cast<time_t>(-1))
            return false;
        *out = v;
        return true;
    }
    // RFC 3339: seconds, an optional fraction, then Z or an offset.
    if (!rfc || at != 19)
        return false;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const size_t from = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
            ++at;
        if (at == from)
            return false;
    }
    long offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh = 0, om = 0;
        if (!digits(text, at + 1, 2, &oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, &om) || oh > 23 || om > 59)
            return false;
        offset = (text[at] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
        at += 6;
    } else {
        return false;
    }
    if (at != text.size())
        return false;
    *out = timegm(&t) - offset;
    return true;
}

} // namespace

bool parse_time_arg(const std::string &text, time_t now, time_t *out, std::string *err)
{
    bool ok = false;
    if (text == "now") {
        *out = now;
        ok = true;
    } else if (text == "today" || text == "yesterday") {
        *out = local_midnight(now, text == "today" ? 0 : 1);
        ok = true;
    } else if (text.size() > 1 && text[0] == '-') {
        ok = relative(text, now, out);
    } else if (text.size() > 1 && text[0] == '@') {
        errno = 0;
        char *end = nullptr;
        const long long v = std::strtoll(text.c_str() + 1, &end, 10);
        ok = *end == '\0' && errno == 0 &&
             (std::isdigit(static_cast<unsigned char>(text[1])) || text[1] == '-');
        if (ok)
            *out = static_cast<time_t>(v);
    } else {
        ok = absolute(text, out);
    }
    if (!ok)
        *err = "not a time: '" + text +
               "' (examples: 2026-12-24T04:40:00Z, 2026-12-24 04:40, 2026-12-24, today, "
               "yesterday, now, -30min, -2h, -3d, @1766551200)";
    return ok;
}

std::string time_arg_error(const std::string &text)
{
    time_t t = 0;
    std::string err;
    return parse_time_arg(text, std::time(nullptr), &t, &err) ? std::string() : err;
}

CLI::Validator time_option(time_t now, time_t *out)
{
    return CLI::Validator(
        [now, out](std::string &text) {
            std::string err;
            return parse_time_arg(text, now, out, &err) ? std::string() : err;
        },
        "TIME");
}

} // namespace mortix_tool
