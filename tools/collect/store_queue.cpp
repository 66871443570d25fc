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
        const bool fits = jobs_.empty() || (depth_.jobs + 1 <= max_jobs_ && depth_.bytes + job->bytes <= max_bytes_);
        if (!fits && !force)
            return false;
        depth_.jobs += 1;
        depth_.bytes += job->bytes;
        depth_.high_jobs = std::max(depth_.high_jobs, depth_.jobs);
        depth_.high_bytes = std::max(depth_.high_bytes, depth_.bytes);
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
    auto ready = [&] { return !jobs_.empty() || closed_; };
    if (due_ms == 0) {
        cv_.wait(lock, ready);
    } else {
        const uint64_t now = monotonic_ms();
        if (due_ms > now)
            cv_.wait_for(lock, std::chrono::milliseconds(due_ms - now), ready);
    }
    if (jobs_.empty())
        return nullptr;
    std::unique_ptr<StoreJob> job = std::move(jobs_.front());
    jobs_.pop_front();
    depth_.jobs -= 1;
    depth_.bytes -= job->bytes;
    busy_ = true;
    return job;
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
