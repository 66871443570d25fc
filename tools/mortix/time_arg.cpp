// Time arguments of the verbs.
#include "time_arg.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <CLI/CLI.hpp>

#include "text.h"

namespace mortix_tool {

namespace {

// Turns the text of a time argument into seconds since the epoch. parse_time_arg picks the form
// from a whole word or the first character, and tries what is left as a date. The caller passes
// now, so times parsed with the same value share one reference point. The last two functions wrap
// the same parser as option checks, where an empty string means accepted.
time_t local_midnight(time_t now, int days_back)
{
    tm t{};
    localtime_r(&now, &t);
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    // May give day 0, as for yesterday on the 1st; mktime turns that into the last day of the
    // month before. Counting calendar days, not 86400 seconds, keeps this right when the clocks
    // change.
    t.tm_mday -= days_back;
    t.tm_isdst = -1;
    return mktime(&t);
}

bool relative(const std::string &text, time_t now, time_t *out)
{
    errno = 0;
    char *end = nullptr;
    const long long n = std::strtoll(text.c_str() + 1, &end, 10);
    // strtoll would also take a space or a second sign; the digit test refuses "--5s" and "-+5s".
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
            // Keeps the product below from overflowing. For "-30min", n is 30 and the result is
            // now - 1800.
            if (n > LLONG_MAX / u.seconds)
                return false;
            *out = now - static_cast<time_t>(n * u.seconds);
            return true;
        }
    return false;
}

bool absolute(const std::string &text, time_t *out)
{
    int64_t utc = 0;
    if (parse_rfc3339(text, &utc)) {
        *out = static_cast<time_t>(utc);
        return true;
    }
    // Local time: a date, or a date, a space and a time, with no zone.
    CivilTime c;
    size_t end = 0;
    // The whole text must be used up, and a time must follow a space: "2026-12-24T04:40" has its T
    // at index 10 and no zone, so it is refused.
    if (!parse_civil_time(text, &c, &end) || end != text.size() || (end > 10 && text[10] != ' '))
        return false;
    tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    // Lets mktime work out whether summer time applies on that date.
    t.tm_isdst = -1;
    const time_t v = mktime(&t);
    if (v == static_cast<time_t>(-1))
        return false;
    *out = v;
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
        // A minus is accepted after the @, for times before the epoch; a space or a plus is not.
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
    // now is copied but out is kept as a pointer, so its target must live until the parse is over.
    return CLI::Validator(
        [now, out](std::string &text) {
            std::string err;
            return parse_time_arg(text, now, out, &err) ? std::string() : err;
        },
        "TIME");
}

} // namespace mortix_tool
