// The look before sleeping: a thread about to block for a datagram or an
// event first keeps looking for a short budget, so that an answer that
// comes within microseconds does not cost it a wake-up (20-35 us when the
// waker runs on another CPU). It pays only where waits are short, as on
// loopback or a fast LAN; on a link with a long round trip (Wi-Fi, 1-10 ms)
// or after idle the thread must block at once, or it burns the budget and
// catches nothing.
//
// The rule, one record per waiting place:
// - Every wait is measured from its first look to its result, a blocking
//   one as well, so the record learns whether a look would have caught it
//   (its length within the budget) without having to look. Waits come in
//   runs: a number of short ones, then a long one (an answer in several
//   datagrams, then the next round trip over a slow link; a burst of
//   requests, then idle). For each place in a run (after 0, 1, ...
//   SPIN_RUN_MAX - 1 or more short waits in a row) the record keeps a
//   decaying share of the waits there that ended within the budget.
//   Over a link a wait that a look would catch later than a sleep is worth
//   ends a run too, so that a bulk transfer's completion between two short
//   commands learns apart from them.
// - Over a link (while the process has a connection whose peer is not on
//   this machine) a look must cost no more CPU than the sleep it saves.
//   Per place in the run the record keeps the mean time after which its
//   looks caught (looks only: a blocked wait's length holds the wake-up,
//   which a look does not pay; learnt afresh every SPIN_RELEARN_WAITS
//   waits), a slower share of its waits caught (SPIN_LINK_DECAY), and per
//   place the measured CPU of a sleep: this thread's across its blocking
//   call (system call, switched out and in) and, for events, the setter's
//   wake call, each a decaying mean sampled every SPIN_SAMPLE_EVERY-th time
//   (a thread CPU clock read is a system call of about 0.4 us here, against
//   a sleep of 5-15 us). A look
//   that misses costs the budget and the sleep after it, one that catches
//   its length instead of the sleep, so a wait looks only where
//     caught x catch + missed x budget <= caught x sleep x SPIN_SAVES_PCT %.
//   Catches of 20-85 us against sleeps of 6-20 us (a LAN of 60 us round
//   trips) sleep; datagrams bunched 5-10 us apart by jitter look where
//   nearly every wait catches (at most one miss in 14 waits where a sleep
//   costs 15 us).
// - With every peer on this machine (loopback) the look is judged by its
//   share and length alone: at least SPIN_CATCH_SHARE of the waits caught
//   and their mean length at most SPIN_PAYS_US. There both ends' threads
//   are this machine's and wait for each other in one cycle, so a sleep
//   delays every other look of the cycle by its wake-up: measured, the
//   look lowers the process's CPU per GiB there (writes one by one 13.4 ->
//   12.8 s, reads 8.2 -> 6.0 s) while the CPU weighing let the chain fall
//   to half its rates (each sleep made the next place's catches 40-50 us).
// - A place starts with nothing learnt (every share 0, no sleep measured):
//   it blocks until its waits have shown that they are short.
// The Windows backend does not look (os_win32.cpp, rudp_sock_win32.cpp), so
// it reads no thread CPU clock either (GetThreadTimes is coarse there).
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
// The longest mean wait for which a look pays where every peer is on this
// machine (above); 40 or 60 us cost the loopback chain a fifth of its
// writes or five times its URB round trip.
inline constexpr uint32_t SPIN_PAYS_US = 100;
// The link's rule weighs misses of 1-4 % (each costs the budget, 200 us,
// against the 3-10 us a catch saves), which a share moved by an eighth per
// wait cannot tell apart: its share moves by 1/2^SPIN_LINK_DECAY (64
// waits' memory).
inline constexpr uint32_t SPIN_LINK_DECAY = 6;
// What a caught look saves over a link, in % of a sleep's measured CPU:
// the sleep, no more. Counted at 200 % (for the woken thread's caches and
// its CPU's way out of idle, which the look spares too) the looks still
// cost a 60 us LAN 1.07-1.13 x the CPU per GiB of sleeping.
inline constexpr uint32_t SPIN_SAVES_PCT = 100;
// How often a place forgets its catch times and learns them again by
// looking (under a link's rule): every 16384 waits there (a few seconds
// while data flows: 2500-8000 waits a second on a LAN), so that a place
// whose answers came late for a while (a burst of load) finds them early
// again. Where catches do not pay that costs one catch per place in a run
// each time; four times a second it cost a LAN 7 % more CPU (catches of
// 50-140 us).
inline constexpr uint32_t SPIN_RELEARN_WAITS = 16384;
// One blocking wait (or wake call) in SPIN_SAMPLE_EVERY has its CPU time
// measured, after the first SPIN_SAMPLE_EVERY of a place, which all are.
inline constexpr uint32_t SPIN_SAMPLE_EVERY = 16;
// A blocking wait shorter than this did not sleep (its datagram was there).
inline constexpr uint32_t SPIN_SLEPT_US = 3;
// A catch time not learnt yet.
inline constexpr uint32_t SPIN_UNKNOWN = UINT32_MAX;

struct SPIN_RULE {
    uint32_t run = 0;                     // short waits in a row before the coming one (capped)
    uint32_t caught[SPIN_RUN_MAX] = {};   // per place in the run: share of waits within the budget
    uint32_t short_us[SPIN_RUN_MAX] = {}; // per place: mean length of its waits within the budget
    // per place: mean time after which its looks caught (SPIN_UNKNOWN: none since the last relearning)
    uint32_t catch_ns[SPIN_RUN_MAX] = {SPIN_UNKNOWN, SPIN_UNKNOWN, SPIN_UNKNOWN, SPIN_UNKNOWN, SPIN_UNKNOWN,
                                       SPIN_UNKNOWN, SPIN_UNKNOWN, SPIN_UNKNOWN, SPIN_UNKNOWN, SPIN_UNKNOWN};
    // per place: share of waits within the budget, slower (SPIN_LINK_DECAY)
    uint32_t caught_link[SPIN_RUN_MAX] = {};
    uint32_t relearn_in = SPIN_RELEARN_WAITS; // waits until catch_ns is learnt again
    uint32_t sleep_ns = 0; // mean CPU of this thread across a short blocking wait (0: none measured)
    uint32_t wake_ns = 0;  // events: mean CPU of the setter's wake call (0: none measured)
    uint32_t sleeps = 0;   // blocking waits so far, for sampling
    uint32_t wakes = 0;    // wake calls so far, for sampling
    // The waker is a thread of this process whose wake call is not measured
    // here (a condition variable's notifier): it counts at the mean of the
    // process's measured event wake calls.
    bool waker_here = false;
    bool peer_counted = false; // a connection's record, counted by spin_peer_open
};
static_assert(SPIN_RUN_MAX == 10, "catch_ns's initialiser lists every place");

// Whether the coming wait should look before it sleeps. Always false when
// the environment has KOLU_SPIN=0 (for measuring what the look costs).
bool spin_decide(SPIN_RULE* r);
// How the wait went: its length from its first look to the result
// (SPIN_LONG_US when it timed out), and whether it looked (a look caught
// it if it ended within the budget; its length is then what it cost).
void spin_record(SPIN_RULE* r, uint32_t wait_us, bool looked);
// A measured sleep: the CPU time of the thread across a blocking wait of
// wait_us. Only waits within the budget count (those a look could have
// saved; a long sleep costs more, in deeper idle states), and only those
// that slept (SPIN_SLEPT_US).
void spin_record_sleep(SPIN_RULE* r, uint32_t cpu_ns, uint32_t wait_us);
// A measured wake call of an event's setter.
void spin_record_wake(SPIN_RULE* r, uint32_t cpu_ns);
// The sampling around a blocking wait (sleep) or a wake call (wake): the
// thread's CPU clock when this one is measured, else 0.
uint64_t spin_sleep_begin(SPIN_RULE* r);
uint64_t spin_wake_begin(SPIN_RULE* r);
// The CPU time of the calling thread in nanoseconds (at least 1), and the
// CPU nanoseconds since one such reading.
uint64_t spin_thread_cpu_ns();
uint32_t spin_cpu_since(uint64_t begin);
// A connection's receiving place opens (peer_here: its peer is on this
// machine, a loopback address) and closes: while any open one's peer is
// not here, the link's rule holds for every place of the process.
void spin_peer_open(SPIN_RULE* r, bool peer_here);
void spin_peer_close(SPIN_RULE* r);
// The looks of this process so far: how many, how many caught, and the
// microseconds spent looking (a miss counts the whole budget).
struct SPIN_LOOKS {
    uint64_t looks, caught, look_us;
};
SPIN_LOOKS spin_looks();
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
