// Typed reading of the spool's documents.
#include "crash_doc.h"

#include <signal.h>
#include <string.h>

#include <algorithm>


namespace mortix_tool {

namespace {

using json = nlohmann::ordered_json;

bool is_string(const json &j)
{
    return j.is_string();
}
// The JSON parser stores a non-negative integer as unsigned, so 11 comes in as unsigned and passes
// only through the range test. Without that test 18446744073709551615 would turn into -1 when read
// as int64_t.
bool is_integer(const json &j)
{
    return j.is_number_integer() && (!j.is_number_unsigned() || j.get<uint64_t>() <= INT64_MAX);
}
// Accepts either storage form: unsigned at once, signed only from 0 up. 9223372036854775808
// therefore passes here, although is_integer refuses it.
bool is_count(const json &j)
{
    return j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0);
}
bool is_bool(const json &j)
{
    return j.is_boolean();
}
bool is_array(const json &j)
{
    return j.is_array();
}
bool is_object(const json &j)
{
    return j.is_object();
}

// The range case comes first because type_name() says just "number" for every numeric value. The
// article follows the first letter: "an array", "an object", "a string".
std::string kind_of(const json &j)
{
    if (j.is_number_unsigned() && j.get<uint64_t>() > INT64_MAX)
        return "a number out of range";
    const std::string name = j.type_name();
    return (name[0] == 'a' || name[0] == 'o' ? "an " : "a ") + name;
}

} // namespace

// All typed getters go through here. The pointer returned points into the document itself, so it
// lasts only as long as that object stays alive and unchanged.
const json *Fields::find(const char *key, const char *expected, bool (*is)(const json &)) const
{
    if (!doc_.is_object())
        return nullptr;
    const auto it = doc_.find(key);
    // Leaving here without touching wrong_ is what lets crash_summary() tell an absent key, which
    // may get a default, from a damaged one.
    if (it == doc_.end() || it->is_null())
        return nullptr;
    if (is(*it))
        return &*it;
    // Recorded even when no warnings are collected, since is_wrong() depends on it. Reading the
    // same bad key twice adds it twice.
    wrong_.push_back(key);
    // An integer too big for int64_t is a number, but not one we wrote.
    if (warnings_ != nullptr)
        warnings_->push_back(file_ + ": " + prefix_ + key + " is " + kind_of(*it) + ", not " + expected +
                             "; taken as unknown");
    return nullptr;
}

std::optional<std::string> Fields::text(const char *key) const
{
    const json *j = find(key, "a string", is_string);
    return j != nullptr ? std::optional<std::string>(j->get<std::string>()) : std::nullopt;
}

std::optional<int64_t> Fields::integer(const char *key) const
{
    const json *j = find(key, "an integer", is_integer);
    return j != nullptr ? std::optional<int64_t>(j->get<int64_t>()) : std::nullopt;
}

std::optional<uint64_t> Fields::count(const char *key) const
{
    const json *j = find(key, "a whole number", is_count);
    return j != nullptr ? std::optional<uint64_t>(j->get<uint64_t>()) : std::nullopt;
}

std::optional<bool> Fields::flag(const char *key) const
{
    const json *j = find(key, "true or false", is_bool);
    return j != nullptr ? std::optional<bool>(j->get<bool>()) : std::nullopt;
}

const json *Fields::array(const char *key) const
{
    return find(key, "an array", is_array);
}

const json *Fields::object(const char *key) const
{
    return find(key, "an object", is_object);
}

// Prefixes add up: nesting "a" and then "b" makes a warning name "a.b.KEY". The result has its own
// wrong_ list, so bad keys found through it don't show up in the parent's.
Fields Fields::nested(const json &obj, const std::string &prefix) const
{
    Fields f(obj, file_, warnings_);
    f.prefix_ = prefix_ + prefix + ".";
    return f;
}

bool parse_object(const std::string &text, const std::string &file, json *doc, std::string *err)
{
    *doc = json::parse(text, nullptr, false);
    // Parsing runs with exceptions off, so malformed text arrives as a discarded value. Valid JSON
    // of another kind, such as [1], is refused too, and the caller is left with an empty object
    // either way.
    if (doc->is_discarded() || !doc->is_object()) {
        *doc = json::object();
        *err = file + ": not a JSON object";
        return false;
    }
    return true;
}

CrashDoc crash_doc(const CrashId &id, const json &doc, std::vector<std::string> *warnings)
{
    const Fields f(doc, id.text + kJsonSuffix, warnings);
    CrashDoc c;
    c.id = id;
    // Set first as the fallback; the document's time replaces it only after parsing succeeds.
    c.time = static_cast<int64_t>(id.time);
    if (const auto t = f.text("time")) {
        int64_t v = 0;
        if (parse_rfc3339(*t, &v))
            c.time = v;
        else if (warnings != nullptr)
            warnings->push_back(id.text + kJsonSuffix + ": time is not an RFC 3339 time; the id's is used");
    }
    c.pid = f.integer("pid");
    c.exe = f.text("exe");
    c.signal = f.integer("signal");
    c.exit_code = f.integer("exit_code");
    c.core_dumped = f.flag("core_dumped");
    // An empty array gives 0 tasks, while a missing or mistyped one leaves the count unset.
    if (const json *pids = f.array("pids"))
        c.tasks = pids->size();
    c.partial = f.flag("partial");
    c.signature = f.text("signature");
    c.repeats = f.count("repeats");
    // Must come after the last getter call, as each getter may still add to the list.
    c.wrong = f.wrong();
    return c;
}

bool Fields::is_wrong(const char *key) const
{
    return std::find(wrong_.begin(), wrong_.end(), key) != wrong_.end();
}

bool CrashDoc::is_wrong(const char *key) const
{
    return std::find(wrong.begin(), wrong.end(), key) != wrong.end();
}

// On failure *out is left as it was. The parsed document can go away on return because CrashDoc
// holds copies of its values.
bool read_crash_doc(int dirfd, const CrashId &id, CrashDoc *out, std::vector<std::string> *warnings,
                    std::string *err)
{
    std::string text;
    const std::string name = id.text + kJsonSuffix;
    if (!read_spool_file(dirfd, name, kMaxSpoolDocBytes, &text, err))
        return false;
    json doc;
    if (!parse_object(text, name, &doc, err)) {
        // Set after parse_object() so that its own work can't overwrite the value, and so that a
        // damaged document reads differently from one that is gone (ENOENT).
        errno = EINVAL;
        return false;
    }
    *out = crash_doc(id, doc, warnings);
    return true;
}

// The keys come out in the order they are assigned here, because ordered_json keeps insertion
// order.
json crash_summary(const CrashDoc &c, uint64_t size)
{
    auto opt = [](const auto &v) { return v ? json(*v) : json(nullptr); };
    json j;
    j["id"] = c.id.text;
    j["time"] = rfc3339_utc(static_cast<time_t>(c.time));
    // Damage is unknown; a key the document never had has its default.
    j["pid"] = c.pid ? json(*c.pid) : c.is_wrong("pid") ? json(nullptr) : json(c.id.pid);
    j["exe"] = opt(c.exe);
    j["signal"] = opt(c.signal);
    // An unset signal and one signal_name() has no name for both end up as an empty string, and so
    // as null.
    const std::string name = c.signal ? signal_name(*c.signal) : std::string();
    j["signal_name"] = name.empty() ? json(nullptr) : json(name);
    j["exit_code"] = opt(c.exit_code);
    j["tasks"] = opt(c.tasks);
    j["partial"] = opt(c.partial);
    j["signature"] = opt(c.signature);
    // A document with "repeats": "x" gives null, one without the key gives 0, and "repeats": 5
    // gives 5.
    j["repeats"] = c.repeats ? json(*c.repeats) : c.is_wrong("repeats") ? json(nullptr) : json(0);
    j["size"] = size;
    return j;
}

} // namespace mortix_tool
