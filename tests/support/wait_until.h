// Polls a condition of a child process's doing, with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace mortix_test {

// True once done() holds, false when it still does not after seconds.
inline bool wait_until(const std::function<bool()> &done, int seconds = 20)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace mortix_test
