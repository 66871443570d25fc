/*
 * Turns the messages of a record into the model that the backtrace analysis reads. add() takes one
 * message, picks out its register, stack and map records, and appends one entry each to the tasks,
 * map_of and statuses, so the three stay aligned by index. take() then adds the process-wide maps
 * and images from the facts and moves the model out. Both record_model() overloads are a loop of
 * add() closed by one take().
 */
#include "crash_model.h"

#include <algorithm>
#include <cstring>

#include "message/format.h"
#include "registers.h"

namespace mortix_tool {

void RecordModelBuilder::add(const mortix_msg_t *msg, bool with_stack, const ProcessFacts *facts)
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
            if (with_stack)
                task.stack.assign(r.value, r.value + r.length);
        } else if (r.type == MORTIX_TLV_MEMMAP && !have_map) {
            have_map = true;
            map_value = r.value;
            map_length = r.length;
        }
    }
    // Only the last stored map is compared, so messages with maps A, A, B, A store three maps and
    // map_of reads 0, 0, 1, 2. any_map_ makes the first message store a map even when it has no
    // map record; without that the index below would wrap on an empty list.
    const bool same = any_map_ && map_length == last_map_.size() &&
                      (map_length == 0 || std::memcmp(map_value, last_map_.data(), map_length) == 0);
    if (!same) {
        model_.device_maps.push_back(map_value != nullptr ? mortix::analysis::parse_device_map(map_value, map_length)
                                                          : mortix::analysis::DeviceMap{});
        last_map_.assign(map_value, map_value + map_length);
        any_map_ = true;
    }
    model_.map_of.push_back(model_.device_maps.size() - 1);
    // The stack record starts at the stack pointer.
    const mortix::analysis::EntryRegs regs = mortix::analysis::read_entry_regs(task.arch, task.regs);
    // An unreadable register block leaves stack_start at its default and the task stays in the
    // model, so the indices still match the messages.
    if (regs.error.empty())
        task.stack_start = regs.sp;
    if (const TaskFacts *tf = facts != nullptr ? facts->task(task.tid) : nullptr) {
        task.stack_cut = tf->stack_cut;
        if (tf->cut != StackCut::None)
            task.cut_reason = stack_cut_text(tf->cut);
    }
    model_.process.tasks.push_back(std::move(task));
    model_.statuses.push_back(msg->status);
}

RecordModel RecordModelBuilder::take(const ProcessFacts *facts)
{
    if (facts != nullptr) {
        for (const MapFacts &m : facts->maps)
            model_.process.maps.push_back({m.start, m.end, m.offset, m.perms, m.path, m.build_id, ""});
        for (const ImageFacts &img : facts->images)
            model_.process.images.push_back({img.start, img.name, img.bytes});
    }
    RecordModel out = std::move(model_);
    // A moved-from model has no defined content, so it is replaced, and the map state goes with
    // it: a stale last_map_ would match a map that the new model does not hold.
    model_ = RecordModel{};
    last_map_.clear();
    any_map_ = false;
    return out;
}

RecordModel record_model(mortix_entry_t *record, const ProcessFacts *facts)
{
    RecordModelBuilder b;
    for (mortix_payload_t *p = libmortix_get_first_payload(record); p != nullptr;
         p = libmortix_get_next_payload(p))
        b.add(libmortix_get_msg(p), true, facts);
    return b.take(facts);
}

RecordModel record_model(const std::vector<const mortix_msg_t *> &msgs, const ProcessFacts *facts)
{
    RecordModelBuilder b;
    for (const mortix_msg_t *msg : msgs)
        b.add(msg, true, facts);
    return b.take(facts);
}

} // namespace mortix_tool
