// Threads with cooperative stop: os_thread_create, os_thread_destroy and
// the record that the thread polls.
#include "kolu/rudp/os.h"
#include "tests/common/log_capture.h"
#include "tests/os/os_test_util.h"

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <vector>

namespace {

const char* const TIMEOUT_LINE = "os_thread_destroy: timeout!\n";

// Threads of these tests that have really ended (their thread-local storage
// was torn down, after the record was let go), so a test can end only when
// no thread of it is left.
std::atomic<int> g_threads_gone{0};

struct GoneMark {
    ~GoneMark() { g_threads_gone.fetch_add(1); }
};

void mark_thread()
{
    thread_local GoneMark mark;
    (void)mark;
}

// Each test starts with a clean log and no thread of an earlier test left.
void begin_test()
{
    testlog::clear();
    g_threads_gone.store(0);
}

bool all_threads_gone(int n)
{
    return ostest::wait_until([n] { return g_threads_gone.load() >= n; }, 10000);
}

// What a test thread is told to do and what it saw.
struct Probe {
    // Before ending: < 0 waits for the stop request, else sleeps this long
    // and ignores the request.
    int32_t run_ms = -1;
    // Ends only once the test lets it (after os_thread_destroy returned).
    bool hold_after_exit = false;
    bool never_exits_until_released = false;

    std::atomic<bool> release{false};
    std::atomic<OS_THREAD*> self{nullptr};
    std::atomic<bool> work_done{false};
    std::atomic<bool> exited{false};
    std::atomic<int32_t> stop_seen_late{-1};
    std::atomic<int> late_polls{0};
    std::atomic<bool> done{false};
};

void probe_routine(void* arg)
{
    mark_thread();
    auto* p = static_cast<Probe*>(arg);
    OS_THREAD* self = os_thread_self();
    p->self.store(self);

    if (p->never_exits_until_released) {
        // Ignores the stop request and polls its record until the test,
        // long after os_thread_destroy gave up, lets it go.
        while (!p->release.load()) {
            p->stop_seen_late.store(os_thread_stop_requested(self));
            p->late_polls.fetch_add(1);
            os_sleep_ms(5);
        }
        os_thread_exited(self);
    } else {
        if (p->run_ms < 0) {
            while (!os_thread_stop_requested(self))
                os_sleep_ms(1);
        } else {
            os_sleep_ms(static_cast<uint32_t>(p->run_ms));
        }
        p->work_done.store(true);
        os_thread_exited(self);
        p->exited.store(true);
        if (p->hold_after_exit) {
            while (!p->release.load())
                os_sleep_ms(1);
            // The destroyer has let go by now; the record is still ours.
            p->stop_seen_late.store(os_thread_stop_requested(self));
        }
    }
    p->done.store(true);
}

} // namespace

TEST(OsThread, DestroyOfAnExitedThreadDoesNotWait)
{
    begin_test();
    Probe p;
    p.run_ms = 0;
    p.hold_after_exit = true;
    OS_THREAD* t = os_thread_create(probe_routine, &p);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(ostest::wait_until([&] { return p.exited.load(); }, 5000));

    long long ms = ostest::elapsed_ms([&] { os_thread_destroy(t); });
    p.release.store(true);
    ASSERT_TRUE(ostest::wait_until([&] { return p.done.load(); }, 5000));

    // The stop request is made only on the waiting path, so the thread,
    // reading its record after the destroyer let go, proves none was made.
    EXPECT_EQ(p.stop_seen_late.load(), 0);
    EXPECT_LT(ms, 1000);
    EXPECT_FALSE(testlog::contains(TIMEOUT_LINE));
    EXPECT_TRUE(all_threads_gone(1));
}

struct EndCase {
    const char* name;
    int32_t run_ms; // < 0: ends when asked to stop
};

// Names the case in test listings.
void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class OsThreadEnd : public testing::TestWithParam<EndCase> {};

TEST_P(OsThreadEnd, DestroyReturnsOnceTheThreadHasEnded)
{
    begin_test();
    Probe p;
    p.run_ms = GetParam().run_ms;
    OS_THREAD* t = os_thread_create(probe_routine, &p);
    ASSERT_NE(t, nullptr);

    long long ms = ostest::elapsed_ms([&] { os_thread_destroy(t); });

    // The work is done before os_thread_exited, so destroy waited for it.
    EXPECT_TRUE(p.work_done.load());
    EXPECT_LT(ms, 3000) << "waited far longer than the thread ran";
    EXPECT_FALSE(testlog::contains(TIMEOUT_LINE));
    EXPECT_TRUE(all_threads_gone(1));
}

INSTANTIATE_TEST_SUITE_P(Cases, OsThreadEnd,
                         testing::Values(EndCase{"EndsWhenAsked", -1}, EndCase{"EndsAfter30ms", 30},
                                         EndCase{"EndsAfter300msIgnoringTheRequest", 300}));

TEST(OsThread, ThreadThatDoesNotEndOutlivesTheWaitWithAValidRecord)
{
    begin_test();
    Probe p;
    p.never_exits_until_released = true;
    OS_THREAD* t = os_thread_create(probe_routine, &p);
    ASSERT_NE(t, nullptr);

    long long ms = ostest::elapsed_ms([&] { os_thread_destroy(t); });
    EXPECT_GE(ms, 4500);
    EXPECT_LT(ms, 30000);
    EXPECT_EQ(testlog::count(TIMEOUT_LINE), 1u);

    // The thread goes on polling its record after the destroyer returned
    // (sanitizers would flag a released one) and still sees the request.
    int polls = p.late_polls.load();
    EXPECT_TRUE(ostest::wait_until([&] { return p.late_polls.load() >= polls + 20; }, 5000));
    EXPECT_EQ(p.stop_seen_late.load(), 1);

    p.release.store(true);
    ASSERT_TRUE(ostest::wait_until([&] { return p.done.load(); }, 5000));
    EXPECT_TRUE(all_threads_gone(1));
}

TEST(OsThread, ThreadsGetTheirArgumentAndRecordAtHighestPriority)
{
    begin_test();
    constexpr int N = 8;
    std::vector<Probe> probes(N);
    std::vector<OS_THREAD*> threads;
    for (auto& p : probes) {
        p.run_ms = -1;
        threads.push_back(os_thread_create(probe_routine, &p));
        // Raising the priority may be refused; creation must not be.
        ASSERT_NE(threads.back(), nullptr);
    }
    for (int i = 0; i < N; ++i) {
        ASSERT_TRUE(ostest::wait_until([&] { return probes[i].self.load() != nullptr; }, 5000));
        EXPECT_EQ(probes[i].self.load(), threads[i]);
        EXPECT_EQ(threads[i]->running.load(), 1);
        EXPECT_EQ(threads[i]->stop.load(), 0);
    }
    for (auto* t : threads)
        os_thread_destroy(t);
    for (auto& p : probes)
        EXPECT_TRUE(p.work_done.load());
    EXPECT_TRUE(testlog::lines().empty());
    EXPECT_TRUE(all_threads_gone(N));
}

TEST(OsThread, NoneIsAcceptedAndForeignThreadsHaveNoRecord)
{
    testlog::clear();
    os_thread_destroy(nullptr);
    os_handle_close(nullptr);
    EXPECT_EQ(os_thread_self(), nullptr);
    EXPECT_TRUE(testlog::lines().empty());
}
