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

// read_proc_facts on a thread of its own, one record after another in the
// order they were asked for: the release loop asks as soon as a record's
// first message is filed and takes the facts once the record is complete
// and reported, so that in a run of crashes the reading of one record's
// facts overlaps the report and release of the record before it.  Used
// by one thread.
class ProcFactsReader {
public:
    // What take() waits beyond the budget for a read that hangs.
    static constexpr uint64_t kSlackNs = 5000000;

    // Each read within budget_ns, as read_proc_facts gives it.
    explicit ProcFactsReader(uint64_t budget_ns);
    // Joins the thread, or leaves it to a read that hangs.
    ~ProcFactsReader();
    ProcFactsReader(const ProcFactsReader &) = delete;
    ProcFactsReader &operator=(const ProcFactsReader &) = delete;

    // Queues the read of one record's facts; the ticket to take them by.
    // 0, queueing nothing, while a read has hung for the budget and kSlackNs.
    uint64_t start(const std::vector<int32_t> &pids, const std::string &cwd);
    // The facts of a ticket: read on the caller's thread when the reading
    // has not begun; none once the budget and kSlackNs have passed since
    // this call.  Never throws but bad_alloc.
    ProcFacts take(uint64_t ticket);
    // Forgets a ticket that will not be taken.
    void forget(uint64_t ticket);

private:
    struct State;
    static void run(std::shared_ptr<State> s);

    std::shared_ptr<State> state_; // shared with a thread that may outlive this
    std::thread thread_;
};

} // namespace mortix_tool
