// mortix show: one stored crash as its text report, its JSON or its
// capture.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <CLI/CLI.hpp>

#include "capture_file.h"
#include "crash_doc.h"
#include "json.h"
#include "match.h"
#include "spool.h"
#include "spool_read.h"
#include "tool.h"

namespace mortix_tool {

namespace {

struct Args {
    std::string spool, which;
    bool as_json = false, as_mcap = false, full = false;
};

// The index document with what its capture holds put back: each task's
// message as `mortix report --json` has it (registers, stack bytes,
// memory layout and map), keeping the index's backtrace, by pid in
// record order.  Tasks the size cap left out of the index come back too.
bool full_document(const Spool &spool, const CrashId &id, const std::string &index_text, std::string *out,
                   std::string *err)
{
    // The ordered type keeps keys in the order they were read, so the document is printed in the
    // index's own key order.
    nlohmann::ordered_json doc;
    if (!parse_object(index_text, id.text + ".json", &doc, err))
        return false;
    std::string mcap;
    if (!read_crash_file(spool.fd(), id.text + ".mcap", &mcap, err))
        return false;
    // The stream reads from mcap's own buffer, so mcap must stay alive and unchanged until the
    // fclose.
    FILE *in = fmemopen(&mcap[0], mcap.size(), "rb");
    if (in == nullptr) {
        *err = std::string("cannot read the capture: ") + std::strerror(errno);
        return false;
    }
    CaptureReader reader(in);
    CapturedMessage m;
    nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
    CaptureReader::Result r;
    // Ends on the end of the capture or on an error; r keeps which of the two it was.
    while ((r = reader.next(m)) == CaptureReader::Result::Message)
        tasks.push_back(message_json(m.msg()));
    std::fclose(in);
    // A damaged capture fails the whole document, so a partial task list is not passed off as the
    // full one.
    if (r == CaptureReader::Result::Error) {
        *err = id.text + ".mcap: " + reader.error();
        return false;
    }
    // Points into doc, so doc["tasks"] must stay untouched until the merge is done. It is null
    // when the index has no task array; the tasks then come from the capture alone, without
    // backtraces.
    const nlohmann::ordered_json *indexed = doc.contains("tasks") && doc["tasks"].is_array() ? &doc["tasks"] : nullptr;
    size_t next = 0;
    for (nlohmann::ordered_json &t : tasks) {
        // The index keeps the record's order, less what the cap left out.
        for (size_t i = next; indexed != nullptr && i < indexed->size(); ++i) {
            // With index pids 10, 12 and capture pids 10, 11, 12: 10 matches entry 0 and next
            // becomes 1; 11 finds nothing and leaves next at 1; 12 then matches entry 1.
            const nlohmann::ordered_json &x = (*indexed)[i];
            // is_object comes first because value() throws on anything else. An entry without a
            // pid yields null here instead of an exception, and so does not match a numeric pid.
            if (!x.is_object() || x.value("pid", nlohmann::ordered_json()) != t["pid"])
                continue;
            // Just these keys are taken from the index; everything else in the task is what the
            // capture gave.
            for (const char *key : {"backtrace", "backtrace_stopped", "backtrace_left_out"})
                if (x.contains(key))
                    t[key] = x[key];
            // Moves on only after a match. A pid that occurs twice is thus paired with its second
            // index entry the second time, not with the first again.
            next = i + 1;
            break;
        }
    }
    // Only now may the old array go, since indexed pointed into it.
    doc["tasks"] = std::move(tasks);
    // All the capture's tasks are back, so the index's note about omitted ones no longer holds.
    doc.erase("tasks_left_out");
    *out = json_line(doc) + "\n";
    return true;
}

void make_app(CLI::App &app, Args &a)
{
    app.description("Prints a stored crash: its text report (as 'mortix report' prints it), its\n"
                    "JSON document, or its capture file for 'mortix report' to replay.  A\n"
                    "compressed crash (.txt.zst, .mcap.zst) is shown decompressed.  MATCH is a\n"
                    "crash id, a unique id prefix, 'latest', a pid or an executable's name; the\n"
                    "newest matching crash is taken.");
    add_spool_option(app, &a.spool);
    CLI::Option *j = app.add_flag("--json", a.as_json, "print the stored JSON document (the crash's index)");
    // needs(j) makes --full without --json a parse error, so show_main can take full to mean that
    // the index was read.
    CLI::Option *full = app.add_flag("--full", a.full,
                                     "with --json: put back what the capture holds (registers, stack bytes, maps)")
                            ->needs(j);
    app.add_flag("--mcap", a.as_mcap, "write the capture file to standard output")->excludes(j)->excludes(full);
    // Required, but checked after the parse so that --help alone works.
    app.add_option("MATCH", a.which,
                   "a crash id, a unique id prefix, 'latest', a pid or an executable's name;\n"
                   "the newest matching crash is shown");
    app.footer("Exit status: 0 shown; 1 no crash matches, or a prefix names more than one (they are\n"
               "listed); 2 usage error; 3 the spool or the crash's file cannot be read, or standard\n"
               "output cannot be written.");
}

} // namespace

int show_main(int argc, char **argv)
{
    constexpr const char *kVerb = "show";
    Args a;
    CLI::App app;
    make_app(app, a);
    int status = parse_verb(app, kVerb, argc, argv);
    if (status != kParsed)
        return status;
    // Counts the argument instead of testing for an empty string: an empty MATCH that was really
    // given goes on to match_crash, which has its own message for it.
    if (app.count("MATCH") == 0)
        return verb_usage_error(app, kVerb, "MATCH is required (a crash id, an id prefix, latest, a pid or an executable)");
    // Checked before the spool is opened, so binary data never reaches a terminal, whatever MATCH
    // names.
    if (a.as_mcap && isatty(STDOUT_FILENO))
        return verb_fail(kVerb, kExitUsage,
                         "--mcap writes a binary capture; redirect standard output to a file or a pipe");
    Spool spool;
    if (!open_verb_spool(app, kVerb, &a.spool, &spool))
        return kExitSystem;
    std::string err;
    const MatchOutcome m = match_crash(spool, a.which);
    if (!m.found)
        return match_fail(kVerb, m);
    const CrashId &id = m.id;
    std::string bytes;
    // The plain name is used even for a compressed crash; there is no .zst case here.
    const std::string name = id.text + (a.as_json ? ".json" : a.as_mcap ? ".mcap" : ".txt");
    // The index is read through the spool with a size limit; the report and the capture go through
    // read_crash_file.
    if (!(a.as_json ? spool.read(name, &bytes, &err, kMaxSpoolDocBytes)
                    : read_crash_file(spool.fd(), name, &bytes, &err)))
        return verb_fail(kVerb, kExitSystem, err);
    // bytes holds the index text here and is replaced by the merged document, so one write below
    // serves every form.
    if (a.full) {
        std::string doc;
        if (!full_document(spool, id, bytes, &doc, &err))
            return verb_fail(kVerb, kExitSystem, err);
        bytes.swap(doc);
    }
    // stdout is buffered, so fwrite can succeed although the data cannot be written; the flush
    // brings an error such as a full disk to light while the exit status can still tell of it.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
        return verb_fail(kVerb, kExitSystem, "write error on standard output");
    return kExitOk;
}

} // namespace mortix_tool
