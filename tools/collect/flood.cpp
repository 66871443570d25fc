// Per-signature flood control and the repeat count in a crash's JSON.
#include "flood.h"
#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace mortix_tool {

namespace {

// Past this many signatures, those with nothing in their window are dropped.
constexpr size_t kPruneAt = 1024;

constexpr off_t kMaxJsonBytes = 16 << 20;

} // namespace

// An entry exactly one interval old is already out: with 60 s, a crash stored at 100 counts at 159
// and is gone at 160. The loop stops at the first entry still inside, so times must run oldest
// first.
void FloodGate::expire(Window *w, int64_t now) const
{
    while (!w->times.empty() && now - w->times.front() >= static_cast<int64_t>(interval_))
        w->times.pop_front();
}

// Dropping a window also forgets its newest_id, so newest() then gives "" for that signature. With
// flood control off no times are kept, so reaching the limit clears every window.
void FloodGate::prune(int64_t now)
{
    if (windows_.size() < kPruneAt)
        return;
    for (auto it = windows_.begin(); it != windows_.end();) {
        expire(&it->second, now);
        it = it->second.times.empty() ? windows_.erase(it) : std::next(it);
    }
}

void FloodGate::seed(const std::vector<SpoolCrash> &crashes)
{
    for (const SpoolCrash &c : crashes)
        if (!c.signature.empty())
            stored(c.signature, c.time, c.id);
}

// Records nothing: a crash counts toward the burst once the caller reports it through stored().
bool FloodGate::admit(const std::string &signature, int64_t now)
{
    if (interval_ == 0 || burst_ == 0)
        return true;
    const auto it = windows_.find(signature);
    if (it == windows_.end())
        return true;
    expire(&it->second, now);
    return it->second.times.size() < burst_;
}

void FloodGate::stored(const std::string &signature, int64_t now, const std::string &id)
{
    // Must come before the reference below is taken, since pruning may erase this very window.
    prune(now);
    Window &w = windows_[signature];
    if (interval_ != 0 && burst_ != 0) {
        w.times.push_back(now);
        while (w.times.size() > burst_)
            w.times.pop_front();
    }
    // An older time leaves the newest id alone; on a tie the later call wins.
    if (w.newest_id.empty() || now >= w.newest_time) {
        w.newest_id = id;
        w.newest_time = now;
    }
}

std::string FloodGate::newest(const std::string &signature) const
{
    const auto it = windows_.find(signature);
    return it == windows_.end() ? std::string() : it->second.newest_id;
}

bool count_repeat(int dirfd, const std::string &id, int64_t seen, const PublishFn &publish, std::string *err)
{
    const std::string name = id + ".json";
    // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps a FIFO of that name from hanging the open
    // before S_ISREG turns it down.
    const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *err = "cannot open " + name + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    struct stat st;
    // Cleared so that a refusal by type or size, which sets no errno, is reported without a stale
    // reason.
    errno = 0;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxJsonBytes;
    if (ok) {
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
        ok = n == 0;
    }
    const int read_errno = errno;
    close(fd);
    if (!ok) {
        *err = "cannot read " + name + (read_errno != 0 ? std::string(": ") + std::strerror(read_errno) : "");
        return false;
    }
    // With exceptions off, bad JSON gives a discarded value, which is not an object either.
    auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!doc.is_object()) {
        *err = name + " is not a JSON object";
        return false;
    }
    uint64_t repeats = 0;
    const auto r = doc.find("repeats");
    if (r != doc.end() && r->is_number_unsigned())
        repeats = r->get<uint64_t>();
    doc["repeats"] = repeats + 1;
    doc["last_seen"] = rfc3339_utc(static_cast<time_t>(seen));
    // Invalid UTF-8 is replaced here; the default handler would throw.
    std::string out = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (!text.empty() && text.back() == '\n')
        out += '\n';
    return publish(dirfd, name, out, err);
}

} // namespace mortix_tool
