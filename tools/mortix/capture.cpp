// mortix capture: run a command under ptrace and, when its process dies or
// exits, write what the crash-report driver would emit for it: one message
// per task, the first one carrying the list of the other tasks.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "capture_file.h"
#include "encode.h"
#include "engine.h"
#include "snapshot_facts.h"
#include "tool.h"

namespace mortix_tool {

namespace {

struct Options {
    std::string output = "mortix.mcap";
    unsigned stack_bytes = 8192;
    std::string stack_text; // as given; checked after parsing
    bool verbose = false;
    std::vector<std::string> command;
};

const char kSynopsis[] = "Usage: mortix capture [-o FILE] [--stack-bytes N] [-v] -- CMD [ARGS...]\n";

void make_app(CLI::App &app, Options &opt)
{
    app.description("Runs CMD under ptrace.  When its process dies or exits, writes one\n"
                    "message per task in the crash-report device's format to a capture file:\n"
                    "working directory, memory layout, registers, stack, memory map and\n"
                    "address-space limit.  Changes no machine-wide setting.");
    app.name("mortix capture");
    // CMD and its arguments are left alone, options and all.
    app.prefix_command();
    app.add_option("-o,--output", opt.output,
                   "capture file to write (default mortix.mcap; '-' is standard output,\n"
                   "shared with CMD's own output).  An existing file is replaced only\n"
                   "once CMD has run.")
        ->type_name("FILE")
        ->check([](const std::string &s) { return s.empty() ? "needs a file name" : ""; });
    app.add_option("--stack-bytes", opt.stack_text,
                   "stack bytes to keep per task, from the stack pointer up\n"
                   "(default 8192, at most 65535)")
        ->type_name("N");
    app.add_flag("-v,--verbose", opt.verbose, "say on stderr what was captured and how long it took");
    app.footer("SIGTERM and SIGHUP are passed on to CMD, whose end is captured as usual.\n"
               "\n"
               "Exit status: CMD's own (128 + N when signal N killed it, like a shell);\n"
               "2 usage error; 125 the capture failed; 126 CMD cannot be run; 127 CMD\n"
               "not found.");
}

// Digits only, 0 to 65535.
bool parse_count(const std::string &s, unsigned &out)
{
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::stoul(s);
    if (v > 65535)
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

// 0: parsed; -1: help was shown; otherwise the exit code to return.
int parse(int argc, char **argv, Options &opt)
{
    CLI::App app;
    make_app(app, opt);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        return -1;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "mortix capture: %s\n%sRun 'mortix capture --help' for more.\n",
                     e.what(), kSynopsis);
        return kExitUsage;
    }
    if (app.count("--stack-bytes") > 0 && !parse_count(opt.stack_text, opt.stack_bytes)) {
        std::fprintf(stderr, "mortix capture: --stack-bytes takes 0 to 65535, not '%s'\n%s"
                             "Run 'mortix capture --help' for more.\n",
                     opt.stack_text.c_str(), kSynopsis);
        return kExitUsage;
    }
    opt.command = app.remaining();
    if (!opt.command.empty() && opt.command.front() == "--") {
        opt.command.erase(opt.command.begin());
    } else if (!opt.command.empty() && opt.command.front().size() > 1 &&
               opt.command.front()[0] == '-') {
        // A command of that name needs "--" before it.
        std::fprintf(stderr, "mortix capture: unknown option: %s\n%sRun 'mortix capture --help' for more.\n",
                     opt.command.front().c_str(), kSynopsis);
        return kExitUsage;
    }
    if (opt.command.empty()) {
        std::fprintf(stderr, "mortix capture: no command given\n%sRun 'mortix capture --help' for more.\n",
                     kSynopsis);
        return kExitUsage;
    }
    return 0;
}

#if defined(__x86_64__)

// The command under capture, for the forwarding handler.
volatile sig_atomic_t g_command = 0;

// The command is the one to end: it dies of the signal (or handles it)
// and that end is captured like any other.
void forward(int sig)
{
    if (g_command > 0)
        kill(static_cast<pid_t>(g_command), sig);
}

// The capture is written next to its final name and renamed over it only
// once the command has run, so a failed run leaves an existing file alone.
struct Output {
    std::string path;
    std::string temp;
    FILE *file = nullptr;

    bool open()
    {
        if (path == "-") {
            file = stdout;
            return true;
        }
        const size_t slash = path.rfind('/');
        temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
               ".tmp-capture-XXXXXX";
        // Not for the command to inherit.
        const int fd = mkostemp(&temp[0], O_CLOEXEC);
        if (fd < 0)
            return false;
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        file = fdopen(fd, "wb");
        if (file == nullptr) {
            close(fd);
            discard();
        }
        return file != nullptr;
    }
    void discard()
    {
        if (file != nullptr && file != stdout)
            std::fclose(file);
        file = nullptr;
        if (!temp.empty())
            unlink(temp.c_str());
        temp.clear();
    }
    bool commit(const std::vector<uint8_t> &bytes)
    {
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        const bool closed = (file == stdout ? std::fflush(file) : std::fclose(file)) == 0;
        file = nullptr;
        if (written && closed && (temp.empty() || rename(temp.c_str(), path.c_str()) == 0)) {
            temp.clear();
            return true;
        }
        discard();
        return false;
    }
};

const char *plural(size_t n)
{
    return n == 1 ? "" : "s";
}

// Appends a dead process's facts and messages to the file's bytes and
// counts the messages; false when some of its tasks got no message.
bool append_death(std::vector<uint8_t> &file, const mortix_capture::ProcessSnapshot &p, size_t &messages)
{
    append_facts(file, encode_facts(mortix_capture::facts_of(p)), p.time_ns);
    std::vector<pid_t> left_out;
    const std::vector<mortix_capture::Bytes> msgs = mortix_capture::encode_process(p, &left_out);
    if (!left_out.empty()) {
        std::string ids;
        for (const pid_t t : left_out)
            ids += " " + std::to_string(t);
        std::fprintf(stderr,
                     "mortix capture: process %d has %zu tasks, but a thread list names at most "
                     "%zu: no message for%s\n",
                     static_cast<int>(p.pid), p.tasks.size(), mortix_capture::kMaxThreadIds, ids.c_str());
    }
    size_t bytes = file.size();
    for (const auto &m : msgs)
        bytes += 12 + m.size(); // each message's frame: length and time stamp
    file.reserve(bytes);
    for (size_t i = 0; i < msgs.size(); ++i)
        append_message(file, msgs[i].data(), static_cast<uint32_t>(msgs[i].size()), p.tasks[i].time_ns);
    messages += msgs.size();
    return left_out.empty();
}

#endif // __x86_64__

} // namespace

void capture_usage(bool full)
{
    if (full) {
        Options opt;
        CLI::App app;
        make_app(app, opt);
        std::fputs(app.help().c_str(), stdout);
    } else {
        std::fprintf(stderr, "%sRun 'mortix capture --help' for more.\n", kSynopsis);
    }
}

int capture_main(int argc, char **argv)
{
    Options opt;
    const int rc = parse(argc, argv, opt);
    if (rc != 0)
        return rc < 0 ? kExitOk : rc;
#if defined(__x86_64__)
    Output out;
    out.path = opt.output;
    if (!out.open()) {
        std::fprintf(stderr, "mortix capture: %s: %s\n", opt.output.c_str(), std::strerror(errno));
        return kExitCaptureFailed;
    }

    std::vector<mortix_capture::ProcessSnapshot> deaths;
    std::vector<uint8_t> file = encode_file_header(kCaptureVersionFacts);
    size_t messages = 0;
    bool unnamed = false; // tasks no thread list could name
    bool ended = false;
    int wait_status = 0;
    mortix_capture::EngineOptions eo;
    eo.stack_bytes = opt.stack_bytes;
    mortix_capture::Engine *engine_ptr = nullptr;
    mortix_capture::Engine engine(
        eo,
        [&](mortix_capture::ProcessSnapshot &&p) {
            // Nothing waits for a release here: let the tasks finish now.
            std::vector<pid_t> tids;
            for (const auto &t : p.tasks)
                tids.push_back(t.tid);
            // Encoded by a helper thread while this one, the tracer, lets
            // the tasks go one by one; they finish meanwhile.
            std::future<bool> encoded;
            try {
                encoded = std::async(std::launch::async, [&]() { return append_death(file, p, messages); });
            } catch (const std::system_error &) {
                // no thread: encoded below
            }
            engine_ptr->release(tids);
            unnamed |= !(encoded.valid() ? encoded.get() : append_death(file, p, messages));
            deaths.push_back(std::move(p));
        },
        [&](const mortix_capture::Ended &e) {
            g_command = 0; // reaped: its pid may be anyone's now
            ended = true;
            wait_status = e.wait_status;
        });
    engine_ptr = &engine;

    std::vector<char *> args;
    for (std::string &a : opt.command)
        args.push_back(&a[0]);
    args.push_back(nullptr);
    const mortix_capture::StartResult started = engine.start(args.data());
    if (started.pid < 0) {
        std::fprintf(stderr, "mortix capture: %s\n", started.error.c_str());
        out.discard();
        return started.exit_code;
    }

    // Like a shell running a foreground job: keyboard signals are for the
    // command, which dies of them and is captured.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    g_command = started.pid;
    struct sigaction sa {};
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    while (engine.step() != mortix_capture::Engine::Step::Done) {
    }

    if (!out.commit(file)) {
        std::fprintf(stderr, "mortix capture: %s: write error\n", opt.output.c_str());
        return kExitCaptureFailed;
    }
    if (opt.verbose) {
        for (const auto &p : deaths)
            for (const auto &t : p.tasks)
                std::fprintf(stderr, "mortix capture: task %d of %d, status 0x%x, captured in %llu us\n",
                             static_cast<int>(t.tid), static_cast<int>(p.pid),
                             static_cast<unsigned>(t.status),
                             static_cast<unsigned long long>(t.took_ns / 1000));
        std::fprintf(stderr, "mortix capture: %zu message%s, %zu byte%s written to %s\n", messages,
                     plural(messages), file.size(), plural(file.size()), opt.output.c_str());
    }
    if (!ended) {
        std::fprintf(stderr, "mortix capture: lost track of process %d\n",
                     static_cast<int>(started.pid));
        return kExitCaptureFailed;
    }
    if (unnamed)
        return kExitCaptureFailed; // the file holds what could be named
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
#else
    std::fprintf(stderr, "mortix capture: capture works on x86-64 only\n");
    return kExitCaptureFailed;
#endif
}

} // namespace mortix_tool
