// mortix info: one stored crash in the order a person reads it.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <CLI/CLI.hpp>

#include "journal.h"
#include "match.h"
#include "spool.h"
#include "spool_read.h"
#include "summary.h"
#include "tool.h"
#include "text.h"

namespace mortix_tool {

namespace {

using json = nlohmann::ordered_json;

// Other tasks get a short excerpt; the faulting task is printed with the larger limit
// kJournalBacktraceFrames.
constexpr size_t kOtherTaskFrames = 4;

// The preset match lets the command run without an argument and go through the same lookup as a
// typed MATCH.
struct Args {
    std::string spool;
    std::string match = "latest";
};

void make_app(CLI::App &app, Args &a)
{
    app.description("Prints one stored crash as a person reads it: the fault, the command line,\n"
                    "the faulting task's backtrace, the other tasks' first frames, the repeats\n"
                    "counted on it, and its files.  MATCH is a crash id, a unique id prefix,\n"
                    "'latest' (the default), a pid or an executable's name; the newest matching\n"
                    "crash is taken.");
    add_spool_option(app, &a.spool);
    app.add_option("MATCH", a.match, "which crash (default: latest)");
    app.footer("Exit status: 0 shown; 1 no crash matches, or a prefix names more than one (they are\n"
               "listed); 2 usage error; 3 the spool cannot be read.");
}

// Gives a heading such as: task 812 "worker". The document's crash object names one task, so the
// name is added just where that object's pid equals this task's. A pid that is no integer shows as
// "?" and gets no name, even if both values happen to be equal.
std::string task_head(const json &task, const json &doc)
{
    const json &pid = member(task, "pid");
    std::string head = "task " + (pid.is_number_integer() ? pid.dump() : std::string("?"));
    const json &crash = member(doc, "crash");
    if (pid.is_number_integer() && member(crash, "task") == pid && member(crash, "task_name").is_string())
        head += " \"" + member(crash, "task_name").get<std::string>() + "\"";
    return head;
}

// Prints at most the lines that task_frame_lines returns for max, then says how many frames were
// left out: a backtrace of 10 entries with 4 lines printed ends in "(6 more frames)".
void print_frames(const json &task, size_t max)
{
    const std::vector<std::string> lines = task_frame_lines(task, max);
    for (const std::string &l : lines)
        std::printf("  %s\n", l.c_str());
    // The size is taken only from an array, because a backtrace of another JSON type would give a
    // count that has nothing to do with frames.
    const json &bt = member(task, "backtrace");
    if (bt.is_array() && bt.size() > lines.size())
        std::printf("  (%zu more frames)\n", bt.size() - lines.size());
    if (lines.empty())
        std::printf("  (no frames)\n");
}

} // namespace

int info_main(int argc, char **argv)
{
    constexpr const char *kVerb = "info";
    Args a;
    CLI::App app;
    make_app(app, a);
    Spool spool;
    // This parses the options and opens the spool that the lookups below use, so it has to follow
    // make_app and precede match_crash.
    const int rc = parse_spool_verb(app, kVerb, argc, argv, &a.spool, &spool);
    if (rc != kParsed)
        return rc;
    // From here on the crash is known by m.id; its text names the files and its time stands in for
    // a missing time in the document.
    const MatchOutcome m = match_crash(spool, a.match);
    if (!m.found)
        return match_fail(kVerb, m);
    json doc;
    std::string err;
    // errno is looked at straight after the failed read, before another call can change it. ENOENT
    // means the document vanished between the match and the read, which counts as no such crash
    // and not as a spool failure.
    if (!read_crash_json(spool, m.id, &doc, &err))
        return verb_fail(kVerb, errno == ENOENT ? kExitNoCrash : kExitSystem, err);

    std::printf("%s\n", fault_line(doc).c_str());
    const json &cmdline = member(member(doc, "crash"), "cmdline");
    // Arguments are joined by single spaces without quoting, so ["sh", "-c", "a b"] prints as: sh
    // -c a b. Elements that are not strings are skipped, since get<std::string>() would throw on
    // them.
    if (cmdline.is_array() && !cmdline.empty()) {
        std::string cmd;
        for (const json &arg : cmdline)
            if (arg.is_string())
                cmd += (cmd.empty() ? "" : " ") + arg.get<std::string>();
        std::printf("command line: %s\n", cmd.c_str());
    }
    const json &abort_msg = member(member(doc, "crash"), "abort_message");
    if (abort_msg.is_string() && !abort_msg.get<std::string>().empty())
        std::printf("abort message: %s\n", abort_msg.get<std::string>().c_str());
    // The folded recursion of a stack overflow, said as the summary says it.
    const json &overflow = member(member(doc, "crash"), "stack_overflow");
    // Points at an element inside doc, and the loop over the tasks compares addresses with it. The
    // document must therefore not be changed or copied for that loop while this pointer is in use.
    const json *fault = faulting_task(doc);
    const json &fn = member(overflow, "function"), &times = member(overflow, "repeats");
    // Each value is checked for its type first because get<>() throws on a mismatch. The line is
    // left out if one of them is missing; a missing "cut" just counts as false.
    if (fault != nullptr && fn.is_string() && times.is_number_unsigned() &&
        member(*fault, "pid").is_number_integer())
        std::printf("%s\n", stack_overflow_line(member(*fault, "pid").get<int64_t>(), fn.get<std::string>(),
                                                times.get<uint64_t>(), member(overflow, "cut") == true)
                                .c_str());
    const json &time = member(doc, "time");
    const json &sig = member(doc, "signature");
    // A document without a time string falls back to the time in the crash id, and one without a
    // signature shows "?".
    std::printf("crash %s at %s, signature %s\n", m.id.text.c_str(),
                time.is_string() ? time.get<std::string>().c_str() : rfc3339_utc(m.id.time).c_str(),
                sig.is_string() ? sig.get<std::string>().c_str() : "?");

    // Tasks are printed only when a faulting one was found; it comes first whatever its place in
    // the array, and the rest follow in document order.
    if (fault != nullptr) {
        std::printf("\n%s (faulting):\n", task_head(*fault, doc).c_str());
        print_frames(*fault, kJournalBacktraceFrames);
        for (const json &t : member(doc, "tasks")) {
            // Compared by address and not by pid, so a second entry with the same pid would still
            // be printed.
            if (&t == fault)
                continue;
            std::printf("%s:\n", task_head(t, doc).c_str());
            print_frames(t, kOtherTaskFrames);
        }
    }

    // A count that is absent or no integer is shown as "unknown", which keeps it apart from a real
    // 0.
    const json &repeats = member(doc, "repeats");
    const json &last = member(doc, "last_seen");
    std::printf("\nrepeats: %s", repeats.is_number_integer() ? repeats.dump().c_str() : "unknown");
    if (last.is_string())
        std::printf(", last seen %s", last.get<std::string>().c_str());
    std::printf("\nfiles:\n");
    // The report and capture first, the document they came with last.
    std::vector<const char *> suffixes(std::begin(kCrashSuffixes), std::end(kCrashSuffixes));
    // Moves the first suffix to the end and keeps the order of the others: a, b, c becomes b, c,
    // a. At least one suffix is needed, as begin() + 1 must not pass the end.
    std::rotate(suffixes.begin(), suffixes.begin() + 1, suffixes.end());
    for (const char *suffix : suffixes) {
        struct stat st {};
        const std::string name = m.id.text + suffix;
        // The name is resolved against the open spool directory, so the files come from the same
        // spool as the document. Files that do not exist are left out. A symbolic link is not
        // followed: its own size is shown and it is marked as not regular.
        if (fstatat(spool.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            std::printf("  %-40s %6s%s\n", name.c_str(), human_size(static_cast<uint64_t>(st.st_size)).c_str(),
                        S_ISREG(st.st_mode) ? "" : "  (not a regular file)");
    }
    // printf fills a buffer, so a write error on a pipe or full disk may become visible only at
    // this flush.
    if (std::fflush(stdout) != 0)
        return verb_fail(kVerb, kExitSystem, "write error on standard output");
    return kExitOk;
}

} // namespace mortix_tool
