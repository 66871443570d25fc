/*
 * Sends each log line to one destination: syslog if it is chosen, else the open file, else
 * standard error. open() takes the choice from the configuration, and reopen() opens the same path
 * again; both go through reopen_locked(), which expects mu_ to be held. line() takes the same
 * mutex, so no descriptor is closed while another thread writes to it.
 */
#include "log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mortix_tool {

Log::~Log()
{
    if (fd_ >= 0)
        close(fd_);
}

bool Log::open(const CollectConfig &cfg, std::string *err)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (cfg.syslog && !syslog_)
        openlog("mortix", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    else if (!cfg.syslog && syslog_)
        closelog();
    syslog_ = cfg.syslog;
    path_ = cfg.log_file;
    return path_.empty() || reopen_locked(err);
}

bool Log::reopen(std::string *err)
{
    std::lock_guard<std::mutex> lock(mu_);
    return reopen_locked(err);
}

bool Log::reopen_locked(std::string *err)
{
    if (path_.empty())
        return true;
    // Opened before the old descriptor is closed, so a failure leaves logging on the old one.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        *err = path_ + ": " + std::strerror(errno);
        return false;
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
    return true;
}

void Log::line(int priority, const std::string &text)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (syslog_) {
        ::syslog(priority, "%s", text.c_str());
        return;
    }
    const std::string l = "mortix: " + text + "\n";
    const int fd = fd_ >= 0 ? fd_ : STDERR_FILENO;
    // One write per line, so lines of concurrent writers never mix.
    if (write(fd, l.data(), l.size()) < 0) {
        // EPIPE and the like: nobody is listening; carry on.
    }
}

} // namespace mortix_tool
