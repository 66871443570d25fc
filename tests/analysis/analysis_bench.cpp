// Cost of unwinding and symbolising every task of a 256-task crash.
#include <benchmark/benchmark.h>

#include "format.h"
#include "snapshot.h"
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

} // namespace

BENCHMARK_MAIN();
