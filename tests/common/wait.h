// Waiting for a condition in tests and benchmarks: the one polling loop
// they share. Header only, no test framework, so benchmarks use it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace common {

// Polls pred every poll_ms until it holds (true) or ms have passed (false).
// A predicate that has to pump messages does so itself.
template <class Pred> bool wait_until(Pred pred, uint32_t ms, uint32_t poll_ms = 10)
{
    const auto start = std::chrono::steady_clock::now();
    while (!pred()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(ms))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return true;
}

} // namespace common
