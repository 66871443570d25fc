// mortixdev: runs a command in a private mount namespace where the
// stand-in device serves /dev/mortixN.
#include <signal.h>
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

#include "mortixdev.h"

namespace {

constexpr int kOwnFailure = 125;
constexpr int kCannotRun = 127;

const char kUsage[] =
    "usage: mortixdev [--unit N]... [--queue FILE]... [--release-error ERRNO]\n"
    "                 [--releases FILE] -- COMMAND [ARG]...\n"
    "Runs COMMAND where /dev/mortixN is served by the stand-in device.\n"
    "  --unit N             serve /dev/mortixN (repeatable; unit 0 when none is given)\n"
    "  --queue FILE         queue the messages in FILE on the unit named last before it\n"
    "                       (the first unit when none is)\n"
    "  --release-error ERR  answer every release request with -1 and errno ERR\n"
    "  --releases FILE      append one line per release request to FILE (- for stderr)\n";

volatile sig_atomic_t g_child = 0;

void forward(int sig)
{
    if (g_child > 0)
        kill(static_cast<pid_t>(g_child), sig);
}

bool parse_int(const char *text, int *out)
{
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<int> units;
    std::vector<std::pair<size_t, std::string>> queues; // unit index, file
    int release_error = 0;
    std::string releases_path;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        const bool has_value = i + 1 < argc;
        int n = 0;
        if (a == "--unit" && has_value && parse_int(argv[i + 1], &n)) {
            units.push_back(n);
            ++i;
        } else if (a == "--queue" && has_value) {
            queues.emplace_back(units.empty() ? 0 : units.size() - 1, argv[++i]);
        } else if (a == "--release-error" && has_value && parse_int(argv[i + 1], &n) && n >= 0) {
            release_error = n;
            ++i;
        } else if (a == "--releases" && has_value) {
            releases_path = argv[++i];
        } else {
            std::fputs(kUsage, stderr);
            return a == "--help" ? 0 : kOwnFailure;
        }
    }
    if (i >= argc) {
        std::fputs(kUsage, stderr);
        return kOwnFailure;
    }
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

    int status = kOwnFailure;
    {
        auto dev = mortixdev::Device::start(units, &why);
        if (dev == nullptr) {
            std::fprintf(stderr, "mortixdev: %s\n", why.c_str());
            return kOwnFailure;
        }
        for (int u : units)
            dev->set_release_error(u, release_error);
        if (log != nullptr) {
            dev->on_release([log](const mortixdev::Release &r) {
                std::fprintf(log, "unit %d count %u:", r.unit, r.count);
                for (int32_t pid : r.pids)
                    std::fprintf(log, " %d", pid);
                std::fputc('\n', log);
                std::fflush(log);
            });
        }
        for (const auto &q : queues) {
            if (!dev->queue_file(units[q.first], q.second, &why)) {
                std::fprintf(stderr, "mortixdev: %s\n", why.c_str());
                return kOwnFailure;
            }
        }

        struct sigaction sa {};
        sa.sa_handler = forward;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaction(sig, &sa, nullptr);

        const pid_t child = fork();
        if (child < 0) {
            std::perror("mortixdev: fork");
            return kOwnFailure;
        }
        if (child == 0) {
            execvp(argv[i], argv + i);
            std::fprintf(stderr, "mortixdev: %s: %s\n", argv[i], std::strerror(errno));
            _exit(kCannotRun);
        }
        g_child = child;
        int ws = 0;
        while (waitpid(child, &ws, 0) < 0 && errno == EINTR) {
        }
        status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    if (log != nullptr && log != stderr)
        std::fclose(log);
    return status;
}
