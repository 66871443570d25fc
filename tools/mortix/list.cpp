// mortix list: the crashes in the spool, oldest first, with filters.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <CLI/CLI.hpp>

#include "crash_doc.h"
#include "crash_json.h"
#include "json.h"
#include "spool.h"
#include "spool_read.h"
#include "time_arg.h"
#include "tool.h"
#include "text.h"

namespace mortix_tool {

namespace {

using json = nlohmann::ordered_json;

// The texts are kept as typed; since and until are filled by the option checks, signal_no and the
// have_ flags by list_main after parsing. The flags are needed because 0 is a valid time and
// cannot stand for "not given".
struct Filters {
    std::string since_text, until_text, exe, signal;
    long long pid = 0;
    bool have_pid = false, have_since = false, have_until = false;
    time_t since = 0, until = 0;
    int signal_no = 0;
};

// A crash has to pass every filter that was given. Both time limits are inclusive.
bool matches(const Filters &f, const CrashDoc &c)
{
    if (f.have_since && c.time < f.since)
        return false;
    if (f.have_until && c.time > f.until)
        return false;
    // The pid comes from the crash id and not from the document, so this filter also works for a
    // crash that could not be read.
    if (f.have_pid && c.id.pid != f.pid)
        return false;
    // Matches the full path or the base name: both "/usr/sbin/httpd" and "httpd" find
    // /usr/sbin/httpd. A crash without a known executable fails this filter.
    if (!f.exe.empty() && (!c.exe || (*c.exe != f.exe && base_name(*c.exe) != f.exe)))
        return false;
    if (!f.signal.empty() && (!c.signal || *c.signal != f.signal_no))
        return false;
    return true;
}

// What a field of the wrong type shows.
constexpr const char *kUnknown = "?";

// A crash whose document could not be read: only its id is known.
struct Listed {
    CrashDoc doc;
    bool unreadable = false;
};

// "SIGSEGV", "exit 3", "stopped" (neither, by the document's own nulls).
std::string end_of(const CrashDoc &c)
{
    // The signal goes before the exit code. A number without a name is shown as it is, such as
    // "signal 99".
    if (c.signal) {
        const std::string name = signal_name(*c.signal);
        return name.empty() ? "signal " + std::to_string(*c.signal) : name;
    }
    if (c.exit_code)
        return "exit " + std::to_string(*c.exit_code);
    // With neither value present, a field of the wrong type must not pass for a stop, so it shows
    // "?".
    return c.is_wrong("signal") || c.is_wrong("exit_code") ? kUnknown : "stopped";
}

// "2026-12-22 11:15:00 CET": local time unless utc, with its zone.
std::string time_of(int64_t t, bool utc)
{
    const time_t v = static_cast<time_t>(t);
    tm parts{};
    char buf[64];
    // If the time cannot be broken down or the text does not fit the buffer, the UTC form is
    // shown, even when local time was asked for.
    if ((utc ? gmtime_r(&v, &parts) : localtime_r(&v, &parts)) == nullptr ||
        std::strftime(buf, sizeof buf, utc ? "%Y-%m-%d %H:%M:%S UTC" : "%Y-%m-%d %H:%M:%S %Z", &parts) == 0)
        return rfc3339_utc(v);
    return buf;
}

// A name from the device's messages, shown without control characters
// that would act on the terminal.
std::string printable(const std::string &text)
{
    std::string out;
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters. As unsigned values they pass unchanged, which keeps UTF-8 names readable,
        // while an escape byte becomes the four characters \x1b.
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", b);
            out += esc;
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// The table's columns; the last one is left unpadded.
enum Column { kId, kTime, kPid, kSignal, kExe, kTasks, kSize, kNote, kColumns };
// Indexed by the enum above, so a new column needs its entry at the same place in both, ahead of
// kColumns, which is the count.
const struct {
    const char *header;
    bool right; // numbers line up on the right
} kColumnInfo[kColumns] = {{"ID", false},  {"TIME", false},  {"PID", true},  {"SIGNAL", false},
                           {"EXE", false}, {"TASKS", true}, {"SIZE", true}, {"NOTE", false}};

using Row = std::vector<std::string>;

// The id, time and pid are there even for an unreadable crash; what the document did not supply
// shows "?".
Row row_of(const Listed &l, uint64_t size, bool utc)
{
    const CrashDoc &c = l.doc;
    Row r(kColumns);
    r[kId] = c.id.text;
    r[kTime] = time_of(c.time, utc);
    r[kPid] = std::to_string(c.id.pid);
    r[kSignal] = l.unreadable ? kUnknown : end_of(c);
    r[kExe] = c.exe ? printable(base_name(*c.exe)) : kUnknown;
    r[kTasks] = c.tasks ? std::to_string(*c.tasks) : kUnknown;
    r[kSize] = human_size(size);
    std::vector<std::string> notes;
    if (c.partial.value_or(false))
        notes.push_back("partial");
    else if (!c.partial && c.is_wrong("partial"))
        notes.push_back("partial: ?");
    // Later crashes of its signature counted on it.
    if (c.repeats.value_or(0) != 0)
        notes.push_back("+" + count_of(*c.repeats, "repeat", "repeats"));
    else if (!c.repeats && c.is_wrong("repeats"))
        notes.push_back("repeats: ?");
    for (const std::string &n : notes)
        r[kNote] += (r[kNote].empty() ? "" : ", ") + n;
    return r;
}

// Characters, not bytes: a name in UTF-8 keeps the columns straight.
size_t width_of(const std::string &s)
{
    size_t n = 0;
    for (const char ch : s)
        n += (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
    return n;
}

// Goes over all the rows twice: first for the widest cell of each column, then to print them
// padded to that width.
void print_table(const std::vector<Row> &rows, bool legend)
{
    size_t width[kColumns] = {};
    for (int col = 0; col < kColumns; ++col) {
        // Without the header its words must not widen the columns.
        width[col] = legend ? width_of(kColumnInfo[col].header) : 0;
        for (const Row &r : rows)
            width[col] = std::max(width[col], width_of(r[col]));
    }
    auto print = [&](const Row &r) {
        std::string line;
        for (int col = 0; col < kColumns; ++col) {
            // The subtraction cannot wrap: width is the maximum over all rows printed here, and
            // the header is printed only when it was measured too.
            const std::string pad(width[col] - width_of(r[col]), ' ');
            if (col != 0)
                line += "  ";
            line += kColumnInfo[col].right ? pad + r[col] : col + 1 == kColumns ? r[col] : r[col] + pad;
        }
        // An empty note would otherwise leave the padding and separator before it at the end of
        // the line.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        std::puts(line.c_str());
    };
    if (legend) {
        Row header;
        for (const auto &c : kColumnInfo)
            header.push_back(c.header);
        print(header);
    }
    for (const Row &r : rows)
        print(r);
}

struct Args {
    std::string spool;
    bool as_json = false, reverse = false, utc = false, no_legend = false;
    long long newest = 0;
    Filters f;
};

// The caller passes now so that --since and --until are measured from the same instant. The
// options keep pointers into a, which must therefore outlive the parsing.
void make_app(CLI::App &app, Args &a, time_t now)
{
    app.description("Lists the crashes in the spool, oldest first, under a header: its id, time\n"
                    "(local, or UTC with --utc), pid, signal or exit status, executable,\n"
                    "tasks, the size of its files, and a note: whether the record is partial,\n"
                    "and how many later crashes of its signature were counted on it as\n"
                    "repeats.\n"
                    "TIME is 2026-12-24T04:40:00Z (RFC 3339), 2026-12-24 04:40[:SS] or\n"
                    "2026-12-24 (local time), today, yesterday, now, -30min, -2h, -3d, or\n"
                    "@1766551200 (seconds since the epoch).");
    add_spool_option(app, &a.spool);
    app.add_flag("--json", a.as_json, "print one JSON array of one summary object per crash");
    app.add_flag("--utc", a.utc, "show times in UTC");
    app.add_flag("--no-legend", a.no_legend, "leave out the header, for scripts");
    app.add_option("--since", a.f.since_text, "only crashes at or after TIME")->check(time_option(now, &a.f.since))->type_name("TIME");
    app.add_option("--until", a.f.until_text, "only crashes at or before TIME")->check(time_option(now, &a.f.until))->type_name("TIME");
    app.add_option("--pid", a.f.pid, "only crashes of this pid")->check(whole_number(1, LLONG_MAX, "a pid"))->type_name("PID");
    app.add_option("--exe", a.f.exe, "only crashes of this executable (base name or path)")->type_name("NAME");
    // The check only accepts or refuses the text; the number it finds is discarded, and list_main
    // converts the text again.
    app.add_option("--signal", a.f.signal, "only crashes by this signal (number or name)")
        ->check(CLI::Validator(
            [](std::string &s) {
                int n = 0;
                return signal_number(s, &n) ? std::string() : "not a signal: " + s;
            },
            "SIG"))
        ->type_name("SIG");
    // The smallest accepted value is 1, which leaves 0 free to mean that no limit was given.
    app.add_option("-n", a.newest, "only the newest N")->check(whole_number(1, LLONG_MAX))->type_name("N");
    app.add_flag("-r", a.reverse, "newest first");
    app.footer("Exit status: 0 crashes listed; 1 none matched ('--json' prints []); 2 usage\n"
               "error; 3 the spool cannot be read.");
}

} // namespace

int list_main(int argc, char **argv)
{
    constexpr const char *kVerb = "list";
    Args a;
    CLI::App app;
    make_app(app, a, std::time(nullptr));
    Spool spool;
    const int rc = parse_spool_verb(app, kVerb, argc, argv, &a.spool, &spool);
    if (rc != kParsed)
        return rc;
    Filters &f = a.f;
    // The counts are known only after parsing, so these flags cannot be set in make_app.
    f.have_pid = app.count("--pid") != 0;
    f.have_since = app.count("--since") != 0;
    f.have_until = app.count("--until") != 0;
    // The result can be ignored: a given signal has already passed the same conversion in its
    // check, and without one matches() does not look at signal_no.
    signal_number(f.signal, &f.signal_no);

    std::string err;
    std::vector<Listed> found;
    for (const CrashId &id : spool.crashes()) {
        Listed l;
        std::vector<std::string> warnings;
        if (!read_crash_doc(spool.fd(), id, &l.doc, &warnings, &err)) {
            // Removed meanwhile: gone.  Damaged: named, and listed with
            // what its id says.
            if (errno == ENOENT)
                continue;
            verb_error(kVerb, err);
            // An empty document stands in for the damaged one, so the crash still goes through the
            // filters and can be listed by its id.
            l.doc = crash_doc(id, nlohmann::ordered_json::object(), nullptr);
            l.unreadable = true;
        }
        for (const std::string &w : warnings)
            verb_error(kVerb, w);
        if (matches(f, l.doc))
            found.push_back(std::move(l));
    }
    // Applied after the filters, so -n counts matching crashes: with 10 found and -n 3 the first
    // 7, the oldest, are dropped. Comparing the sizes first keeps the iterator from going before
    // the beginning when N is larger than the list.
    if (a.newest != 0 && found.size() > static_cast<unsigned long long>(a.newest))
        found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(a.newest));
    // Must come after the cut above, which expects the newest at the end; the other way round, -n
    // with -r would keep the oldest.
    if (a.reverse)
        std::reverse(found.begin(), found.end());
    if (a.as_json) {
        json all = json::array();
        // File sizes are looked up here and not in the first loop, so crashes that were filtered
        // out or cut off cost no lookup.
        for (const Listed &l : found)
            all.push_back(crash_summary(l.doc, crash_files(spool.fd(), l.doc.id.text).size));
        std::fputs((json_line(all) + "\n").c_str(), stdout);
    } else if (!found.empty()) {
        // The rows are collected before printing because the column widths depend on all of them.
        // With no crash found nothing is printed, not even the header.
        std::vector<Row> rows;
        for (const Listed &l : found)
            rows.push_back(row_of(l, crash_files(spool.fd(), l.doc.id.text).size, a.utc));
        print_table(rows, !a.no_legend);
    }
    if (std::fflush(stdout) != 0)
        return verb_fail(kVerb, kExitSystem, "write error on standard output");
    // An empty result has its own status, so a script can tell it from a failure without reading
    // the output.
    return found.empty() ? kExitNoCrash : kExitOk;
}

} // namespace mortix_tool
