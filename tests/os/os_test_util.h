// Small helpers for the OS primitive tests.
#pragma once

#include "kolu/rudp/os.h"

#include <chrono>
#include <thread>

namespace ostest {

// Polls pred every millisecond until it holds or timeout_ms passed; the
// result of the last look.
template <class Pred> bool wait_until(Pred pred, uint32_t timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Milliseconds spent in f(), on the steady clock.
template <class F> long long elapsed_ms(F f)
{
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace ostest
