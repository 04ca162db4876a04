#include "kolu/rudp/os_spin.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

namespace {

// Open connections whose peer is not on this machine (spin_peer_open).
std::atomic<int32_t> g_remote_peers{0};

// The mean wake call of the process's events, for waits whose waker is not
// measured (SPIN_RULE::waker_here). Setters race on it only to lose one
// sample now and then.
std::atomic<uint32_t> g_wake_ns{0};

// Moves a decaying mean by 1/2^SPIN_DECAY of the distance to v.
void toward(uint32_t& mean, uint32_t v)
{
    mean = v >= mean ? mean + ((v - mean) >> SPIN_DECAY) : mean - ((mean - v) >> SPIN_DECAY);
}

// A decaying mean of measured nanoseconds, 0 while none: the first sample
// stands alone.
void sample(uint32_t& mean, uint32_t v)
{
    if (mean == 0)
        mean = v ? v : 1;
    else
        toward(mean, v);
}

// Whether this one of count's events is measured: the first
// SPIN_SAMPLE_EVERY all, then every SPIN_SAMPLE_EVERY-th.
bool sampled(uint32_t& count)
{
    const uint32_t n = count;
    if (count < UINT32_MAX)
        count++;
    return n < SPIN_SAMPLE_EVERY || n % SPIN_SAMPLE_EVERY == 0;
}

// What a sleep at r costs in CPU: its own side and the waker's.
uint64_t sleep_cost(const SPIN_RULE* r)
{
    const uint32_t wake = r->wake_ns      ? r->wake_ns
                          : r->waker_here ? g_wake_ns.load(std::memory_order_relaxed)
                                          : 0;
    return uint64_t(r->sleep_ns) + wake;
}

// Every SPIN_RELEARN_WAITS waits a place forgets its catch times: the next
// wait of each place in the run looks again and tells them afresh.
void relearn(SPIN_RULE* r)
{
    if (r->relearn_in-- != 0)
        return;
    r->relearn_in = SPIN_RELEARN_WAITS - 1;
    for (uint32_t& c : r->catch_ns)
        c = SPIN_UNKNOWN;
}

// The link's rule (os_spin.h): the expected CPU of a look against what it
// saves. In nanoseconds scaled by SPIN_ONE, so the shares need no division.
bool look_pays_over_link(SPIN_RULE* r)
{
    relearn(r);
    if (r->sleep_ns == 0)
        return false; // nothing to weigh against yet
    const uint64_t p = r->caught_link[r->run];
    const uint64_t missed = (SPIN_ONE - p) * SPIN_BUDGET_US * 1000;
    const uint64_t saved = p * sleep_cost(r) * SPIN_SAVES_PCT / 100;
    if (missed > saved)
        return false; // the misses alone cost more
    const uint32_t c = r->catch_ns[r->run];
    return c == SPIN_UNKNOWN || missed + p * c <= saved;
}

bool over_link()
{
    return g_remote_peers.load(std::memory_order_relaxed) > 0;
}

} // namespace

bool spin_decide(SPIN_RULE* r)
{
    if (!spin_enabled())
        return false;
    if (over_link())
        return look_pays_over_link(r);
    return r->caught[r->run] >= SPIN_CATCH_SHARE && r->short_us[r->run] <= SPIN_PAYS_US;
}

namespace {
// What the looks of this process have spent, for measuring (spin_looks).
// Relaxed: a count, read when the work is done.
std::atomic<uint64_t> g_looks{0}, g_caught{0}, g_look_us{0};
} // namespace

SPIN_LOOKS spin_looks()
{
    return {g_looks.load(std::memory_order_relaxed), g_caught.load(std::memory_order_relaxed),
            g_look_us.load(std::memory_order_relaxed)};
}

void spin_record(SPIN_RULE* r, uint32_t wait_us, bool looked)
{
    const bool short_wait = wait_us <= SPIN_BUDGET_US;
    if (looked) {
        g_looks.fetch_add(1, std::memory_order_relaxed);
        g_caught.fetch_add(short_wait ? 1 : 0, std::memory_order_relaxed);
        g_look_us.fetch_add(short_wait ? wait_us : SPIN_BUDGET_US, std::memory_order_relaxed);
    }
    uint32_t& e = r->caught[r->run];
    uint32_t& l = r->caught_link[r->run];
    if (short_wait) {
        e += (SPIN_ONE - e) >> SPIN_DECAY;
        l += (SPIN_ONE - l) >> SPIN_LINK_DECAY;
        uint32_t& m = r->short_us[r->run];
        m = m - (m >> SPIN_DECAY) + (wait_us >> SPIN_DECAY);
    } else {
        e -= e >> SPIN_DECAY;
        l -= l >> SPIN_LINK_DECAY;
    }
    // A look's catch is what it cost; a wait that slept tells nothing of
    // that (its length holds the wake-up). A look that missed where no
    // catch is known yet counts as a catch at the budget's end: the place
    // stops looking until it learns its catches again, instead of missing
    // until its share has dropped.
    uint32_t& c = r->catch_ns[r->run];
    const uint32_t ns = (short_wait ? wait_us : SPIN_BUDGET_US) * 1000;
    if (looked && c == SPIN_UNKNOWN)
        c = ns;
    else if (looked && short_wait)
        toward(c, ns);
    const bool ends_run = !short_wait || (over_link() && r->sleep_ns &&
                                          uint64_t(wait_us) * 1000 * 100 > sleep_cost(r) * SPIN_SAVES_PCT);
    if (ends_run)
        r->run = 0;
    else if (r->run + 1 < SPIN_RUN_MAX)
        r->run++;
}

void spin_record_sleep(SPIN_RULE* r, uint32_t cpu_ns, uint32_t wait_us)
{
    if (wait_us >= SPIN_SLEPT_US && wait_us <= SPIN_BUDGET_US)
        sample(r->sleep_ns, cpu_ns);
}

void spin_record_wake(SPIN_RULE* r, uint32_t cpu_ns)
{
    sample(r->wake_ns, cpu_ns);
    uint32_t all = g_wake_ns.load(std::memory_order_relaxed);
    sample(all, cpu_ns);
    g_wake_ns.store(all, std::memory_order_relaxed);
}

uint64_t spin_sleep_begin(SPIN_RULE* r)
{
    return sampled(r->sleeps) ? spin_thread_cpu_ns() : 0;
}

uint64_t spin_wake_begin(SPIN_RULE* r)
{
    return sampled(r->wakes) ? spin_thread_cpu_ns() : 0;
}

uint64_t spin_thread_cpu_ns()
{
#ifdef _WIN32
    // Not read there: the Windows backend's waits block at once.
    return 1;
#else
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    return ns ? ns : 1;
#endif
}

uint32_t spin_cpu_since(uint64_t begin)
{
    const uint64_t d = spin_thread_cpu_ns() - begin;
    return d > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(d);
}

void spin_peer_open(SPIN_RULE* r, bool peer_here)
{
    if (!peer_here && !r->peer_counted) {
        r->peer_counted = true;
        g_remote_peers.fetch_add(1, std::memory_order_relaxed);
    }
}

void spin_peer_close(SPIN_RULE* r)
{
    if (r->peer_counted) {
        r->peer_counted = false;
        g_remote_peers.fetch_sub(1, std::memory_order_relaxed);
    }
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
