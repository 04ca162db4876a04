// The look before sleeping: a thread about to block for a datagram or an
// event first keeps looking for a short budget, so that an answer that
// comes within microseconds does not cost it a wake-up (20-35 us when the
// waker runs on another CPU). It pays only where waits are short, as on
// loopback or a fast LAN; on a link with a long round trip (Wi-Fi, 1-10 ms)
// or after idle the thread must block at once, or it burns the budget and
// catches nothing.
//
// The rule, one record per waiting place. Every wait is measured from its
// first look to its result, a blocking one as well, so the record learns
// whether a look would have caught each wait (its length within the
// budget) without having to look:
// - Waits come in runs: a number of short ones, then a long one (an answer
//   in several datagrams, then the next round trip over a slow link; a
//   burst of requests, then idle). The record keeps, for each place in a
//   run (after 0, 1, ... SPIN_RUN_MAX - 1 or more short waits in a row), a
//   decaying estimate of the share of waits there that ended within the
//   budget.
// - A wait looks only if the estimate of its place in the current run is
//   at least SPIN_CATCH_SHARE. So a pattern of k short waits and a long one
//   looks for the k short ones and blocks at once before the long one, a
//   place whose waits are long never looks, and one whose waits turn short
//   again starts looking once their share has grown (each wait moves the
//   estimate by SPIN_DECAY of its distance).
// - A look that catches costs the CPU of the whole wait, sleeping costs a
//   wake-up: a place also keeps the decaying mean length of its waits
//   within the budget and looks only while that is at most SPIN_PAYS_US.
//   Datagrams that a slow link paces 80 us or more apart (150 Mbit/s and
//   below) are cheaper to sleep for.
// - A place starts with nothing learnt (every estimate 0): it blocks until
//   its waits have shown that they are short.
#pragma once

#include <cstdint>
#include <thread>

// How long one look before sleeping lasts at most. A waiting thread's wait
// spans the whole cycle it takes no part in (the peer's answer, the host's
// next request: 50-200 us on loopback here), so a budget that covers only a
// wake-up (50 us) would miss most waits.
inline constexpr uint32_t SPIN_BUDGET_US = 200;
inline constexpr uint32_t SPIN_LONG_US = UINT32_MAX; // a wait that timed out
// Places in a run told apart: up to 8 short waits before a long one, and
// one place for all later waits of a longer run.
inline constexpr uint32_t SPIN_RUN_MAX = 10;
// Estimates are fixed-point shares of SPIN_ONE.
inline constexpr uint32_t SPIN_ONE = 1u << 16;
// The share of caught waits from which a place looks: 15 of 16. A look that
// misses costs the whole budget and one that catches saves a wake-up of a
// tenth of it, so a place must catch nearly always to pay.
inline constexpr uint32_t SPIN_CATCH_SHARE = SPIN_ONE / 16 * 15;
// Each wait moves its place's estimate by 1/2^SPIN_DECAY of the distance to
// its outcome: one miss where every wait caught turns the look off there,
// about 20 catches where every wait missed turn it on.
inline constexpr uint32_t SPIN_DECAY = 3;
// The longest mean catch for which looking costs no more CPU than sleeping
// and waking here (a wake-up through the scheduler of a virtual machine,
// both threads' share of it, measured on loopback: looks that caught after
// 100-200 us cost the plain RUDP stream 40 % more CPU per GiB than
// sleeping, with the same rate).
inline constexpr uint32_t SPIN_PAYS_US = 100;

struct SPIN_RULE {
    uint32_t run = 0;                     // short waits in a row before the coming one (capped)
    uint32_t caught[SPIN_RUN_MAX] = {};   // per place in the run: share of waits within the budget
    uint32_t short_us[SPIN_RUN_MAX] = {}; // per place: mean length of its waits within the budget
};

// Whether the coming wait should look before it sleeps. Always false when
// the environment has KOLU_SPIN=0 (for measuring what the look costs).
bool spin_decide(const SPIN_RULE* r);
// How the wait went: its length from its first look to the result
// (SPIN_LONG_US when it timed out), whether or not it looked.
void spin_record(SPIN_RULE* r, uint32_t wait_us);
// Whether the look is on for this process (KOLU_SPIN, read once).
bool spin_enabled();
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
