// mortix report: replay a capture through the library's intake and print
// the crash report of every record, as a caller of the device would.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "capture_file.h"
#include "compress.h"
#include "mortix.h"
#include "records.h"
#include "tool.h"

namespace mortix_tool {

namespace {

// The report has no device: nobody holds the captured tasks, so there is no
// release request to send and libmortix_drop (which needs a descriptor) does
// not apply.  The record is removed from the store directly; the removal
// reads only the first pid, before it frees the array.
void release(mortix_entry_t *record)
{
    uint32_t n = 0;
    libmortix_database_remove_entry(&database, libmortix_get_pid_array(record, &n));
}

// One input: its name for messages and its stream.
struct Input {
    std::string name;
    FILE *in = nullptr;
    bool is_stdin = false;
    std::string plain; // a compressed file's capture, which in reads
    // A pipe's first bytes, read to tell its kind, then the pipe itself:
    // what in reads when the input cannot seek back.
    std::string head;
    size_t head_at = 0;
    FILE *pipe = nullptr;
};

ssize_t chained_read(void *cookie, char *buf, size_t size)
{
    Input &in = *static_cast<Input *>(cookie);
    if (in.head_at < in.head.size()) {
        const size_t n = std::min(size, in.head.size() - in.head_at);
        std::memcpy(buf, in.head.data() + in.head_at, n);
        in.head_at += n;
        return static_cast<ssize_t>(n);
    }
    const size_t n = std::fread(buf, 1, size, in.pipe);
    return n == 0 && std::ferror(in.pipe) ? -1 : static_cast<ssize_t>(n);
}

int chained_close(void *cookie)
{
    Input &in = *static_cast<Input *>(cookie);
    const int rc = std::fclose(in.pipe);
    in.pipe = nullptr;
    return rc;
}

// A stream of input->head, then of input->in.
FILE *chain_head(Input *input)
{
    input->pipe = input->in;
    cookie_io_functions_t io{};
    io.read = chained_read;
    io.close = chained_close;
    return fopencookie(input, "rb", io);
}

// A zstd frame's first bytes (a spool's ID.mcap.zst).
constexpr unsigned char kZstdMagic[4] = {0x28, 0xb5, 0x2f, 0xfd};

// More capture than this from one compressed file is refused.
constexpr size_t kMaxPlain = size_t(1) << 30;

// When the open file is zstd-compressed, replaces input->in by a stream
// of its decompressed bytes.  False with the reason on stderr.
bool unpack_if_compressed(const std::string &path, Input *input)
{
    unsigned char head[sizeof kZstdMagic];
    const size_t got = std::fread(head, 1, sizeof head, input->in);
    if (got != sizeof head || std::memcmp(head, kZstdMagic, sizeof head) != 0) {
        // Plain (or short: the capture reader says what is wrong with it).
        if (std::fseek(input->in, 0, SEEK_SET) == 0)
            return true;
        if (errno != ESPIPE) {
            std::fprintf(stderr, "mortix report: %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        // A pipe (<(cat x.mcap)): what was read to look is read again
        // from a copy, the rest from the pipe as it comes.
        input->head.assign(reinterpret_cast<const char *>(head), got);
        FILE *chained = chain_head(input);
        if (chained == nullptr) {
            std::fprintf(stderr, "mortix report: %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        input->in = chained;
        return true;
    }
    if (!have_zstd()) {
        std::fprintf(stderr,
                     "mortix report: %s: zstd-compressed, and this build has no zstd (libzstd) "
                     "to read it; decompress it first (zstd -d)\n",
                     path.c_str());
        return false;
    }
    std::string packed(reinterpret_cast<const char *>(head), sizeof head);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, input->in)) > 0)
        packed.append(buf, n);
    if (std::ferror(input->in)) {
        std::fprintf(stderr, "mortix report: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string err;
    if (!zstd_decompress(packed.data(), packed.size(), kMaxPlain, &input->plain, &err)) {
        std::fprintf(stderr, "mortix report: %s: %s\n", path.c_str(), err.c_str());
        return false;
    }
    std::fclose(input->in);
    input->in = fmemopen(&input->plain[0], input->plain.size(), "rb");
    if (input->in == nullptr) {
        std::fprintf(stderr, "mortix report: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Opens path ("-" for standard input).  False with the reason on stderr.
bool open_input(const std::string &path, Input *out)
{
    out->is_stdin = path == "-";
    out->name = out->is_stdin ? "<stdin>" : path;
    if (out->is_stdin) {
        out->in = stdin;
        if (isatty(STDIN_FILENO))
            std::fputs("mortix report: reading a capture file from the terminal (standard input); "
                       "end it with Ctrl-D, or give a FILE\n",
                       stderr);
        return true;
    }
    out->in = std::fopen(path.c_str(), "rb");
    struct stat st {};
    int err = errno;
    if (out->in != nullptr && fstat(fileno(out->in), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(out->in);
        out->in = nullptr;
        err = EISDIR;
    }
    if (out->in == nullptr) {
        std::fprintf(stderr, "mortix report: %s: %s\n", path.c_str(), std::strerror(err));
        return false;
    }
    if (!unpack_if_compressed(path, out)) {
        if (out->in != nullptr)
            std::fclose(out->in);
        out->in = nullptr;
        return false;
    }
    return true;
}

// Files every message of one input and prints each record it completes.
// kExitOk, or the status of the fault with its text in *error.
int read_input(const ReportOptions &opt, Input &input, std::vector<ProcessFacts> &facts,
               std::string *error)
{
    CaptureReader reader(input.in);
    CapturedMessage m;
    for (;;) {
        const CaptureReader::Result r = reader.next(m);
        for (ProcessFacts &f : reader.take_facts())
            facts.push_back(std::move(f));
        if (r == CaptureReader::Result::End)
            break;
        if (r == CaptureReader::Result::Error) {
            *error = reader.error();
            return reader.read_failed() ? kExitSystem : kExitBadCapture;
        }
        bool out_of_memory = false;
        mortix_entry_t *record = file_message(m.msg(), &out_of_memory);
        if (out_of_memory) {
            *error = "message " + std::to_string(m.index) + " at byte offset " +
                     std::to_string(m.offset) + ": out of memory while filing it";
            return kExitSystem;
        }
        // Null: waiting for further tasks, or a stopped task.  An exited
        // task's message hands its record over at once, before its threads
        // have reported; keep it until they have, so that one process gives
        // one report.  The end of the input prints it anyway.
        if (record == nullptr || !libmortix_check_if_all_msgs_recvd(record))
            continue;
        print_record(opt, record);
        release(record);
    }
    if (reader.count() == 0) {
        *error = "no messages in the capture";
        return kExitBadCapture;
    }
    return kExitOk;
}

} // namespace

int report_main(int argc, char **argv)
{
    ReportOptions opt;
    std::vector<std::string> paths;
    CLI::App app;
    app.description("Reads a capture (standard input when FILE is '-' or missing), files every\n"
                    "message through libmortix_process_msg and prints the crash report of each\n"
                    "record that it completes.  Several files are read in order, as one stream\n"
                    "of messages.  Records still waiting at the end are printed too, after a\n"
                    "line naming the tasks that never reported.  A zstd-compressed FILE (a\n"
                    "spool's ID.mcap.zst) is read decompressed.");
    app.add_flag("--json", opt.json,
                 "one JSON document per record, one per line, instead of text; with the\n"
                 "crash summary and each task's backtrace");
    app.add_flag("--summary", opt.summary,
                 "what crashed and where instead of the report: the signal, the faulting\n"
                 "task, the command line and a backtrace per task");
    app.add_option("--sysroot", opt.sysroot,
                   "look the memory map's files up inside DIR (a device's root filesystem\n"
                   "with debug symbols); without it they are this machine's own files, for a\n"
                   "capture made here (with --summary or --json)")
        ->type_name("DIR")
        ->check(CLI::ExistingDirectory);
    app.add_flag("--no-files", opt.no_files,
                 "open none of the files the capture names: module + offset (with --summary\n"
                 "or --json)");
    app.add_flag("--debuginfod", opt.debuginfod,
                 "also ask the debuginfod servers of DEBUGINFOD_URLS for debug files (sends\n"
                 "the capture's build-ids there; with --summary or --json)");
    app.add_flag("--trace", opt.trace, "also trace each record with libmortix_tracef (to stderr)");
    app.add_option("FILE", paths, "capture files, '-' for standard input");
    app.footer("Exit status: 0 done; 1 a capture is truncated, corrupt or has no messages\n"
               "(everything before the fault is reported first); 2 usage error; 3 input\n"
               "unreadable, output unwritable or out of memory.");
    const int parsed = parse_verb(app, "report", argc, argv);
    if (parsed != kParsed)
        return parsed;
    if (paths.empty())
        paths.push_back("-");
    if (opt.summary && opt.json) {
        return verb_usage_error(app, "report",
                                "--summary and --json exclude each other (--json carries the summary as \"crash\")");
    }
    if ((!opt.sysroot.empty() || opt.no_files || opt.debuginfod) && !opt.summary && !opt.json) {
        return verb_usage_error(app, "report", "--sysroot, --no-files and --debuginfod need --summary or --json");
    }
    if (!opt.sysroot.empty() && opt.no_files) {
        return verb_usage_error(app, "report", "--sysroot and --no-files exclude each other");
    }
    std::vector<ProcessFacts> facts;
    opt.facts = &facts;

    // Files are read in order into one store, so a process whose messages
    // are spread over several captures gives one report.
    int status = kExitOk;
    for (const std::string &path : paths) {
        Input input;
        if (!open_input(path, &input)) {
            status = kExitSystem;
            break;
        }
        std::string error;
        status = read_input(opt, input, facts, &error);
        if (!input.is_stdin)
            std::fclose(input.in);
        if (status != kExitOk) {
            // Everything that came before the fault is printed first.
            print_waiting(opt, release);
            std::fflush(stdout);
            std::fprintf(stderr, "mortix report: %s: %s\n", input.name.c_str(), error.c_str());
            break;
        }
    }
    // Nothing that arrived before the end or the fault is lost.
    print_waiting(opt, release);

    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "mortix report: write error on standard output\n");
        if (status == kExitOk)
            status = kExitSystem;
    }
    return status;
}

} // namespace mortix_tool
