// The report beside its yardstick, and the 256-task record beside the I/O
// floor of reading its messages once and writing its report once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fixtures.h"
#include "mortix.h"
#include "report/out.h"
#include "yardstick.h"

namespace {

FILE *null_stream()
{
    static FILE *f = std::fopen("/dev/null", "w");
    return f;
}

const std::vector<bench::Msg> &stack_messages()
{
    static const std::vector<bench::Msg> msgs = [] {
        std::vector<bench::Msg> out;
        for (size_t i = 0; i < bench::kStackMessages; ++i)
            out.push_back(bench::stack_message(bench::random_bytes(static_cast<uint32_t>(i), bench::kStackBytes)));
        return out;
    }();
    return msgs;
}

template <void (*Print)(FILE *, const mortix_msg_t *)>
void stack_section(benchmark::State &state)
{
    const auto &msgs = stack_messages();
    FILE *f = null_stream();
    for (auto _ : state) {
        for (const bench::Msg &m : msgs)
            Print(f, m.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msgs.size() * bench::kStackBytes));
}

void BM_StackSection_Ours(benchmark::State &state) { stack_section<mortix_dump_logs>(state); }
void BM_StackSection_Yardstick(benchmark::State &state) { stack_section<bench::yardstick_message>(state); }
BENCHMARK(BM_StackSection_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StackSection_Yardstick)->Unit(benchmark::kMillisecond);

const bench::Msg &whole_message()
{
    static const bench::Msg m = bench::task_message(4242, 0x8b, {4243, 4244, 4245}, 8192, 100);
    return m;
}

template <void (*Print)(FILE *, const mortix_msg_t *)>
void message(benchmark::State &state)
{
    const mortix_msg_t *msg = whole_message().get();
    FILE *f = null_stream();
    for (auto _ : state)
        Print(f, msg);
}
void BM_WholeMessage_Ours(benchmark::State &state) { message<mortix_dump_logs>(state); }
void BM_WholeMessage_Yardstick(benchmark::State &state) { message<bench::yardstick_message>(state); }
BENCHMARK(BM_WholeMessage_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeMessage_Yardstick)->Unit(benchmark::kMicrosecond);

constexpr uint32_t kRecordTasks = 256;

const std::vector<bench::Msg> &record_messages()
{
    static const std::vector<bench::Msg> msgs = bench::process_messages(5000, kRecordTasks, false, 8192, 100);
    return msgs;
}

// The report bytes of the record, rendered once.
const std::string &record_text()
{
    static const std::string text = [] {
        char *buf = nullptr;
        size_t len = 0;
        FILE *mem = open_memstream(&buf, &len);
        int32_t result = 0;
        mortix_entry_t *rec = nullptr;
        for (const bench::Msg &m : record_messages())
            rec = libmortix_process_msg(m.get(), &result);
        libmortix_dump_logs(mem, rec);
        std::fclose(mem);
        uint32_t n = 0;
        const int32_t *pids = libmortix_get_pid_array(rec, &n);
        libmortix_database_remove_entry(&database, pids);
        std::string out(buf, len);
        std::free(buf);
        return out;
    }();
    return text;
}

// The one file that the record's report and its floors all write, so that
// they meet the same page cache: how a file's pages were first written
// (one large write or many small ones) changes what rewriting it costs
// several times over.  It is first written as a report file is, by the
// report itself.
FILE *record_file()
{
    static FILE *f = [] {
        FILE *file = std::tmpfile();
        int32_t result = 0;
        mortix_entry_t *rec = nullptr;
        for (const bench::Msg &m : record_messages())
            rec = libmortix_process_msg(m.get(), &result);
        libmortix_dump_logs(file, rec);
        std::fflush(file);
        uint32_t n = 0;
        const int32_t *pids = libmortix_get_pid_array(rec, &n);
        libmortix_database_remove_entry(&database, pids);
        return file;
    }();
    return f;
}

// The file rewritten in place, or with fresh set a file of its own that
// is emptied every time, so that the writes fill a new file's pages (its
// own, since emptying lets the next writer lay the pages out anew).
FILE *open_target(bool fresh)
{
    return fresh ? std::tmpfile() : record_file();
}

void restart(FILE *f, bool fresh)
{
    std::rewind(f);
    if (fresh && ftruncate(fileno(f), 0) != 0)
        std::abort();
}

void close_target(FILE *f, bool fresh)
{
    if (fresh)
        std::fclose(f);
}

// Intake, report to the file and release.  Range 0: the file is rewritten
// in place; range 1: it starts empty every time.
void BM_Record256_Ours(benchmark::State &state)
{
    const bool fresh = state.range(0) != 0;
    const auto &msgs = record_messages();
    FILE *f = open_target(fresh);
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (auto _ : state) {
        mortix_entry_t *rec = nullptr;
        int32_t result = 0;
        for (const bench::Msg &m : msgs)
            rec = libmortix_process_msg(m.get(), &result);
        if (rec == nullptr) {
            state.SkipWithError("record did not complete");
            break;
        }
        restart(f, fresh);
        libmortix_dump_logs(f, rec);
        std::fflush(f);
        libmortix_drop(fd, rec); // the ioctl fails on /dev/null; the record is freed
    }
    close(fd);
    close_target(f, fresh);
}

// Every message byte read once, every report byte written once, to the
// same file and in the same state as the report: range 0 as one write,
// range 1 in writes of the report buffer's size (two write calls each, as
// the report's own); the second range as above.
void BM_Record256_Floor(benchmark::State &state)
{
    const size_t chunk = state.range(0) != 0 ? mortix::Out::kCap : SIZE_MAX;
    const bool fresh = state.range(1) != 0;
    const auto &msgs = record_messages();
    size_t total = 0;
    for (const bench::Msg &m : msgs)
        total += m.size();
    std::vector<unsigned char> sink(total);
    const std::string &text = record_text();
    FILE *f = open_target(fresh);
    for (auto _ : state) {
        size_t at = 0;
        for (const bench::Msg &m : msgs) {
            std::memcpy(sink.data() + at, m.get(), m.size());
            at += m.size();
        }
        benchmark::DoNotOptimize(sink.data());
        restart(f, fresh);
        for (size_t put = 0; put < text.size(); put += chunk)
            std::fwrite(text.data() + put, 1, std::min(chunk, text.size() - put), f);
        std::fflush(f);
    }
    close_target(f, fresh);
}
// Beside the median, the best repetition: a file's write now and then
// waits on the kernel's writeback, and that delay says nothing of either.
double fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }
BENCHMARK(BM_Record256_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Record256_Floor)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);

// Where the record's time goes: its report alone, the record filed once
// beforehand; range 0 to the record's file, range 1 to /dev/null, which
// leaves the formatting and the stream's own calls.
void BM_Record256_ReportOnly(benchmark::State &state)
{
    const bool to_null = state.range(0) != 0;
    int32_t result = 0;
    mortix_entry_t *rec = nullptr;
    for (const bench::Msg &m : record_messages())
        rec = libmortix_process_msg(m.get(), &result);
    FILE *f = to_null ? null_stream() : record_file();
    for (auto _ : state) {
        if (!to_null)
            restart(f, false);
        libmortix_dump_logs(f, rec);
        std::fflush(f);
    }
    uint32_t n = 0;
    libmortix_database_remove_entry(&database, libmortix_get_pid_array(rec, &n));
}
BENCHMARK(BM_Record256_ReportOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MsgCheck(benchmark::State &state)
{
    const bench::Msg &m = whole_message();
    size_t size = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mortix_msg_check(m.get(), m.size(), &size));
    }
}
BENCHMARK(BM_MsgCheck);

} // namespace
