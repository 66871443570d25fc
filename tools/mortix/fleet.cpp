// mortix fleet: the crashes of every device, from the central journal or
// exported files, grouped by signature.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "fleet.h"
#include "json.h"
#include "time_arg.h"
#include "tool.h"

namespace mortix_tool {

namespace {

// Named once for both the help text and the fallback in fleet_main, so the default that is
// described and the one that is used stay the same.
constexpr const char *kRemoteJournal = "/var/log/journal/remote";

// The input options are not exclusive: fleet_main reads every source given here into one Fleet, so
// a journal directory and exported files can be grouped together.
struct Args {
    std::string journal_dir;
    std::vector<std::string> journal_files, jsonl, export_files;
    std::string since, html;
    bool as_json = false;
};

void make_app(CLI::App &app, Args &a)
{
    app.name("mortix fleet");
    app.description(
        "Reads the crash entries of every device and groups them by signature: crashes\n"
        "(repeats included), devices, executables and build-ids, first and last seen, and\n"
        "the top frames, most devices first.  The entries come from the central journal\n"
        "that systemd-journal-remote writes (default: " +
        std::string(kRemoteJournal) +
        "), from journal files, from 'mortix export' JSON lines, or from files in the journal\n"
        "export format.  Bad entries are counted and named, never fatal.");
    app.add_option("--journal-dir", a.journal_dir, "a directory of journal files")->type_name("DIR");
    app.add_option("--journal-file", a.journal_files, "journal files")->type_name("FILE");
    app.add_option("--jsonl", a.jsonl, "files of 'mortix export --format jsonl'")->type_name("FILE");
    app.add_option("--export-file", a.export_files, "files of 'mortix export --format journal'")
        ->type_name("FILE");
    // The check rejects a malformed TIME while parsing, but the option keeps the text; fleet_main
    // turns it into a number afterwards.
    app.add_option("--since", a.since, "only crashes at or after TIME")
        ->check(CLI::Validator(time_arg_error, "TIME"));
    app.add_flag("--json", a.as_json, "print one JSON document for scripts");
    app.add_option("--html", a.html, "also write one self-contained HTML page to FILE")->type_name("FILE");
    app.footer("Exit status: 0 read (bad entries are named on standard error); 2 usage error;\n"
               "3 an input cannot be read or an output cannot be written.");
}

// Replaces the file at path with text. On false, *err holds the message and the file may be left
// empty or cut short, since it is truncated on opening and written in place.
bool write_whole(const std::string &path, const std::string &text, std::string *err)
{
    // The "e" asks the C library for close-on-exec, and "w" empties a file that already exists.
    FILE *f = std::fopen(path.c_str(), "we");
    if (f == nullptr) {
        *err = path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts too: buffered bytes may reach the disk only here, so a full disk can go
    // unnoticed by fwrite.
    if (std::fclose(f) != 0 || !ok) {
        *err = path + ": write error";
        return false;
    }
    return true;
}

} // namespace

int fleet_main(int argc, char **argv)
{
    Args a;
    CLI::App app;
    make_app(app, a);
    const int rc = parse_verb(app, "fleet", argc, argv);
    if (rc != kParsed)
        return rc;
    time_t since = 0;
    std::string err;
    // Relative times count back from the present moment. Without --since the cutoff stays 0, the
    // epoch.
    if (!a.since.empty() && !parse_time_arg(a.since, std::time(nullptr), &since, &err)) {
        std::fprintf(stderr, "mortix fleet: --since: %s\n", err.c_str());
        return kExitUsage;
    }
    // The fallback applies when no source at all is named: with just --jsonl a.jsonl, the central
    // journal is not read.
    if (a.journal_dir.empty() && a.journal_files.empty() && a.jsonl.empty() && a.export_files.empty())
        a.journal_dir = kRemoteJournal;

    // Seconds become microseconds, so 1766551200 is passed as 1766551200000000. The cast comes
    // before the multiplication to keep the product in 64 bits even where time_t is narrower.
    Fleet fleet(static_cast<int64_t>(since) * 1000000);
    bool ok = true;
    // An input that cannot be read is named and the next one is still tried; ok remembers the
    // failure for the exit status. All reads share err, so each message has to be printed before
    // the next read starts.
    auto report = [&](bool read) {
        if (!read) {
            std::fprintf(stderr, "mortix fleet: %s\n", err.c_str());
            ok = false;
        }
    };
    if (!a.journal_dir.empty())
        report(fleet.read_journal_dir(a.journal_dir, &err));
    if (!a.journal_files.empty())
        report(fleet.read_journal_files(a.journal_files, &err));
    for (const std::string &f : a.jsonl)
        report(fleet.read_jsonl(f, &err));
    for (const std::string &f : a.export_files)
        report(fleet.read_export(f, &err));

    // Bad entries go to standard error, which leaves the JSON or text on standard output intact,
    // and they do not change the exit status.
    for (const auto &b : fleet.bad_examples())
        std::fprintf(stderr, "mortix fleet: bad entry: %s: %s\n", b.first.c_str(), b.second.c_str());
    // The examples can be fewer than the bad entries counted: 12 bad with 10 examples adds "2 more
    // bad entries". The comparison also keeps the unsigned subtraction from wrapping.
    if (fleet.bad() > fleet.bad_examples().size())
        std::fprintf(stderr, "mortix fleet: %llu more bad entries\n",
                     static_cast<unsigned long long>(fleet.bad() - fleet.bad_examples().size()));

    if (a.as_json)
        std::fputs((json_line(fleet.to_json()) + "\n").c_str(), stdout);
    else
        fleet.write_text(stdout);
    if (!a.html.empty() && !write_whole(a.html, fleet.html(), &err)) {
        std::fprintf(stderr, "mortix fleet: %s\n", err.c_str());
        return kExitSystem;
    }
    // Output is buffered, so a failed write may first show when the buffer is flushed; without
    // this the command could report success for a lost report.
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "mortix fleet: write error on standard output\n");
        return kExitSystem;
    }
    // When some input failed, the report of the others has been printed by now, but scripts still
    // learn from the status that it is incomplete.
    return ok ? kExitOk : kExitSystem;
}

} // namespace mortix_tool
