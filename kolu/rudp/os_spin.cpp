/*
 * Feeds each wait's measured outcome, stored by spin_record, into spin_decide's next choice
 * between spinning and blocking.
 */
#include "kolu/rudp/os_spin.h"

#include <chrono>

bool spin_decide(SPIN_RULE* r)
{
    if (r->skip != 0) {
        r->skip--;
        return false;
    }
    // A fresh record holds SPIN_LONG_US, which fails this test, so its first wait blocks.
    return r->last_wait_us <= SPIN_BUDGET_US;
}

void spin_record(SPIN_RULE* r, bool spun, uint32_t wait_us)
{
    r->last_wait_us = wait_us;
    if (!spun)
        return;
    if (wait_us <= SPIN_BUDGET_US) {
        r->backoff = 0;
        return;
    }
    const uint32_t next = r->backoff * 2 + 1;
    r->backoff = next < SPIN_BACKOFF_MAX ? next : SPIN_BACKOFF_MAX;
    r->skip = r->backoff;
}

uint64_t spin_clock_us()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t spin_since(uint64_t start)
{
    const uint64_t d = spin_clock_us() - start;
    // Clamped because a plain cast would wrap after about 71 minutes and make a long wait look
    // short.
    return d >= SPIN_LONG_US ? SPIN_LONG_US : static_cast<uint32_t>(d);
}
