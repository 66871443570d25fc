// A record of the store as the backtrace analysis sees it: per task its
// architecture, register block and stack bytes from its message, and,
// from a capture's facts when there are any, its stack cut and the
// process's full memory map.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture_file.h"
#include "model.h"
#include "mortix.h"

namespace mortix_tool {

struct RecordModel {
    mortix::analysis::Process process;            // one task per message, in record order
    // Each message's own map record, one copy per run of messages whose
    // records are byte for byte the same: the tasks of a process
    // usually share one map, and a few thousand copies would cost more
    // than their stacks.
    std::vector<mortix::analysis::DeviceMap> device_maps;
    std::vector<size_t> map_of;                   // per message, its map in device_maps
    std::vector<int32_t> statuses;                // each message's wait status

    const mortix::analysis::DeviceMap &device_map(size_t message) const { return device_maps[map_of[message]]; }
};

// facts may be null.  A message without a register record gives a task
// with an empty block, which the analysis reports as such.
RecordModel record_model(mortix_entry_t *record, const ProcessFacts *facts);
// The same from copies of a record's messages, in record order: for a
// thread that must not touch the library's records.
RecordModel record_model(const std::vector<const mortix_msg_t *> &msgs, const ProcessFacts *facts);

// The model made a message at a time, in record order.  A message added
// without its stack leaves its task's stack empty, for a caller that keeps
// the bytes elsewhere and sets the process's load_stack.
class RecordModelBuilder {
public:
    void add(const mortix_msg_t *msg, bool with_stack = true, const ProcessFacts *facts = nullptr);
    RecordModel take(const ProcessFacts *facts = nullptr);

private:
    RecordModel model_;
    std::vector<uint8_t> last_map_; // the raw map record the last distinct map was parsed from
    bool any_map_ = false;
};

} // namespace mortix_tool
