// The synchronisation primitives under contention, through their public
// calls only: a lock taken while another thread spins for it, a holder that
// locks again at once, semaphores that hand the turn back and forth so that
// every wait sleeps, and waits for two events where the first (the exit) must
// win and a time-out must hold while the waiter looks before it sleeps.
// Each test ends by itself: an exchange that stalls is freed by a watchdog
// that counts what it had to free.
#include "kolu/rudp/os.h"
#include "tests/os/os_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Handle {
    os_handle h = nullptr;
    ~Handle() { os_handle_close(h); }
};

// Under Wine every wait is a round trip to the wine server: fewer rounds
// there, enough to interleave the threads thousands of times.
#ifdef _WIN32
constexpr int SCALE = 1;
#else
constexpr int SCALE = 10;
#endif

// Ends an exchange that has made no progress for STALL_MS by releasing what
// its threads wait for, and counts how often it had to.
class Watchdog {
public:
    static constexpr uint32_t STALL_MS = 5000;
    template <class Progress, class Free>
    Watchdog(Progress progress, Free free_them)
        : thread_([this, progress, free_them] {
              long last = progress();
              auto since = std::chrono::steady_clock::now();
              while (!done_) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  const long now = progress();
                  if (now != last) {
                      last = now;
                      since = std::chrono::steady_clock::now();
                  } else if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(STALL_MS)) {
                      rescues_++;
                      free_them();
                      since = std::chrono::steady_clock::now();
                  }
              }
          })
    {
    }
    ~Watchdog() { stop(); }
    // Ends the watch; the number of rescues.
    int stop()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        return rescues_;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<int> rescues_{0};
    std::thread thread_;
};

} // namespace

// ---- mutex -----------------------------------------------------------------

// One thread holds the mutex almost all the time: it unlocks and locks
// again at once, as the sender does segment after segment. The others must
// still get in, each its full count, long before that holder runs out of
// rounds, and the mutex excludes throughout (each taker also locks again
// while it holds it, as the owner may).
TEST(OsContention, AHolderThatLocksAgainAtOnceLetsTheOthersIn)
{
    Handle m;
    ASSERT_EQ(os_mutex_init(&m.h), 0);
    constexpr int TAKERS = 3, TAKES = 300 * SCALE;
    constexpr long HOLDER_CAP = 20000000L; // rounds of the holder at most
    long counter = 0;                      // plain: only the mutex guards it
    std::atomic<int> inside{0}, overlaps{0}, takers_done{0};
    auto critical = [&] {
        if (inside.fetch_add(1) != 0)
            overlaps.fetch_add(1);
        ++counter;
        inside.fetch_sub(1);
    };
    long holder_rounds = 0;
    std::thread holder([&] {
        while (takers_done.load(std::memory_order_relaxed) < TAKERS && holder_rounds < HOLDER_CAP) {
            ASSERT_EQ(os_mutex_lock(m.h), 0);
            critical();
            ++holder_rounds;
            ASSERT_EQ(os_mutex_unlock(m.h), 0);
        }
    });
    std::vector<std::thread> takers;
    for (int t = 0; t < TAKERS; ++t)
        takers.emplace_back([&] {
            for (int i = 0; i < TAKES; ++i) {
                ASSERT_EQ(os_mutex_lock(m.h), 0);
                ASSERT_EQ(os_mutex_lock(m.h), 0);
                critical();
                ASSERT_EQ(os_mutex_unlock(m.h), 0);
                ASSERT_EQ(os_mutex_unlock(m.h), 0);
            }
            takers_done.fetch_add(1);
        });
    for (auto& t : takers)
        t.join();
    holder.join();
    EXPECT_EQ(takers_done.load(), TAKERS);
    EXPECT_LT(holder_rounds, HOLDER_CAP) << "the takers got in only once the holder had stopped";
    EXPECT_EQ(counter, holder_rounds + long{TAKERS} * TAKES);
    EXPECT_EQ(overlaps.load(), 0);
}

// ---- semaphore -------------------------------------------------------------

// Pairs of threads hand the turn over through two semaphores each, so
// nearly every wait finds the count spent and sleeps, and every release has
// to wake a sleeper that is just going to sleep: a wake-up lost between a
// sleeper's last look and its sleep stalls its pair (the watchdog frees it
// and counts it). Several pairs at once, for more such moments per second.
TEST(OsContention, SemaphoresHandingTheTurnOverLoseNoWakeup)
{
    constexpr int PAIRS = 4, ROUNDS = 3000 * SCALE;
    Handle a[PAIRS], b[PAIRS];
    for (int p = 0; p < PAIRS; ++p) {
        ASSERT_EQ(os_sema_init(&a[p].h, 0), 0);
        ASSERT_EQ(os_sema_init(&b[p].h, 0), 0);
    }
    std::atomic<long> steps{0}, answered{0}, asked{0};
    Watchdog dog([&] { return steps.load(); },
                 [&] {
                     for (int p = 0; p < PAIRS; ++p) {
                         os_sema_release(a[p].h);
                         os_sema_release(b[p].h);
                     }
                 });
    std::vector<std::thread> threads;
    for (int p = 0; p < PAIRS; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < ROUNDS; ++i) {
                ASSERT_EQ(os_sema_wait(a[p].h), 0);
                answered.fetch_add(1);
                steps.fetch_add(1);
                ASSERT_EQ(os_sema_release(b[p].h), 0);
            }
        });
        threads.emplace_back([&, p] {
            for (int i = 0; i < ROUNDS; ++i) {
                ASSERT_EQ(os_sema_release(a[p].h), 0);
                ASSERT_EQ(os_sema_wait(b[p].h), 0);
                asked.fetch_add(1);
                steps.fetch_add(1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(dog.stop(), 0) << "a wake-up was lost";
    EXPECT_EQ(answered.load(), long{PAIRS} * ROUNDS);
    EXPECT_EQ(asked.load(), long{PAIRS} * ROUNDS);
}

// Several releases at once wake as many sleepers, round after round: each
// round every consumer sleeps on the spent count before the producer
// releases them all with one call.
TEST(OsContention, AReleaseOfManyWakesAsManySleepersEachRound)
{
    Handle work, back;
    ASSERT_EQ(os_sema_init(&work.h, 0), 0);
    ASSERT_EQ(os_sema_init(&back.h, 0), 0);
    constexpr int CONSUMERS = 4, ROUNDS = 200 * SCALE;
    std::atomic<long> taken{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < CONSUMERS; ++c)
        consumers.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                ASSERT_EQ(os_sema_wait(work.h), 0);
                taken.fetch_add(1);
                ASSERT_EQ(os_sema_release(back.h), 0);
            }
        });
    Watchdog dog([&] { return taken.load(); },
                 [&] {
                     os_sema_release_n(work.h, CONSUMERS);
                     os_sema_release_n(back.h, CONSUMERS);
                 });
    for (int i = 0; i < ROUNDS; ++i) {
        ASSERT_EQ(os_sema_release_n(work.h, CONSUMERS), 0);
        for (int c = 0; c < CONSUMERS; ++c)
            ASSERT_EQ(os_sema_wait(back.h), 0);
    }
    for (auto& t : consumers)
        t.join();
    EXPECT_EQ(dog.stop(), 0) << "a wake-up was lost";
    EXPECT_EQ(taken.load(), long{CONSUMERS} * ROUNDS);
}

// ---- waits for two events --------------------------------------------------

// A waiter whose waits have been short looks before it sleeps. The exit
// event and then a data event are set while it looks: whether it notices
// exit alone or both, exit (the first of the pair) is what the wait
// returns, since data was never set before exit in that round.
TEST(OsContention, TheExitEventWinsWhenBothAreSetDuringTheLook)
{
    constexpr int ROUNDS = 50 * SCALE;
    Handle exit, data;
    ASSERT_EQ(os_event_init(&exit.h, 1, 0), 0);
    ASSERT_EQ(os_event_init(&data.h, 0, 0), 0);
    std::atomic<int> ready{-1}, done{-1}, next{0};
    std::vector<int> results(ROUNDS, -2);
    std::thread waiter([&] {
        for (int r = 0; r < ROUNDS; ++r) {
            while (next.load() != r)
                std::this_thread::yield();
            // Short waits first: the data is there when each begins.
            for (int k = 0; k < 3; ++k) {
                os_event_set(data.h);
                EXPECT_EQ(os_event_wait2(exit.h, data.h, 1000), 1);
            }
            ready = r;
            results[static_cast<size_t>(r)] = os_event_wait2(exit.h, data.h, 20000);
            done = r;
        }
    });
    for (int r = 0; r < ROUNDS; ++r) {
        while (ready.load() != r)
            std::this_thread::yield();
        EXPECT_EQ(os_event_set(exit.h), 0);
        EXPECT_EQ(os_event_set(data.h), 0);
        ASSERT_TRUE(ostest::wait_until([&] { return done.load() == r; }, 30000));
        EXPECT_EQ(os_event_reset(exit.h), 0);
        EXPECT_EQ(os_event_reset(data.h), 0);
        next = r + 1;
    }
    waiter.join();
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), ROUNDS) << "data was picked while exit was set";
}

// Waits whose events come at once look before they sleep; a wait with a
// time-out that nothing ends must still last its full time, counted from
// its first look (the look included, not added), and report the time-out;
// and an event set during such a wait ends it.
TEST(OsContention, ATimeOutHoldsWhileTheWaiterLooksBeforeSleeping)
{
    Handle e, other;
    ASSERT_EQ(os_event_init(&e.h, 0, 0), 0);
    ASSERT_EQ(os_event_init(&other.h, 0, 0), 0);
    for (uint32_t timeout : {1u, 5u, 30u}) {
        SCOPED_TRACE(timeout);
        for (int i = 0; i < 5; ++i) {
            // Short waits: the event is set when the wait begins.
            ASSERT_EQ(os_event_set(e.h), 0);
            ASSERT_EQ(os_event_wait2(e.h, other.h, 1000), 0);
        }
        int rc = -2;
        const long long ms = ostest::elapsed_ms([&] { rc = os_event_wait2(e.h, other.h, timeout); });
        EXPECT_EQ(rc, OS_WAIT_TIMEOUT);
        EXPECT_GE(ms + 1, static_cast<long long>(timeout)) << "ended before its time";
        EXPECT_LT(ms, 5000) << "the time-out was lost";

        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(os_event_set(other.h), 0);
            ASSERT_EQ(os_event_wait2(e.h, other.h, 1000), 1);
        }
        std::thread setter([&] {
            os_sleep_ms(2);
            os_event_set(other.h);
        });
        EXPECT_EQ(os_event_wait2(e.h, other.h, 20000), 1);
        setter.join();
    }
}
