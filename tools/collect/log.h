// The collector's log: standard error, a file (re-opened on SIGHUP, for
// log rotation) or syslog.  Both of the collector's threads write to it.
// A failing stream is ignored: logging never stops a release.
#pragma once

#include <mutex>
#include <string>

#include "collect_config.h"

namespace mortix_tool {

class Log {
public:
    Log() = default;
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;
    ~Log();

    bool open(const CollectConfig &cfg, std::string *err);
    bool reopen(std::string *err);
    // text without "mortix: " and without the newline.
    void line(int priority, const std::string &text);

private:
    bool reopen_locked(std::string *err);

    std::mutex mu_;
    bool syslog_ = false;
    std::string path_;
    int fd_ = -1;
};

} // namespace mortix_tool
