// Read-only questions about one record.
#include <cstdint>

#include "message/format.h"
#include "mortix.h"
#include "store/index.h"

namespace {

// Walks the messages in arrival order and stops at the first with the core bit set, so of several
// dumping tasks the earliest to report wins. Null when none dumped. The list head is read
// unchecked, so callers must rule out a null entry first.
const mortix_msg_t *first_core_msg(const mortix_entry_t *entry)
{
    for (const mortix_payload_t *p = entry->first_payload; p != nullptr; p = p->next) {
        if (p->msg->status & mortix::kStatusCoreDumped)
            return p->msg;
    }
    return nullptr;
}

// The message that stands for the whole process: the first that dumped
// core, else the first of all.
const mortix_msg_t *representative_msg(const mortix_entry_t *entry)
{
    if (entry == nullptr || entry->first_payload == nullptr)
        return nullptr;
    const mortix_msg_t *core = first_core_msg(entry);
    return core != nullptr ? core : entry->first_payload->msg;
}

} // namespace

extern "C" {

mortix_payload_t *libmortix_get_first_payload(const mortix_entry_t *entry)
{
    return entry == nullptr ? nullptr : entry->first_payload;
}

mortix_payload_t *libmortix_get_next_payload(const mortix_payload_t *payload)
{
    return payload == nullptr ? nullptr : payload->next;
}

mortix_msg_t *libmortix_get_msg(const mortix_payload_t *payload)
{
    return payload == nullptr ? nullptr : payload->msg;
}

// The array is part of the record's own allocation: it is valid only while the record lives and
// must not be freed by itself. The count is set to 0 for a null record, so a loop over it simply
// does not run.
int32_t *libmortix_get_pid_array(mortix_entry_t *entry, uint32_t *count)
{
    if (entry == nullptr) {
        *count = 0;
        return nullptr;
    }
    *count = entry->num_pids;
    return entry->pid_array;
}

// An iterator keyed by pid: 0 asks for the first message's pid, a pid asks for the one after it,
// and 0 comes back at the end. With messages from 10, 11 and 12, passing 0, 10, 11, 12 gives 10,
// 11, 12, 0. A pid without a message also gives 0.
int32_t libmortix_get_next_pid(const mortix_entry_t *entry, int32_t pid)
{
    if (entry == nullptr || entry->first_payload == nullptr)
        return 0;
    if (pid == 0)
        return entry->first_payload->msg->pid;
    const mortix_payload_t *found = nullptr;
    // True with a null result means the index knows there is no such message, so the answer is
    // final; only false leads to the walk below.
    if (mortix::index::find_msg(entry, pid, &found))
        return found == nullptr || found->next == nullptr ? 0 : found->next->msg->pid;
    for (const mortix_payload_t *p = entry->first_payload; p != nullptr; p = p->next) {
        if (p->msg->pid == pid)
            return p->next == nullptr ? 0 : p->next->msg->pid;
    }
    return 0;
}

// The store never hands out a record without messages, nor a null one;
// they answer 0 and NULL rather than crash.
int32_t libmortix_get_exit_code(const mortix_entry_t *entry)
{
    const mortix_msg_t *msg = representative_msg(entry);
    // The status word is returned whole, with nothing shifted or masked: 0x8b comes back as 139.
    return msg == nullptr ? 0 : msg->status;
}

const char *libmortix_get_cwd(const mortix_entry_t *entry)
{
    const mortix_msg_t *msg = representative_msg(entry);
    return msg == nullptr ? nullptr : mortix_get_cwd(msg);
}

int32_t libmortix_get_core_pid(const mortix_entry_t *entry)
{
    if (entry == nullptr)
        return 0;
    // Unlike the exit code and cwd queries, this one does not fall back to the first message, so 0
    // means that no task dumped core.
    const mortix_msg_t *core = first_core_msg(entry);
    return core == nullptr ? 0 : core->pid;
}

} // extern "C"
