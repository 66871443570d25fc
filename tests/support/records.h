// Records filed through the intake for tests that need them in the store.
#pragma once

#include <cstdint>
#include <vector>

#include "msg_builder.h"
#include "mortix.h"

namespace mortix_test {

// Files a signalled message of pid announcing n - 1 further tasks pid + 1,
// pid + 2, ...; the record stays in the store, waiting for the others.
inline mortix_entry_t *file_waiting_record(int32_t pid, uint32_t n, const char *cwd = nullptr)
{
    std::vector<uint32_t> threads;
    for (uint32_t i = 1; i < n; ++i)
        threads.push_back(static_cast<uint32_t>(pid) + i);
    Msg m(pid, 0x0b);
    if (!threads.empty())
        m.threads(threads);
    if (cwd != nullptr)
        m.cwd(cwd);
    int32_t result = 0;
    libmortix_process_msg(m.get(), &result);
    return libmortix_database_get_pid_entry(database, pid);
}

} // namespace mortix_test
