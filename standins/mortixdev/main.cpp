// mortixdev: runs a command in a private mount namespace where the
// stand-in device serves /dev/mortixN; with --hold, real commands crash
// into it while the command reads it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "hold.h"
#include "mortixdev.h"

namespace {

// Parses and checks the whole command line, then sets up the private /dev, the release log, the
// device, its queued files and the signal handlers, in that order, and starts the command last.
// The command is forked here or, with --hold, started by run_hold. In both cases its pid lands in
// g_child, which forward reads to pass signals on, and its status becomes the exit status. The
// variables shared with the handler are volatile sig_atomic_t, apart from g_parent, which is set
// before the handler exists.
constexpr int kOwnFailure = 125;
constexpr int kCannotRun = 127;

const char kUsage[] =
    "usage: mortixdev [--unit N]... [--queue FILE]... [--release-error ERRNO]\n"
    "                 [--releases FILE] -- COMMAND [ARG]...\n"
    "       mortixdev --hold --run 'CMD ARGS'... [--hold-limit SEC] [--kill-after SEC]\n"
    "                 [--unit N]...\n"
    "                 [--releases FILE] -- COLLECTOR [ARG]...\n"
    "Runs COMMAND where /dev/mortixN is served by the stand-in device.\n"
    "  --unit N             serve /dev/mortixN (repeatable; unit 0 when none is given)\n"
    "  --queue FILE         queue the messages in FILE on the unit named last before it\n"
    "                       (the first unit when none is)\n"
    "  --release-error ERR  answer every release request with -1 and errno ERR\n"
    "  --releases FILE      append one line per release request to FILE (- for stderr)\n"
    "  --hold               once COLLECTOR opens the (first) unit, run each --run command\n"
    "                       under ptrace; a dying process's tasks are queued as messages\n"
    "                       and held at exit until a release names them\n"
    "  --run 'CMD ARGS'     a command for --hold (repeatable), split into words on\n"
    "                       spaces, '...' quoting a piece as it stands; no shell\n"
    "  --hold-limit SEC     give COLLECTOR SIGTERM after SEC seconds even if tasks are\n"
    "                       still held (1 to 86400, default 60)\n"
    "  --kill-after SEC     SIGKILL for COLLECTOR when it is still running SEC seconds\n"
    "                       after mortixdev sent it SIGTERM (0 to 86400, default 30)\n"
    "  -h, --help           show this help\n";

// Stays 0 until there is a child. The handler tests for that because kill with pid 0 would signal
// the whole process group, mortixdev included.
volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_orphaned = 0;
pid_t g_parent = 0;

// The parent's death comes as SIGTERM (PR_SET_PDEATHSIG), passed on like
// any other; in --hold mode it also lets every held task go.
void forward(int sig)
{
    // A dead parent shows as a changed getppid, since the orphan is handed to another process. The
    // flag is set before the wake, so the woken loop already finds it.
    if (getppid() != g_parent) {
        g_orphaned = 1;
        mortixdev::wake_hold();
    }
    if (g_child > 0)
        kill(static_cast<pid_t>(g_child), sig);
}

void usage_error(const std::string &what)
{
    std::fprintf(stderr, "mortixdev: %s\n", what.c_str());
    std::fputs(kUsage, stderr);
}

} // namespace

int main(int argc, char **argv)
{
    g_parent = getppid();
    std::vector<int> units;
    std::vector<std::pair<size_t, std::string>> queues; // unit index, file
    int release_error = 0;
    std::string releases_path;
    bool help = false;
    bool hold = false;
    std::vector<std::string> run_texts;
    unsigned hold_limit = 60;
    unsigned kill_after = 30;

    // The command starts after the first "--"; only what comes before it
    // is ours.
    int i = 1;
    while (i < argc && std::strcmp(argv[i], "--") != 0)
        ++i;
    CLI::App app("mortixdev");
    // Drops CLI11's own help option, so that -h is a plain flag and kUsage is printed instead of
    // generated text.
    app.set_help_flag();
    app.add_flag("-h,--help", help);
    // Called as each one is met, so that --queue knows the unit named last.
    app.add_option_function<int>("--unit", [&units](const int &n) { units.push_back(n); })
        ->trigger_on_parse();
    // Keeps an index, not a unit number, because units may still be empty here. "--queue a --unit
    // 3 --unit 5 --queue b" stores 0 for a (unit 3) and 1 for b (unit 5); with no --unit at all,
    // index 0 is the default unit added later.
    app.add_option_function<std::string>(
           "--queue",
           [&](const std::string &f) { queues.emplace_back(units.empty() ? 0 : units.size() - 1, f); })
        ->trigger_on_parse();
    app.add_option("--release-error", release_error)->check(CLI::Range(0, 4095));
    app.add_option("--releases", releases_path);
    app.add_flag("--hold", hold);
    // A vector option would otherwise swallow the arguments after it; this way each --run takes
    // exactly one string.
    app.add_option("--run", run_texts)->allow_extra_args(false);
    app.add_option("--hold-limit", hold_limit)->check(CLI::Range(1u, 86400u));
    app.add_option("--kill-after", kill_after)->check(CLI::Range(0u, 86400u));
    try {
        // Passing i as the count hides "--" and what follows: in "mortixdev --unit 0 -- ls -h" the
        // -h belongs to ls.
        app.parse(i, argv);
    } catch (const CLI::ParseError &e) {
        usage_error(e.what());
        return kOwnFailure;
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Covers both a missing "--" (i equals argc) and a "--" with nothing after it (i equals argc -
    // 1).
    if (i >= argc - 1) {
        usage_error("no command given");
        return kOwnFailure;
    }
    mortixdev::HoldOptions hold_opt;
    hold_opt.limit_sec = hold_limit;
    hold_opt.kill_after_sec = kill_after;
    hold_opt.orphaned = &g_orphaned;
    // The limits have defaults, so their values cannot tell whether the options were given; count
    // can.
    if (!hold && (!run_texts.empty() || app.count("--hold-limit") > 0 || app.count("--kill-after") > 0)) {
        usage_error("--run, --hold-limit and --kill-after need --hold");
        return kOwnFailure;
    }
    if (hold && run_texts.empty()) {
        usage_error("--hold needs at least one --run");
        return kOwnFailure;
    }
    for (const std::string &text : run_texts) {
        std::vector<std::string> words;
        std::string why;
        if (!mortixdev::split_run(text, &words, &why)) {
            usage_error(why);
            return kOwnFailure;
        }
        hold_opt.runs.push_back(std::move(words));
    }
    ++i; // past "--"
    if (units.empty())
        units.push_back(0);

    // The namespace first, while this is the only thread.
    std::string why;
    if (!mortixdev::enter_private_dev(&why)) {
        std::fprintf(stderr, "mortixdev: %s\n", why.c_str());
        return kOwnFailure;
    }
    FILE *log = nullptr;
    if (releases_path == "-") {
        log = stderr;
    } else if (!releases_path.empty()) {
        log = std::fopen(releases_path.c_str(), "a");
        if (log == nullptr) {
            std::fprintf(stderr, "mortixdev: %s: %s\n", releases_path.c_str(), std::strerror(errno));
            return kOwnFailure;
        }
    }

    // The inner block destroys the device before the log is closed, because the release hook
    // writes to the log from the device's thread.
    int status = kOwnFailure;
    {
        auto dev = mortixdev::Device::start(units, &why);
        if (dev == nullptr) {
            std::fprintf(stderr, "mortixdev: %s\n", why.c_str());
            return kOwnFailure;
        }
        for (int u : units)
            dev->set_release_error(u, release_error);
        hold_opt.unit = units.front();
        hold_opt.releases = log;
        // With --hold the log is handed to run_hold through hold_opt.releases, so no hook is set
        // here.
        if (log != nullptr && !hold) {
            dev->on_release([log](const mortixdev::Release &r) {
                std::fputs(mortixdev::release_line(r).c_str(), log);
                std::fflush(log);
            });
        }
        // Queued before the command starts, so its first read already finds these messages.
        for (const auto &q : queues) {
            if (!dev->queue_file(units[q.first], q.second, &why)) {
                std::fprintf(stderr, "mortixdev: %s\n", why.c_str());
                return kOwnFailure;
            }
        }

        // The forked child inherits these handlers, but exec puts caught signals back to their
        // default action, so the command starts without them.
        struct sigaction sa {};
        sa.sa_handler = forward;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaction(sig, &sa, nullptr);
        // Killed with its parent (a test's timeout): never left behind
        // holding tasks.  A parent already gone counts too.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // PR_SET_PDEATHSIG covers only a parent that dies after the call, so this test must follow
        // it; the other way round, a death between the two would go unnoticed.
        if (getppid() != g_parent)
            raise(SIGTERM);

        if (hold) {
            // argv + i is already null-ended, as run_hold and execvp need, because argv[argc] is
            // null.
            status = mortixdev::run_hold(*dev, hold_opt, argv + i, &g_child);
        } else {
            const pid_t child = fork();
            if (child < 0) {
                std::perror("mortixdev: fork");
                return kOwnFailure;
            }
            if (child == 0) {
                execvp(argv[i], argv + i);
                std::fprintf(stderr, "mortixdev: %s: %s\n", argv[i], std::strerror(errno));
                // Reached only when execvp failed. _exit skips the exit handlers and the stdio
                // buffers copied from the parent.
                _exit(kCannotRun);
            }
            g_child = child;
            int ws = 0;
            while (waitpid(child, &ws, 0) < 0 && errno == EINTR) {
            }
            // A command that exits with 3 gives 3; one killed by SIGTERM (15) gives 143.
            status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        }
    }
    if (log != nullptr && log != stderr)
        std::fclose(log);
    return status;
}
