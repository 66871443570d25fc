// sd_notify through libsystemd.
#include "notify.h"

#include <cstdlib>
#include <ctime>

#ifdef MORTIX_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace mortix_tool {

Notifier::Notifier()
{
#ifdef MORTIX_HAVE_SYSTEMD
    const char *sock = std::getenv("NOTIFY_SOCKET");
    active_ = sock != nullptr && *sock != '\0';
    uint64_t usec = 0;
    // The 0 keeps the watchdog variables in the environment. The result is positive only when a
    // watchdog is set and meant for this process; otherwise the interval stays 0 and watchdog()
    // sends nothing.
    if (active_ && sd_watchdog_enabled(0, &usec) > 0)
        watchdog_usec_ = usec;
#endif
}

void Notifier::send(const std::string &state)
{
#ifdef MORTIX_HAVE_SYSTEMD
    if (active_)
        sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

void Notifier::ready()
{
    send("READY=1");
}

void Notifier::status(const std::string &text)
{
    // One line: a newline would start another assignment.
    std::string line = text;
    for (char &c : line)
        if (c == '\n')
            c = ' ';
    send("STATUS=" + line);
}

void Notifier::reloading()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole microseconds: 12 s and 345678901 ns give 12345678. The manager compares this with its
    // own monotonic clock, so wall time would not do. The reload lasts until the next ready().
    const uint64_t usec = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void Notifier::watchdog()
{
    if (watchdog_usec_ != 0)
        send("WATCHDOG=1");
}

void Notifier::stopping()
{
    send("STOPPING=1");
}

} // namespace mortix_tool
