// The fleet's crashes, grouped by signature: read from the central
// journal (sd_journal), from `mortix export` JSON lines, or from the
// journal export format, and written as text, JSON or one HTML page.
//
// Memory grows with signatures and devices, never with entries: each
// entry is folded into its signature's group and its device's row and
// then forgotten.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mortix_tool {

struct FleetGroup {
    std::string signature;
    uint64_t crashes = 0; // repeats included
    std::set<std::string> devices, exes, build_ids;
    int64_t first_us = 0, last_us = 0;
    std::vector<std::string> frames;       // of the first entry that had them
    std::map<int64_t, uint64_t> per_hour; // hour since the epoch -> crashes
};

struct FleetDevice {
    std::string machine_id, hostname;
    uint64_t crashes = 0;
    std::set<std::string> signatures;
    int64_t last_us = 0;
};

class Fleet {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    // Entries older than since_us (microseconds since the epoch) are left
    // out; 0 keeps every one.
    explicit Fleet(int64_t since_us = 0) : since_us_(since_us) {}

    // One entry by its journal fields.  where names it for a bad entry.
    // Entries of another MESSAGE_ID are not ours and are passed over; an
    // entry without the fields a crash needs is counted bad and named.
    void add(const Fields &fields, const std::string &where);
    // One `mortix export --format jsonl` line.
    void add_json_line(const std::string &line, const std::string &where);

    // Whole inputs.  False with *err only when the input cannot be read at
    // all; damage inside it is counted as bad entries.
    bool read_jsonl(const std::string &path, std::string *err);
    bool read_export(const std::string &path, std::string *err);
    // The same from bytes in memory (name stands for the file).
    void read_jsonl_text(const std::string &text, const std::string &name);
    void read_export_text(const std::string &text, const std::string &name);
    // The journal's files: a directory of them, or the files named.
    bool read_journal_dir(const std::string &dir, std::string *err);
    bool read_journal_files(const std::vector<std::string> &files, std::string *err);

    // The groups, most devices first, then most crashes, then signature.
    std::vector<const FleetGroup *> groups() const;
    // The devices, most crashes first.
    std::vector<const FleetDevice *> devices() const;

    int64_t since_us() const { return since_us_; }
    uint64_t entries() const { return entries_; }
    uint64_t crashes() const { return crashes_; }
    uint64_t bad() const { return bad_; }
    // The first bad entries by where and why.
    const std::vector<std::pair<std::string, std::string>> &bad_examples() const { return bad_examples_; }

    // "3 signatures, 39 crashes on 20 devices, from 34 entries"
    std::string totals() const;
    void write_text(FILE *out) const;
    nlohmann::ordered_json to_json() const;
    // The self-contained page: no script, no style or image from elsewhere.
    std::string html() const;

private:
    void bad(const std::string &where, const std::string &why);
    void read_export_stream(FILE *in, const std::string &name);

    int64_t since_us_;
    std::map<std::string, FleetGroup> groups_;
    std::map<std::string, FleetDevice> devices_;
    uint64_t entries_ = 0, crashes_ = 0, bad_ = 0;
    std::vector<std::pair<std::string, std::string>> bad_examples_;
};

// "2026-12-24T05:40:00Z" from microseconds since the epoch.
std::string fleet_time(int64_t us);

} // namespace mortix_tool
