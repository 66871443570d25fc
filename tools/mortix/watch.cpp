// mortix watch: the loop of a daemon on the crash-report device.  Reads
// one message per read() from /dev/mortixN, files it through the intake,
// prints the crash report of every record it completes and releases the
// record's tasks through the device.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "capture_file.h"
#include "device_reader.h"
#include "mortix.h"
#include "records.h"
#include "tool.h"

namespace mortix_tool {

namespace {

struct Options : ReportOptions {
    bool drain = false;
    long long count = 0; // 0: no limit
    int unit = 0;
};

class Watch {
public:
    Watch(const Options &opt, int fd, std::string node) : opt_(opt), fd_(fd), reader_(fd, std::move(node))
    {
        reader_.catch_signals({SIGINT, SIGTERM, SIGHUP});
    }

    // Runs until the count, the end of a drain, a signal or a device error.
    void run();
    // Prints and releases the records still waiting.
    void finish();
    int status() const { return status_; }

private:
    bool stop_signalled();
    void handle(size_t bytes);
    void release(mortix_entry_t *record);
    void fail(int status, const std::string &what);

    const Options &opt_;
    const int fd_;
    DeviceReader reader_;
    long long reported_ = 0; // records printed by the loop
    bool stopped_ = false;
    int status_ = kExitOk;
};

void Watch::fail(int status, const std::string &what)
{
    std::fprintf(stderr, "mortix watch: %s: %s\n", reader_.node().c_str(), what.c_str());
    if (status == kExitSystem || status_ == kExitOk)
        status_ = status;
}

void Watch::release(mortix_entry_t *record)
{
    uint32_t n = 0;
    const int32_t pid = libmortix_get_pid_array(record, &n)[0];
    // The record is gone whatever the device answers.
    if (libmortix_drop(fd_, record) != 0)
        fail(kExitSystem, "release of pid " + std::to_string(pid) + " failed: " + std::strerror(errno));
}

bool Watch::stop_signalled()
{
    reader_.poll_signals();
    return reader_.caught(SIGINT) || reader_.caught(SIGTERM) || reader_.caught(SIGHUP);
}

void Watch::handle(size_t bytes)
{
    const size_t index = reader_.count() - 1;
    size_t size = 0;
    const int rc = mortix_msg_check(reader_.data(), bytes, &size);
    if (rc != MORTIX_MSG_OK || size != bytes) {
        const std::string why =
            rc != MORTIX_MSG_OK ? msg_check_text(rc)
                                : "its records end at byte " + std::to_string(size) + " of " +
                                      std::to_string(bytes);
        fail(kExitBadCapture, "message " + std::to_string(index) + " (" + std::to_string(bytes) +
                                  " bytes): corrupt message: " + why + "; skipped");
        return;
    }
    const mortix_msg_t *msg = reader_.msg();
    bool out_of_memory = false;
    mortix_entry_t *record = file_message(msg, &out_of_memory);
    if (out_of_memory) {
        fail(kExitSystem, "message " + std::to_string(index) + ": out of memory while filing it");
        stopped_ = true;
        return;
    }
    // Null: waiting for further tasks, or a stopped task.  As in report: an
    // exited task's message hands its record over before its threads have
    // reported; it waits for them (or for the end).
    if (record == nullptr || !libmortix_check_if_all_msgs_recvd(record))
        return;
    print_record(opt_, record);
    release(record);
    // Nobody reads on: stop taking records that could not be shown.  The
    // error is named once, at the end.
    if (std::ferror(stdout))
        stopped_ = true;
    if (opt_.count != 0 && ++reported_ >= opt_.count)
        stopped_ = true;
}

void Watch::run()
{
    while (!stopped_ && !stop_signalled()) {
        size_t bytes = 0;
        const DeviceReader::Got got = reader_.next(opt_.drain ? 0 : -1, &bytes);
        if (got == DeviceReader::Got::Stop) {
            fail(kExitSystem, reader_.error());
            break;
        }
        if (got == DeviceReader::Got::Idle && opt_.drain && !stop_signalled())
            break; // nothing queued
        if (got == DeviceReader::Got::Message)
            handle(bytes);
    }
}

void Watch::finish()
{
    print_waiting(opt_, [this](mortix_entry_t *record) { release(record); });
}

} // namespace

int watch_main(int argc, char **argv)
{
    Options opt;
    CLI::App app;
    app.description("Opens /dev/mortixUNIT (unit 0 by default) and reads its messages, one per\n"
                    "read().  Every message is checked, filed through libmortix_process_msg, and\n"
                    "each record it completes is printed as 'mortix report' prints it and then\n"
                    "released with libmortix_drop.  A message that fails the check is named on\n"
                    "stderr and skipped.  At the end, records still waiting are printed and\n"
                    "released too.  SIGINT, SIGTERM or SIGHUP ends the loop cleanly; so does\n"
                    "a write error on standard output (a closed pipe included).");
    app.add_flag("--drain", opt.drain, "non-blocking reads: stop when no message is queued");
    app.add_option("--count", opt.count, "stop after N records")->check(whole_number(1, LLONG_MAX))->type_name("N");
    app.add_flag("--json", opt.json, "one JSON document per record, one per line, instead of text");
    app.add_flag("--trace", opt.trace, "also trace each record with libmortix_tracef (to stderr)");
    // A unit may be negative: a number is a unit, not an option.
    app.add_option("UNIT", opt.unit, "the device's unit")->check(whole_number(INT_MIN, INT_MAX))->type_name("N");
    app.footer("Exit status: 0 done; 1 a message failed the check (the others are\n"
               "reported); 2 usage error; 3 the device cannot be opened or read, a release\n"
               "failed, output unwritable or out of memory (3 wins over 1).");
    const int parsed = parse_verb(app, "watch", argc, argv);
    if (parsed != kParsed)
        return parsed;

    const std::string node = "/dev/mortix" + std::to_string(opt.unit);
    const int fd = mortix_open(opt.unit);
    if (fd < 0) {
        std::fprintf(stderr, "mortix watch: %s: %s\n", node.c_str(), std::strerror(errno));
        return kExitSystem;
    }
    if (opt.drain) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            std::fprintf(stderr, "mortix watch: %s: fcntl: %s\n", node.c_str(), std::strerror(errno));
            close(fd);
            return kExitSystem;
        }
    }

    // A closed pipe is a write error like any other: the records read
    // are still released.
    signal(SIGPIPE, SIG_IGN);

    Watch watch(opt, fd, node);
    watch.run();
    watch.finish();
    close(fd);

    int status = watch.status();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "mortix watch: write error on standard output\n");
        status = kExitSystem;
    }
    return status;
}

} // namespace mortix_tool
