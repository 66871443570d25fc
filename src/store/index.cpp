// The store's private index: open-addressing hash tables on calloc, with
// linear probing and backward-shift deletion.  The library builds without
// exceptions, so every growth that fails is seen here and turns the index
// off until the next rebuild; the store then walks its lists.
#include "store/index.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mortix.h"

namespace {

uint64_t mix(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    return k;
}

struct MsgKey {
    const mortix_entry_t *entry;
    int32_t pid;
    bool operator==(const MsgKey &o) const { return entry == o.entry && pid == o.pid; }
};

uint64_t hash_of(int32_t pid)
{
    return mix(static_cast<uint32_t>(pid));
}
uint64_t hash_of(const mortix_entry_t *entry)
{
    return mix(reinterpret_cast<uintptr_t>(entry));
}
uint64_t hash_of(const MsgKey &k)
{
    return mix(reinterpret_cast<uintptr_t>(k.entry) * 31u + static_cast<uint32_t>(k.pid));
}

enum class Put { kAdded, kPresent, kNoMemory };

template <class K, class V>
class Table {
public:

    V *find(const K &key)
    {
        if (count_ == 0)
            return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            if (!slots_[i].used)
                return nullptr;
            if (slots_[i].key == key)
                return &slots_[i].value;
        }
    }

    // Adds key unless it is there already.
    Put add(const K &key, const V &value)
    {
        if ((count_ + 1) * 2 > cap_ && !grow())
            return Put::kNoMemory;
        size_t i = home(key);
        for (; slots_[i].used; i = (i + 1) & mask_) {
            if (slots_[i].key == key)
                return Put::kPresent;
        }
        slots_[i].used = true;
        slots_[i].key = key;
        slots_[i].value = value;
        ++count_;
        return Put::kAdded;
    }

    void erase(const K &key)
    {
        if (count_ == 0)
            return;
        size_t i = home(key);
        for (; slots_[i].used; i = (i + 1) & mask_) {
            if (slots_[i].key == key)
                break;
        }
        if (!slots_[i].used)
            return;
        // Pull back every later entry of the run that may sit at i.
        for (size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
            const size_t h = home(slots_[j].key);
            if (((j - h) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i].used = false;
        --count_;
    }

    // Room for n entries in all, made at once rather than by doubling;
    // false when it cannot be had (the table is then as it was).
    bool reserve(size_t n)
    {
        size_t cap = cap_ == 0 ? kFirstCap : cap_;
        while (n * 2 > cap) {
            if (cap > SIZE_MAX / sizeof(Slot) / 4)
                return false;
            cap *= 2;
        }
        return cap == cap_ || resize(cap);
    }

    size_t size() const { return count_; }

    // Gives back a table grown past its first size; a small one stays, so
    // a store that empties after every crash does not allocate each time.
    void shrink()
    {
        if (cap_ <= kFirstCap)
            return;
        std::free(slots_);
        slots_ = nullptr;
        cap_ = mask_ = count_ = 0;
    }

    void clear()
    {
        if (slots_ != nullptr)
            std::memset(static_cast<void *>(slots_), 0, cap_ * sizeof(Slot));
        count_ = 0;
    }

private:
    static constexpr size_t kFirstCap = 64;

    struct Slot {
        K key;
        V value;
        bool used;
    };

    size_t home(const K &key) const { return static_cast<size_t>(hash_of(key)) & mask_; }

    bool grow()
    {
        const size_t cap = cap_ == 0 ? kFirstCap : cap_ * 2;
        if (cap > SIZE_MAX / sizeof(Slot) / 2)
            return false;
        return resize(cap);
    }

    bool resize(size_t cap)
    {
        auto *slots = static_cast<Slot *>(std::calloc(cap, sizeof(Slot)));
        if (slots == nullptr)
            return false;
        Slot *old = slots_;
        const size_t old_cap = cap_;
        slots_ = slots;
        cap_ = cap;
        mask_ = cap - 1;
        for (size_t i = 0; i < old_cap; ++i) {
            if (!old[i].used)
                continue;
            size_t j = home(old[i].key);
            while (slots_[j].used)
                j = (j + 1) & mask_;
            slots_[j] = old[i];
        }
        std::free(old);
        return true;
    }

    Slot *slots_ = nullptr;
    size_t cap_ = 0;
    size_t mask_ = 0;
    size_t count_ = 0;
};

struct RecInfo {
    mortix_db_node_t *node;
    mortix_db_node_t *prev;
    mortix_payload_t *first;
    mortix_payload_t *last;
};

// The oldest record that holds a pid, and where in its array.
struct PidInfo {
    mortix_entry_t *entry;
    uint32_t slot;
};

struct Index {
    bool valid = false;
    // Some pid is held by more than one record: a removal cannot tell the
    // next holder, and drops the index instead.
    bool shared_pids = false;
    const mortix_db_t *head = nullptr;
    mortix_db_node_t *first = nullptr;
    mortix_db_node_t *tail = nullptr;
    Table<const mortix_entry_t *, RecInfo> recs;
    Table<int32_t, PidInfo> pids;
    Table<MsgKey, const mortix_payload_t *> msgs;
} ix;

bool add_pids(mortix_entry_t *entry)
{
    for (uint32_t i = 0; i < entry->num_pids; ++i) {
        const Put put = ix.pids.add(entry->pid_array[i], PidInfo{entry, i});
        if (put == Put::kNoMemory)
            return false;
        if (put == Put::kPresent)
            ix.shared_pids = true;
    }
    return true;
}

bool add_msg(const mortix_entry_t *entry, const mortix_payload_t *payload)
{
    return ix.msgs.add(MsgKey{entry, payload->msg->pid}, payload) != Put::kNoMemory;
}

bool rebuild(const mortix_db_t *head)
{
    ix.valid = false;
    ix.shared_pids = false;
    ix.recs.clear();
    ix.pids.clear();
    ix.msgs.clear();
    ix.head = head;
    ix.first = head->next;
    mortix_db_node_t *prev = const_cast<mortix_db_t *>(head);
    for (mortix_db_node_t *node = head->next; node != nullptr; prev = node, node = node->next) {
        mortix_entry_t *entry = node->entry;
        RecInfo info{node, prev, entry->first_payload, nullptr};
        for (mortix_payload_t *p = entry->first_payload; p != nullptr; p = p->next) {
            if (!add_msg(entry, p))
                return false;
            info.last = p;
        }
        if (ix.recs.add(entry, info) != Put::kAdded || !add_pids(entry))
            return false;
    }
    ix.tail = prev;
    ix.valid = true;
    return true;
}

// The index stands for head: rebuilt when it stood for another store or
// when the first node or the tail's end is not where it left them.  The
// record queries never rebuild (they allocate nothing) and walk instead.
bool usable(const mortix_db_t *head, bool may_rebuild = true)
{
    if (head == nullptr || head != database)
        return false;
    if (ix.valid && ix.head == head && head->next == ix.first && ix.tail->next == nullptr) {
        if (ix.tail == ix.head)
            return true;
        // The tail is still linked behind its predecessor.
        const RecInfo *info = ix.recs.find(ix.tail->entry);
        if (info != nullptr && info->node == ix.tail && info->prev->next == ix.tail)
            return true;
    }
    return may_rebuild && rebuild(head);
}

// The record's node is still linked behind its predecessor.
bool linked(const RecInfo &info, const mortix_entry_t *entry)
{
    return info.node->entry == entry && info.prev->next == info.node;
}

// The record's message list still begins and ends where the index saw it.
RecInfo *record_info(const mortix_entry_t *entry, bool may_rebuild)
{
    if (!usable(database, may_rebuild))
        return nullptr;
    RecInfo *info = ix.recs.find(entry);
    if (info == nullptr || info->first != entry->first_payload || info->last == nullptr ||
        info->last->next != nullptr)
        return nullptr;
    return info;
}

} // namespace

namespace mortix::index {

bool last_pos(const mortix_db_t *head, mortix_db_node_t **last)
{
    if (!usable(head))
        return false;
    *last = ix.tail;
    return true;
}

bool find_pid(const mortix_db_t *head, int32_t pid, mortix_db_node_t **prev,
              mortix_db_node_t **node)
{
    if (!usable(head))
        return false;
    const PidInfo *pi = ix.pids.find(pid);
    if (pi == nullptr) {
        *prev = *node = nullptr;
        return true;
    }
    const mortix_entry_t *entry = pi->entry;
    const RecInfo *info = ix.recs.find(entry);
    if (info == nullptr || !linked(*info, entry) || pi->slot >= entry->num_pids ||
        entry->pid_array[pi->slot] != pid) {
        ix.valid = false;
        return false;
    }
    *prev = info->prev;
    *node = info->node;
    return true;
}

bool find_entry(const mortix_db_t *head, const mortix_entry_t *entry, mortix_db_node_t **prev,
                mortix_db_node_t **node)
{
    if (!usable(head))
        return false;
    const RecInfo *info = ix.recs.find(entry);
    if (info == nullptr) {
        *prev = *node = nullptr;
        return true;
    }
    if (!linked(*info, entry)) {
        ix.valid = false;
        return false;
    }
    *prev = info->prev;
    *node = info->node;
    return true;
}

bool last_payload(const mortix_entry_t *entry, mortix_payload_t **last)
{
    const RecInfo *info = record_info(entry, true);
    if (info == nullptr)
        return false;
    *last = info->last;
    return true;
}

bool find_msg(const mortix_entry_t *entry, int32_t pid, const mortix_payload_t **found)
{
    if (record_info(entry, false) == nullptr)
        return false;
    const mortix_payload_t *const *hit = ix.msgs.find(MsgKey{entry, pid});
    if (hit == nullptr) {
        *found = nullptr;
        return true;
    }
    if ((*hit)->msg->pid != pid) {
        ix.valid = false;
        return false;
    }
    *found = *hit;
    return true;
}

void node_linked(const mortix_db_node_t *pos, mortix_db_node_t *node)
{
    if (!ix.valid)
        return;
    if (pos != ix.tail) {
        // Linked in front of a record of the indexed store: order changed.
        const RecInfo *info = ix.recs.find(pos->entry);
        if (pos == ix.head || (info != nullptr && info->node == pos))
            ix.valid = false;
        return;
    }
    mortix_entry_t *entry = node->entry;
    // A record names all its tasks up front: their rows are made at once.
    // Without the memory the tables still grow one doubling at a time.
    ix.pids.reserve(ix.pids.size() + entry->num_pids);
    ix.msgs.reserve(ix.msgs.size() + entry->num_pids);
    if (node->next != nullptr || ix.recs.add(entry, RecInfo{node, ix.tail, entry->first_payload,
                                                            entry->first_payload}) != Put::kAdded ||
        !add_pids(entry) || !add_msg(entry, entry->first_payload)) {
        ix.valid = false;
        return;
    }
    if (ix.tail == ix.head)
        ix.first = node;
    ix.tail = node;
}

void payload_appended(mortix_entry_t *entry, mortix_payload_t *payload)
{
    if (!ix.valid)
        return;
    RecInfo *info = ix.recs.find(entry);
    if (info == nullptr)
        return;
    info->first = entry->first_payload;
    info->last = payload;
    if (!add_msg(entry, payload))
        ix.valid = false;
}

void node_unlinking(const mortix_db_node_t *prev, const mortix_db_node_t *node)
{
    if (!ix.valid)
        return;
    const mortix_entry_t *entry = node->entry;
    const RecInfo *info = ix.recs.find(entry);
    if (info == nullptr || info->node != node)
        return; // not a record of the indexed store
    mortix_db_node_t *before = const_cast<mortix_db_node_t *>(prev);
    if (node->next != nullptr) {
        RecInfo *after = ix.recs.find(node->next->entry);
        if (after == nullptr || after->node != node->next) {
            ix.valid = false;
            return;
        }
        after->prev = before;
    }
    if (node == ix.tail)
        ix.tail = before;
    if (prev == ix.head)
        ix.first = node->next;

    if (ix.first == nullptr) {
        // The store's last record: the tables empty at once, and an empty
        // store keeps no large tables.
        ix.recs.shrink();
        ix.pids.shrink();
        ix.msgs.shrink();
        ix.recs.clear();
        ix.pids.clear();
        ix.msgs.clear();
        ix.shared_pids = false;
        return;
    }
    for (uint32_t i = 0; i < entry->num_pids; ++i) {
        const PidInfo *pi = ix.pids.find(entry->pid_array[i]);
        if (pi != nullptr && pi->entry == entry)
            ix.pids.erase(entry->pid_array[i]);
    }
    for (const mortix_payload_t *p = entry->first_payload; p != nullptr; p = p->next) {
        const mortix_payload_t *const *hit = ix.msgs.find(MsgKey{entry, p->msg->pid});
        if (hit != nullptr && *hit == p)
            ix.msgs.erase(MsgKey{entry, p->msg->pid});
    }
    ix.recs.erase(entry);
    if (ix.shared_pids)
        ix.valid = false;
}

} // namespace mortix::index
