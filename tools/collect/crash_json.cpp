// The collector's view of a record: the crashing task, the executable,
// the signature, and the JSON stored as ID.json.
#include "crash_json.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <unordered_map>

#include "format.h"
#include "json.h"
#include "message/format.h"
#include "records.h"
#include "spool.h"

namespace mortix_tool {

namespace {

using json = nlohmann::ordered_json;

// What a task keeps in the index; registers, stack bytes, memory layout
// and map, and the other records stay in the .mcap.
// Frames of a backtrace the index keeps: the crashing task's, the others'.
constexpr size_t kIndexFramesCrashing = 12;
constexpr size_t kIndexFramesOther = 6;

constexpr const char *kIndexTaskKeys[] = {"pid", "status", "class", "exit_code", "signal",
                                          "core", "arch", "arch_name", "cwd"};

const uint8_t *value_of(const mortix_tlv_t *tlv)
{
    return reinterpret_cast<const uint8_t *>(tlv + 1);
}

// The first message that has a record of this type, the crashing task's
// own first.
const mortix_msg_t *with_record(mortix_entry_t *record, const mortix_msg_t *first, uint32_t type)
{
    if (first != nullptr && get_mortix_tlv(first, type) != nullptr)
        return first;
    for (mortix_payload_t *p = libmortix_get_first_payload(record); p != nullptr;
         p = libmortix_get_next_payload(p))
        if (get_mortix_tlv(libmortix_get_msg(p), type) != nullptr)
            return libmortix_get_msg(p);
    return nullptr;
}

const MapEntry *holding(const std::vector<MapEntry> &map, uint64_t addr)
{
    const MapEntry *best = nullptr;
    for (const MapEntry &e : map)
        if (e.start <= addr && (best == nullptr || e.start >= best->start))
            best = &e;
    return best;
}

} // namespace

std::vector<MapEntry> memory_map_of(const mortix_msg_t *msg)
{
    const mortix_tlv_t *tlv = get_mortix_tlv(msg, MORTIX_TLV_MEMMAP);
    return tlv != nullptr ? mortix::analysis::parse_device_map(value_of(tlv), tlv->length)
                          : std::vector<MapEntry>{};
}

bool program_counter(const mortix_msg_t *msg, uint64_t *pc)
{
    const mortix_tlv_t *tlv = get_mortix_tlv(msg, MORTIX_TLV_REGS);
    return tlv != nullptr && mortix::program_counter(msg->arch, value_of(tlv), tlv->length, pc);
}

std::string locate(const std::vector<MapEntry> &map, uint64_t addr)
{
    // The device keeps the low 32 bits of each start: match a 64-bit
    // address by its low 32 bits too.
    const uint64_t low = addr & 0xffffffffu;
    const MapEntry *e = holding(map, low);
    const std::string off = hex(e != nullptr ? low - e->start : addr);
    return e != nullptr ? base_name(e->name) + "+" + off : off;
}

CrashSummary summarize(mortix_entry_t *record)
{
    CrashSummary s;
    uint32_t n = 0;
    const int32_t *pids = libmortix_get_pid_array(record, &n);
    s.pid = pids[0];
    s.first_pid = pids[0];
    s.task_count = n;
    s.missing = missing_tasks(record);

    const mortix_msg_t *crashing = nullptr;
    size_t crashing_index = 0, index = 0;
    for (mortix_payload_t *p = libmortix_get_first_payload(record); p != nullptr;
         p = libmortix_get_next_payload(p), ++index) {
        const mortix_msg_t *m = libmortix_get_msg(p);
        if (crashing == nullptr)
            crashing = m;
        const uint32_t st = static_cast<uint32_t>(m->status);
        if ((st & 0x7f) != 0 && (st & 0x7f) != 0x7f && (st & 0x80) != 0) {
            crashing = m;
            crashing_index = index;
            break;
        }
    }

    std::string end = "?";
    if (crashing != nullptr) {
        s.status = crashing->status;
        const uint32_t st = static_cast<uint32_t>(s.status);
        const uint32_t low = st & 0x7f;
        if (low == 0) {
            s.exit_code = static_cast<int>((st >> 8) & 0xff);
            end = "exit " + std::to_string(s.exit_code);
        } else if (low != 0x7f) {
            s.signalled = true;
            s.signal = static_cast<int>(low);
            s.core_dumped = (st & 0x80) != 0;
            end = std::to_string(s.signal);
        } else {
            end = "stopped";
        }
    }

    // The executable: the mapping that holds the code start.
    const mortix_msg_t *layout_msg = with_record(record, crashing, MORTIX_TLV_VM);
    const mortix_msg_t *map_msg = with_record(record, crashing, MORTIX_TLV_MEMMAP);
    const std::vector<MapEntry> map =
        map_msg != nullptr ? memory_map_of(map_msg) : std::vector<MapEntry>{};
    if (layout_msg != nullptr) {
        const mortix_tlv_t *vm = get_mortix_tlv(layout_msg, MORTIX_TLV_VM);
        uint32_t code_start = 0;
        if (vm->length >= 4) {
            std::memcpy(&code_start, value_of(vm), 4);
            if (const MapEntry *e = holding(map, code_start)) {
                s.has_exe = true;
                s.exe = e->name;
            }
        }
    }

    uint64_t pc = 0;
    s.crashing_index = crashing_index;
    s.located = crashing != nullptr && program_counter(crashing, &pc) ? locate(map, pc) : "?";
    s.end = end;
    s.signature = valid_utf8((s.has_exe ? base_name(s.exe) : std::string("?")) + ":" + end + ":" + s.located);
    return s;
}

void take_analysis(CrashSummary *s, const CrashAnalysis &a)
{
    // The crashing task's top frame when it lies in a file; else what the
    // device map alone gives.
    // The faulting task as the analysis found it from the messages'
    // evidence (fatal signal, core bit, not in a system call), rather than
    // the first task whose status has the core bit.
    if (a.fault_index < a.task_signatures.size())
        s->crashing_index = a.fault_index;
    const std::string top =
        s->crashing_index < a.task_signatures.size() ? a.task_signatures[s->crashing_index] : "";
    const std::string &where = !top.empty() && top.rfind("?+", 0) != 0 ? top : s->located;
    s->signature = valid_utf8((s->has_exe ? base_name(s->exe) : std::string("?")) + ":" + s->end + ":" + where);
}

AnalysisOptions index_analysis_options()
{
    // The index keeps the innermost frames; the device's messages alone
    // give a guess for every stack word in a mapping, and the .mcap has
    // them all for `mortix report --json`.
    AnalysisOptions o;
    o.text = false;
    o.json_frames_lead = kIndexFramesCrashing;
    o.json_frames_other = kIndexFramesOther;
    o.keep_traces = true;
    return o;
}

namespace {

constexpr const char *kLeftOut = "left out: the document was over its size cap";

// The line the fitting keeps the document within: the cap less the room
// for the store's keys and for the two counts the fitting adds.
uint64_t fit_limit(uint64_t max_bytes)
{
    const uint64_t limit = max_bytes != 0 && max_bytes < kMaxCrashJsonBytes ? max_bytes : kMaxCrashJsonBytes;
    constexpr uint64_t kCounts = 64;
    return limit > kCrashJsonStoreKeys + kCounts ? limit - kCrashJsonStoreKeys - kCounts : 0;
}

// Adds n to the document's count of left-out backtraces, which keeps its
// place once it is there.
void count_left_out(json *doc, uint64_t n)
{
    if (n == 0)
        return;
    json &c = (*doc)["backtraces_left_out"];
    c = (c.is_number_unsigned() ? c.get<uint64_t>() : 0) + n;
}

} // namespace

void add_analysis(json *doc, const CrashSummary &s, CrashAnalysis &&a, uint64_t max_bytes)
{
    (*doc)["crash"] = std::move(a.crash);
    (*doc)["signature"] = s.signature;
    json &tasks = (*doc)["tasks"];
    const size_t n = tasks.is_array() ? tasks.size() : 0;
    const bool json_given = a.traces.empty();
    const size_t have = json_given ? a.backtraces.size() : a.traces.size();
    // Each task's analysis: by position, or by pid when the document lost
    // tasks to its cap.
    constexpr size_t kNone = SIZE_MAX;
    std::vector<size_t> of(n, kNone);
    if (n == have) {
        for (size_t i = 0; i < n; ++i)
            of[i] = i;
    } else {
        std::unordered_map<int64_t, size_t> by_pid;
        for (size_t k = 0; !json_given && k < have; ++k)
            by_pid.emplace(a.traces[k].tid, k);
        for (size_t i = 0; i < n; ++i) {
            const json &pid = tasks[i]["pid"];
            const auto it = pid.is_number_integer() ? by_pid.find(pid.get<int64_t>()) : by_pid.end();
            if (it != by_pid.end())
                of[i] = it->second;
        }
    }
    auto has_frames = [&](size_t k) {
        return json_given ? !a.backtraces[k].empty() : !a.traces[k].frames.empty();
    };
    // Task i with its backtrace, or in the form the fitting leaves it.
    auto with = [&](size_t i, bool frames) {
        json t = tasks[i];
        const size_t k = of[i];
        if (!frames)
            t["backtrace"] = json::array();
        else if (json_given)
            t["backtrace"] = a.backtraces[k];
        else
            t["backtrace"] = mortix::analysis::frames_json(a.traces[k]);
        t["backtrace_stopped"] = frames ? a.stop_reasons[k] : json(kLeftOut);
        if (k < a.frames_left_out.size() && a.frames_left_out[k] != 0)
            t["backtrace_left_out"] = a.frames_left_out[k];
        return t;
    };

    // What fit_crash_json leaves of the whole document, built without the
    // whole: the crashing task's backtrace and every other task's left out
    // first, then the others' in task order while they fit, which is what
    // taking them away from the last back keeps.
    const size_t keep = s.crashing_index < n ? s.crashing_index : 0;
    uint64_t left_out = 0;
    for (size_t i = 0; i < n; ++i) {
        if (of[i] == kNone)
            continue;
        const bool frames = i == keep || !has_frames(of[i]);
        tasks[i] = with(i, frames);
        left_out += frames ? 0 : 1;
    }
    const uint64_t limit = fit_limit(max_bytes);
    uint64_t size = json_line(*doc).size() + 1;
    for (size_t i = 0; i < n && size <= limit; ++i) {
        if (i == keep || of[i] == kNone || !has_frames(of[i]))
            continue;
        json t = with(i, true);
        const uint64_t grow = json_line(t).size() - json_line(tasks[i]).size();
        if (size + grow > limit)
            break;
        tasks[i] = std::move(t);
        size += grow;
        --left_out;
    }
    count_left_out(doc, left_out);
    if (size > limit)
        fit_crash_json(doc, keep, max_bytes);
}

bool fit_crash_json(json *doc, size_t crashing_index, uint64_t max_bytes)
{
    const uint64_t limit = fit_limit(max_bytes);
    // One line and its newline, as stored, less the counts of what was
    // left out already, which the limit keeps room for.
    uint64_t size = json_line(*doc).size() + 1;
    for (const char *key : {"backtraces_left_out", "tasks_left_out"}) {
        const auto c = doc->find(key);
        if (c != doc->end())
            size -= std::min<uint64_t>(size, std::strlen(key) + 4 + c->dump().size()); // "key":N,
    }
    if (size <= limit)
        return false;
    json &tasks = (*doc)["tasks"];
    if (!tasks.is_array())
        return false;
    const size_t n = tasks.size();
    const size_t keep = crashing_index < n ? crashing_index : 0;
    // The other tasks' backtraces from the last task back, then the
    // crashing task's; each one's bytes are taken off as it goes.
    uint64_t backtraces = 0;
    auto drop_backtrace = [&](size_t i) {
        json &t = tasks[i];
        if (!t.is_object() || !t.contains("backtrace") || t["backtrace"].empty())
            return;
        const uint64_t before = json_line(t).size();
        t["backtrace"] = json::array();
        t["backtrace_stopped"] = kLeftOut;
        // The stop reason can be longer than a short backtrace was.
        size = size - std::min<uint64_t>(size, before) + json_line(t).size();
        ++backtraces;
    };
    for (size_t i = n; i-- > 0 && size > limit;)
        if (i != keep)
            drop_backtrace(i);
    // Then the other tasks themselves, from the last back: "pids" still
    // names them, and the crashing task's backtrace is worth more.
    uint64_t gone = 0;
    for (size_t i = n; i-- > 0 && size > limit;) {
        if (i == keep)
            continue;
        size -= std::min<uint64_t>(size, json_line(tasks[i]).size() + 1);
        tasks.erase(i);
        ++gone;
    }
    if (size > limit)
        drop_backtrace(gone != 0 ? 0 : keep);
    count_left_out(doc, backtraces);
    if (gone != 0)
        (*doc)["tasks_left_out"] = gone;
    return backtraces != 0 || gone != 0;
}

std::string describe_end(const CrashSummary &s)
{
    if (s.signalled)
        return "signal " + std::to_string(s.signal) + (s.core_dumped ? " (core dumped)" : "");
    if ((static_cast<uint32_t>(s.status) & 0x7f) == 0x7f)
        return "stopped";
    return "exit status " + std::to_string(s.exit_code);
}

json crash_json(const std::vector<int32_t> &pids, const std::vector<const mortix_msg_t *> &msgs,
                const CrashSummary &s, const std::string &id, time_t time)
{
    return crash_json(
        pids,
        [&msgs](const std::function<void(const mortix_msg_t *)> &fn) {
            for (const mortix_msg_t *msg : msgs)
                fn(msg);
        },
        s, id, time);
}

json crash_json(const std::vector<int32_t> &pids, const EachMessage &each, const CrashSummary &s,
                const std::string &id, time_t time)
{
    json doc = record_json(pids, {}, s.missing);
    // Each task as the report's JSON has it, less what the .mcap holds.
    json tasks = json::array();
    each([&](const mortix_msg_t *msg) {
        const json full = message_json(msg);
        json task;
        for (const char *key : kIndexTaskKeys)
            task[key] = full[key];
        const auto name = s.proc.names.find(msg->pid);
        if (name != s.proc.names.end())
            task["name"] = name->second;
        tasks.push_back(std::move(task));
    });
    doc["tasks"] = std::move(tasks);
    doc["id"] = id;
    doc["time"] = rfc3339_utc(time);
    doc["pid"] = s.pid;
    doc["first_pid"] = s.first_pid;
    doc["status"] = s.status;
    doc["signal"] = s.signalled ? json(s.signal) : json(nullptr);
    doc["exit_code"] = !s.signalled && (static_cast<uint32_t>(s.status) & 0x7f) == 0
                           ? json(s.exit_code)
                           : json(nullptr);
    doc["core_dumped"] = s.core_dumped;
    // /proc's path is the whole one; the device map's name may be cut.
    doc["exe"] = s.proc.has_exe ? json(s.proc.exe) : s.has_exe ? json(s.exe) : json(nullptr);
    doc["cmdline"] = s.proc.has_cmdline ? json(s.proc.cmdline) : json(nullptr);
    doc["partial"] = !s.missing.empty();
    doc["missing_pids"] = s.missing;
    doc["signature"] = s.signature;
    doc["release_ms"] = 0;
    fit_crash_json(&doc, s.crashing_index, 0);
    return doc;
}

} // namespace mortix_tool
