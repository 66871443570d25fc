// What /proc tells of a record's process while the device still holds its
// tasks: the process id, the executable, the command line, task names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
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

} // namespace mortix_tool
