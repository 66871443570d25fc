#include "crash_model.h"

#include "message/format.h"
#include "registers.h"

namespace mortix_tool {

namespace {

void add_message(RecordModel &model, const mortix_msg_t *msg, const ProcessFacts *facts)
{
    mortix::analysis::Task task;
    task.tid = msg->pid;
    task.arch = msg->arch;
    mortix::analysis::DeviceMap map;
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
            map = mortix::analysis::parse_device_map(r.value, r.length);
        }
    }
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
    model.device_maps.push_back(std::move(map));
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
    for (mortix_payload_t *p = libmortix_get_first_payload(record); p != nullptr;
         p = libmortix_get_next_payload(p))
        add_message(model, libmortix_get_msg(p), facts);
    add_facts(model, facts);
    return model;
}

RecordModel record_model(const std::vector<const mortix_msg_t *> &msgs, const ProcessFacts *facts)
{
    RecordModel model;
    model.process.tasks.reserve(msgs.size());
    model.device_maps.reserve(msgs.size());
    model.statuses.reserve(msgs.size());
    for (const mortix_msg_t *msg : msgs)
        add_message(model, msg, facts);
    add_facts(model, facts);
    return model;
}

} // namespace mortix_tool
