// The fleet's crash entries from the central journal's files.
#include "fleet.h"

#include <cerrno>
#include <cstring>

#include "journal.h"

#if MORTIX_HAVE_SYSTEMD
#include <systemd/sd-journal.h>
#endif

namespace mortix_tool {

#if MORTIX_HAVE_SYSTEMD

namespace {

// Every entry matching our MESSAGE_ID, each with the fields a crash has.
bool read_open_journal(Fleet *fleet, sd_journal *j, const std::string &name, std::string *err)
{
    // Takes over j and closes it on every path, so the callers must not use it afterwards.
    const std::string match = std::string("MESSAGE_ID=") + kCrashMessageId;
    // A size of 0 lets the library measure the string itself. As other entries are filtered out
    // here, n below numbers the matching entries, not all those in the journal.
    int rc = sd_journal_add_match(j, match.c_str(), 0);
    if (rc < 0) {
        *err = name + ": " + std::strerror(-rc);
        sd_journal_close(j);
        return false;
    }
    // The size cap keeps one huge field from costing the whole read.
    sd_journal_set_data_threshold(j, 64 * 1024);
    // Older entries are skipped by the journal's own index.
    if (fleet->since_us() > 0)
        sd_journal_seek_realtime_usec(j, static_cast<uint64_t>(fleet->since_us()));
    // The names come from the same journal_key_name that add looks them up with, so a key added
    // before Count is fetched without a change here.
    std::vector<std::string> names;
    for (size_t k = 0; k < static_cast<size_t>(JournalKey::Count); ++k)
        names.push_back(journal_key_name(static_cast<JournalKey>(k)));
    names.push_back(kFieldHostname);
    names.push_back(kFieldMachineId);
    Fleet::Fields fields;
    uint64_t n = 0;
    // Above 0 is an entry, 0 the end and below 0 an error, which is why rc is looked at again
    // after the loop.
    while ((rc = sd_journal_next(j)) > 0) {
        ++n;
        fields.clear();
        for (const std::string &field : names) {
            const void *data = nullptr;
            size_t len = 0;
            // The data reads NAME=value. For MESSAGE_ID=ab the name has 10 bytes and len is 13, so
            // the value is the 2 bytes from offset 11. The length test keeps the subtraction below
            // from wrapping. A missing field is just skipped; add decides whether the crash can do
            // without it.
            if (sd_journal_get_data(j, field.c_str(), &data, &len) < 0 || len <= field.size())
                continue;
            const char *p = static_cast<const char *>(data);
            fields.emplace_back(field, std::string(p + field.size() + 1, len - field.size() - 1));
        }
        // The time is not among the named fields and needs a call of its own. If that fails, add
        // counts the entry bad.
        uint64_t us = 0;
        if (sd_journal_get_realtime_usec(j, &us) >= 0)
            fields.emplace_back(kFieldRealtime, std::to_string(us));
        fleet->add(fields, name + " entry " + std::to_string(n));
    }
    sd_journal_close(j);
    // Entries folded in before the error stay in the fleet.
    if (rc < 0) {
        *err = name + ": " + std::strerror(-rc);
        return false;
    }
    return true;
}

} // namespace

bool Fleet::read_journal_dir(const std::string &dir, std::string *err)
{
    sd_journal *j = nullptr;
    const int rc = sd_journal_open_directory(&j, dir.c_str(), 0);
    if (rc < 0) {
        *err = dir + ": " + std::strerror(-rc);
        return false;
    }
    return read_open_journal(this, j, dir, err);
}

bool Fleet::read_journal_files(const std::vector<std::string> &files, std::string *err)
{
    std::vector<const char *> paths;
    for (const std::string &f : files)
        paths.push_back(f.c_str());
    // The library finds the end of the list by this null. The pointers borrow from files, which
    // outlives the call.
    paths.push_back(nullptr);
    sd_journal *j = nullptr;
    const int rc = sd_journal_open_files(&j, paths.data(), 0);
    if (rc < 0) {
        *err = (files.size() == 1 ? files[0] : std::string("the journal files")) + ": " +
               std::strerror(-rc);
        return false;
    }
    return read_open_journal(this, j, files.size() == 1 ? files[0] : "journal files", err);
}

#else

bool Fleet::read_journal_dir(const std::string &, std::string *err)
{
    *err = "this build reads no journal files (built without libsystemd); use --jsonl";
    return false;
}

bool Fleet::read_journal_files(const std::vector<std::string> &, std::string *err)
{
    return read_journal_dir("", err);
}

#endif

} // namespace mortix_tool
