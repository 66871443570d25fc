#include "crash_model.h"

#include <cstring>

#include "message/format.h"
#include "registers.h"

namespace mortix_tool {

namespace {

// The raw map record the last distinct map was parsed from, which the
// messages (the caller's, alive for the whole build) still hold.
struct LastMap {
    const uint8_t *value = nullptr;
    size_t length = 0;
    bool any = false;
};

void add_message(RecordModel &model, LastMap &last, const mortix_msg_t *msg, const ProcessFacts *facts)
{
    mortix::analysis::Task task;
    task.tid = msg->pid;
    task.arch = msg->arch;
    const uint8_t *map_value = nullptr;
    size_t map_length = 0;
    bool have_regs = false, have_stack = false, have_map = false;
    for (const mortix::Record r : mortix::message_records(msg)) {
        // The first record of each kind counts, as in the JSON form.
        if (r.type == MORTIX_TLV_REGS && !have_regs) {
            have_regs = true;
            task.regs.assign(r.value, r.value + r.length);
        } else if (r.type == MORTIX_TLV_STACK && !have_stack) {
            have_stack = true;
            task.stack.assign(r.value, r.value + r.length);
        } else if (r.type == MORTIX_TLV_MEMMAP && !have_map) {
            have_map = true;
            map_value = r.value;
            map_length = r.length;
        }
    }
    const bool same = last.any && map_length == last.length &&
                      (map_length == 0 || std::memcmp(map_value, last.value, map_length) == 0);
    if (!same) {
        model.device_maps.push_back(map_value != nullptr ? mortix::analysis::parse_device_map(map_value, map_length)
                                                         : mortix::analysis::DeviceMap{});
        last = LastMap{map_value, map_length, true};
    }
    model.map_of.push_back(model.device_maps.size() - 1);
    // The stack record starts at the stack pointer.
    const mortix::analysis::EntryRegs regs = mortix::analysis::read_entry_regs(task.arch, task.regs);
    if (regs.error.empty())
        task.stack_start = regs.sp;
    if (const TaskFacts *tf = facts != nullptr ? facts->task(task.tid) : nullptr) {
        task.stack_cut = tf->stack_cut;
        if (tf->cut != StackCut::None)
            task.cut_reason = stack_cut_text(tf->cut);
    }
    model.process.tasks.push_back(std::move(task));
    model.statuses.push_back(msg->status);
}

void add_facts(RecordModel &model, const ProcessFacts *facts)
{
    if (facts != nullptr) {
        for (const MapFacts &m : facts->maps)
            model.process.maps.push_back({m.start, m.end, m.offset, m.perms, m.path, m.build_id, ""});
        for (const ImageFacts &img : facts->images)
            model.process.images.push_back({img.start, img.name, img.bytes});
    }
}

} // namespace

RecordModel record_model(mortix_entry_t *record, const ProcessFacts *facts)
{
    RecordModel model;
    LastMap last;
    for (mortix_payload_t *p = libmortix_get_first_payload(record); p != nullptr;
         p = libmortix_get_next_payload(p))
        add_message(model, last, libmortix_get_msg(p), facts);
    add_facts(model, facts);
    return model;
}

RecordModel record_model(const std::vector<const mortix_msg_t *> &msgs, const ProcessFacts *facts)
{
    RecordModel model;
    model.process.tasks.reserve(msgs.size());
    model.map_of.reserve(msgs.size());
    model.statuses.reserve(msgs.size());
    LastMap last;
    for (const mortix_msg_t *msg : msgs)
        add_message(model, last, msg, facts);
    add_facts(model, facts);
    return model;
}

} // namespace mortix_tool
