// Reading the spool's JSON documents back: each field by its expected
// type.  A field of another type counts as missing, and a warning names
// the file and the field, so one damaged document never stops a verb.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "spool.h"

namespace mortix_tool {

// The fields of one JSON object, taken by type.  A missing field or a
// null is missing without a word; any other wrong type is missing too,
// with a warning "FILE: KEY is a TYPE, not EXPECTED".  It keeps a
// reference to the object, which must outlive it.
class Fields {
public:
    Fields(const nlohmann::ordered_json &doc, std::string file, std::vector<std::string> *warnings)
        : doc_(doc), file_(std::move(file)), warnings_(warnings)
    {
    }

    std::optional<std::string> text(const char *key) const;
    std::optional<int64_t> integer(const char *key) const;
    std::optional<uint64_t> count(const char *key) const; // a whole number of at least 0
    std::optional<bool> flag(const char *key) const;
    // Null when missing or not of the kind.
    const nlohmann::ordered_json *array(const char *key) const;
    const nlohmann::ordered_json *object(const char *key) const;
    // The fields of a nested object; warnings name it as "KEY.FIELD".
    Fields nested(const nlohmann::ordered_json &obj, const std::string &prefix) const;
    // The keys found so far with a wrong type.
    const std::vector<std::string> &wrong() const { return wrong_; }
    bool is_wrong(const char *key) const;

private:
    const nlohmann::ordered_json *find(const char *key, const char *expected,
                                       bool (*is)(const nlohmann::ordered_json &)) const;

    const nlohmann::ordered_json &doc_;
    std::string file_;
    std::string prefix_;
    std::vector<std::string> *warnings_;
    mutable std::vector<std::string> wrong_;
};

// A JSON object from text; false (with "FILE: not a JSON object") otherwise.
bool parse_object(const std::string &text, const std::string &file, nlohmann::ordered_json *doc,
                  std::string *err);

// What the spool's readers (list, show, retention, flood control) take
// from a crash's ID.json.  Unset: missing or of the wrong type.
struct CrashDoc {
    CrashId id;
    int64_t time = 0; // from "time"; the id's time when that is unknown
    std::optional<int64_t> pid;
    std::optional<std::string> exe;
    std::optional<int64_t> signal;
    std::optional<int64_t> exit_code;
    std::optional<bool> core_dumped;
    std::optional<uint64_t> tasks; // the length of "pids"
    std::optional<bool> partial;
    std::optional<std::string> signature;
    std::optional<uint64_t> repeats;
    std::vector<std::string> wrong; // keys there with a wrong type

    bool is_wrong(const char *key) const;
};

// The fields of a parsed ID.json.
CrashDoc crash_doc(const CrashId &id, const nlohmann::ordered_json &doc, std::vector<std::string> *warnings);

// Reads and parses ID.json (at most kMaxSpoolDocBytes).  errno is ENOENT
// when it is gone.
bool read_crash_doc(int dirfd, const CrashId &id, CrashDoc *out, std::vector<std::string> *warnings,
                    std::string *err);

// The summary object of one crash, the one `list --json`, `export`, the
// journal entry and `fleet` all take: id, time (RFC 3339 UTC, the id's
// when the document has none), pid, exe, signal, signal_name, exit_code,
// tasks (the length of "pids"), partial, signature, repeats and size
// (bytes of its files).  A field of the wrong type is null; a missing pid
// is the id's and missing repeats are 0, the rest missing are null.
nlohmann::ordered_json crash_summary(const CrashDoc &c, uint64_t size);


} // namespace mortix_tool
