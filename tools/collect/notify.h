// Telling the service manager how the collector is doing.  Without
// NOTIFY_SOCKET, or in a build without libsystemd, every call does nothing.
#pragma once

#include <cstdint>
#include <string>

namespace mortix_tool {

class Notifier {
public:
    // Reads NOTIFY_SOCKET and WATCHDOG_USEC (and WATCHDOG_PID) once.
    Notifier();

    bool active() const { return active_; }
    // The watchdog interval the manager asked for, 0 if none; ping at half.
    uint64_t watchdog_usec() const { return watchdog_usec_; }

    void ready();                          // READY=1
    void status(const std::string &text);  // STATUS=text
    void reloading();                      // RELOADING=1, with the monotonic time
    void watchdog();                       // WATCHDOG=1 when a watchdog is set
    void stopping();                       // STOPPING=1

private:
    void send(const std::string &state);
    bool active_ = false;
    uint64_t watchdog_usec_ = 0;
};

} // namespace mortix_tool
