// Our stand-in for the platform library: the print goes to stderr and
// history events to the file that KESH_HIST_FILE names; and libmortix,
// as shipped, traces through it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <kesh.h>

#include "files.h"
#include "msg_builder.h"
#include "mortix.h"

namespace {

using mortix_test::read_file;

// Creates an empty file with a unique name and returns its path; the caller must unlink it. An
// empty TMPDIR counts as unset and falls back to /tmp.
std::string temp_path(const char *tag)
{
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir ? dir : "/tmp") + "/kesh_" + tag + "_XXXXXX";
    // mkstemp replaces the X characters in place, so it needs the string's own writable buffer.
    const int fd = mkstemp(&path[0]);
    if (fd >= 0)
        close(fd);
    return path;
}

// Sends fd 2 to a file while alive; text() gives what was written.
class StderrCapture {
public:
    StderrCapture() : path_(temp_path("err"))
    {
        // Flushed before the switch, so that output still buffered goes to the old stderr and not
        // into the capture.
        std::fflush(stderr);
        saved_ = dup(2);
        const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture()
    {
        restore();
        unlink(path_.c_str());
    }
    // Ends the capture before reading, so the file is complete. Anything printed after the first
    // call goes to the real stderr.
    std::string text()
    {
        restore();
        return read_file(path_);
    }

private:
    // Runs once: saved_ becomes -1 afterwards, so the destructor can follow text() without closing
    // a descriptor twice.
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// Laid out as tolva_hist_event expects: the 32-bit handle, then the text at offset 4.
struct Event {
    uint32_t handle;
    char text[64];
};

// Gives each test a history path where no file exists yet and an environment with both switches
// unset, whatever the shell had exported.
class KeshStandinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hist_ = temp_path("hist");
        // temp_path leaves an empty file behind. It is removed so that a test can use access() to
        // show that a refused event created nothing.
        unlink(hist_.c_str());
        unsetenv("KESH_HIST_FILE");
        unsetenv("KESH_DEBUG_OFF");
    }
    void TearDown() override
    {
        unlink(hist_.c_str());
        unsetenv("KESH_HIST_FILE");
        unsetenv("KESH_DEBUG_OFF");
    }
    static int event(uint32_t handle, const char *text)
    {
        Event ev{};
        ev.handle = handle;
        std::snprintf(ev.text, sizeof ev.text, "%s", text);
        // Five more than the text: four bytes of handle and the closing zero. The text "x\n" gives
        // a length of 7.
        return tolva_hist_event(0x730000, static_cast<uint32_t>(std::strlen(ev.text) + 5), &ev);
    }
    std::string hist_;
};

TEST_F(KeshStandinTest, TracefPrintsTheLineToStderr)
{
    StderrCapture err;
    const int n = tracef(1, &tolva_dbg_modname, 0, "%s: pid: %i\n", "libmortix_tracef", 42);
    EXPECT_EQ(err.text(), "libmortix_tracef: pid: 42\n");
    // 16 characters of name, 7 for ": pid: ", 2 digits and the newline.
    EXPECT_EQ(n, 26);
}

TEST_F(KeshStandinTest, HistoryIsRefusedWithoutAFile)
{
    EXPECT_NE(tolva_hist_event_subtype_check(0x730000, 7), 0);
    // Set but empty must behave like unset, for the check and for the event call below.
    setenv("KESH_HIST_FILE", "", 1);
    EXPECT_NE(tolva_hist_event_subtype_check(0x730000, 7), 0);
    EXPECT_LT(event(7, "x\n"), 0);
    EXPECT_NE(access(hist_.c_str(), F_OK), 0);
}

TEST_F(KeshStandinTest, HistoryEventsAreAppendedOneLineEach)
{
    setenv("KESH_HIST_FILE", hist_.c_str(), 1);
    EXPECT_EQ(tolva_hist_event_subtype_check(0x730000, 7), 0);
    EXPECT_EQ(event(7, "libmortix_tracef: pid: 42\n"), 0);
    // The tab, the backslash and the inner newline are escaped, while the final newline is
    // dropped, so the event stays on one line.
    EXPECT_EQ(event(0, "tab\there, back\\slash\nsecond\n"), 0);
    // The largest handle shows that it prints as unsigned, and an empty text still produces a
    // line.
    EXPECT_EQ(event(4294967295u, ""), 0);
    EXPECT_EQ(read_file(hist_), "subtype=0x730000 handle=7 text=libmortix_tracef: pid: 42\n"
                                "subtype=0x730000 handle=0 text=tab\\there, back\\\\slash\\nsecond\n"
                                "subtype=0x730000 handle=4294967295 text=\n");
}

TEST_F(KeshStandinTest, ShortOrNullRecordIsNotRecorded)
{
    setenv("KESH_HIST_FILE", hist_.c_str(), 1);
    const uint32_t handle = 7;
    // Three bytes cannot hold the handle. The null record below has a sufficient length, so it is
    // refused for the pointer alone.
    EXPECT_LT(tolva_hist_event(0x730000, 3, &handle), 0);
    EXPECT_LT(tolva_hist_event(0x730000, 20, nullptr), 0);
    EXPECT_NE(access(hist_.c_str(), F_OK), 0);
}

TEST_F(KeshStandinTest, DebugPrintWantedUnlessTurnedOff)
{
    EXPECT_NE(tolva_chk_int(7, 0, 0, 1), 0);
    setenv("KESH_DEBUG_OFF", "1", 1);
    EXPECT_EQ(tolva_chk_int(7, 0, 0, 1), 0);
}

TEST_F(KeshStandinTest, LibraryTracesThroughTheStandin)
{
    setenv("KESH_HIST_FILE", hist_.c_str(), 1);
    int32_t result = 0;
    // The record comes back at once because its only pid has reported: msgs_recvd and num_pids are
    // both 1. Status 0x8b is the 139 expected in the trace.
    mortix_entry_t *rec = libmortix_process_msg(mortix_test::Msg(900, 0x8b).cwd("/var/x").get(), &result);
    ASSERT_NE(rec, nullptr);
    std::string printed;
    {
        StderrCapture err;
        // With a non-zero handle the debug print depends on tolva_chk_int, which agrees because
        // SetUp cleared KESH_DEBUG_OFF.
        libmortix_tracef(5, rec);
        printed = err.text();
    }
    // The store still owns the record, and this call frees it, so rec must not be used below. It
    // also keeps pid 900 out of the global store for later tests.
    libmortix_database_remove_entry(&database, rec->pid_array);

    EXPECT_EQ(printed, "libmortix_tracef: Printing conents of mortix structure:\n"
                       "libmortix_tracef: Contents of pid array:\n"
                       "libmortix_tracef: pid: 900\n"
                       "libmortix_tracef: MSG for pid: 900, exit_code: 139, cwd: /var/x\n"
                       "libmortix_tracef: Printing of mortix entry completed successfully\n");
    // Both sinks get the same five lines; here each carries the prefix with handle 5, and its
    // newline is the one the log adds.
    EXPECT_EQ(read_file(hist_),
              "subtype=0x730000 handle=5 text=libmortix_tracef: Printing conents of mortix structure:\n"
              "subtype=0x730000 handle=5 text=libmortix_tracef: Contents of pid array:\n"
              "subtype=0x730000 handle=5 text=libmortix_tracef: pid: 900\n"
              "subtype=0x730000 handle=5 text=libmortix_tracef: MSG for pid: 900, exit_code: 139, cwd: /var/x\n"
              "subtype=0x730000 handle=5 text=libmortix_tracef: Printing of mortix entry completed successfully\n");
}

} // namespace
