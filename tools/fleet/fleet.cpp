// Reading the fleet's crash entries and grouping them by signature.
#include "fleet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "journal.h"
#include "tool.h"
#include "text.h"

namespace mortix_tool {

namespace {

using json = nlohmann::ordered_json;

// Caps the stored examples, not the count: with 500 bad entries bad_ reaches 500 while
// bad_examples_ stops at the first 20.
constexpr size_t kBadExamples = 20;
constexpr size_t kTopFrames = 32;

// Linear search where the first pair of that name wins, so a later duplicate is ignored. The
// pointer looks into f and lives only as long as f is unchanged; nullptr means absent, which
// callers keep apart from present but empty.
const std::string *field(const Fleet::Fields &f, const char *name)
{
    for (const auto &kv : f)
        if (kv.first == name)
            return &kv.second;
    return nullptr;
}

const std::string *field(const Fleet::Fields &f, JournalKey key)
{
    return field(f, journal_key_name(key));
}

// A whole number of decimal digits only.
bool unsigned_text(const std::string &s, uint64_t *out)
{
    // Nineteen digits reach at most 9999999999999999999, which fits in 64 unsigned bits, so the
    // loop below needs no overflow check. That can still exceed INT64_MAX, which is why add tests
    // the timestamp again.
    if (s.empty() || s.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

// Opens a regular file for reading, never through a symbolic link.
FILE *open_regular(const std::string &path, std::string *err)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the S_ISREG test then
    // turns it away. The type is asked of the open descriptor, not of the path, so the file tested
    // is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = path + ": " + (fd < 0 ? (errno == ELOOP ? "a symbolic link; refusing it" : std::strerror(errno))
                                     : "not a regular file");
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    // On success the stream owns fd and the caller's fclose closes it. On failure fd is still ours
    // and is closed here.
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) {
        *err = path + ": " + std::strerror(errno);
        ::close(fd);
    }
    return f;
}

} // namespace

// Whole seconds only: the division drops the fraction, so 1999999 becomes second 1.
std::string fleet_time(int64_t us)
{
    return rfc3339_utc(static_cast<time_t>(us / 1000000));
}

void Fleet::bad(const std::string &where, const std::string &why)
{
    ++bad_;
    if (bad_examples_.size() < kBadExamples)
        bad_examples_.emplace_back(where, why);
}

// All the readers end here. Every check comes before the first change to groups_ or devices_, so a
// rejected entry alters nothing but the bad count and its examples.
void Fleet::add(const Fields &f, const std::string &where)
{
    const std::string *mid = field(f, JournalKey::MessageId);
    if (mid == nullptr || *mid != kCrashMessageId)
        return;
    const std::string *sig = field(f, JournalKey::Signature);
    if (sig == nullptr || sig->empty())
        return bad(where, "no MORTIX_SIGNATURE");
    const std::string *machine = field(f, kFieldMachineId);
    const std::string *host = field(f, kFieldHostname);
    // Either name is enough to tell devices apart; an empty value counts as absent.
    if ((machine == nullptr || machine->empty()) && (host == nullptr || host->empty()))
        return bad(where, "no _MACHINE_ID or _HOSTNAME");
    const std::string *when = field(f, kFieldRealtime);
    uint64_t us = 0;
    // Beyond INT64_MAX the cast to int64_t below would turn negative and land the crash in a wrong
    // hour.
    if (when == nullptr || !unsigned_text(*when, &us) || us > uint64_t{INT64_MAX})
        return bad(where, "no __REALTIME_TIMESTAMP");
    // A stored crash counts itself and the repeats counted on it so far;
    // a repeat sent later is an entry of its own.
    uint64_t n = 1;
    // MORTIX_REPEATS is read only on a stored crash. Example: "4" gives n = 5, the crash and its
    // four repeats, while an entry with the repeat-of field adds 1 whatever its own counter says.
    if (field(f, JournalKey::RepeatOf) == nullptr) {
        const std::string *repeats = field(f, JournalKey::Repeats);
        uint64_t r = 0;
        if (repeats != nullptr && !unsigned_text(*repeats, &r))
            return bad(where, "MORTIX_REPEATS is not a whole number: " + repeats->substr(0, 40));
        // The bound keeps one damaged counter from swamping the sums that n is added to.
        if (r > 1000000000)
            return bad(where, "MORTIX_REPEATS out of range: " + *repeats);
        n += r;
    }
    const int64_t t = static_cast<int64_t>(us);
    // Tested after the checks above, so an old entry that is also malformed is still counted bad;
    // an old sound one is dropped without a trace.
    if (t < since_us_)
        return;

    ++entries_;
    crashes_ += n;
    // The machine id is preferred because host names can change or be shared. The key decides what
    // counts as one device in both g.devices and devices_.
    const std::string device = machine != nullptr && !machine->empty() ? *machine : *host;
    FleetGroup &g = groups_[*sig];
    // operator[] has just made an empty group if the signature was new, and signatures are never
    // empty here, so an empty one marks a new group. first_us has to start from t: left at 0,
    // std::min would keep it at 0 for good.
    if (g.signature.empty()) {
        g.signature = *sig;
        g.first_us = g.last_us = t;
    }
    g.crashes += n;
    g.devices.insert(device);
    if (const std::string *exe = field(f, JournalKey::Exe))
        g.exes.insert(*exe);
    if (const std::string *v = field(f, JournalKey::Version))
        g.build_ids.insert(*v);
    g.first_us = std::min(g.first_us, t);
    g.last_us = std::max(g.last_us, t);
    // Microseconds to whole hours: 7500000000 / 3600000000 gives hour 2. All n crashes fall in the
    // hour of this entry, since the times of the single repeats are not known here.
    g.per_hour[t / 3600000000] += n;
    const std::string *bt = field(f, JournalKey::Backtrace);
    // Once a group has frames, later backtraces are ignored. Empty lines are skipped, so "a\n\nb"
    // yields the frames a and b, and a backtrace with no text leaves the place open for a later
    // entry.
    if (g.frames.empty() && bt != nullptr) {
        for (size_t at = 0; at < bt->size() && g.frames.size() < kTopFrames;) {
            size_t nl = bt->find('\n', at);
            if (nl == std::string::npos)
                nl = bt->size();
            if (nl > at)
                g.frames.push_back(bt->substr(at, nl - at));
            at = nl + 1;
        }
    }
    FleetDevice &d = devices_[device];
    if (d.machine_id.empty())
        d.machine_id = machine != nullptr ? *machine : "";
    // The name from the entry read last wins, which need not be the newest by time.
    if (host != nullptr)
        d.hostname = *host;
    d.crashes += n;
    d.signatures.insert(*sig);
    d.last_us = std::max(d.last_us, t);
}

void Fleet::add_json_line(const std::string &line, const std::string &where)
{
    if (line.find_first_not_of(" \t\r") == std::string::npos)
        return;
    // With exceptions turned off, broken JSON comes back as a discarded value instead of a throw,
    // so one bad line does not end the read.
    const json obj = json::parse(line, nullptr, false);
    if (obj.is_discarded() || !obj.is_object())
        return bad(where, "not a JSON object");
    Fields f;
    // An export line is taken to be a crash; without this field add would pass it over without
    // counting it.
    f.emplace_back(journal_key_name(JournalKey::MessageId), kCrashMessageId);
    // Each key by its type: another type counts as missing.
    auto text = [&](const char *key, const char *name) {
        const auto it = obj.find(key);
        if (it != obj.end() && it->is_string())
            f.emplace_back(name, it->get<std::string>());
    };
    // Another type becomes its name in brackets, such as "(string)" for "5" or "(number)" for -1.
    // unsigned_text then refuses it and add names the entry as bad, instead of quietly counting no
    // repeats. Null is treated as absent.
    auto number = [&](const char *key, const char *name) {
        const auto it = obj.find(key);
        if (it != obj.end() && it->is_number_unsigned())
            f.emplace_back(name, it->dump());
        else if (it != obj.end() && !it->is_null())
            f.emplace_back(name, "(" + std::string(it->type_name()) + ")");
    };
    text("signature", journal_key_name(JournalKey::Signature));
    text("exe", journal_key_name(JournalKey::Exe));
    text("build_id", journal_key_name(JournalKey::Version));
    text("id", journal_key_name(JournalKey::Id));
    text("repeat_of", journal_key_name(JournalKey::RepeatOf));
    text("hostname", kFieldHostname);
    text("machine_id", kFieldMachineId);
    number("repeats", journal_key_name(JournalKey::Repeats));
    const auto time = obj.find("time");
    int64_t secs = 0;
    // The upper bound keeps secs * 1000000 within int64_t. If the time is missing or fails here,
    // no timestamp is added and add counts the line bad.
    if (time != obj.end() && time->is_string() && parse_rfc3339(time->get<std::string>(), &secs) &&
        secs >= 0 && secs < INT64_MAX / 1000000)
        f.emplace_back(kFieldRealtime, std::to_string(secs * 1000000));
    const auto bt = obj.find("backtrace");
    // The frames are joined with newlines because add splits a backtrace on them, as it does for
    // journal entries. Elements that are not strings are skipped.
    if (bt != obj.end() && bt->is_array()) {
        std::string lines;
        for (const json &frame : *bt)
            if (frame.is_string())
                lines += (lines.empty() ? "" : "\n") + frame.get<std::string>();
        f.emplace_back(journal_key_name(JournalKey::Backtrace), lines);
    }
    add(f, where);
}

void Fleet::read_jsonl_text(const std::string &text, const std::string &name)
{
    size_t line_no = 0;
    // For "a\nb" at goes 0, 2, 4 and the loop ends, so a last line needs no newline, and a final
    // newline does not make an extra empty line.
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        ++line_no;
        add_json_line(text.substr(at, nl - at), name + ":" + std::to_string(line_no));
        at = nl + 1;
    }
}

bool Fleet::read_jsonl(const std::string &path, std::string *err)
{
    FILE *in = open_regular(path, err);
    if (in == nullptr)
        return false;
    std::string line;
    size_t line_no = 0;
    char buf[65536];
    while (std::fgets(buf, sizeof buf, in) != nullptr) {
        // fgets returns at most 65535 characters, so a line of 70000 arrives in two pieces and is
        // joined before it is parsed and numbered.
        line += buf;
        if (line.back() != '\n' && !std::feof(in))
            continue;
        ++line_no;
        add_json_line(line, path + ":" + std::to_string(line_no));
        line.clear();
    }
    // Has to be asked before fclose ends the stream. Lines added before a read error stay in the
    // fleet even though the result is false.
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed)
        *err = path + ": read error";
    return !failed;
}

namespace {

// Entries of the journal export format into the fleet, each named by its
// number in the input.
struct ExportFeed {
    Fleet *fleet;
    std::string name;
    ExportReader reader;
    size_t n = 0;

    ExportFeed(Fleet *f, std::string nm) : fleet(f), name(std::move(nm))
    {
        // The handler captures this, so a feed must stay where it was built and not be copied or
        // moved; both readers below keep it as a local.
        reader.on_entry([this](const ExportReader::Entry &e) {
            ++n;
            fleet->add(e, name + " entry " + std::to_string(n));
        });
    }
};

} // namespace

void Fleet::read_export_text(const std::string &text, const std::string &name)
{
    ExportFeed feed(this, name);
    std::string err;
    // The || skips finish once feed has failed, so damaged input is counted bad once, under the
    // name of the whole input. Entries already added remain.
    if (!feed.reader.feed(text.data(), text.size(), &err) || !feed.reader.finish(&err))
        bad(name, err);
}

void Fleet::read_export_stream(FILE *in, const std::string &name)
{
    ExportFeed feed(this, name);
    std::string err;
    char buf[65536];
    size_t n = 0;
    // fread gives 0 both at the end and on an error; read_export tells them apart with ferror
    // afterwards.
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        if (!feed.reader.feed(buf, n, &err))
            return bad(name, err);
    if (!feed.reader.finish(&err))
        bad(name, err);
}

bool Fleet::read_export(const std::string &path, std::string *err)
{
    FILE *in = open_regular(path, err);
    if (in == nullptr)
        return false;
    read_export_stream(in, path);
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed)
        *err = path + ": read error";
    return !failed;
}

// The pointers lead into groups_, so they must not outlive the fleet. Adding entries later leaves
// them valid but can make their order out of date.
std::vector<const FleetGroup *> Fleet::groups() const
{
    std::vector<const FleetGroup *> v;
    for (const auto &kv : groups_)
        v.push_back(&kv.second);
    // Stability supplies the third sort key: groups_ is walked in signature order and ties keep
    // it. A group with 3 devices and 5 crashes comes before one with 2 devices and 90 crashes.
    std::stable_sort(v.begin(), v.end(), [](const FleetGroup *a, const FleetGroup *b) {
        if (a->devices.size() != b->devices.size())
            return a->devices.size() > b->devices.size();
        return a->crashes > b->crashes;
    });
    return v;
}

std::vector<const FleetDevice *> Fleet::devices() const
{
    std::vector<const FleetDevice *> v;
    for (const auto &kv : devices_)
        v.push_back(&kv.second);
    // Devices with equal crashes stay in the order of their key, the machine id or else the host
    // name.
    std::stable_sort(v.begin(), v.end(),
                     [](const FleetDevice *a, const FleetDevice *b) { return a->crashes > b->crashes; });
    return v;
}

void Fleet::write_text(FILE *out) const
{
    const auto gs = groups();
    std::fprintf(out, "%7s %7s  %-20s  %-20s  %s\n", "DEVICES", "CRASHES", "FIRST SEEN", "LAST SEEN",
                 "SIGNATURE");
    for (const FleetGroup *g : gs) {
        std::fprintf(out, "%7zu %7llu  %-20s  %-20s  %s\n", g->devices.size(),
                     static_cast<unsigned long long>(g->crashes), fleet_time(g->first_us).c_str(),
                     fleet_time(g->last_us).c_str(), g->signature.c_str());
        std::string exes;
        for (const std::string &e : g->exes)
            exes += (exes.empty() ? "" : ", ") + e;
        if (!exes.empty())
            std::fprintf(out, "%18s exe: %s\n", "", exes.c_str());
        for (const std::string &b : g->build_ids)
            std::fprintf(out, "%18s build-id: %s\n", "", b.c_str());
        // The text shows three frames at most; to_json and html give all that were kept.
        for (size_t i = 0; i < g->frames.size() && i < 3; ++i)
            std::fprintf(out, "%18s %s\n", "", g->frames[i].c_str());
    }
    std::fprintf(out, "%s\n", totals().c_str());
}

// entries_ counts accepted entries and crashes_ adds their repeats, so the second can be the
// larger. The bad part appears only when something was left out.
std::string Fleet::totals() const
{
    std::string s = count_of(groups_.size(), "signature", "signatures") + ", " +
                    count_of(crashes_, "crash", "crashes") + " on " + count_of(devices_.size(), "device", "devices") +
                    ", from " + count_of(entries_, "entry", "entries");
    if (bad_ != 0)
        s += "; " + count_of(bad_, "bad entry", "bad entries") + " left out";
    return s;
}

// ordered_json writes keys in the order they are set here. Inside a signature "devices" is a
// count, and inside a device "signatures" is one, while at the top level both are arrays.
json Fleet::to_json() const
{
    json sigs = json::array();
    for (const FleetGroup *g : groups()) {
        json o;
        o["signature"] = g->signature;
        o["crashes"] = g->crashes;
        o["devices"] = g->devices.size();
        o["exes"] = g->exes;
        o["build_ids"] = g->build_ids;
        o["first_seen"] = fleet_time(g->first_us);
        o["last_seen"] = fleet_time(g->last_us);
        o["top_frames"] = g->frames;
        sigs.push_back(std::move(o));
    }
    json devs = json::array();
    for (const FleetDevice *d : devices()) {
        json o;
        o["machine_id"] = d->machine_id;
        o["hostname"] = d->hostname;
        o["crashes"] = d->crashes;
        o["signatures"] = d->signatures.size();
        o["last_seen"] = fleet_time(d->last_us);
        devs.push_back(std::move(o));
    }
    json bads = json::array();
    // A braced list of pairs that each begin with a string is read by the JSON library as an
    // object, so this appends one object with two keys.
    for (const auto &b : bad_examples_)
        bads.push_back({{"where", b.first}, {"reason", b.second}});
    json all;
    all["signatures"] = std::move(sigs);
    all["devices"] = std::move(devs);
    all["entries"] = entries_;
    all["crashes"] = crashes_;
    all["bad_entries"] = bad_;
    all["bad_examples"] = std::move(bads);
    return all;
}

} // namespace mortix_tool
