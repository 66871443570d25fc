// The journal entry of a stored crash.
#include "journal.h"

#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#if MORTIX_HAVE_SYSTEMD
#include <systemd/sd-journal.h>
#endif

#include "summary.h"

namespace mortix_tool {

namespace {

using json = nlohmann::ordered_json;

// Far above any entry of ours; the bound keeps damaged input from
// costing its whole size in memory.
constexpr uint64_t kMaxField = uint64_t{64} << 20;

// Indexed by JournalKey, so the order must match the enum. The assert below checks the number of
// names, not their order: two swapped names would still compile.
constexpr const char *kKeyNames[] = {
    "MESSAGE_ID",      "MESSAGE",        "PRIORITY",       "MORTIX_ID",     "MORTIX_SIGNATURE",
    "MORTIX_EXE",      "MORTIX_PID",     "MORTIX_SIGNAL",  "MORTIX_SIGNAL_NAME",
    "MORTIX_TASKS",    "MORTIX_PARTIAL", "MORTIX_REPEATS", "MORTIX_BACKTRACE",
    "MORTIX_VERSION",  "MORTIX_REPEAT_OF",
};
static_assert(sizeof kKeyNames / sizeof kKeyNames[0] == static_cast<size_t>(JournalKey::Count),
              "one name per key");

// A non-negative whole number, however the parser typed it.
bool unsigned_of(const json &v, uint64_t *out)
{
    // Parsed text gives unsigned values, but a number set from a signed int in code is typed as
    // signed; both are taken. On false *out keeps its old value.
    if (v.is_number_unsigned())
        *out = v.get<uint64_t>();
    else if (v.is_number_integer() && v.get<int64_t>() >= 0)
        *out = static_cast<uint64_t>(v.get<int64_t>());
    else
        return false;
    return true;
}

// Null, floating-point, array and object values all give "", which the callers treat as missing.
std::string text_of(const json &v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_boolean())
        return v.get<bool>() ? "1" : "0";
    if (v.is_number_integer())
        return v.dump();
    return "";
}

} // namespace

// The result refers into obj or to a static null, so obj must outlive it. As a null is accepted as
// obj, lookups can be nested without checking each level.
const json &member(const json &obj, const char *key)
{
    static const json null;
    if (!obj.is_object())
        return null;
    const auto it = obj.find(key);
    return it == obj.end() ? null : *it;
}

// The faulting task: the one "crash.task" names, else the one with the
// core bit, else the first.
const json *faulting_task(const json &doc)
{
    const json &tasks = member(doc, "tasks");
    if (!tasks.is_array() || tasks.empty())
        return nullptr;
    const json &task = member(member(doc, "crash"), "task");
    // The type check matters: two nulls compare equal, so without it a missing "crash.task" would
    // match the first task that has no pid. A pid that no task has falls through to the core bit.
    if (task.is_number_integer())
        for (const json &t : tasks)
            if (member(t, "pid") == task)
                return &t;
    for (const json &t : tasks)
        if (member(t, "core").is_boolean() && member(t, "core").get<bool>())
            return &t;
    return &tasks.front();
}

namespace {

// The executable's build-id: of the first frame in the executable's file.
std::string exe_build_id(const json &doc)
{
    const json &exe = member(doc, "exe");
    const json &tasks = member(doc, "tasks");
    // A missing exe must stop here, or it would equal the missing module of some frame below.
    if (!exe.is_string() || !tasks.is_array())
        return "";
    for (const json &t : tasks) {
        const json &bt = member(t, "backtrace");
        if (!bt.is_array())
            continue;
        // Tasks are searched in document order, not from the faulting one, and a matching frame
        // without a build-id does not end the search.
        for (const json &f : bt)
            if (member(f, "module") == exe && member(f, "build_id").is_string())
                return member(f, "build_id").get<std::string>();
    }
    return "";
}

bool needs_binary(const std::string &v)
{
    // Taken as unsigned, so the bytes of UTF-8 text above 0x7f do not look like control
    // characters.
    for (unsigned char c : v)
        if (c < 0x20 && c != '\t')
            return true;
    return false;
}

void put_field(std::string *out, const std::string &name, const std::string &value)
{
    if (!needs_binary(value)) {
        *out += name + "=" + value + "\n";
        return;
    }
    *out += name + "\n";
    // The length goes out lowest byte first whatever the host's byte order: 258 bytes are written
    // as 02 01 and six zeros.
    uint64_t n = value.size();
    for (int i = 0; i < 8; ++i, n >>= 8)
        out->push_back(static_cast<char>(n & 0xff));
    *out += value + "\n";
}

} // namespace

const char *journal_key_name(JournalKey key)
{
    const size_t i = static_cast<size_t>(key);
    return i < static_cast<size_t>(JournalKey::Count) ? kKeyNames[i] : "";
}

// Each part prefers the "crash" object and falls back to the document's top level, so a document
// without "crash" still gets a line. A named signal wins over a numeric one, and that over an exit
// code; with none of them the line ends in "stopped".
std::string fault_line(const json &doc)
{
    const json &crash = member(doc, "crash");
    const json &pid = member(crash, "pid").is_number_integer() ? member(crash, "pid") : member(doc, "pid");
    std::string line = "pid " + (pid.is_number_integer() ? pid.dump() : std::string("?"));
    const json &exe = member(crash, "exe").is_string() ? member(crash, "exe") : member(doc, "exe");
    if (exe.is_string() && !exe.get<std::string>().empty()) {
        const std::string path = exe.get<std::string>();
        line += " (" + base_name(path) + ")";
    }
    const json &sig = member(crash, "signal");
    const json &code = member(doc, "exit_code");
    if (sig.is_string()) {
        line += " killed by " + sig.get<std::string>();
        const json &how = member(crash, "code");
        if (how.is_string()) {
            line += " (" + how.get<std::string>();
            uint64_t addr = 0;
            if (unsigned_of(member(crash, "fault_address"), &addr))
                line += ", fault address " + hex(addr);
            line += ")";
        }
        const json &task = member(crash, "task");
        if (task.is_number_integer()) {
            line += " in task " + task.dump();
            const json &name = member(crash, "task_name");
            if (name.is_string())
                line += " \"" + name.get<std::string>() + "\"";
        }
    } else if (member(doc, "signal").is_number_integer()) {
        line += " killed by " + signal_text(member(doc, "signal").get<int>());
    } else if (code.is_number_integer()) {
        line += " exited with status " + code.dump();
    } else {
        line += " stopped";
    }
    return line;
}

std::vector<std::string> backtrace_lines(const json &doc)
{
    const json *task = faulting_task(doc);
    return task == nullptr ? std::vector<std::string>() : task_frame_lines(*task, kJournalBacktraceFrames);
}

std::vector<std::string> task_frame_lines(const json &task, size_t max)
{
    std::vector<std::string> lines;
    if (!member(task, "backtrace").is_array())
        return lines;
    // A frame with repeat 5 at number 2 prints as #2–#6 with ×5, and the next frame is #7.
    uint64_t number = 0; // a folded recursion counts each of its frames
    for (const json &f : member(task, "backtrace")) {
        // The limit is on lines, so a folded recursion uses up one of them however many frames it
        // stands for.
        if (lines.size() == max)
            break;
        uint64_t repeat = 1;
        // A repeat of 0 would make the range end before it starts and leave the next frame with
        // the same number.
        if (!unsigned_of(member(f, "repeat"), &repeat) || repeat == 0)
            repeat = 1;
        std::string line = "#" + std::to_string(number);
        if (repeat > 1)
            line += "\u2013#" + std::to_string(number + repeat - 1);
        line += " ";
        number += repeat;
        const json &module = member(f, "module");
        uint64_t offset = 0, pc = 0, fo = 0;
        // Module and offset come first, as they do not depend on where the module was loaded; the
        // raw pc is the fallback, then "?".
        if (module.is_string() && unsigned_of(member(f, "offset"), &offset)) {
            const std::string m = module.get<std::string>();
            line += base_name(m) + "+" + hex(offset);
        } else if (unsigned_of(member(f, "pc"), &pc)) {
            line += hex(pc);
        } else {
            line += "?";
        }
        const json &fn = member(f, "function");
        if (fn.is_string()) {
            line += " " + fn.get<std::string>();
            if (unsigned_of(member(f, "function_offset"), &fo) && fo != 0)
                line += "+" + hex(fo);
        }
        if (repeat > 1)
            line += " (\u00d7" + std::to_string(repeat) + ")";
        // One frame, one line: a newline in a name would split it.
        for (char &c : line)
            if (c == '\n' || c == '\r')
                c = ' ';
        lines.push_back(line);
    }
    return lines;
}

std::vector<JournalField> journal_fields(const json &summary, const json &doc)
{
    std::vector<JournalField> f;
    // An empty string in the summary is still a value and is kept; an empty text from any other
    // type means missing and is dropped.
    auto add = [&f](JournalKey k, const json &v) {
        const std::string text = text_of(v);
        if (!text.empty() || v.is_string())
            f.push_back({k, text});
    };
    f.push_back({JournalKey::MessageId, kCrashMessageId});
    f.push_back({JournalKey::Message, fault_line(doc)});
    // 2 is the syslog level for critical.
    f.push_back({JournalKey::Priority, "2"});
    add(JournalKey::Id, member(summary, "id"));
    add(JournalKey::Signature, member(summary, "signature"));
    add(JournalKey::Exe, member(summary, "exe"));
    add(JournalKey::Pid, member(summary, "pid"));
    add(JournalKey::Signal, member(summary, "signal"));
    add(JournalKey::SignalName, member(summary, "signal_name"));
    add(JournalKey::Tasks, member(summary, "tasks"));
    add(JournalKey::Partial, member(summary, "partial"));
    add(JournalKey::Repeats, member(summary, "repeats"));
    // Joined by newlines, so a trace of two or more frames takes the binary form in the export
    // format.
    std::string bt;
    for (const std::string &line : backtrace_lines(doc))
        bt += (bt.empty() ? "" : "\n") + line;
    if (!bt.empty())
        f.push_back({JournalKey::Backtrace, bt});
    const std::string build_id = exe_build_id(doc);
    if (!build_id.empty())
        f.push_back({JournalKey::Version, build_id});
    return f;
}

std::vector<JournalField> journal_repeat_fields(const json &summary)
{
    // The stored crash's id goes under MORTIX_REPEAT_OF and not MORTIX_ID, which tells this entry
    // from that of the stored crash. The signature is written even when empty, the exe is not.
    std::vector<JournalField> f;
    const std::string id = text_of(member(summary, "id"));
    const std::string sig = text_of(member(summary, "signature"));
    const std::string exe = text_of(member(summary, "exe"));
    f.push_back({JournalKey::MessageId, kCrashMessageId});
    f.push_back({JournalKey::Message, "repeat of crash " + id + " (" + sig + "), not stored"});
    f.push_back({JournalKey::Priority, "2"});
    f.push_back({JournalKey::Signature, sig});
    if (!exe.empty())
        f.push_back({JournalKey::Exe, exe});
    f.push_back({JournalKey::RepeatOf, id});
    return f;
}

std::string journal_export_entry(const std::vector<ExtraField> &extra,
                                 const std::vector<JournalField> &fields)
{
    std::string out;
    for (const ExtraField &e : extra)
        put_field(&out, e.name, e.value);
    for (const JournalField &f : fields)
        put_field(&out, journal_key_name(f.key), f.value);
    // This is the one empty line in the text form: a value with a newline goes out with its
    // length, so it cannot end the entry early.
    out += "\n";
    return out;
}

// A chunk may end anywhere, even inside a length; the unread tail stays in buf_ for the next call.
bool ExportReader::feed(const char *data, size_t size, std::string *err)
{
    buf_.append(data, size);
    return parse(err);
}

bool ExportReader::finish(std::string *err)
{
    if (!parse(err))
        return false;
    // Whatever parse() left unread is an incomplete field. Without such a rest, the last entry
    // counts as whole even if its closing empty line is absent.
    if (used_ < buf_.size()) {
        *err = "at byte " + std::to_string(offset_ + used_) + ": the input ends inside a field";
        return false;
    }
    if (!entry_.empty() && take_)
        take_(entry_);
    entry_.clear();
    return true;
}

// used_ moves only past a whole field or an empty line. Running out of input therefore just breaks
// out, and the field is read again from its start once more bytes are there.
bool ExportReader::parse(std::string *err)
{
    for (;;) {
        const size_t nl = buf_.find('\n', used_);
        if (nl == std::string::npos) {
            if (buf_.size() - used_ > kMaxField) {
                *err = "at byte " + std::to_string(offset_ + used_) + ": a line longer than 64 MiB";
                return false;
            }
            break;
        }
        // Several empty lines in a row deliver nothing extra, as entry_ is empty after the first.
        if (nl == used_) { // an empty line ends the entry
            if (!entry_.empty() && take_)
                take_(entry_);
            entry_.clear();
            used_ = nl + 1;
            continue;
        }
        const std::string line = buf_.substr(used_, nl - used_);
        // The first "=" splits, so "A=b=c" is field A with value "b=c".
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            entry_.emplace_back(line.substr(0, eq), line.substr(eq + 1));
            used_ = nl + 1;
            continue;
        }
        // "NAME\n", 64-bit little-endian length, the bytes, "\n".
        if (buf_.size() - (nl + 1) < 8)
            break;
        uint64_t n = 0;
        for (int i = 7; i >= 0; --i)
            n = n << 8 | static_cast<unsigned char>(buf_[nl + 1 + static_cast<size_t>(i)]);
        const size_t start = nl + 9;
        // Checked before n + 1 is formed: a length of 2^64 - 1 would wrap to 0 there and pass as
        // already complete.
        if (n > kMaxField) {
            *err = "at byte " + std::to_string(offset_ + used_) + ": field " + line +
                   " claims " + std::to_string(n) + " bytes";
            return false;
        }
        // The one extra byte is the newline that must follow the data.
        if (buf_.size() - start < n + 1)
            break;
        if (buf_[start + n] != '\n') {
            *err = "at byte " + std::to_string(offset_ + start + n) + ": field " + line +
                   " is not followed by a newline";
            return false;
        }
        entry_.emplace_back(line, buf_.substr(start, n));
        used_ = start + n + 1;
    }
    // Keep the buffer to what is still unread.
    if (used_ > 0) {
        // Keeps error positions counted from the start of the whole input. Erasing once per call,
        // not per field, avoids moving the tail again and again.
        offset_ += used_;
        buf_.erase(0, used_);
        used_ = 0;
    }
    return true;
}

bool journal_supported()
{
#if MORTIX_HAVE_SYSTEMD
    return true;
#else
    return false;
#endif
}

bool journal_send(const std::vector<JournalField> &fields, JournalMode mode, std::string *err)
{
    if (mode == JournalMode::No)
        return true;
#if MORTIX_HAVE_SYSTEMD
    // Auto treats a system without the journal's socket as nothing to do, not as a failure; Yes
    // skips this test and lets the send report the error.
    if (mode == JournalMode::Auto) {
        struct stat st {};
        if (stat("/run/systemd/journal/socket", &st) != 0 || !S_ISSOCK(st.st_mode))
            return true;
    }
    std::vector<std::string> items;
    items.reserve(fields.size());
    for (const JournalField &f : fields)
        items.push_back(std::string(journal_key_name(f.key)) + "=" + f.value);
    // Filled after items is complete, because the entries point into its strings, which must stay
    // in place until the send returns.
    std::vector<iovec> iov;
    for (std::string &s : items)
        iov.push_back({&s[0], s.size()});
    const int rc = sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
    // The call returns the negative error number and is not read through errno.
    if (rc < 0) {
        *err = std::string("journal: ") + std::strerror(-rc);
        return false;
    }
    return true;
#else
    (void)fields;
    // Without journal support Auto quietly sends nothing; an explicit Yes is an error.
    if (mode == JournalMode::Yes) {
        *err = "journal: this build has no journal support (libsystemd)";
        return false;
    }
    return true;
#endif
}

} // namespace mortix_tool
