// Benchmarks of the report and the store.  Before any timing, the
// yardstick's text is compared with the library's for every fixture: the
// two must agree to the byte, or the comparison means nothing.
//
//   mortix_bench [benchmark options]
//   mortix_bench --write-raw FILE   the stack bytes of the stack benchmark,
//                                   for the hex dump tools
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "mortix.h"
#include "yardstick.h"

namespace {

// The stream sets buf and len when it is flushed or closed, so the close must come before the
// copy. The buffer belongs to the caller and is freed here.
template <class Print>
std::string render(Print print)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    print(f);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

bool same(const char *what, const std::string &ours, const std::string &yard)
{
    if (ours == yard)
        return true;
    // If one text is a prefix of the other, the loop stops at the shorter length, and that is the
    // byte reported.
    size_t at = 0;
    while (at < ours.size() && at < yard.size() && ours[at] == yard[at])
        ++at;
    std::fprintf(stderr, "mortix_bench: %s: library and yardstick differ at byte %zu\n", what, at);
    return false;
}

bool message_agrees(const char *what, const bench::Msg &m)
{
    return same(what, render([&](FILE *f) { mortix_dump_logs(f, m.get()); }),
                render([&](FILE *f) { bench::yardstick_message(f, m.get()); }));
}

// The results are joined with &=, which does not short-circuit, so one run names all the message
// fixtures that differ. Stack lengths 0 to 80 cover the empty stack, one to five full lines and
// every length of a partial last line.
bool outputs_agree()
{
    bool ok = true;
    for (size_t len = 0; len <= 80; ++len)
        ok &= message_agrees("stack", bench::stack_message(bench::random_bytes(static_cast<uint32_t>(len), len)));
    ok &= message_agrees("stack 65532", bench::stack_message(bench::random_bytes(1, bench::kStackBytes)));
    ok &= message_agrees("x86-64 task", bench::task_message(4242, 0x8b, {4243, 4244}, 8192, 100));
    ok &= message_agrees("i386 task", bench::task_message(17, 0x06, {}, 300, 5, MORTIX_ARCH_I386));
    ok &= message_agrees("PowerPC task", bench::ppc_message(18));

    // The loop keeps the result of the last message, the one that brings the final task; null
    // there means the record is still waiting.
    int32_t result = 0;
    mortix_entry_t *rec = nullptr;
    for (const bench::Msg &m : bench::process_messages(5000, 256, false, 8192, 100))
        rec = libmortix_process_msg(m.get(), &result);
    if (rec == nullptr) {
        std::fprintf(stderr, "mortix_bench: the 256-task record did not complete\n");
        return false;
    }
    ok &= same("256-task record", render([&](FILE *f) { libmortix_dump_logs(f, rec); }),
               render([&](FILE *f) { bench::yardstick_record(f, rec); }));
    // The record benchmarks file a process from the same pid 5000, so this one must leave the
    // database before they run.
    uint32_t n = 0;
    libmortix_database_remove_entry(&database, libmortix_get_pid_array(rec, &n));
    return ok;
}

// Writes the stacks back to back with no framing, 1000 times 65532 bytes, from the seeds 0 to 999
// that the stack benchmark uses.
int write_raw(const char *path)
{
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr) {
        std::perror(path);
        return 1;
    }
    for (size_t i = 0; i < bench::kStackMessages; ++i) {
        const std::vector<unsigned char> b = bench::random_bytes(static_cast<uint32_t>(i), bench::kStackBytes);
        std::fwrite(b.data(), 1, b.size(), f);
    }
    // The last buffered bytes go out in fclose, so its result decides the exit status.
    return std::fclose(f) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Handled ahead of the benchmark library, which does not know this option, and of the
    // comparison, which the raw file does not need.
    if (argc == 3 && std::strcmp(argv[1], "--write-raw") == 0)
        return write_raw(argv[2]);
    if (!outputs_agree())
        return 1;
    benchmark::Initialize(&argc, argv);
    // Initialize has taken its own options out of argv, so whatever is left is an error; status 2
    // sets it apart from the 1 of a failed comparison.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
