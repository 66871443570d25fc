// What /proc tells of a record's process while the device still holds its
// tasks: the process id, the executable, the command line, task names.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mortix_tool {

struct ProcFacts {
    int32_t tgid = 0; // 0: /proc named none
    bool has_exe = false;
    std::string exe;
    bool has_cmdline = false;
    std::vector<std::string> cmdline;
    std::map<int32_t, std::string> names; // task names by pid
};

// Reads /proc for the record's pids (the first one's status, exe and
// cmdline, then each task's comm) until budget_ns has passed; whatever does
// not answer is left out.  Only a first task whose /proc cwd is the cwd its
// message reported counts as the record's: a pid whose task has gone may
// name another one by now.  Never throws but bad_alloc.
ProcFacts read_proc_facts(const std::vector<int32_t> &pids, const std::string &cwd, uint64_t budget_ns);

// read_proc_facts on a thread of its own, so that the release loop formats
// the record's report meanwhile: the two take about as long, and the
// tasks are held for the longer one instead of both.  One record at a
// time, by one caller.
class ProcFactsReader {
public:
    // What take() waits beyond the budget for a read that hangs.
    static constexpr uint64_t kSlackNs = 5000000;

    ProcFactsReader();
    // Joins the thread, or leaves it to a read that hangs.
    ~ProcFactsReader();
    ProcFactsReader(const ProcFactsReader &) = delete;
    ProcFactsReader &operator=(const ProcFactsReader &) = delete;

    // Starts reading for one record (a budget of a minute or more waits a
    // minute).  False, starting nothing, while a read that take() gave up
    // on still hangs.
    bool start(const std::vector<int32_t> &pids, const std::string &cwd, uint64_t budget_ns);
    // The facts of the started read; none once budget_ns and kSlackNs
    // have passed since start().
    ProcFacts take();

private:
    struct State;
    static void run(std::shared_ptr<State> s);

    std::shared_ptr<State> state_; // shared with a thread that may outlive this
    std::thread thread_;
    std::chrono::steady_clock::time_point due_;
};

} // namespace mortix_tool
