// The record trace against a recording fake of the platform library:
// every call, every argument, in order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kesh_fake.h"
#include "msg_builder.h"
#include "mortix.h"
#include "trace/trace.h"

using kesh_fake::Arg;
using kesh_fake::Call;
using mortix_test::Msg;

namespace {

const std::string kName = "libmortix_tracef";

// One line as the trace should produce it: its format, the arguments
// after the format, and the whole text.
struct Line {
    std::string fmt;
    std::vector<Arg> args;
    std::string text;
};

Arg str(const std::string &s) { return {true, false, s, 0}; }
Arg num(int v) { return {false, false, "", v}; }

Line header_line()
{
    return {"%s: Printing conents of mortix structure:\n", {str(kName)},
            "libmortix_tracef: Printing conents of mortix structure:\n"};
}
Line pids_line()
{
    return {"%s: Contents of pid array:\n", {str(kName)}, "libmortix_tracef: Contents of pid array:\n"};
}
Line pid_line(int pid)
{
    return {"%s: pid: %i\n", {str(kName), num(pid)}, "libmortix_tracef: pid: " + std::to_string(pid) + "\n"};
}
Line msg_line(int pid, int status, const std::string &cwd)
{
    return {"%s: MSG for pid: %i, exit_code: %i, cwd: %s\n",
            {str(kName), num(pid), num(status), str(cwd)},
            "libmortix_tracef: MSG for pid: " + std::to_string(pid) + ", exit_code: " +
                std::to_string(status) + ", cwd: " + cwd + "\n"};
}
Line done_line()
{
    return {"%s: Printing of mortix entry completed successfully\n", {str(kName)},
            "libmortix_tracef: Printing of mortix entry completed successfully\n"};
}
Line no_payload_line()
{
    return {"%s: No payload in first entry--ERROR\n", {str(kName)},
            "libmortix_tracef: No payload in first entry--ERROR\n"};
}

// Which sink takes line i, as the fake is told to answer.
struct Sinks {
    std::function<bool(size_t)> hist = [](size_t) { return true; };
    std::function<bool(size_t)> debug = [](size_t) { return true; };
};

// The calls that the lines should make: per line the history test, the
// event when it is taken (text cut at 511, length text + 5), the debug
// test unless the handle is 0, and the whole line when that is taken.
std::vector<Call> expected_calls(uint32_t handle, const std::vector<Line> &lines, const Sinks &sinks = {})
{
    std::vector<Call> out;
    for (size_t i = 0; i < lines.size(); i++) {
        const Line &l = lines[i];
        Call check(Call::kSubtypeCheck);
        check.subtype = 0x730000;
        check.handle = handle;
        out.push_back(check);
        if (sinks.hist(i)) {
            Call ev(Call::kHistEvent);
            ev.subtype = 0x730000;
            ev.handle = handle;
            const std::string text = l.text.substr(0, 511);
            ev.length = static_cast<uint32_t>(text.size() + 5);
            ev.record_tail = text + std::string(1, '\0');
            out.push_back(ev);
        }
        if (handle != 0) {
            Call chk(Call::kChkInt);
            chk.handle = handle;
            chk.chk[0] = 0;
            chk.chk[1] = 0;
            chk.chk[2] = 1;
            out.push_back(chk);
        }
        if (handle == 0 || sinks.debug(i)) {
            Call t(Call::kTracef);
            t.level = 1;
            t.module = &tolva_dbg_modname;
            t.flags = 0;
            t.fmt = l.fmt;
            t.args = l.args;
            t.line = l.text;
            out.push_back(t);
        }
    }
    return out;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override { kesh_fake::reset(); }
    void TearDown() override
    {
        for (mortix_entry_t *e : filed_)
            libmortix_database_remove_entry(&database, e->pid_array);
    }

    // Files the messages through the intake; the last one completes the record.
    mortix_entry_t *file(const std::vector<Msg> &msgs)
    {
        mortix_entry_t *rec = nullptr;
        for (const Msg &m : msgs) {
            int32_t result = 0;
            rec = libmortix_process_msg(m.get(), &result);
        }
        EXPECT_NE(rec, nullptr);
        if (rec != nullptr)
            filed_.push_back(rec);
        return rec;
    }

    // Sets the fake's answers from the sinks' choices.
    static void answer(const Sinks &s)
    {
        kesh_fake::subtype_check_result = [s](size_t i) { return s.hist(i) ? 0 : 1; };
        kesh_fake::chk_int_result = [s](size_t i) { return s.debug(i) ? 1 : 0; };
    }

    static void expect_calls(uint32_t handle, const std::vector<Line> &lines, const Sinks &sinks = {})
    {
        EXPECT_EQ(kesh_fake::render(kesh_fake::calls), kesh_fake::render(expected_calls(handle, lines, sinks)));
    }

    std::vector<mortix_entry_t *> filed_;
};

// ---- Records: which lines, in which order --------------------------------

TEST_F(TraceTest, OneTaskRecord)
{
    mortix_entry_t *rec = file({Msg(100, 0x0b).cwd("/home/a")});
    ASSERT_NE(rec, nullptr);
    libmortix_tracef(7, rec);
    expect_calls(7, {header_line(), pids_line(), pid_line(100), msg_line(100, 11, "/home/a"), done_line()});
}

TEST_F(TraceTest, ThreeTaskRecordInArrayAndArrivalOrder)
{
    // Arrival order 100, 102, 101 differs from the array order 100, 101, 102.
    mortix_entry_t *rec = file({Msg(100, 0x0b).threads({101, 102}).cwd("/a"), Msg(102, 0x86).cwd("/c"),
                                Msg(101, 0x8b).cwd("/b")});
    ASSERT_NE(rec, nullptr);
    libmortix_tracef(7, rec);
    expect_calls(7, {header_line(), pids_line(), pid_line(100), pid_line(101), pid_line(102),
                     msg_line(100, 11, "/a"), msg_line(102, 134, "/c"), msg_line(101, 139, "/b"),
                     done_line()});
}

TEST_F(TraceTest, CoreDumpOfSignal11ShowsWholeStatusWord)
{
    mortix_entry_t *rec = file({Msg(300, 0x8b).cwd("/srv")});
    ASSERT_NE(rec, nullptr);
    libmortix_tracef(7, rec);
    expect_calls(7, {header_line(), pids_line(), pid_line(300), msg_line(300, 139, "/srv"), done_line()});
}

TEST_F(TraceTest, NullRecord)
{
    libmortix_tracef(7, nullptr);
    expect_calls(7, {header_line(), pids_line(), no_payload_line()});
}

TEST_F(TraceTest, RecordWithoutMessagesEndsWithErrorLine)
{
    auto *rec = static_cast<mortix_entry_t *>(std::malloc(sizeof(mortix_entry_t) + 2 * sizeof(int32_t)));
    ASSERT_NE(rec, nullptr);
    rec->msgs_recvd = 0;
    rec->num_pids = 2;
    rec->first_payload = nullptr;
    rec->pid_array[0] = 400;
    rec->pid_array[1] = 401;
    libmortix_tracef(7, rec);
    std::free(rec);
    expect_calls(7, {header_line(), pids_line(), pid_line(400), pid_line(401), no_payload_line()});
}

// A message without a working directory, or with an empty one, shows
// "(null)" in both sinks; neither is handed a null pointer.
TEST_F(TraceTest, MissingWorkingDirectoryShowsNullMarker)
{
    mortix_entry_t *rec = file({Msg(500, 0x0b).threads({501}), Msg(501, 0x0b).cwd("")});
    ASSERT_NE(rec, nullptr);
    libmortix_tracef(7, rec);
    expect_calls(7, {header_line(), pids_line(), pid_line(500), pid_line(501), msg_line(500, 11, "(null)"),
                     msg_line(501, 11, "(null)"), done_line()});
}

// ---- Sinks: asked afresh for each line -------------------------------------

struct SinkCase {
    const char *name;
    uint32_t handle;
    Sinks sinks;
};

// Named by its case, so test names stay the same from run to run.
void PrintTo(const SinkCase &c, std::ostream *os)
{
    *os << c.name;
}

class TraceSinkTest : public TraceTest, public ::testing::WithParamInterface<SinkCase> {};

TEST_P(TraceSinkTest, EachLineGoesWhereItsSinkSays)
{
    const SinkCase &c = GetParam();
    answer(c.sinks);
    mortix_entry_t *rec = file({Msg(600, 0x8b).threads({601}).cwd("/w"), Msg(601, 0x0b).cwd("/v")});
    ASSERT_NE(rec, nullptr);
    libmortix_tracef(c.handle, rec);
    expect_calls(c.handle,
                 {header_line(), pids_line(), pid_line(600), pid_line(601), msg_line(600, 139, "/w"),
                  msg_line(601, 11, "/v"), done_line()},
                 c.sinks);
}

const auto kYes = [](size_t) { return true; };
const auto kNo = [](size_t) { return false; };
const auto kEven = [](size_t i) { return i % 2 == 0; };
const auto kOdd = [](size_t i) { return i % 2 == 1; };

// With handle 0 the debug test is never made (the fake would refuse
// every line) and every line is printed.
INSTANTIATE_TEST_SUITE_P(
    Sinks, TraceSinkTest,
    ::testing::Values(SinkCase{"Handle0", 0, {kYes, kNo}}, SinkCase{"Handle0HistoryRefused", 0, {kNo, kNo}},
                      SinkCase{"Both", 9, {kYes, kYes}}, SinkCase{"HistoryOnly", 9, {kYes, kNo}},
                      SinkCase{"HistoryRefused", 9, {kNo, kYes}}, SinkCase{"Neither", 9, {kNo, kNo}},
                      SinkCase{"Alternating", 0xfffffffe, {kEven, kOdd}}),
    [](const ::testing::TestParamInfo<SinkCase> &p) { return std::string(p.param.name); });

TEST_F(TraceTest, PlatformFailuresAreIgnored)
{
    kesh_fake::hist_event_result = -1;
    kesh_fake::tracef_result = -1;
    mortix_entry_t *rec = file({Msg(700, 0x0b).cwd("/x")});
    ASSERT_NE(rec, nullptr);
    libmortix_tracef(7, rec);
    expect_calls(7, {header_line(), pids_line(), pid_line(700), msg_line(700, 11, "/x"), done_line()});
}

// ---- The history text is cut at 511 characters; the print is not ----------

class TraceCutTest : public TraceTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(TraceCutTest, LongWorkingDirectory)
{
    const size_t line_len = GetParam();
    const std::string before = "libmortix_tracef: MSG for pid: 800, exit_code: 11, cwd: ";
    const std::string cwd = "/" + std::string(line_len - before.size() - 2, 'd');
    mortix_entry_t *rec = file({Msg(800, 0x0b).cwd(cwd)});
    ASSERT_NE(rec, nullptr);
    libmortix_tracef(7, rec);

    const Line line = msg_line(800, 11, cwd);
    ASSERT_EQ(line.text.size(), line_len);
    expect_calls(7, {header_line(), pids_line(), pid_line(800), line, done_line()});

    // The message line's event and print (calls 13 and 15), spelled out.
    const Call &ev = kesh_fake::calls[13];
    ASSERT_EQ(ev.kind, Call::kHistEvent);
    const size_t kept = line_len < 511 ? line_len : 511;
    EXPECT_EQ(ev.length, kept + 5);
    EXPECT_EQ(ev.record_tail, line.text.substr(0, kept) + std::string(1, '\0'));
    EXPECT_EQ(kesh_fake::calls[15].line, line.text);
}

// 510 and 511 fit whole; 512 loses its newline; 700 and a 4000-byte
// directory are cut at 511 likewise.
INSTANTIATE_TEST_SUITE_P(Lengths, TraceCutTest, ::testing::Values(510, 511, 512, 700, 4000));

} // namespace
