// Costs that grow with a process's task count: encoding a snapshot's
// messages (mortix capture and the device stand-in share the encoder),
// and draining the stand-in device by poll-then-read against reading
// until EAGAIN.
//
//   mortix_bigproc_bench [benchmark options]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "encode.h"
#include "proc_facts.h"
#include "snapshot.h"
#ifdef MORTIX_BENCH_DEVICE
#include "mortixdev.h"
#endif

namespace {

// A process as many_threads leaves it: T tasks, each with its own stack
// mapping and guard (unnamed), 8 KiB of stack bytes, among 60 named
// mappings.
mortix_capture::ProcessSnapshot process_of(size_t tasks)
{
    mortix_capture::ProcessSnapshot p;
    p.pid = 1000;
    uint64_t at = 0x7f0000000000;
    for (int i = 0; i < 60; ++i, at += 0x10000)
        p.maps.push_back({at, at + 0x10000, 0, "r-xp", "/usr/lib/x86_64-linux-gnu/libthing" + std::to_string(i) + ".so"});
    p.maps.push_back({at, at + 0x21000, 0, "rw-p", "[heap]"});
    at += 0x21000;
    for (size_t i = 0; i < tasks; ++i, at += 0x11000) {
        p.maps.push_back({at, at + 0x1000, 0, "---p", ""});
        p.maps.push_back({at + 0x1000, at + 0x11000, 0, "rw-p", ""});
    }
    for (size_t i = 0; i < tasks; ++i) {
        mortix_capture::TaskSnapshot t;
        t.tid = 1000 + static_cast<pid_t>(i);
        t.status = 0x8b;
        t.has_cwd = true;
        t.cwd = "/srv/app";
        t.has_vm = true;
        t.vm = {0x400000, 0x401000, 0x600000, 0x601000, 0x602000, 0x7ffc0000, 1 << 30};
        t.has_regs = true;
        t.stack.bytes.assign(8192, 0x5a);
        t.rlimit_as = UINT64_MAX;
        p.tasks.push_back(std::move(t));
    }
    return p;
}

void BM_EncodeProcess(benchmark::State &state)
{
    const mortix_capture::ProcessSnapshot p = process_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto msgs = mortix_capture::encode_process(p);
        benchmark::DoNotOptimize(msgs.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeProcess)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

#ifdef MORTIX_BENCH_DEVICE
// 1024 messages of 9.5 KiB queued, then read: a poll before every read
// (0), or a non-blocking read until EAGAIN and a poll only then (1).
void BM_DeviceDrain(benchmark::State &state)
{
    static std::unique_ptr<mortixdev::Device> dev;
    std::string why;
    if (dev == nullptr && (!mortixdev::enter_private_dev(&why) ||
                           (dev = mortixdev::Device::start({0}, &why)) == nullptr)) {
        state.SkipWithError(("no device: " + why).c_str());
        return;
    }
    const bool until_eagain = state.range(0) == 1;
    const int fd = open("/dev/mortix0", O_RDONLY | O_CLOEXEC | (until_eagain ? O_NONBLOCK : 0));
    const std::vector<uint8_t> msg(9728, 0x11);
    std::vector<uint8_t> buf(65536);
    constexpr int kMessages = 1024;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kMessages; ++i)
            dev->queue(0, msg.data(), msg.size());
        state.ResumeTiming();
        int got = 0;
        while (got < kMessages) {
            if (!until_eagain) {
                pollfd pf{fd, POLLIN, 0};
                poll(&pf, 1, -1);
            }
            const ssize_t n = read(fd, buf.data(), buf.size());
            if (n > 0) {
                ++got;
            } else if (n < 0 && errno == EAGAIN) {
                pollfd pf{fd, POLLIN, 0};
                poll(&pf, 1, -1);
            }
        }
    }
    close(fd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
}
BENCHMARK(BM_DeviceDrain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

// The collector's /proc read for a record of this process with N tasks
// (its own threads, parked): without a budget, and with the 1 ms one the
// release loop gives, which cuts the task names short.
void BM_ProcFacts(benchmark::State &state)
{
    const auto tasks = static_cast<size_t>(state.range(0));
    const bool capped = state.range(1) != 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<int32_t> pids{static_cast<int32_t>(getpid())};
    std::mutex mu;
    for (size_t i = 1; i < tasks; ++i)
        threads.emplace_back([&] {
            {
                std::lock_guard<std::mutex> lock(mu);
                pids.push_back(static_cast<int32_t>(syscall(SYS_gettid)));
            }
            while (!stop)
                usleep(1000);
        });
    while (true) {
        std::lock_guard<std::mutex> lock(mu);
        if (pids.size() == tasks)
            break;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        state.SkipWithError("no cwd");
    size_t names = 0;
    for (auto _ : state) {
        const mortix_tool::ProcFacts f =
            mortix_tool::read_proc_facts(pids, cwd, capped ? 1000000 : UINT64_MAX / 2);
        names = f.names.size();
        benchmark::DoNotOptimize(names);
    }
    state.counters["names"] = static_cast<double>(names);
    stop = true;
    for (std::thread &t : threads)
        t.join();
}
BENCHMARK(BM_ProcFacts)->Args({1, 0})->Args({60, 0})->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
