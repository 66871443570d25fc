// mortix export: the spool's crashes for a log pipeline, as JSON lines or
// in the journal export format, oldest first; with --follow on as the
// collector stores them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <CLI/CLI.hpp>

#include "crash_doc.h"
#include "journal.h"
#include "json.h"
#include "spool.h"
#include "spool_read.h"
#include "time_arg.h"
#include "tool.h"
#include "text.h"

namespace mortix_tool {

namespace {

using json = nlohmann::ordered_json;

// The options as typed. export_main turns after and since into values once, so every pass under
// --follow uses the same bounds.
struct Args {
    std::string spool;
    std::string format = "jsonl";
    std::string after, since;
    bool follow = false;
};

void make_app(CLI::App &app, Args &a)
{
    app.name("mortix export");
    app.description(
        "Prints the spool's crashes for a log pipeline, oldest first: with --format jsonl one\n"
        "summary object per line (the fields of 'list --json' and the faulting task's\n"
        "backtrace, build_id, hostname and machine_id); with --format journal the journal\n"
        "export format that systemd-journal-remote reads.  --follow goes on printing crashes\n"
        "as the collector stores them, and a repeat counted on one as a short entry, until\n"
        "SIGTERM or SIGINT.");
    add_spool_option(app, &a.spool);
    app.add_option("--format", a.format, "jsonl (default) or journal")
        ->check(CLI::IsMember({"jsonl", "journal"}))
        ->type_name("FORMAT");
    app.add_option("--after", a.after, "only crashes stored after this crash id (a shipper's cursor)")
        ->type_name("ID")
        ->check(CLI::Validator(
            [](std::string &s) {
                CrashId id;
                return parse_crash_id(s, &id) ? std::string()
                                              : "not a crash id (YYYYMMDDTHHMMSSZ-PID-SEQ): " + s;
            },
            "ID"));
    app.add_option("--since", a.since, "only crashes at or after TIME")
        ->check(CLI::Validator(time_arg_error, "TIME"));
    app.add_flag("--follow", a.follow, "go on printing crashes as they are stored, until SIGTERM");
    app.footer("Exit status: 0 done (or stopped by SIGTERM/SIGINT under --follow); 2 usage error;\n"
               "3 the spool cannot be read or standard output cannot be written.");
}

// The device as the journal names it.
std::string machine_id()
{
    std::string text;
    FILE *f = std::fopen("/etc/machine-id", "re");
    if (f == nullptr)
        return "";
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f) != nullptr)
        text = buf;
    std::fclose(f);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.size() != 32 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
        return "";
    return text;
}

std::string host_name()
{
    // The zeroed last byte is kept out of the call, so a name cut to fit is still terminated.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return "";
    return buf;
}

// Prints crashes in one of two formats and remembers what it printed. The same object has to serve
// every pass of a --follow run, because repeats_ is what keeps a crash from being printed twice.
// The spool is held by reference and must outlive it; host name and machine id are read once, at
// construction.
class Exporter {
public:
    Exporter(const Spool &spool, bool journal)
        : spool_(spool), journal_(journal), host_(host_name()), machine_(machine_id())
    {
    }

    // Prints every crash after the cursor and not before since; a crash
    // already printed whose repeats grew gets a short entry per repeat.
    bool pass(const CrashId *after, time_t since)
    {
        for (const CrashId &id : spool_.crashes()) {
            // A crash skipped by either bound is not entered in repeats_, so repeats counted on it
            // later are not printed either. A crash stored exactly at since is kept.
            if (after != nullptr && !crash_before(*after, id))
                continue;
            if (id.time < since)
                continue;
            const auto seen = repeats_.find(id.text);
            json doc;
            std::string err;
            if (!read_crash_json(spool_, id, &doc, &err)) {
                // A crash removed between the listing and the read is passed over silently. One
                // that could not be read is not entered in repeats_, so the next pass tries it
                // again.
                if (errno != ENOENT)
                    std::fprintf(stderr, "mortix export: %s\n", err.c_str());
                continue;
            }
            const json summary = crash_summary(crash_doc(id, doc, nullptr), crash_files(spool_.fd(), id.text).size);
            const uint64_t repeats =
                summary["repeats"].is_number_unsigned() ? summary["repeats"].get<uint64_t>() : 0;
            // The first sight prints one full entry and takes the present count as already told. A
            // crash first seen with 3 repeats gives one entry; when a later pass finds 5, the loop
            // below prints two short ones and leaves the stored count at 5.
            if (seen == repeats_.end()) {
                repeats_[id.text] = repeats;
                if (!print_crash(id, summary, doc))
                    return false;
                continue;
            }
            for (; seen->second < repeats; ++seen->second)
                if (!print_repeat(id, summary, doc))
                    return false;
        }
        return true;
    }

private:
    std::vector<ExtraField> trusted(int64_t time_s) const
    {
        // Seconds become microseconds: 1700000000 is written as 1700000000000000. An unknown host
        // name or machine id is left out here, whereas device_keys writes null.
        std::vector<ExtraField> extra{{kFieldRealtime, std::to_string(time_s * 1000000)}};
        if (!host_.empty())
            extra.push_back({kFieldHostname, host_});
        if (!machine_.empty())
            extra.push_back({kFieldMachineId, machine_});
        return extra;
    }

    // Both keys are present even when unknown, so each JSON line has them. ordered_json keeps
    // insertion order, which puts them last unless obj already held them.
    json device_keys(json obj) const
    {
        obj["hostname"] = host_.empty() ? json(nullptr) : json(host_);
        obj["machine_id"] = machine_.empty() ? json(nullptr) : json(machine_);
        return obj;
    }

    // Falls back to the time in the crash id when the value is not a string or does not parse, so
    // an entry still gets a time.
    static int64_t time_of(const json &v, const CrashId &id)
    {
        int64_t t = 0;
        return v.is_string() && parse_rfc3339(v.get<std::string>(), &t) ? t : static_cast<int64_t>(id.time);
    }

    bool print_crash(const CrashId &id, const json &summary, const json &doc)
    {
        if (journal_)
            return write(journal_export_entry(trusted(time_of(summary["time"], id)),
                                              journal_fields(summary, doc)));
        json obj = summary;
        obj["backtrace"] = backtrace_lines(doc);
        // The build id is taken from the journal's Version field, so both formats agree on it;
        // without such a field the key is null.
        for (const JournalField &f : journal_fields(summary, doc))
            if (f.key == JournalKey::Version)
                obj["build_id"] = f.value;
        if (!obj.contains("build_id"))
            obj["build_id"] = nullptr;
        return write(json_line(device_keys(std::move(obj))) + "\n");
    }

    bool print_repeat(const CrashId &id, const json &summary, const json &doc)
    {
        // The document is const, and operator[] on a const object needs the key to exist, hence
        // the contains() test. A missing last_seen ends up as the id's time.
        const json last = doc.contains("last_seen") ? doc["last_seen"] : json(nullptr);
        const int64_t t = time_of(last, id);
        if (journal_)
            return write(journal_export_entry(trusted(t), journal_repeat_fields(summary)));
        json obj;
        obj["repeat_of"] = summary["id"];
        obj["time"] = rfc3339_utc(static_cast<time_t>(t));
        obj["exe"] = summary["exe"];
        obj["signature"] = summary["signature"];
        return write(json_line(device_keys(std::move(obj))) + "\n");
    }

    static bool write(const std::string &bytes)
    {
        // Flushed after each entry, so a reader on a pipe gets a crash at once under --follow. A
        // false return travels up through pass() and ends the verb with kExitSystem.
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "mortix export: write error on standard output: %s\n", std::strerror(errno));
            return false;
        }
        return true;
    }

    const Spool &spool_;
    bool journal_;
    std::string host_, machine_;
    std::map<std::string, uint64_t> repeats_; // id -> repeats printed
};

// Waits for the spool to change; false once SIGTERM or SIGINT came.
bool wait_for_change(int ino, int sig)
{
    pollfd fds[2] = {{ino, POLLIN, 0}, {sig, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // The stop signal is looked at first, so it wins over spool changes that arrived with it.
        if (fds[1].revents != 0)
            return false;
        if (fds[0].revents == 0)
            continue;
        alignas(inotify_event) char buf[16384];
        const ssize_t n = read(ino, buf, sizeof buf);
        bool json_changed = false;
        // One read can return several events, each followed by len bytes of padded name, hence
        // strlen for the real length. With a 16-byte header, a name field of 16 bytes moves at on
        // by 32. A failed read skips the loop and polls again.
        for (ssize_t at = 0; n > 0 && at < n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
            const size_t len = ev->len != 0 ? std::strlen(ev->name) : 0;
            // Only a visible .json name counts; other files and dot names do not wake the
            // exporter.
            if (len > 5 && std::strcmp(ev->name + len - 5, ".json") == 0 && ev->name[0] != '.')
                json_changed = true;
            // The kernel dropped events, perhaps one for a .json file, so a full pass is made to
            // catch up.
            if ((ev->mask & IN_Q_OVERFLOW) != 0)
                json_changed = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
        if (json_changed)
            return true;
    }
}

} // namespace

int export_main(int argc, char **argv)
{
    Args a;
    CLI::App app;
    make_app(app, a);
    const int rc = parse_verb(app, "export", argc, argv);
    if (rc != kParsed)
        return rc;
    time_t since = 0;
    std::string err;
    if (!a.since.empty() && !parse_time_arg(a.since, std::time(nullptr), &since, &err)) {
        std::fprintf(stderr, "mortix export: --since: %s\n", err.c_str());
        return kExitUsage;
    }
    CrashId after;
    const bool have_after = !a.after.empty() && parse_crash_id(a.after, &after);

    // Under --follow the stop signals arrive through a descriptor, so
    // that a stop between two crashes ends the wait at once.
    int sig_fd = -1;
    if (a.follow) {
        sigset_t stop;
        sigemptyset(&stop);
        // Blocking is required: otherwise the default action would end the process before signalfd
        // could report the signal. A stop during a pass stays pending until the next wait.
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        sigprocmask(SIG_BLOCK, &stop, nullptr);
        sig_fd = signalfd(-1, &stop, SFD_CLOEXEC);
    }
    Spool spool;
    if (!open_verb_spool(app, "export", &a.spool, &spool))
        return kExitSystem;
    // Watch before the first pass, so that a crash stored meanwhile is seen.
    int ino = -1;
    if (a.follow) {
        ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // The path leads to the directory already opened, so the watch and the passes use the same
        // one even if the spool's path is renamed.
        const std::string dir = "/proc/self/fd/" + std::to_string(spool.fd());
        if (ino < 0 || sig_fd < 0 ||
            inotify_add_watch(ino, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
            std::fprintf(stderr, "mortix export: cannot watch %s: %s\n", a.spool.c_str(), std::strerror(errno));
            return kExitSystem;
        }
    }
    Exporter ex(spool, a.format == "journal");
    if (!ex.pass(have_after ? &after : nullptr, since))
        return kExitSystem;
    // Each wake-up goes through the whole spool again. Several events for one crash do no harm,
    // since a pass prints just new crashes and grown counts.
    while (a.follow && wait_for_change(ino, sig_fd))
        if (!ex.pass(have_after ? &after : nullptr, since))
            return kExitSystem;
    return kExitOk;
}

} // namespace mortix_tool
