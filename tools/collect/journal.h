// A stored crash as one structured journal entry: the fields, their one
// key table, the journal export format that carries them off the device,
// and the send to the local journal.
//
// The key table is shared by the collector's send, `mortix export --format
// journal` and the reader of `mortix fleet`, so the three never disagree
// on a field's name or meaning.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "collect_config.h"

namespace mortix_tool {

// obj's member key, else null; the caller takes it by its type, so a
// missing member and one of another type both count as missing.
const nlohmann::ordered_json &member(const nlohmann::ordered_json &obj, const char *key);

// MESSAGE_ID of every entry the tools write: "a crash was stored" (or a
// repeat of one was counted).  Fixed for good: fleets match on it.
constexpr const char *kCrashMessageId = "0679e2526df6496eac8373b7488566a7";

// The journal's own fields that the exporter adds and the fleet reads.
constexpr const char *kFieldRealtime = "__REALTIME_TIMESTAMP";
constexpr const char *kFieldHostname = "_HOSTNAME";
constexpr const char *kFieldMachineId = "_MACHINE_ID";

// The fields, in the order an entry carries them.
enum class JournalKey {
    MessageId,
    Message,
    Priority,
    Id,
    Signature,
    Exe,
    Pid,
    Signal,
    SignalName,
    Tasks,
    Partial,
    Repeats,
    Backtrace,
    Version,
    RepeatOf,
    Count
};

// The field's name as the journal keeps it ("MORTIX_SIGNATURE").
const char *journal_key_name(JournalKey key);

constexpr size_t kJournalBacktraceFrames = 32;

struct JournalField {
    JournalKey key;
    std::string value;
};

// The fields of one stored crash from its summary object (crash_summary()
// in crash_doc.h: id, time, pid, exe, signal, signal_name, exit_code,
// tasks, partial, signature, repeats) and its
// crash document (ID.json: the "crash" object for the fault line, the
// faulting task's backtrace and build-id).  A field missing or of the
// wrong type in either is left out of the entry.
std::vector<JournalField> journal_fields(const nlohmann::ordered_json &summary,
                                         const nlohmann::ordered_json &doc);

// The short entry of a suppressed repeat, counted on the stored crash
// whose summary is given: MORTIX_REPEAT_OF names it, and the entry has no
// backtrace.
std::vector<JournalField> journal_repeat_fields(const nlohmann::ordered_json &summary);

// The summary's fault line from the document's "crash" object:
// "pid 1234 (app) killed by SIGSEGV (SEGV_MAPERR, fault address 0x10) in
// task 1236 "worker"", or "pid 1234 (app) exited with status 3".
std::string fault_line(const nlohmann::ordered_json &doc);

// The faulting task's frames, one per line, innermost first, at most
// kJournalBacktraceFrames: "#0 app+0x1189 crash_here".
std::vector<std::string> backtrace_lines(const nlohmann::ordered_json &doc);
// The same for one task object of the document, at most max frames.
std::vector<std::string> task_frame_lines(const nlohmann::ordered_json &task, size_t max);
// The faulting task's object in the document; null when it has no tasks.
const nlohmann::ordered_json *faulting_task(const nlohmann::ordered_json &doc);

// The journal export format (one entry: "KEY=value\n" lines, a value with
// a newline or other control bytes as "KEY\n", its 64-bit little-endian
// length, the bytes and "\n"; an empty line ends the entry).  extra are
// the trusted fields the exporter adds (__REALTIME_TIMESTAMP, _HOSTNAME,
// _MACHINE_ID), written first.
struct ExtraField {
    std::string name, value;
};
std::string journal_export_entry(const std::vector<ExtraField> &extra,
                                 const std::vector<JournalField> &fields);

// Reads entries of the journal export format, calling take(fields) per
// entry with every field by name.  Damage (a length past the input or
// over 64 MiB, a missing "\n" after binary data, a line over 64 MiB) ends
// the read there: the entries before it were delivered, and false comes
// back with *err saying where.
class ExportReader {
public:
    using Entry = std::vector<std::pair<std::string, std::string>>;
    // Feeds the next bytes; whole entries are delivered as they complete.
    bool feed(const char *data, size_t size, std::string *err);
    // The input ended: a half entry left is delivered if its fields were
    // whole, else reported.
    bool finish(std::string *err);
    void on_entry(std::function<void(const Entry &)> take) { take_ = std::move(take); }

private:
    bool parse(std::string *err);
    std::string buf_;
    size_t used_ = 0;
    uint64_t offset_ = 0; // bytes consumed before buf_
    Entry entry_;
    std::function<void(const Entry &)> take_;
};

// Whether this build can send to the journal at all.
bool journal_supported();

// Sends the entry to the local journal when mode allows it: with Auto
// only when the journal's socket exists.  True when it was sent or
// deliberately not; false with *err on a failed send.
bool journal_send(const std::vector<JournalField> &fields, JournalMode mode, std::string *err);

} // namespace mortix_tool
