// mortix report: replay a capture through the library's intake and print
// the crash report of every record, as a caller of the device would.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capture_file.h"
#include "json.h"
#include "mortix.h"
#include "tool.h"

namespace mortix_tool {

void report_usage(bool full)
{
    print_usage(full, "report", "Usage: mortix report [--json] [--trace] [FILE|-]\n",
                "\n"
                "Reads a capture (standard input when FILE is '-' or missing), files every\n"
                "message through libmortix_process_msg and prints the crash report of each\n"
                "record that it completes.  Records still waiting at the end are printed\n"
                "too, after a line naming the tasks that never reported.\n"
                "\n"
                "  --json    one JSON document per record, one per line, instead of text\n"
                "  --trace   also trace each record with libmortix_tracef (to stderr)\n"
                "  -h, --help  show this help\n"
                "\n"
                "Exit status: 0 done; 1 the capture is truncated or corrupt (everything\n"
                "before the fault is reported first); 2 usage error; 3 input unreadable,\n"
                "output unwritable or out of memory.\n");
}

namespace {

struct Options : ReportOptions {
    const char *path = "-";
};

// Announced tasks that have no message in the record.
std::vector<int32_t> missing_tasks(mortix_entry_t *record)
{
    uint32_t n = 0;
    const int32_t *pids = libmortix_get_pid_array(record, &n);
    std::vector<int32_t> missing;
    for (uint32_t i = 0; i < n; ++i) {
        bool seen = false;
        for (mortix_payload_t *p = libmortix_get_first_payload(record); p != nullptr && !seen;
             p = libmortix_get_next_payload(p))
            seen = libmortix_get_msg(p)->pid == pids[i];
        if (!seen)
            missing.push_back(pids[i]);
    }
    return missing;
}

} // namespace

void print_record(const ReportOptions &opt, mortix_entry_t *record)
{
    const std::vector<int32_t> missing = missing_tasks(record);
    if (opt.json) {
        std::fputs(json_line(record_json(record, missing)).c_str(), stdout);
        std::fputc('\n', stdout);
    } else {
        if (!missing.empty()) {
            uint32_t n = 0;
            const int32_t *pids = libmortix_get_pid_array(record, &n);
            std::printf("\nIncomplete record of pid %d: tasks that never reported:", pids[0]);
            for (int32_t pid : missing)
                std::printf(" %d", pid);
            std::printf("\n");
        }
        libmortix_dump_logs(stdout, record);
    }
    std::fflush(stdout);
    if (opt.trace)
        libmortix_tracef(0, record);
}

void print_waiting(const ReportOptions &opt, const std::function<void(mortix_entry_t *)> &release)
{
    while (database != nullptr && database->next != nullptr) {
        mortix_entry_t *record = libmortix_database_get_local_entry(database->next);
        print_record(opt, record);
        release(record);
    }
}

namespace {

// The report has no device: nobody holds the captured tasks, so there is no
// release request to send and libmortix_drop (which needs a descriptor) does
// not apply.  The record is removed from the store directly.  The removal
// frees the pid array that it reads, so it is given a copy.
void release(mortix_entry_t *record)
{
    uint32_t n = 0;
    const int32_t *pids = libmortix_get_pid_array(record, &n);
    std::vector<int32_t> copy(pids, pids + n);
    libmortix_database_remove_entry(&database, copy.data());
}

} // namespace

int report_main(int argc, char **argv)
{
    Options opt;
    bool have_path = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--json") == 0) {
            opt.json = true;
        } else if (std::strcmp(a, "--trace") == 0) {
            opt.trace = true;
        } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            report_usage(true);
            return kExitOk;
        } else if (std::strcmp(a, "--") == 0 && i + 1 < argc && !have_path) {
            opt.path = argv[++i];
            have_path = true;
        } else if ((a[0] == '-' && a[1] != '\0') || have_path) {
            std::fprintf(stderr, "mortix report: unexpected argument: %s\n", a);
            report_usage(false);
            return kExitUsage;
        } else {
            opt.path = a;
            have_path = true;
        }
    }

    const bool from_stdin = std::strcmp(opt.path, "-") == 0;
    const std::string name = from_stdin ? "<stdin>" : opt.path;
    FILE *in = from_stdin ? stdin : std::fopen(opt.path, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "mortix report: %s: %s\n", opt.path, std::strerror(errno));
        return kExitSystem;
    }

    CaptureReader reader(in);
    CapturedMessage m;
    int status = kExitOk;
    std::string error;
    for (;;) {
        const CaptureReader::Result r = reader.next(m);
        if (r == CaptureReader::Result::End)
            break;
        if (r == CaptureReader::Result::Error) {
            error = reader.error();
            status = kExitBadCapture;
            break;
        }
        int32_t result = 0;
        mortix_entry_t *record = libmortix_process_msg(m.msg(), &result);
        if (record == nullptr) {
            if (result == -1) {
                error = "message " + std::to_string(m.index) + " at byte offset " +
                        std::to_string(m.offset) + ": out of memory while filing it";
                status = kExitSystem;
                break;
            }
            continue; // waiting for further tasks, or a stopped task
        }
        // An exited task's message hands its record over at once, before its
        // threads have reported; keep it until they have, so that one
        // process gives one report.  The end of the input prints it anyway.
        if (!libmortix_check_if_all_msgs_recvd(record))
            continue;
        print_record(opt, record);
        release(record);
    }
    // Nothing that arrived before the end or the fault is lost.
    print_waiting(opt, release);

    if (!from_stdin)
        std::fclose(in);
    if (!error.empty())
        std::fprintf(stderr, "mortix report: %s: %s\n", name.c_str(), error.c_str());
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "mortix report: write error on standard output\n");
        if (status == kExitOk)
            status = kExitSystem;
    }
    return status;
}

} // namespace mortix_tool
