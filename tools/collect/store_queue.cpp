/*
 * Passes crash jobs from one thread to another through a deque bounded by job count and bytes. One
 * mutex guards all the state, and one condition variable serves both pop and wait_idle, hence
 * notify_all throughout. A job goes in by push, is held back by pop while messages keep arriving,
 * and counts as busy until job_done or the next pop.
 */
#include "store_queue.h"

#include <algorithm>
#include <chrono>

#include "device_reader.h"

namespace mortix_tool {

void StoreQueue::set_limits(size_t max_jobs, uint64_t max_bytes)
{
    std::lock_guard<std::mutex> lock(mu_);
    max_jobs_ = max_jobs;
    max_bytes_ = max_bytes;
}

bool StoreQueue::push(std::unique_ptr<StoreJob> &job, bool force)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The empty case admits a job larger than max_bytes_, which could otherwise never enter
        // unforced. With max_jobs_ 256, the 256th job fits and the 257th is refused.
        const bool fits = jobs_.empty() || (depth_.jobs + 1 <= max_jobs_ && depth_.bytes + job->bytes <= max_bytes_);
        if (!fits && !force)
            return false;
        depth_.jobs += 1;
        depth_.bytes += job->bytes;
        depth_.high_jobs = std::max(depth_.high_jobs, depth_.jobs);
        depth_.high_bytes = std::max(depth_.high_bytes, depth_.bytes);
        job->queued_ms = monotonic_ms();
        jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
    return true;
}

std::unique_ptr<StoreJob> StoreQueue::pop(uint64_t due_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    busy_ = false;
    cv_.notify_all();
    // When the front job may go, or 0 for now.
    auto held_until = [&]() -> uint64_t {
        if (closed_ || depth_.jobs * 2 >= max_jobs_ || depth_.bytes * 2 >= max_bytes_)
            return 0;
        const uint64_t quiet = last_message_ms_ + kStoreQuietMs;
        // Queued at 5000 with the last message at 5950, a job goes at min(6050, 6000) = 6000. The
        // caller must have checked that jobs_ is not empty.
        return std::min(quiet, jobs_.front()->queued_ms + kStoreDeferMs);
    };
    for (;;) {
        const uint64_t now = monotonic_ms();
        if (!jobs_.empty()) {
            const uint64_t until = held_until();
            if (until <= now)
                break;
            const uint64_t wake = due_ms != 0 ? std::min(due_ms, until) : until;
            // Tested after the break above, so a ready job wins over a passed due time. Past this
            // point wake is later than now, and the unsigned subtraction cannot wrap.
            if (due_ms != 0 && due_ms <= now)
                return nullptr;
            cv_.wait_for(lock, std::chrono::milliseconds(wake - now));
            continue;
        }
        if (closed_ || (due_ms != 0 && due_ms <= now))
            return nullptr;
        if (due_ms == 0)
            cv_.wait(lock);
        else
            cv_.wait_for(lock, std::chrono::milliseconds(due_ms - now));
    }
    std::unique_ptr<StoreJob> job = std::move(jobs_.front());
    jobs_.pop_front();
    depth_.jobs -= 1;
    depth_.bytes -= job->bytes;
    // Set under the same lock as the removal, so wait_idle cannot see an empty queue while this
    // job is still unfinished.
    busy_ = true;
    return job;
}

void StoreQueue::message_read()
{
    std::lock_guard<std::mutex> lock(mu_);
    // No notify is needed: a newer message can only lengthen the hold, which pop recomputes on
    // waking.
    last_message_ms_ = monotonic_ms();
}
void StoreQueue::job_done()
{
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = false;
    cv_.notify_all();
}

void StoreQueue::close()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::deque<std::unique_ptr<StoreJob>> StoreQueue::take_all()
{
    std::lock_guard<std::mutex> lock(mu_);
    std::deque<std::unique_ptr<StoreJob>> all;
    all.swap(jobs_);
    // The high-water marks stay, and so does busy_: a job already popped still holds up wait_idle.
    depth_.jobs = 0;
    depth_.bytes = 0;
    return all;
}

bool StoreQueue::drained()
{
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ && jobs_.empty();
}

StoreQueue::Depth StoreQueue::depth()
{
    std::lock_guard<std::mutex> lock(mu_);
    return depth_;
}

bool StoreQueue::wait_idle(uint64_t deadline_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (jobs_.empty() && !busy_)
            return true;
        const uint64_t now = monotonic_ms();
        if (now >= deadline_ms)
            return false;
        cv_.wait_for(lock, std::chrono::milliseconds(deadline_ms - now));
    }
}

} // namespace mortix_tool
