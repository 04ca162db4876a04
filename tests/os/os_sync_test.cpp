// Mutexes, counting semaphores and events, on the real platform objects.
#include "kolu/rudp/os.h"
#include "tests/common/log_capture.h"
#include "tests/os/os_test_util.h"

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

// A handle that is closed at the end of the test.
struct Handle {
    os_handle h = nullptr;
    // Runs on every way out of a test, including the early return of a failed ASSERT, when h may
    // still be null; os_handle_close accepts that. The struct must not be copied, as both copies
    // would close the same handle.
    ~Handle() { os_handle_close(h); }
};

} // namespace

// ---- mutex -----------------------------------------------------------------

TEST(OsMutex, ExcludesUnderContention)
{
    Handle m;
    ASSERT_EQ(os_mutex_init(&m.h), 0);
    constexpr int THREADS = 4, ROUNDS = 20000;
    long counter = 0; // plain on purpose: only the mutex guards it
    std::atomic<int> inside{0}, overlaps{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&] {
            for (int r = 0; r < ROUNDS; ++r) {
                // ASSERT_EQ inside the lambda returns from the lambda only, so a failure ends this
                // thread's rounds while the others carry on.
                ASSERT_EQ(os_mutex_lock(m.h), 0);
                // fetch_add returns the value before the addition, so anything but 0 means another
                // thread is between its lock and unlock at this moment.
                if (inside.fetch_add(1) != 0)
                    overlaps.fetch_add(1);
                ++counter;
                inside.fetch_sub(1);
                ASSERT_EQ(os_mutex_unlock(m.h), 0);
            }
        });
    for (auto& t : threads)
        t.join();
    // 4 threads of 20000 rounds make 80000. Two unguarded increments that interleave would lose
    // one and leave the sum short.
    EXPECT_EQ(counter, long{THREADS} * ROUNDS);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(OsMutex, OwnerMayLockAgainAndMustUnlockAsOften)
{
    testlog::clear();
    Handle m;
    ASSERT_EQ(os_mutex_init(&m.h), 0);
    EXPECT_EQ(os_mutex_lock(m.h), 0);
    EXPECT_EQ(os_mutex_lock(m.h), 0);
    EXPECT_EQ(os_mutex_unlock(m.h), 0);

    // Still held once: another thread cannot take it yet.
    std::atomic<bool> taken{false};
    std::thread other([&] {
        EXPECT_EQ(os_mutex_lock(m.h), 0);
        taken.store(true);
        EXPECT_EQ(os_mutex_unlock(m.h), 0);
    });
    // The full 100 ms must pass without the other thread getting in: two locks and one unlock
    // leave the mutex held once.
    EXPECT_FALSE(ostest::wait_until([&] { return taken.load(); }, 100));
    // The second unlock balances the second lock and has to come from this same thread. Only then
    // can the other thread get past its lock, so the join must follow it.
    EXPECT_EQ(os_mutex_unlock(m.h), 0);
    other.join();
    EXPECT_TRUE(taken.load());
    EXPECT_TRUE(testlog::lines().empty());
}

TEST(OsMutex, UnlockByANonOwnerFails)
{
    // The exact text logged by a failed unlock. The counts below rise by one for each refused call
    // and must not move for a successful one.
    const char* line = "os_mutex_unlock: ReleaseMutex error!\n";
    testlog::clear();
    Handle m;
    ASSERT_EQ(os_mutex_init(&m.h), 0);

    // Never locked.
    EXPECT_EQ(os_mutex_unlock(m.h), -1);
    EXPECT_EQ(testlog::count(line), 1u);

    // Held by another thread.
    std::atomic<bool> locked{false}, release{false};
    // The owner keeps the mutex until release is set, with a limit of 10 seconds so that it ends
    // even if the main thread never gets that far.
    std::thread owner([&] {
        EXPECT_EQ(os_mutex_lock(m.h), 0);
        locked.store(true);
        ostest::wait_until([&] { return release.load(); }, 10000);
        EXPECT_EQ(os_mutex_unlock(m.h), 0);
    });
    ASSERT_TRUE(ostest::wait_until([&] { return locked.load(); }, 5000));
    // The mutex is certainly held here, because locked is set only after the owner's lock
    // returned. The refused call must leave ownership alone, or the owner's own unlock would fail.
    EXPECT_EQ(os_mutex_unlock(m.h), -1);
    EXPECT_EQ(testlog::count(line), 2u);
    release.store(true);
    owner.join();

    // The owner's own unlock went through: the mutex is free again.
    EXPECT_EQ(os_mutex_lock(m.h), 0);
    EXPECT_EQ(os_mutex_unlock(m.h), 0);
    EXPECT_EQ(testlog::count(line), 2u);
}

TEST(OsMutex, AbandonedMutexFailsOnceAndIsNotLeftHeld)
{
    testlog::clear();
    Handle m;
    ASSERT_EQ(os_mutex_init(&m.h), 0);
    std::thread owner([&] { EXPECT_EQ(os_mutex_lock(m.h), 0); }); // ends holding it
    owner.join();

    // Windows gives an abandoned mutex to the next waiter and reports WAIT_ABANDONED. The wrapper
    // has to turn that into -1 and also give the mutex up again, since a caller told of a failure
    // will not unlock it.
    EXPECT_EQ(os_mutex_lock(m.h), -1);
    EXPECT_EQ(testlog::count("os_mutex_lock: WaitForSingleObject error!\n"), 1u);

    // The failed lock did not keep it: another thread takes it at once.
    std::thread next([&] {
        EXPECT_EQ(os_mutex_lock(m.h), 0);
        EXPECT_EQ(os_mutex_unlock(m.h), 0);
    });
    next.join();
    // The one line is from the failed lock above; the abandoned state is reported once and the
    // next lock is an ordinary success.
    EXPECT_EQ(testlog::lines().size(), 1u);
}

// ---- failures on handles that are not of the kind asked for ---------------

struct BadHandleCase {
    const char* name;
    // Each call creates the handles it needs when it runs, so the table of cases holds no platform
    // object while the tests are being registered.
    std::function<int()> call;
    const char* line;
};

// Names the case in test listings.
void PrintTo(const BadHandleCase& c, std::ostream* os)
{
    *os << c.name;
}

class OsBadHandle : public testing::TestWithParam<BadHandleCase> {};

TEST_P(OsBadHandle, FailsWithItsLine)
{
    testlog::clear();
    EXPECT_EQ(GetParam().call(), -1);
    // Compares the whole log, not just one entry. Handles made inside the call are closed before
    // this point, so an extra line from creating or closing them would fail the case as well.
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{GetParam().line});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OsBadHandle,
    testing::Values(BadHandleCase{"MutexLock", [] { return os_mutex_lock(nullptr); },
                                  "os_mutex_lock: WaitForSingleObject error!\n"},
                    BadHandleCase{"MutexUnlock", [] { return os_mutex_unlock(nullptr); },
                                  "os_mutex_unlock: ReleaseMutex error!\n"},
                    BadHandleCase{"SemaWait", [] { return os_sema_wait(nullptr); },
                                  "os_sema_wait: WaitForSingleObject error!\n"},
                    BadHandleCase{"SemaRelease", [] { return os_sema_release(nullptr); },
                                  "os_sema_release: ReleaseSemaphore error!\n"},
                    BadHandleCase{"EventSet", [] { return os_event_set(nullptr); },
                                  "os_event_set: SetEvent error!\n"},
                    BadHandleCase{"EventReset", [] { return os_event_reset(nullptr); },
                                  "os_event_reset: ResetEvent error!\n"},
                    BadHandleCase{"EventWait", [] { return os_event_wait(nullptr, 0); },
                                  "os_event_wait: WaitForSingleObject error!\n"},
                    BadHandleCase{"EventWait2", [] { return os_event_wait2(nullptr, nullptr, 0); },
                                  "os_event_wait2: WaitForMultipleObjects error!\n"},
                    // One event cannot stand for both of a pair.
                    BadHandleCase{"Wait2OnOneEventTwice",
                                  [] {
                                      Handle e;
                                      // Manual-reset and set from the start, so a wait that
                                      // accepted the pair would return 0 at once. The -1 can
                                      // therefore come only from the duplicate handle.
                                      os_event_init(&e.h, 1, 1);
                                      return os_event_wait2(e.h, e.h, 0);
                                  },
                                  "os_event_wait2: WaitForMultipleObjects error!\n"},
                    // A semaphore is not a mutex: the kinds are told apart.
                    BadHandleCase{"SemaphoreAsMutex",
                                  [] {
                                      Handle s;
                                      // The handle is valid and open, so unlike the null cases the
                                      // failure comes from the kind of object behind it.
                                      os_sema_init(&s.h, 1);
                                      return os_mutex_unlock(s.h);
                                  },
                                  "os_mutex_unlock: ReleaseMutex error!\n"}),
    [](const testing::TestParamInfo<BadHandleCase>& i) { return std::string(i.param.name); });

// ---- semaphore -------------------------------------------------------------

struct SemaCountCase {
    int32_t initial;
    // Together with initial this adds up to OS_SEMA_MAX in each case: 1020 + 4 = 1024, and a
    // semaphore that starts full takes 0.
    int32_t releases_ok; // releases that succeed before the maximum is hit
};

// Names the case in test listings.
void PrintTo(const SemaCountCase& c, std::ostream* os)
{
    *os << "initial " << c.initial;
}

class OsSemaCount : public testing::TestWithParam<SemaCountCase> {};

TEST_P(OsSemaCount, ReleasesUpToTheMaximumThenFails)
{
    const char* line = "os_sema_release: ReleaseSemaphore error!\n";
    testlog::clear();
    Handle s;
    ASSERT_EQ(os_sema_init(&s.h, GetParam().initial), 0);
    for (int i = 0; i < GetParam().releases_ok; ++i)
        ASSERT_EQ(os_sema_release(s.h), 0) << "release " << i;
    EXPECT_TRUE(testlog::lines().empty());
    EXPECT_EQ(os_sema_release(s.h), -1);
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{line});

    // The failed release added nothing: exactly OS_SEMA_MAX waits pass.
    for (int i = 0; i < OS_SEMA_MAX; ++i)
        ASSERT_EQ(os_sema_wait(s.h), 0);
    // The waits brought the count down to 0, so there is room again. The earlier refusal was about
    // the count and did not spoil the handle.
    EXPECT_EQ(os_sema_release(s.h), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OsSemaCount,
                         testing::Values(SemaCountCase{0, OS_SEMA_MAX}, SemaCountCase{1020, 4},
                                         SemaCountCase{OS_SEMA_MAX, 0}));

struct SemaReleaseNCase {
    const char* name;
    int32_t initial;
    int32_t n;
    bool ok;
    // initial + n when the release succeeds, and plain initial when it is refused.
    int32_t count_after;
};

void PrintTo(const SemaReleaseNCase& c, std::ostream* os)
{
    *os << c.name;
}

class OsSemaReleaseN : public testing::TestWithParam<SemaReleaseNCase> {};

// All n or nothing: a release that would pass the maximum fails with the
// single-release line and leaves the count as it was.
TEST_P(OsSemaReleaseN, AddsAllOrNothing)
{
    const SemaReleaseNCase& c = GetParam();
    testlog::clear();
    Handle s;
    ASSERT_EQ(os_sema_init(&s.h, c.initial), 0);
    // With initial 1000 and n 25 the sum would be 1025, one above the maximum. The call must fail
    // as a whole and leave 1000, not fill up to 1024.
    EXPECT_EQ(os_sema_release_n(s.h, c.n), c.ok ? 0 : -1);
    const std::vector<std::string> failed{"os_sema_release: ReleaseSemaphore error!\n"};
    EXPECT_EQ(testlog::lines(), c.ok ? std::vector<std::string>{} : failed);

    // The count is exactly count_after: filling up to the maximum from
    // there succeeds, and one more release fails.
    testlog::clear();
    // At the maximum the top-up would be a release of 0, and ReleaseSemaphore accepts only counts
    // above zero, so the step is skipped.
    if (c.count_after < OS_SEMA_MAX) {
        // For the first case this adds 1024 - 23 = 1001. If the real count were higher than
        // count_after, this call would fail; if it were lower, the single release after it would
        // succeed. Passing both pins the count from either side.
        EXPECT_EQ(os_sema_release_n(s.h, OS_SEMA_MAX - c.count_after), 0);
    }
    EXPECT_EQ(os_sema_release(s.h), -1);
    EXPECT_EQ(testlog::lines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OsSemaReleaseN,
    testing::Values(SemaReleaseNCase{"WithinTheMaximum", 3, 20, true, 23},
                    SemaReleaseNCase{"UpToExactlyTheMaximum", 1000, 24, true, OS_SEMA_MAX},
                    SemaReleaseNCase{"AllAtOnceFromZero", 0, OS_SEMA_MAX, true, OS_SEMA_MAX},
                    SemaReleaseNCase{"OneAboveTheMaximum", 1000, 25, false, 1000},
                    SemaReleaseNCase{"AtTheMaximumAlready", OS_SEMA_MAX, 1, false, OS_SEMA_MAX}),
    [](const testing::TestParamInfo<SemaReleaseNCase>& i) { return i.param.name; });

// One release of n lets n blocked waiters through, and no more.
TEST(OsSema, ReleaseNWakesAsManyWaiters)
{
    Handle s;
    ASSERT_EQ(os_sema_init(&s.h, 0), 0);
    constexpr int WAITERS = 4;
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < WAITERS; ++i)
        threads.emplace_back([&] {
            EXPECT_EQ(os_sema_wait(s.h), 0);
            passed.fetch_add(1);
        });
    // With a count of 0 nobody may pass. The 100 ms also give the threads time to reach their
    // wait, so the release meets blocked waiters.
    EXPECT_FALSE(ostest::wait_until([&] { return passed.load() > 0; }, 100));
    EXPECT_EQ(os_sema_release_n(s.h, WAITERS - 1), 0);
    EXPECT_TRUE(ostest::wait_until([&] { return passed.load() == WAITERS - 1; }, 5000));
    // Three releases for four waiters: the last one has to stay blocked until the single release
    // below, without which the joins would never return.
    EXPECT_FALSE(ostest::wait_until([&] { return passed.load() == WAITERS; }, 100));
    EXPECT_EQ(os_sema_release(s.h), 0);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(passed.load(), WAITERS);
}

TEST(OsSema, InitialCountOutsideTheRangeIsRefused)
{
    for (int32_t initial : {-1, OS_SEMA_MAX + 1}) {
        testlog::clear();
        // A recognisable made-up value shows whether a failed init writes to its output. It is a
        // bare os_handle rather than a Handle, so no destructor tries to close it.
        os_handle h = reinterpret_cast<os_handle>(static_cast<uintptr_t>(0x1234));
        EXPECT_EQ(os_sema_init(&h, initial), -1) << initial;
        EXPECT_EQ(h, reinterpret_cast<os_handle>(static_cast<uintptr_t>(0x1234))) << "nothing stored";
        EXPECT_EQ(testlog::lines(), std::vector<std::string>{"os_sema_init: CreateSemaphore error!\n"});
    }
}

TEST(OsSema, WaitBlocksUntilAReleaseAndCountsEachOne)
{
    Handle s;
    ASSERT_EQ(os_sema_init(&s.h, 2), 0);
    // These two waits use up the initial count of 2 without blocking, so the waiter thread starts
    // from 0.
    EXPECT_EQ(os_sema_wait(s.h), 0);
    EXPECT_EQ(os_sema_wait(s.h), 0);

    std::atomic<int> passed{0};
    std::thread waiter([&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(os_sema_wait(s.h), 0);
            passed.fetch_add(1);
        }
    });
    // The count is spent: the waiter stays blocked until each release.
    EXPECT_FALSE(ostest::wait_until([&] { return passed.load() > 0; }, 100));
    // Each release is followed by a wait for its own pass before the next one is made. Releasing
    // all three at once would still reach 3, but would not show that each release lets exactly one
    // wait through.
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(os_sema_release(s.h), 0);
        EXPECT_TRUE(ostest::wait_until([&] { return passed.load() == i; }, 5000));
    }
    waiter.join();
}

TEST(OsSema, ProducersAndConsumersBalance)
{
    Handle s;
    ASSERT_EQ(os_sema_init(&s.h, 0), 0);
    constexpr int PRODUCERS = 3, CONSUMERS = 2, PER_PRODUCER = 300;
    // 3 * 300 / 2 = 450 with no remainder. If these constants change, the division must stay
    // exact, or the consumers take fewer than were released and the final sum does not match. The
    // product, 900, also has to stay below OS_SEMA_MAX in case the producers run first.
    constexpr int PER_CONSUMER = PRODUCERS * PER_PRODUCER / CONSUMERS;
    std::atomic<int> consumed{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < CONSUMERS; ++c)
        threads.emplace_back([&] {
            for (int i = 0; i < PER_CONSUMER; ++i) {
                EXPECT_EQ(os_sema_wait(s.h), 0);
                consumed.fetch_add(1);
            }
        });
    for (int p = 0; p < PRODUCERS; ++p)
        threads.emplace_back([&] {
            for (int i = 0; i < PER_PRODUCER; ++i)
                EXPECT_EQ(os_sema_release(s.h), 0); // never near the maximum
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(consumed.load(), PRODUCERS * PER_PRODUCER);
}

// ---- events ----------------------------------------------------------------

struct EventCase {
    const char* name;
    int manual;
    int initially_set;
    // Results of os_event_wait(e, 0) before any reset: a manual event stays
    // set, an auto-reset one is consumed by the first wait.
    std::vector<int> waits;
};

// Names the case in test listings.
void PrintTo(const EventCase& c, std::ostream* os)
{
    *os << c.name;
}

class OsEventReset : public testing::TestWithParam<EventCase> {};

TEST_P(OsEventReset, WaitsSeeTheEventAsItsKindKeepsIt)
{
    const EventCase& c = GetParam();
    Handle e;
    ASSERT_EQ(os_event_init(&e.h, c.manual, c.initially_set), 0);
    // Afterwards the event is set in every case, whether by its creation or by this call, so the
    // expected waits depend only on the kind.
    if (!c.initially_set) {
        EXPECT_EQ(os_event_set(e.h), 0);
    }
    std::vector<int> got;
    for (std::size_t i = 0; i < c.waits.size(); ++i)
        got.push_back(os_event_wait(e.h, 0));
    EXPECT_EQ(got, c.waits);
    // A reset event times out whatever its kind.
    EXPECT_EQ(os_event_set(e.h), 0);
    EXPECT_EQ(os_event_reset(e.h), 0);
    EXPECT_EQ(os_event_wait(e.h, 0), OS_WAIT_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Cases, OsEventReset,
                         testing::Values(EventCase{"ManualSetLater", 1, 0, {0, 0, 0}},
                                         EventCase{"ManualInitiallySet", 1, 1, {0, 0, 0}},
                                         EventCase{
                                             "AutoSetLater", 0, 0, {0, OS_WAIT_TIMEOUT, OS_WAIT_TIMEOUT}},
                                         EventCase{"AutoInitiallySet", 0, 1, {0, OS_WAIT_TIMEOUT}}));

TEST(OsEvent, WaitTimesOutAfterRoughlyItsTime)
{
    Handle e0, e1;
    ASSERT_EQ(os_event_init(&e0.h, 0, 0), 0);
    ASSERT_EQ(os_event_init(&e1.h, 1, 0), 0);
    int rc = 0;
    long long ms = ostest::elapsed_ms([&] { rc = os_event_wait(e0.h, 60); });
    EXPECT_EQ(rc, OS_WAIT_TIMEOUT);
    // The bound is below the requested 60 ms to tolerate coarse timers. There is no upper bound,
    // since a busy machine may wake the thread late.
    EXPECT_GE(ms, 40);
    ms = ostest::elapsed_ms([&] { rc = os_event_wait2(e0.h, e1.h, 60); });
    EXPECT_EQ(rc, OS_WAIT_TIMEOUT);
    EXPECT_GE(ms, 40);
    // A timeout of 0 only looks at the two events and returns without blocking.
    EXPECT_EQ(os_event_wait2(e0.h, e1.h, 0), OS_WAIT_TIMEOUT);
}

struct Wait2Case {
    const char* name;
    int manual0, manual1;
    // Both events are created unset and then set from these flags before the first wait, so the
    // waits see a fixed state and no thread is involved.
    bool set0, set1;
    std::vector<int> waits; // results of os_event_wait2(e0, e1, 0) in turn
};

// Names the case in test listings.
void PrintTo(const Wait2Case& c, std::ostream* os)
{
    *os << c.name;
}

class OsEventWait2 : public testing::TestWithParam<Wait2Case> {};

TEST_P(OsEventWait2, ReturnsTheLowestSignalledIndex)
{
    const Wait2Case& c = GetParam();
    Handle e0, e1;
    ASSERT_EQ(os_event_init(&e0.h, c.manual0, 0), 0);
    ASSERT_EQ(os_event_init(&e1.h, c.manual1, 0), 0);
    if (c.set0) {
        EXPECT_EQ(os_event_set(e0.h), 0);
    }
    if (c.set1) {
        EXPECT_EQ(os_event_set(e1.h), 0);
    }
    std::vector<int> got;
    // The waits run back to back with no set in between, so each result shows what the previous
    // one left behind. With a manual first event, index 0 comes back each time and the set second
    // event is never reported, which is why the order of the arguments matters to callers.
    for (std::size_t i = 0; i < c.waits.size(); ++i)
        got.push_back(os_event_wait2(e0.h, e1.h, 0));
    EXPECT_EQ(got, c.waits);
}

INSTANTIATE_TEST_SUITE_P(Cases, OsEventWait2,
                         testing::Values(Wait2Case{"OnlyFirst", 0, 0, true, false, {0, OS_WAIT_TIMEOUT}},
                                         Wait2Case{"OnlySecond", 0, 0, false, true, {1, OS_WAIT_TIMEOUT}},
                                         // Both set: the lower index first; only the returned
                                         // auto-reset event is consumed.
                                         Wait2Case{"BothAuto", 0, 0, true, true, {0, 1, OS_WAIT_TIMEOUT}},
                                         Wait2Case{"ManualFirstHidesSecond", 1, 0, true, true, {0, 0, 0}},
                                         Wait2Case{
                                             "AutoFirstThenManualSecond", 0, 1, true, true, {0, 1, 1}}));

TEST(OsEvent, Wait2WakesForASetFromAnotherThread)
{
    // A fresh pair for each index, so nothing signalled in the first round can carry over into the
    // second.
    for (int index : {0, 1}) {
        Handle e[2];
        ASSERT_EQ(os_event_init(&e[0].h, 0, 0), 0);
        ASSERT_EQ(os_event_init(&e[1].h, 0, 0), 0);
        // -2 stands for "not returned yet". It has to differ from whatever os_event_wait2 can
        // return, or the check that the waiter is still blocked would misread a result.
        std::atomic<int> rc{-2};
        std::thread waiter([&] { rc.store(os_event_wait2(e[0].h, e[1].h, 10000)); });
        EXPECT_FALSE(ostest::wait_until([&] { return rc.load() != -2; }, 50));
        EXPECT_EQ(os_event_set(e[index].h), 0);
        waiter.join();
        EXPECT_EQ(rc.load(), index);
        EXPECT_EQ(os_event_wait2(e[0].h, e[1].h, 0), OS_WAIT_TIMEOUT) << "consumed by the waiter";
    }
}

TEST(OsEvent, AutoResetReleasesExactlyOneWaiterPerSet)
{
    // Half the waiters wait for the event alone, half for it or an event
    // that is never set, so both kinds of wait compete for each set.
    constexpr int WAITERS = 6;
    Handle e, never;
    // e is auto-reset and never is manual-reset but stays unset, so each wake-up in this test must
    // come from a set of e.
    ASSERT_EQ(os_event_init(&e.h, 0, 0), 0);
    ASSERT_EQ(os_event_init(&never.h, 1, 0), 0);
    std::atomic<int> released{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < WAITERS; ++i)
        threads.emplace_back([&, i] {
            // Odd threads pass e as the second handle, so success is index 1 for them and 0 for
            // the plain waits. Timeouts and errors are counted as failed.
            int rc = i % 2 ? os_event_wait2(never.h, e.h, 20000) : os_event_wait(e.h, 20000);
            if (rc == (i % 2 ? 1 : 0))
                released.fetch_add(1);
            else
                failed.fetch_add(1);
        });
    os_sleep_ms(50); // let them block
    for (int n = 1; n <= WAITERS; ++n) {
        EXPECT_EQ(os_event_set(e.h), 0);
        // The next set may come only after this one has been used: setting an auto-reset event
        // that is still set has no further effect, so two quick sets could wake a single waiter.
        ASSERT_TRUE(ostest::wait_until([&] { return released.load() == n; }, 5000)) << "set " << n;
        // Watches for 30 ms more, so that a set which wrongly wakes a second waiter is noticed
        // before the next set hides it.
        EXPECT_FALSE(ostest::wait_until([&] { return released.load() > n; }, 30)) << "set " << n;
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failed.load(), 0);
    // Six sets for six waiters: the last set was consumed too and nothing is left over.
    EXPECT_EQ(os_event_wait(e.h, 0), OS_WAIT_TIMEOUT);
}

TEST(OsEvent, ManualResetReleasesEveryWaiter)
{
    constexpr int WAITERS = 6;
    Handle e, other;
    ASSERT_EQ(os_event_init(&e.h, 1, 0), 0);
    ASSERT_EQ(os_event_init(&other.h, 0, 0), 0);
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < WAITERS; ++i)
        threads.emplace_back([&, i] {
            // e comes first in the pair and other is never set, so both kinds of wait report
            // success as 0.
            int rc = i % 2 ? os_event_wait2(e.h, other.h, 20000) : os_event_wait(e.h, 20000);
            if (rc == 0)
                released.fetch_add(1);
        });
    os_sleep_ms(50);
    // One set is enough for all six. A thread that has not reached its wait yet still passes,
    // because the event stays set.
    EXPECT_EQ(os_event_set(e.h), 0);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(released.load(), WAITERS);
    EXPECT_EQ(os_event_wait(e.h, 0), 0) << "still set";
}

TEST(OsEvent, PingPongLosesNoWakeup)
{
    // Two threads hand the turn back and forth through auto-reset events,
    // each waiting for its event or a stop event: a lost or doubled wake-up
    // stalls the exchange or breaks the count.
    constexpr int ROUNDS = 2000;
    Handle ping, pong, stop;
    ASSERT_EQ(os_event_init(&ping.h, 0, 0), 0);
    ASSERT_EQ(os_event_init(&pong.h, 0, 0), 0);
    // Manual-reset, so a single set stays visible to whichever thread looks at it, however late.
    ASSERT_EQ(os_event_init(&stop.h, 1, 0), 0);
    std::atomic<int> answered{0};
    std::thread responder([&] {
        // Only index 1, ping, continues the loop. The stop event at index 0 ends it, and so does a
        // timeout or an error, so the responder cannot run on after a failure.
        while (os_event_wait2(stop.h, ping.h, 10000) == 1) {
            // Counted before pong is set, so once the main thread has seen the answer to a round,
            // that round is already in the total.
            answered.fetch_add(1);
            EXPECT_EQ(os_event_set(pong.h), 0);
        }
    });
    int rounds = 0;
    for (; rounds < ROUNDS; ++rounds) {
        EXPECT_EQ(os_event_set(ping.h), 0);
        // Here pong is index 0. A lost wake-up on either side ends in a timeout, the loop breaks,
        // and rounds stays below ROUNDS for the check at the end.
        if (os_event_wait2(pong.h, stop.h, 10000) != 0)
            break;
    }
    // Reached after a break as well as after the full exchange, so the responder is told to stop
    // before it is joined.
    EXPECT_EQ(os_event_set(stop.h), 0);
    responder.join();
    EXPECT_EQ(rounds, ROUNDS);
    EXPECT_EQ(answered.load(), ROUNDS);
}
