// Small text forms every tool shares: one spelling of an address, a file's
// name and a time, wherever they are printed, stored or read back.
#pragma once

#include <time.h>

#include <cinttypes>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace mortix_tool {

// "SIGSEGV"; empty for a number without a name.
inline std::string signal_name(int64_t signal)
{
    const char *abbrev = signal >= 1 && signal < NSIG ? sigabbrev_np(static_cast<int>(signal)) : nullptr;
    return abbrev != nullptr ? std::string("SIG") + abbrev : std::string();
}

// The same, "signal 99" for a number without a name.
inline std::string signal_text(int64_t signal)
{
    const std::string name = signal_name(signal);
    return name.empty() ? "signal " + std::to_string(signal) : name;
}

// "0x1f": lower case, no padding.
inline std::string hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

// Bytes as lower-case hex digits, two per byte, no separator.
inline std::string hex_bytes(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// The last path component ("" stays "", "a/" gives "").
inline std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "2026-12-24T06:58:00Z", to the second; "" when the time cannot be shown.
inline std::string rfc3339_utc(uint64_t ns_since_epoch)
{
    const time_t secs = static_cast<time_t>(ns_since_epoch / 1000000000u);
    struct tm tm {};
    char buf[40];
    if (gmtime_r(&secs, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "";
    return buf;
}

// The same for seconds since the epoch; times before it show as the epoch.
inline std::string rfc3339_utc(time_t secs)
{
    return secs < 0 ? std::string("1970-01-01T00:00:00Z")
                    : rfc3339_utc(static_cast<uint64_t>(secs) * 1000000000u);
}

// A date and time as written, before any time zone places it.
struct CivilTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

namespace text_detail {

inline bool digits_at(const std::string &s, size_t at, size_t n, int *out)
{
    if (at + n > s.size())
        return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

inline int days_in_month(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

} // namespace text_detail

// "YYYY-MM-DD", then after 'T', 't' or ' ' "HH:MM" and ":SS" if given, at
// the start of text; *end is where it stopped.  False when there is no
// date or it names no real day or time (30 February, 24:00); second 60,
// a leap second, is real.
inline bool parse_civil_time(const std::string &text, CivilTime *out, size_t *end)
{
    using text_detail::digits_at;
    CivilTime c;
    if (!digits_at(text, 0, 4, &c.year) || text.size() < 10 || text[4] != '-' ||
        !digits_at(text, 5, 2, &c.month) || text[7] != '-' || !digits_at(text, 8, 2, &c.day))
        return false;
    size_t at = 10;
    if (text.size() > 10 && (text[10] == 'T' || text[10] == 't' || text[10] == ' ') &&
        digits_at(text, 11, 2, &c.hour) && text.size() > 13 && text[13] == ':' && digits_at(text, 14, 2, &c.minute)) {
        at = 16;
        if (text.size() > 16 && text[16] == ':' && digits_at(text, 17, 2, &c.second))
            at = 19;
    }
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > text_detail::days_in_month(c.year, c.month) ||
        c.hour > 23 || c.minute > 59 || c.second > 60)
        return false;
    *out = c;
    *end = at;
    return true;
}

// Seconds since the epoch of a civil time read as UTC.
inline int64_t utc_seconds(const CivilTime &c)
{
    // Days from 1970-01-01 by the proleptic Gregorian calendar, in eras
    // of 400 years so that no time_t or time zone is involved.
    const int64_t y = c.year - (c.month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (c.month + (c.month > 2 ? -3 : 9)) + 2) / 5 + c.day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = era * 146097 + doe - 719468;
    return ((days * 24 + c.hour) * 60 + c.minute) * 60 + c.second;
}

// RFC 3339, "2026-12-22T10:15:00Z" or "2026-12-22 11:15:00.250+01:00":
// seconds required, a fraction dropped, then Z or an offset up to 23:59.
inline bool parse_rfc3339(const std::string &text, int64_t *out)
{
    using text_detail::digits_at;
    CivilTime c;
    size_t at = 0;
    if (!parse_civil_time(text, &c, &at) || at != 19)
        return false;
    if (at < text.size() && text[at] == '.') {
        const size_t from = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        if (at == from)
            return false;
    }
    int64_t offset = 0;
    int oh = 0, om = 0;
    if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        // UTC
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && digits_at(text, at + 1, 2, &oh) &&
               text[at + 3] == ':' && digits_at(text, at + 4, 2, &om) && oh <= 23 && om <= 59) {
        offset = (text[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
        return false;
    }
    *out = utc_seconds(c) - offset;
    return true;
}

} // namespace mortix_tool
