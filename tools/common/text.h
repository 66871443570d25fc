// Small text forms every tool shares: one spelling of an address, a file's
// name and a time, wherever they are printed or stored.
#pragma once

#include <time.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace mortix_tool {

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

} // namespace mortix_tool
