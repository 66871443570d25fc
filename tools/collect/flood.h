// Flood control: at most a burst of crashes per signature is stored in
// full within an interval; the rest are counted on the newest stored one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "retention.h"

namespace mortix_tool {

class FloodGate {
public:
    // interval_sec or burst 0: every crash is stored.
    FloodGate(uint64_t interval_sec, uint64_t burst) : interval_(interval_sec), burst_(burst) {}

    // Restores the window from the spool after a restart.
    void seed(const std::vector<SpoolCrash> &crashes);

    // Whether a crash of this signature at time now is stored in full.
    bool admit(const std::string &signature, int64_t now);

    // The caller stored crash id of this signature at time now.
    void stored(const std::string &signature, int64_t now, const std::string &id);

    // The newest stored crash of the signature, or "" if none is known.
    std::string newest(const std::string &signature) const;

private:
    struct Window {
        std::deque<int64_t> times; // stored within the interval, oldest first
        std::string newest_id;
        int64_t newest_time = 0;
    };
    void expire(Window *w, int64_t now) const;
    void prune(int64_t now);

    uint64_t interval_;
    uint64_t burst_;
    std::unordered_map<std::string, Window> windows_;
};

// Writes name's new content into the spool atomically, or says why not.
using PublishFn = std::function<bool(int dirfd, const std::string &name, const std::string &content, std::string *err)>;

// Counts one more suppressed crash at time seen on crash id: bumps
// "repeats" and sets "last_seen" in ID.json, published through publish.
bool count_repeat(int dirfd, const std::string &id, int64_t seen, const PublishFn &publish, std::string *err);

} // namespace mortix_tool
