#include "crash_model.h"

#include <algorithm>
#include <cstring>

#include "message/format.h"
#include "registers.h"

namespace mortix_tool {

namespace {

// The raw map record the last distinct map was parsed from.
struct LastMap {
    std::vector<uint8_t> raw;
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
    const bool same = last.any && map_length == last.raw.size() &&
                      (map_length == 0 || std::memcmp(map_value, last.raw.data(), map_length) == 0);
    if (!same) {
        model.device_maps.push_back(map_value != nullptr ? mortix::analysis::parse_device_map(map_value, map_length)
                                                         : mortix::analysis::DeviceMap{});
        last.raw.assign(map_value, map_value + map_length);
        last.any = true;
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

RecordModel record_model_taking_stacks(std::vector<std::vector<uint32_t>> *copies,
                                       std::vector<StacklessMessage> *rest)
{
    RecordModel model;
    model.process.tasks.reserve(copies->size());
    model.map_of.reserve(copies->size());
    model.statuses.reserve(copies->size());
    rest->clear();
    rest->reserve(copies->size());
    LastMap last;
    for (std::vector<uint32_t> &copy : *copies) {
        const auto *msg = reinterpret_cast<const mortix_msg_t *>(copy.data());
        const auto *bytes = reinterpret_cast<const uint8_t *>(copy.data());
        const size_t size = 32u + libmortix_get_tlv_size(msg);
        size_t hole = 0, length = 0;
        for (const mortix::Record r : mortix::message_records(msg))
            if (r.type == MORTIX_TLV_STACK) {
                hole = static_cast<size_t>(r.value - bytes);
                length = r.length;
                break;
            }
        // The task gets the stack itself; the message keeps the rest.
        StacklessMessage m;
        m.hole = hole;
        m.bytes.reserve(size - length);
        m.bytes.assign(bytes, bytes + hole);
        m.bytes.insert(m.bytes.end(), bytes + hole + length, bytes + size);
        add_message(model, last, msg, nullptr);
        std::vector<uint32_t>().swap(copy);
        rest->push_back(std::move(m));
    }
    copies->clear();
    return model;
}

std::string capture_of(RecordModel *model, std::vector<StacklessMessage> *rest,
                       const std::vector<uint64_t> &stamps, uint64_t later_ns,
                       const std::function<void()> &freed)
{
    constexpr size_t kFreedStep = 1u << 20;
    size_t since = 0;
    std::vector<mortix::analysis::Task> &tasks = model->process.tasks;
    const size_t n = std::min(rest->size(), tasks.size());
    size_t total = kCaptureFileHeaderBytes;
    for (size_t i = 0; i < n; ++i)
        total += kCaptureFrameHeaderBytes + (*rest)[i].bytes.size() + tasks[i].stack.size();
    const std::vector<uint8_t> header = encode_file_header();
    std::string out;
    out.reserve(total);
    out.append(header.begin(), header.end());
    for (size_t i = 0; i < n; ++i) {
        std::vector<uint8_t> &b = (*rest)[i].bytes;
        std::vector<uint8_t> &stack = tasks[i].stack;
        const auto at = b.begin() + static_cast<std::ptrdiff_t>((*rest)[i].hole);
        put_frame_header(out, static_cast<uint32_t>(b.size() + stack.size()), i < stamps.size() ? stamps[i] : later_ns);
        out.append(b.begin(), at);
        out.append(stack.begin(), stack.end());
        out.append(at, b.end());
        since += b.size() + stack.size();
        std::vector<uint8_t>().swap(b);
        std::vector<uint8_t>().swap(stack);
        if (since >= kFreedStep && freed) {
            freed();
            since = 0;
        }
    }
    return out;
}

} // namespace mortix_tool
