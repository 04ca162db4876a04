// POSIX: a periodic timer is a thread of its own that sleeps to absolute
// deadlines on the monotonic clock (steady_clock), so late wake-ups do not
// add up to drift. The system timer resolution has no counterpart here.
#include "kolu/tunnel/mmtimer.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using mm_clock = std::chrono::steady_clock;

// What the system reports on Windows: 1 ms to 1000 s.
constexpr uint32_t PERIOD_MIN = 1;
constexpr uint32_t PERIOD_MAX = 1000000;

struct timer_rec {
    const MM_TIMER* t = nullptr;
    std::chrono::milliseconds period{0};
    std::mutex m;
    std::condition_variable cv;
    bool cancel = false;
    std::thread th;
};

// The running timers. Never destroyed: a thread that ended its own timer
// may still be finishing its last tick while the process exits.
struct timer_table {
    std::mutex lock; // the map and the next identifier
    std::unordered_map<uint32_t, std::shared_ptr<timer_rec>> timers;
    uint32_t next_id = 0;
};
timer_table& table()
{
    static timer_table* t = new timer_table;
    return *t;
}

void timer_run(std::shared_ptr<timer_rec> r)
{
    auto next = mm_clock::now() + r->period;
    for (;;) {
        {
            // Also the start gate: the starter holds the lock until th is set.
            std::unique_lock lk(r->m);
            if (r->cv.wait_until(lk, next, [&] { return r->cancel; }))
                return;
        }
        r->t->proc(r->t->ctx);
        next += r->period;
        // A tick that came very late yields one call, not a burst: skip the
        // deadlines already passed, keeping the phase.
        auto now = mm_clock::now();
        while (next <= now)
            next += r->period;
    }
}

} // namespace

int mm_get_dev_caps(MM_TIMECAPS* caps)
{
    caps->wPeriodMin = PERIOD_MIN;
    caps->wPeriodMax = PERIOD_MAX;
    return 0;
}

int mm_begin_period(uint32_t period_ms)
{
    return period_ms >= PERIOD_MIN && period_ms <= PERIOD_MAX ? 0 : -1;
}

int mm_end_period(uint32_t period_ms)
{
    return mm_begin_period(period_ms);
}

uint32_t mm_timer_start(uint32_t period_ms, uint32_t, const MM_TIMER* t)
{
    if (!t || !t->proc || period_ms < PERIOD_MIN || period_ms > PERIOD_MAX)
        return 0;
    auto r = std::make_shared<timer_rec>();
    r->t = t;
    r->period = std::chrono::milliseconds(period_ms);
    timer_table& tt = table();
    std::lock_guard g(tt.lock);
    uint32_t id;
    do {
        id = ++tt.next_id;
    } while (id == 0 || tt.timers.count(id));
    {
        std::lock_guard lk(r->m);
        try {
            r->th = std::thread(timer_run, r);
        } catch (...) {
            return 0;
        }
    }
    tt.timers.emplace(id, std::move(r));
    return id;
}

void mm_timer_kill(uint32_t id)
{
    std::shared_ptr<timer_rec> r;
    {
        timer_table& tt = table();
        std::lock_guard g(tt.lock);
        auto it = tt.timers.find(id);
        if (it == tt.timers.end())
            return;
        r = std::move(it->second);
        tt.timers.erase(it);
    }
    {
        std::lock_guard lk(r->m);
        r->cancel = true;
    }
    r->cv.notify_all();
    // From its own tick the thread cannot wait for itself: it ends once the
    // tick returns, holding its record until then.
    if (r->th.get_id() == std::this_thread::get_id())
        r->th.detach();
    else
        r->th.join();
}

uint64_t mm_thread_current()
{
#ifdef __linux__
    return static_cast<uint64_t>(syscall(SYS_gettid));
#else
    return 1;
#endif
}

// THREAD_PRIORITY_TIME_CRITICAL: well above the HIGHEST of the OS
// primitives (two nice steps); Linux threads carry their own nice value.
void mm_thread_time_critical(uint64_t thread)
{
#ifdef __linux__
    errno = 0;
    int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (errno != 0)
        return;
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(thread), base - 10);
#else
    (void)thread;
#endif
}
