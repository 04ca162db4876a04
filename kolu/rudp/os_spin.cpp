#include "kolu/rudp/os_spin.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

bool spin_enabled()
{
    // Read once: the switch is for a whole measured run, not for turning
    // the look on and off while waits are under way.
    static const bool on = [] {
        const char* v = std::getenv("KOLU_SPIN");
        return !(v && std::strcmp(v, "0") == 0);
    }();
    return on;
}

bool spin_decide(const SPIN_RULE* r)
{
    return r->caught[r->run] >= SPIN_CATCH_SHARE && r->short_us[r->run] <= SPIN_PAYS_US && spin_enabled();
}

void spin_record(SPIN_RULE* r, uint32_t wait_us)
{
    const bool short_wait = wait_us <= SPIN_BUDGET_US;
    uint32_t& e = r->caught[r->run];
    if (short_wait) {
        e += (SPIN_ONE - e) >> SPIN_DECAY;
        uint32_t& m = r->short_us[r->run];
        m = m - (m >> SPIN_DECAY) + (wait_us >> SPIN_DECAY);
    } else
        e -= e >> SPIN_DECAY;
    if (!short_wait)
        r->run = 0;
    else if (r->run + 1 < SPIN_RUN_MAX)
        r->run++;
}

uint64_t spin_clock_us()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t spin_since(uint64_t start)
{
    const uint64_t d = spin_clock_us() - start;
    return d >= SPIN_LONG_US ? SPIN_LONG_US : static_cast<uint32_t>(d);
}
