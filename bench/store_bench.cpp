// Intake by the number of tasks of a process and by the number of records
// waiting beside it; the record queries of a 16383-task record.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <vector>

#include "fixtures.h"
#include "mortix.h"

namespace {

// Small messages, so that the store's own cost shows.
const std::vector<bench::Msg> &process(uint32_t tasks, bool descending)
{
    static std::map<std::pair<uint32_t, bool>, std::vector<bench::Msg>> cache;
    auto &msgs = cache[{tasks, descending}];
    if (msgs.empty())
        msgs = bench::process_messages(100000, tasks, descending, 64, 2);
    return msgs;
}

void file_all(const std::vector<bench::Msg> &msgs, benchmark::State &state)
{
    int32_t result = 0;
    mortix_entry_t *rec = nullptr;
    for (const bench::Msg &m : msgs)
        rec = libmortix_process_msg(m.get(), &result);
    if (rec == nullptr)
        state.SkipWithError("record did not complete");
}

void remove_process(int32_t pid)
{
    libmortix_database_remove_entry(&database, &pid);
}

// Per message: filing every message of one process, and its removal.
void BM_Intake(benchmark::State &state)
{
    const auto &msgs = process(static_cast<uint32_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        file_all(msgs, state);
        remove_process(100000);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * msgs.size()));
}
BENCHMARK(BM_Intake)
    ->ArgNames({"T", "descending"})
    ->ArgsProduct({{16, 1024, 4096, 16383}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// A two-task process filed beside N records that wait for a task that
// never reports.
void BM_IntakeBesideWaiting(benchmark::State &state)
{
    const auto n = static_cast<uint32_t>(state.range(0));
    std::vector<bench::Msg> waiting;
    for (uint32_t i = 0; i < n; ++i) {
        bench::Msg m(static_cast<int32_t>(1000000 + 2 * i), 0x0b, MORTIX_ARCH_X86_64);
        m.threads({1000001 + 2 * i});
        waiting.push_back(m);
    }
    int32_t result = 0;
    for (const bench::Msg &m : waiting)
        libmortix_process_msg(m.get(), &result);
    const auto &msgs = process(2, false);
    for (auto _ : state) {
        file_all(msgs, state);
        remove_process(100000);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * msgs.size()));
    for (uint32_t i = 0; i < n; ++i)
        remove_process(static_cast<int32_t>(1000000 + 2 * i));
}
BENCHMARK(BM_IntakeBesideWaiting)->Arg(0)->Arg(1000)->Arg(80000);

// The 80,000 waiting records themselves, filed and released.
void BM_WaitingRecords80000(benchmark::State &state)
{
    std::vector<bench::Msg> waiting;
    for (uint32_t i = 0; i < 80000; ++i) {
        bench::Msg m(static_cast<int32_t>(1000000 + 2 * i), 0x0b, MORTIX_ARCH_X86_64);
        m.threads({1000001 + 2 * i});
        waiting.push_back(m);
    }
    for (auto _ : state) {
        int32_t result = 0;
        for (const bench::Msg &m : waiting)
            libmortix_process_msg(m.get(), &result);
        for (uint32_t i = 0; i < 80000; ++i)
            remove_process(static_cast<int32_t>(1000000 + 2 * i));
    }
}
BENCHMARK(BM_WaitingRecords80000)->Unit(benchmark::kMillisecond);

// Queries of one complete record of T tasks, none of which dumped core
// (the representative message is found at the end of the walk).
class Record {
public:
    explicit Record(uint32_t tasks)
    {
        msgs_ = bench::process_messages(100000, tasks, false, 64, 2);
        int32_t result = 0;
        for (bench::Msg &m : msgs_)
            rec_ = libmortix_process_msg(m.get(), &result);
    }
    ~Record() { remove_process(100000); }
    mortix_entry_t *get() const { return rec_; }

private:
    std::vector<bench::Msg> msgs_;
    mortix_entry_t *rec_ = nullptr;
};

void BM_NextPidWalk(benchmark::State &state)
{
    const Record rec(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        int32_t pid = 0;
        do
            pid = libmortix_get_next_pid(rec.get(), pid);
        while (pid != 0);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NextPidWalk)->Arg(1024)->Arg(16383)->Unit(benchmark::kMicrosecond);

template <class Query>
void query(benchmark::State &state, Query q)
{
    const Record rec(16383);
    for (auto _ : state)
        benchmark::DoNotOptimize(q(rec.get()));
}
void BM_Query16383_ExitCode(benchmark::State &state) { query(state, libmortix_get_exit_code); }
void BM_Query16383_Cwd(benchmark::State &state) { query(state, libmortix_get_cwd); }
void BM_Query16383_CorePid(benchmark::State &state) { query(state, libmortix_get_core_pid); }
void BM_Query16383_PidEntryOfLastThread(benchmark::State &state)
{
    query(state, [](mortix_entry_t *) { return libmortix_database_get_pid_entry(database, 100000 + 16382); });
}
BENCHMARK(BM_Query16383_ExitCode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Query16383_Cwd)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Query16383_CorePid)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Query16383_PidEntryOfLastThread);

} // namespace
