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

// A message whose stack bytes went to its task: the message is bytes with
// the task's stack put back at hole (where the value of its first stack
// record was; 0 and an empty stack when it has none).
struct StacklessMessage {
    std::vector<uint8_t> bytes;
    size_t hole = 0;
};

// The same from owned copies (whole messages), taking each one's stack
// bytes rather than copying them, so that a crash's stacks are never held
// twice: each copy is freed as its task is made, and what else it held
// is kept in rest, one per message.
RecordModel record_model_taking_stacks(std::vector<std::vector<uint32_t>> *copies,
                                       std::vector<StacklessMessage> *rest);

// The capture file of those messages, each stack put back, framed with
// stamps[i] (later_ns past its end); the stacks and rest go as the file
// grows, and after each 1 MiB of them freed() may give the memory back,
// so that the crash is not held twice over here either.
std::string capture_of(RecordModel *model, std::vector<StacklessMessage> *rest,
                       const std::vector<uint64_t> &stamps, uint64_t later_ns,
                       const std::function<void()> &freed = {});

} // namespace mortix_tool
