/*
 * Prints records of the store as text, summary or JSON and works out which announced tasks have no
 * message. print_record() is the centre: it compares the pid array with the messages, runs the
 * crash analysis only for the summary and JSON forms, and leaves the plain report to the library.
 * print_waiting() drains the store through it, one record at a time from the head of the list, and
 * relies on its release callback to make progress.
 */
#include "records.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "json.h"
#include "summary.h"

namespace mortix_tool {

namespace {

// The facts of the process whose first task leads the record.
const ProcessFacts *facts_of(const ReportOptions &opt, mortix_entry_t *record)
{
    uint32_t n = 0;
    const int32_t *pids = libmortix_get_pid_array(record, &n);
    if (opt.facts == nullptr || n == 0)
        return nullptr;
    // Searched from the back, so the last entry wins when a task id occurs in several. The result
    // points into the caller's vector and holds only while that is unchanged.
    for (auto it = opt.facts->rbegin(); it != opt.facts->rend(); ++it)
        if (it->task(pids[0]) != nullptr)
            return &*it;
    return nullptr;
}

} // namespace

void report_copies(FILE *stream, const std::vector<const mortix_msg_t *> &msgs)
{
    for (const mortix_msg_t *msg : msgs) {
        std::fprintf(stream, "\nPID: %i \n", static_cast<int>(msg->pid));
        // The wait-status classes: signalled, stopped (no line), exited
        // (the whole status word, as the record report prints it).
        const int32_t status = msg->status;
        // A status of 139 gives signal 11 with bit 0x80 set, hence "(core dumped)"; a status of
        // 256 has no signal bits and prints as "exit 256".
        const int sig = status & 0x7f;
        if (sig != 0 && sig != 0x7f)
            std::fprintf(stream, "Exit code: signal %d %s\n", sig, (status & 0x80) != 0 ? "(core dumped)" : "(no core)");
        else if (sig == 0)
            std::fprintf(stream, "Exit code: exit %d\n", static_cast<int>(status));
        mortix_dump_logs(stream, msg);
    }
}

std::vector<int32_t> missing_tasks(mortix_entry_t *record)
{
    uint32_t n = 0;
    const int32_t *pids = libmortix_get_pid_array(record, &n);
    // Sorted once: a walk of the messages per task is quadratic in tasks.
    std::vector<int32_t> seen;
    for (mortix_payload_t *p = libmortix_get_first_payload(record); p != nullptr; p = libmortix_get_next_payload(p))
        seen.push_back(libmortix_get_msg(p)->pid);
    std::sort(seen.begin(), seen.end());
    std::vector<int32_t> missing;
    // Walking the pid array keeps its order: pids 10, 11, 12 with messages from 12 and 10 give 11.
    for (uint32_t i = 0; i < n; ++i)
        if (!std::binary_search(seen.begin(), seen.end(), pids[i]))
            missing.push_back(pids[i]);
    return missing;
}

void add_analysis(nlohmann::ordered_json *doc, const CrashAnalysis &analysis)
{
    (*doc)["crash"] = analysis.crash;
    auto &tasks = (*doc)["tasks"];
    // Pairs by index, which works because the JSON tasks and the backtraces both follow the order
    // of the messages. An analysis that kept its traces has no JSON backtraces, so no task is
    // touched.
    for (size_t i = 0; i < tasks.size() && i < analysis.backtraces.size(); ++i) {
        tasks[i]["backtrace"] = analysis.backtraces[i];
        tasks[i]["backtrace_stopped"] = analysis.stop_reasons[i];
    }
}

mortix_entry_t *file_message(const mortix_msg_t *msg, bool *out_of_memory)
{
    int32_t result = 0;
    mortix_entry_t *record = libmortix_process_msg(msg, &result);
    *out_of_memory = record == nullptr && result == -1 &&
                     (msg->pid != -1 || libmortix_database_get_pid_entry(database, -1) == nullptr);
    return record;
}

void print_record(const ReportOptions &opt, mortix_entry_t *record)
{
    const std::vector<int32_t> missing = missing_tasks(record);
    if (opt.summary || opt.json) {
        AnalysisOptions ao;
        ao.sysroot = opt.sysroot;
        ao.no_files = opt.no_files;
        ao.debuginfod = opt.debuginfod;
        const CrashAnalysis a = analyse_crash(record, facts_of(opt, record), ao);
        if (opt.json) {
            nlohmann::ordered_json doc = record_json(record, missing);
            add_analysis(&doc, a);
            std::fputs(json_line(doc).c_str(), stdout);
            std::fputc('\n', stdout);
        } else {
            if (!missing.empty()) {
                std::printf("\nIncomplete record: tasks that never reported:");
                for (int32_t pid : missing)
                    std::printf(" %d", pid);
                std::printf("\n");
            }
            std::printf("\n%s", a.summary.c_str());
        }
    } else {
        if (!missing.empty()) {
            // missing is drawn from the pid array, so when it has an entry, pids[0] exists.
            uint32_t n = 0;
            const int32_t *pids = libmortix_get_pid_array(record, &n);
            std::printf("\nIncomplete record of pid %d: tasks that never reported:", pids[0]);
            for (int32_t pid : missing)
                std::printf(" %d", pid);
            std::printf("\n");
        }
        libmortix_dump_logs(stdout, record);
    }
    // Flushed before the trace, which goes to another stream, so that the two come out in order.
    std::fflush(stdout);
    if (opt.trace)
        libmortix_tracef(0, record);
}

void print_waiting(const ReportOptions &opt, const std::function<void(mortix_entry_t *)> &release)
{
    // The head is read anew on each pass, since the record may be gone after release; one left in
    // place would be printed again without end.
    while (database != nullptr && database->next != nullptr) {
        mortix_entry_t *record = libmortix_database_get_local_entry(database->next);
        print_record(opt, record);
        release(record);
    }
}

} // namespace mortix_tool
