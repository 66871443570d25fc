// The report beside its yardstick, and the 256-task record beside the I/O
// floor of reading its messages once and writing its report once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "fixtures.h"
#include "mortix.h"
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

// Intake, report to a file and release; the file is rewritten in place.
void BM_Record256_Ours(benchmark::State &state)
{
    const auto &msgs = record_messages();
    FILE *f = std::tmpfile();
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
        std::rewind(f);
        libmortix_dump_logs(f, rec);
        std::fflush(f);
        libmortix_drop(fd, rec); // the ioctl fails on /dev/null; the record is freed
    }
    close(fd);
    std::fclose(f);
}

// Every message byte read once, every report byte written once, to the
// same kind of file: in one write, or (range 1) in writes of the report
// buffer's size.
void BM_Record256_Floor(benchmark::State &state)
{
    const size_t chunk = state.range(0) != 0 ? 32768 : SIZE_MAX;
    const auto &msgs = record_messages();
    size_t total = 0;
    for (const bench::Msg &m : msgs)
        total += m.size();
    std::vector<unsigned char> sink(total);
    // The report bytes, rendered once outside the loop.
    char *text = nullptr;
    size_t text_len = 0;
    {
        FILE *mem = open_memstream(&text, &text_len);
        int32_t result = 0;
        mortix_entry_t *rec = nullptr;
        for (const bench::Msg &m : msgs)
            rec = libmortix_process_msg(m.get(), &result);
        libmortix_dump_logs(mem, rec);
        std::fclose(mem);
        uint32_t n = 0;
        const int32_t *pids = libmortix_get_pid_array(rec, &n);
        libmortix_database_remove_entry(&database, pids);
    }
    FILE *f = std::tmpfile();
    for (auto _ : state) {
        size_t at = 0;
        for (const bench::Msg &m : msgs) {
            std::memcpy(sink.data() + at, m.get(), m.size());
            at += m.size();
        }
        benchmark::DoNotOptimize(sink.data());
        std::rewind(f);
        for (size_t put = 0; put < text_len; put += chunk)
            std::fwrite(text + put, 1, std::min(chunk, text_len - put), f);
        std::fflush(f);
    }
    std::fclose(f);
    std::free(text);
}
BENCHMARK(BM_Record256_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Record256_Floor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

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
