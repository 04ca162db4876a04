// The multimedia timer twin: period on average, and no tick after a kill.
#include "kolu/rudp/os.h"
#include "kolu/tunnel/mmtimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

// Shared between the test and the timer's callback, hence the atomics. It lives on the test's
// stack, so the timer must be dead before the test returns.
struct Counter {
    std::atomic<int> ticks{0};
    std::atomic<int> in_tick{0};
    std::atomic<int> overlaps{0};
    std::atomic<uint32_t> self_kill{0}; // kill this id from the tick
    static void proc(void* ctx)
    {
        auto* c = static_cast<Counter*>(ctx);
        // fetch_add returns the value before the add; anything but 0 means another tick is still
        // inside proc.
        if (c->in_tick.fetch_add(1) != 0)
            c->overlaps++;
        c->ticks++;
        // Stretches the tick so that an overlap, or a kill that doesn't wait, has time to show.
        os_sleep_ms(1);
        c->in_tick--;
        // exchange takes the id and leaves 0, so one tick does the kill and later ones skip it.
        if (uint32_t id = c->self_kill.exchange(0))
            mm_timer_kill(id);
    }
};

TEST(MmTimer, CapabilitiesAndResolution)
{
    MM_TIMECAPS caps{};
    ASSERT_EQ(mm_get_dev_caps(&caps), 0);
    EXPECT_GE(caps.wPeriodMin, 1u);
    EXPECT_LE(caps.wPeriodMin, 9u) << "fine enough for a 9 ms clock";
    EXPECT_GE(caps.wPeriodMax, 10u);
    EXPECT_EQ(mm_begin_period(caps.wPeriodMin), 0);
    EXPECT_EQ(mm_end_period(caps.wPeriodMin), 0);
}

TEST(MmTimer, PeriodicTicksOnAverageAndNoneAfterTheKill)
{
    Counter c;
    MM_TIMER t{Counter::proc, &c};
    MM_TIMECAPS caps{};
    ASSERT_EQ(mm_get_dev_caps(&caps), 0);
    mm_begin_period(caps.wPeriodMin);
    auto start = std::chrono::steady_clock::now();
    uint32_t id = mm_timer_start(9, caps.wPeriodMin, &t);
    ASSERT_NE(id, 0u);
    os_sleep_ms(900);
    mm_timer_kill(id);
    // Measured rather than assumed to be 900, because the sleep may overrun; the bounds below grow
    // with it. At 900 ms they are more than 33 and fewer than 200 ticks.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    mm_end_period(caps.wPeriodMin);
    const int ticks = c.ticks.load();
    // About ms / 9; generous both ways, the point is "periodic, roughly 9 ms".
    EXPECT_GT(ticks, int(ms / 9 / 3));
    EXPECT_LT(ticks, int(ms / 9 * 2));
    EXPECT_EQ(c.overlaps.load(), 0);
    EXPECT_EQ(c.in_tick.load(), 0) << "the kill waited for the tick under way";
    os_sleep_ms(50);
    EXPECT_EQ(c.ticks.load(), ticks) << "no tick after the kill returned";
    mm_timer_kill(id); // a second kill of the same id is harmless
    mm_timer_kill(0);
}

TEST(MmTimer, KilledFromItsOwnTick)
{
    Counter c;
    MM_TIMER t{Counter::proc, &c};
    uint32_t id = mm_timer_start(5, 1, &t);
    ASSERT_NE(id, 0u);
    // The id is known only once the timer runs, so earlier ticks find 0 and carry on.
    c.self_kill.store(id);
    // Waits up to about 2 seconds (400 times 5 ms) for a tick to take the id.
    for (int i = 0; i < 400 && c.self_kill.load() != 0; ++i)
        os_sleep_ms(5);
    ASSERT_EQ(c.self_kill.load(), 0u) << "the tick ran and killed its timer";
    // self_kill turns 0 just before the kill is called, so let that call finish before sampling
    // the count.
    os_sleep_ms(30);
    const int ticks = c.ticks.load();
    os_sleep_ms(60);
    EXPECT_EQ(c.ticks.load(), ticks) << "no tick after killing itself";
}

TEST(MmTimer, RefusesAPeriodOutsideTheCapabilities)
{
    Counter c;
    MM_TIMER t{Counter::proc, &c};
    // Period 0 lies below wPeriodMin, and the returned id 0 means that no timer was started.
    EXPECT_EQ(mm_timer_start(0, 1, &t), 0u);
}

} // namespace
