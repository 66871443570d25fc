// Cost of unwinding and symbolising every task of a 256-task crash, from
// a capture and from the device's messages alone; and
// of the crash summary of a 256-task capture beside the library's report
// of the same record.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "capture_file.h"
#include "format.h"
#include "records.h"
#include "snapshot.h"
#include "summary.h"
#include "tool_run.h"
#include "unwind.h"

namespace {

const mortix_test::Snapshot &snapshot()
{
    static const mortix_test::Snapshot snap = mortix_test::snapshot_crash({MANY_THREADS});
    return snap;
}

void BM_UnwindAllTasks(benchmark::State &state)
{
    const mortix_test::Snapshot &snap = snapshot();
    if (!snap.error.empty() || snap.process.tasks.size() < 256) {
        state.SkipWithError(("no 256-task snapshot: " + snap.error).c_str());
        return;
    }
    size_t frames = 0;
    for (auto _ : state) {
        std::string text;
        for (const auto &bt : mortix::analysis::unwind(snap.process)) {
            text += mortix::analysis::format_backtrace(bt);
            frames += bt.frames.size();
        }
        benchmark::DoNotOptimize(text);
    }
    state.counters["tasks"] = static_cast<double>(snap.process.tasks.size());
    state.counters["frames/iter"] =
        static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UnwindAllTasks)->Unit(benchmark::kMillisecond);

// The same process with its faulting task alone: the fixed cost of
// opening the files and their debug info.
void BM_UnwindFaultingTaskOnly(benchmark::State &state)
{
    const mortix_test::Snapshot &snap = snapshot();
    if (!snap.error.empty() || snap.fault_index < 0) {
        state.SkipWithError(("no snapshot: " + snap.error).c_str());
        return;
    }
    mortix::analysis::Process one;
    one.maps = snap.process.maps;
    one.tasks = {snap.process.tasks[static_cast<size_t>(snap.fault_index)]};
    for (auto _ : state)
        benchmark::DoNotOptimize(mortix::analysis::format_backtrace(mortix::analysis::unwind(one).at(0)));
}
BENCHMARK(BM_UnwindFaultingTaskOnly)->Unit(benchmark::kMillisecond);

// The record of a 256-task crash captured by the tool, filed into the
// store once, with its facts.
struct CapturedRecord {
    mortix_entry_t *record = nullptr;
    std::vector<mortix_tool::ProcessFacts> facts;
    std::string error;
};

const CapturedRecord &captured()
{
    static const CapturedRecord rec = [] {
        CapturedRecord r;
        const std::string dir = mortix_test::scratch_dir();
        const std::string file = dir + "/many.mcap";
        mortix_test::run_tool({"capture", "-o", file, "--", MANY_THREADS});
        FILE *in = std::fopen(file.c_str(), "rb");
        if (in == nullptr) {
            r.error = "no capture";
            return r;
        }
        mortix_tool::CaptureReader reader(in);
        mortix_tool::CapturedMessage m;
        while (reader.next(m) == mortix_tool::CaptureReader::Result::Message) {
            bool oom = false;
            if (mortix_entry_t *e = mortix_tool::file_message(m.msg(), &oom))
                r.record = e;
        }
        r.facts = reader.take_facts();
        std::fclose(in);
        std::remove(file.c_str());
        rmdir(dir.c_str());
        if (r.record == nullptr || r.facts.size() != 1)
            r.error = "capture gave no record with facts";
        return r;
    }();
    return rec;
}

// The collector's store-side analysis on the device: the tasks' registers
// and stacks with the device's own map (32-bit starts and names), the
// modules from the files it names.  Arg: the number of tasks analysed,
// the faulting one first.
void BM_UnwindFromDeviceMessages(benchmark::State &state)
{
    const mortix_test::Snapshot &snap = snapshot();
    const size_t want = static_cast<size_t>(state.range(0));
    if (!snap.error.empty() || snap.fault_index < 0 || snap.process.tasks.size() < want) {
        state.SkipWithError(("no snapshot of enough tasks: " + snap.error).c_str());
        return;
    }
    mortix::analysis::DeviceMap map;
    for (const auto &m : snap.process.maps)
        map.push_back({static_cast<uint32_t>(m.start), m.path});
    mortix::analysis::Process messages;
    messages.tasks.push_back(snap.process.tasks[static_cast<size_t>(snap.fault_index)]);
    for (size_t i = 0; messages.tasks.size() < want; ++i)
        if (i != static_cast<size_t>(snap.fault_index))
            messages.tasks.push_back(snap.process.tasks[i]);
    for (auto _ : state) {
        std::string text;
        for (const auto &bt : mortix::analysis::unwind_device(messages, map))
            text += mortix::analysis::format_backtrace(bt);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_UnwindFromDeviceMessages)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_SummaryOf256TaskCapture(benchmark::State &state)
{
    const CapturedRecord &r = captured();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(mortix_tool::analyse_crash(r.record, &r.facts[0]).summary);
}
BENCHMARK(BM_SummaryOf256TaskCapture)->Unit(benchmark::kMillisecond);

void BM_ReportOf256TaskCapture(benchmark::State &state)
{
    const CapturedRecord &r = captured();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    FILE *null = std::fopen("/dev/null", "w");
    for (auto _ : state)
        libmortix_dump_logs(null, r.record);
    std::fclose(null);
}
BENCHMARK(BM_ReportOf256TaskCapture)->Unit(benchmark::kMillisecond);

// The collector's store-side analysis of a crash the device stand-in
// held and the collector stored (MORTIX_BENCH_DEVICE_MCAP names its
// ID.mcap; scripts/bench.sh makes it): the record filed from its messages
// once, then analyse_crash() as the store worker calls it, against the
// device's own files.
mortix_entry_t *stored_record()
{
    static mortix_entry_t *const record = [] {
        const char *path = std::getenv("MORTIX_BENCH_DEVICE_MCAP");
        FILE *in = path != nullptr ? std::fopen(path, "rb") : nullptr;
        mortix_entry_t *r = nullptr;
        if (in == nullptr)
            return r;
        mortix_tool::CaptureReader reader(in);
        mortix_tool::CapturedMessage m;
        while (reader.next(m) == mortix_tool::CaptureReader::Result::Message) {
            bool oom = false;
            if (mortix_entry_t *e = mortix_tool::file_message(m.msg(), &oom))
                r = e;
        }
        std::fclose(in);
        return r;
    }();
    return record;
}

void BM_StoreSideAnalysis(benchmark::State &state)
{
    mortix_entry_t *record = stored_record();
    if (record == nullptr) {
        state.SkipWithError("MORTIX_BENCH_DEVICE_MCAP names no stored crash with a whole record");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(mortix_tool::analyse_crash(record, nullptr).summary);
    uint32_t n = 0;
    state.counters["tasks"] = static_cast<double>(libmortix_get_pid_array(record, &n) != nullptr ? n : 0);
}
BENCHMARK(BM_StoreSideAnalysis)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
