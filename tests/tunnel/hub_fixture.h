// What the tunnel tests share: the test hub with its host side (the PC's
// USB stack), the library's driver handle on it, devices to plug in, and
// waiting without tight time limits.
#pragma once

#include "kolu.h"
#include "kolu/rudp/os.h"
#include "softhub/host/softhub_host.h"
#include "tests/common/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace tt {

// Generous: only a broken part takes this long.
inline constexpr uint32_t WAIT_MS = 15000;

// A device as a server lists it: ids, descriptor fields, texts and n
// interfaces (class 8, numbered from 4 so that a rewrite shows).
_KOLU_DEVICE make_device(uint32_t device_id, uint16_t vid, uint16_t pid, int interfaces = 1);

// Milliseconds since start.
inline uint32_t ms_since(std::chrono::steady_clock::time_point start)
{
    return uint32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

// Polls pred every 5 ms until it holds or timeout_ms has passed.
template <class Pred> bool wait_until(Pred pred, uint32_t timeout_ms = WAIT_MS)
{
    return common::wait_until(pred, timeout_ms, 5);
}

// HubFaults with the fields that fn sets, the rest zero.
template <class Fn> softhub::HubFaults faults_of(Fn fn)
{
    softhub::HubFaults f{};
    fn(f);
    return f;
}

// The hub reset to its defaults, the driver handle open on it, forced
// unplugs allowed, the log cleared.
class HubTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void faults(const softhub::HubFaults& f);
    softhub::HubStats stats();
    std::vector<softhub::HubDeviceInfo> devices();

    softhub::Host* host = nullptr;
};

} // namespace tt
