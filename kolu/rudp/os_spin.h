// The look before sleeping: a thread about to block for a datagram or an
// event first keeps looking for a short budget, so that an answer that
// comes within microseconds does not cost it a wake-up (20-35 us when the
// waker runs on another CPU). It pays only where waits are short, as on
// loopback or a fast LAN; on a link with a long round trip (Wi-Fi, 1-5 ms)
// or after idle the thread must block at once, or it burns the budget and
// catches nothing.
//
// The rule, one record per waiting place:
// - A wait spins only if the last wait of that place ended within the
//   budget. Every wait measures its length from its first look to the
//   result, a blocking one as well, so a place whose waits turn short again
//   starts spinning again, and one that was idle (its last wait ended by a
//   time-out or a long sleep) blocks at once.
// - A spin that catches nothing makes the following waits block at once:
//   1 after the first such miss, then twice as many after each further miss
//   (3, 7, ... up to SPIN_BACKOFF_MAX); a spin that catches resets this. So
//   a pattern of a short wait followed by a long one (an answer in two
//   datagrams over a slow link) cannot make every round trip burn a budget.
#pragma once

#include <cstdint>
#include <thread>

// How long one look before sleeping lasts at most. A waiting thread's wait
// spans the whole cycle it takes no part in (the peer's answer, the host's
// next request: 50-200 us on loopback here), so a budget that covers only a
// wake-up (50 us) would miss most waits.
inline constexpr uint32_t SPIN_BUDGET_US = 200;
inline constexpr uint32_t SPIN_BACKOFF_MAX = 63;     // most waits blocked at once after a spin that missed
inline constexpr uint32_t SPIN_LONG_US = UINT32_MAX; // a wait not measured yet, or one that timed out

struct SPIN_RULE {
    uint32_t last_wait_us = SPIN_LONG_US; // the last wait's length
    uint32_t backoff = 0;                 // waits blocked at once after the last miss; 0 after a catch
    uint32_t skip = 0;                    // waits still to block at once
};

// Whether the coming wait should look before it sleeps (counts a skipped
// wait down).
bool spin_decide(SPIN_RULE* r);
// How the wait went: whether it spun, and its length from its first look
// to the result (SPIN_LONG_US when it timed out).
void spin_record(SPIN_RULE* r, bool spun, uint32_t wait_us);
// One step of a spin: tells the processor that this is a spin-wait loop.
inline void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
// A monotonic clock in microseconds, for the budget and the wait lengths.
uint64_t spin_clock_us();
// Microseconds since start (a spin_clock_us reading), as spin_record takes them.
uint32_t spin_since(uint64_t start);

// Looks at done() until it holds or the budget since start is spent. It
// yields the processor now and then: a thread woken onto this CPU while it
// spins (the one that will end the wait, perhaps) runs at once instead of
// after the budget or the next scheduler tick.
template <class F> void spin_until(F done, uint64_t start)
{
    for (uint32_t i = 1;; ++i) {
        if (done() || spin_clock_us() - start >= SPIN_BUDGET_US)
            return;
        if (i % 64 == 0)
            std::this_thread::yield();
        else
            spin_pause();
    }
}
