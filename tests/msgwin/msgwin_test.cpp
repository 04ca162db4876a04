// Message windows, the same cases for both backends: real windows under
// Wine, our own queues natively.
#include "kolu/platform/msgwin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using namespace std::chrono_literals;

constexpr uint32_t MSG_CALC = MSGWIN_APP + 100;
constexpr uint32_t MSG_SEQ = MSGWIN_APP + 101;
constexpr uint32_t MSG_DONE = MSGWIN_APP + 102;
constexpr uint32_t MSG_PING = MSGWIN_APP + 103;
constexpr uint32_t MSG_COUNT = MSGWIN_APP + 104;
constexpr uint32_t MSG_KILL = MSGWIN_APP + 105;
constexpr uint32_t MSG_GO = MSGWIN_APP + 106;
constexpr uint32_t MSG_OTHER = MSGWIN_APP + 107;

// A handler answers the messages it knows; nullopt hands the message to
// msgwin_default.
using handler_fn = std::function<std::optional<intptr_t>(msgwin_t, uint32_t, uintptr_t, intptr_t)>;

intptr_t test_proc(msgwin_t w, uint32_t msg, uintptr_t wp, intptr_t lp)
{
    auto* fn = static_cast<handler_fn*>(msgwin_context(w));
    if (fn && *fn)
        if (auto r = (*fn)(w, msg, wp, lp))
            return *r;
    return msgwin_default(w, msg, wp, lp);
}

// A window on a thread of its own running the message loop; the loop ends
// when the window is destroyed (closing it destroys it by default).
class window_thread {
public:
    explicit window_thread(handler_fn user)
    {
        fn_ = [this, user = std::move(user)](msgwin_t w, uint32_t m, uintptr_t wp,
                                             intptr_t lp) -> std::optional<intptr_t> {
            std::optional<intptr_t> r = user ? user(w, m, wp, lp) : std::nullopt;
            if (m == MSGWIN_DESTROY) {
                destroyed_ = true;
                msgwin_post_quit(7);
            }
            return r;
        };
        std::promise<msgwin_t> made;
        std::future<msgwin_t> ready = made.get_future();
        th_ = std::thread([this, &made] {
            owner_ = std::this_thread::get_id();
            msgwin_t w = msgwin_create(nullptr, test_proc, &fn_);
            made.set_value(w);
            if (w)
                code_ = msgwin_run();
        });
        w_ = ready.get();
    }
    ~window_thread() { close(); }
    window_thread(const window_thread&) = delete;
    window_thread& operator=(const window_thread&) = delete;

    // Asks the window to close and waits for its thread; the loop's result.
    int close()
    {
        if (th_.joinable()) {
            msgwin_post(w_, MSGWIN_CLOSE, 0, 0);
            th_.join();
        }
        return code_;
    }
    msgwin_t w() const { return w_; }
    std::thread::id owner() const { return owner_; }
    bool destroyed() const { return destroyed_; }

private:
    handler_fn fn_;
    std::thread th_;
    msgwin_t w_{};
    std::thread::id owner_;
    std::atomic<bool> destroyed_{false};
    int code_ = -1;
};

// A window of the calling thread, destroyed at the end of the scope.
struct local_window {
    handler_fn fn;
    msgwin_t w;
    explicit local_window(handler_fn f) : fn(std::move(f)), w(msgwin_create(nullptr, test_proc, &fn)) {}
    ~local_window()
    {
        if (w)
            msgwin_destroy(w);
    }
};

// Sends from a thread of its own. The thread is detached so that a send that
// hangs fails the test instead of blocking it.
std::future<intptr_t> start_send(msgwin_t w, uint32_t msg, uintptr_t wp = 0, intptr_t lp = 0)
{
    // An async task's thread is joined when its result is taken or its
    // future dropped: a detached sender could still be ending while the
    // test program exits, which ended one under Wine with a crash after
    // every test had passed.
    return std::async(std::launch::async, [=] { return msgwin_send(w, msg, wp, lp); });
}

// The result, or nullopt when the send has not returned within 10 s.
std::optional<intptr_t> send_within(msgwin_t w, uint32_t msg, uintptr_t wp = 0, intptr_t lp = 0)
{
    std::future<intptr_t> f = start_send(w, msg, wp, lp);
    if (f.wait_for(10s) != std::future_status::ready)
        return std::nullopt;
    return f.get();
}

// Polls cond for up to 10 s, handling the calling thread's messages meanwhile.
bool pump_until(const std::function<bool()>& cond)
{
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        msgwin_pump(10);
    }
    return true;
}

TEST(MsgWin, SendReturnsTheResultOfTheOwnersHandler)
{
    std::atomic<std::thread::id> seen;
    window_thread t([&](msgwin_t, uint32_t m, uintptr_t wp, intptr_t lp) -> std::optional<intptr_t> {
        if (m != MSG_CALC)
            return std::nullopt;
        seen = std::this_thread::get_id();
        return static_cast<intptr_t>(wp) * 3 + lp;
    });
    ASSERT_NE(t.w(), nullptr);
    struct {
        uintptr_t wp;
        intptr_t lp;
    } cases[] = {{0, 0}, {1, -1}, {1000, 7}, {uintptr_t{1} << 40, -123456789}, {5, INTPTR_MIN / 2}};
    for (const auto& c : cases) {
        seen = std::thread::id{};
        EXPECT_EQ(msgwin_send(t.w(), MSG_CALC, c.wp, c.lp), static_cast<intptr_t>(c.wp) * 3 + c.lp);
        EXPECT_EQ(seen.load(), t.owner());
    }
    // Not handled: the default result.
    EXPECT_EQ(msgwin_send(t.w(), MSG_OTHER, 1, 2), 0);
    // Only the owner may destroy it.
    EXPECT_EQ(msgwin_destroy(t.w()), -1);
    EXPECT_EQ(msgwin_send(t.w(), MSG_CALC, 2, 1), 7);
    EXPECT_EQ(t.close(), 7);
    EXPECT_TRUE(t.destroyed());
}

TEST(MsgWin, CreateSeesItsContextAndOwnSendsAreDirect)
{
    int create_calls = 0;
    std::thread::id seen;
    handler_fn fn = [&](msgwin_t w, uint32_t m, uintptr_t wp, intptr_t) -> std::optional<intptr_t> {
        if (m == MSGWIN_CREATE) {
            ++create_calls;
            EXPECT_EQ(msgwin_context(w), &fn);
            return 0;
        }
        if (m == MSG_CALC) {
            seen = std::this_thread::get_id();
            return static_cast<intptr_t>(wp) + 1;
        }
        return std::nullopt;
    };
    msgwin_t w = msgwin_create(nullptr, test_proc, &fn);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(create_calls, 1);
    // No loop runs: a send to our own window calls the procedure at once.
    EXPECT_EQ(msgwin_send(w, MSG_CALC, 41, 0), 42);
    EXPECT_EQ(seen, std::this_thread::get_id());
    EXPECT_EQ(msgwin_destroy(w), 0);
    EXPECT_EQ(msgwin_destroy(w), -1);
    EXPECT_EQ(msgwin_context(w), nullptr);

    handler_fn refuse = [](msgwin_t, uint32_t m, uintptr_t, intptr_t) -> std::optional<intptr_t> {
        if (m == MSGWIN_CREATE)
            return -1;
        return std::nullopt;
    };
    EXPECT_EQ(msgwin_create(nullptr, test_proc, &refuse), nullptr);
    EXPECT_EQ(msgwin_create(nullptr, nullptr, nullptr), nullptr);
}

TEST(MsgWin, PostsAreHandledFirstInFirstOutPerSender)
{
    constexpr int SENDERS = 3, COUNT = 300;
    std::vector<uintptr_t> got; // owner thread only until MSG_DONE
    std::promise<std::vector<uintptr_t>> done;
    std::atomic<std::thread::id> wrong_thread;
    std::thread::id owner;
    window_thread t([&](msgwin_t, uint32_t m, uintptr_t wp, intptr_t) -> std::optional<intptr_t> {
        if (m == MSG_SEQ) {
            if (std::this_thread::get_id() != owner)
                wrong_thread = std::this_thread::get_id();
            got.push_back(wp);
            return 0;
        }
        if (m == MSG_DONE) {
            done.set_value(got);
            return 0;
        }
        return std::nullopt;
    });
    owner = t.owner();
    std::vector<std::thread> senders;
    for (uintptr_t s = 0; s < SENDERS; ++s)
        senders.emplace_back([&, s] {
            for (uintptr_t i = 0; i < COUNT; ++i)
                EXPECT_EQ(msgwin_post(t.w(), MSG_SEQ, s << 16 | i, 0), 0);
        });
    for (auto& s : senders)
        s.join();
    ASSERT_EQ(msgwin_post(t.w(), MSG_DONE, 0, 0), 0);
    std::future<std::vector<uintptr_t>> f = done.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    std::vector<uintptr_t> all = f.get();
    ASSERT_EQ(all.size(), size_t{SENDERS * COUNT});
    std::vector<uintptr_t> next(SENDERS, 0);
    for (uintptr_t v : all) {
        uintptr_t s = v >> 16;
        ASSERT_LT(s, uintptr_t{SENDERS});
        ASSERT_EQ(v & 0xFFFF, next[s]) << "sender " << s;
        ++next[s];
    }
    EXPECT_EQ(wrong_thread.load(), std::thread::id{});
}

TEST(MsgWin, TimersFirePeriodicallyUntilKilled)
{
    std::atomic<int> ticks[3] = {0, 0, 0};
    window_thread t([&](msgwin_t w, uint32_t m, uintptr_t wp, intptr_t lp) -> std::optional<intptr_t> {
        switch (m) {
        case MSGWIN_CREATE:
            EXPECT_EQ(msgwin_set_timer(w, 1, 20), 0);
            EXPECT_EQ(msgwin_set_timer(w, 2, 50), 0);
            return 0;
        case MSGWIN_TIMER:
            EXPECT_EQ(lp, 0);
            if (wp < 3)
                ++ticks[wp];
            return 0;
        case MSG_KILL:
            return msgwin_kill_timer(w, wp);
        default:
            return std::nullopt;
        }
    });
    auto wait_ticks = [&](int id, int at_least) {
        for (int i = 0; i < 1000 && ticks[id] < at_least; ++i)
            std::this_thread::sleep_for(10ms);
        return ticks[id].load();
    };
    EXPECT_GE(wait_ticks(1, 10), 10);
    EXPECT_GE(wait_ticks(2, 4), 4);
    EXPECT_EQ(ticks[0], 0);

    EXPECT_EQ(msgwin_send(t.w(), MSG_KILL, 1, 0), 0);
    EXPECT_EQ(msgwin_send(t.w(), MSG_KILL, 1, 0), -1);
    EXPECT_EQ(msgwin_send(t.w(), MSG_KILL, 9, 0), -1);
    int after_kill = ticks[1];
    int other = ticks[2];
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ticks[1], after_kill);
    // The other timer runs on.
    EXPECT_GT(wait_ticks(2, other + 1), other);
}

TEST(MsgWin, QuitEndsTheLoopAfterTheMessagesPostedBeforeIt)
{
    std::vector<uintptr_t> seq;
    int code = -1;
    std::thread th([&] {
        handler_fn fn = [&](msgwin_t w, uint32_t m, uintptr_t wp, intptr_t) -> std::optional<intptr_t> {
            if (m == MSG_GO) {
                for (uintptr_t i = 0; i < 3; ++i)
                    msgwin_post(w, MSG_SEQ, i, 0);
                msgwin_post_quit(42);
                return 0;
            }
            if (m == MSG_SEQ) {
                seq.push_back(wp);
                return 0;
            }
            return std::nullopt;
        };
        msgwin_t w = msgwin_create(nullptr, test_proc, &fn);
        msgwin_post(w, MSG_GO, 0, 0);
        code = msgwin_run();
        msgwin_destroy(w);
    });
    th.join();
    EXPECT_EQ(code, 42);
    EXPECT_EQ(seq, (std::vector<uintptr_t>{0, 1, 2}));
}

TEST(MsgWin, PumpHandlesPendingMessagesAndReportsQuit)
{
    std::vector<uintptr_t> seq;
    local_window a([&](msgwin_t, uint32_t m, uintptr_t wp, intptr_t) -> std::optional<intptr_t> {
        if (m != MSG_SEQ)
            return std::nullopt;
        seq.push_back(wp);
        return 0;
    });
    ASSERT_NE(a.w, nullptr);
    EXPECT_EQ(msgwin_pump(0), 0);
    msgwin_post(a.w, MSG_SEQ, 1, 0);
    msgwin_post(a.w, MSG_SEQ, 2, 0);
    EXPECT_EQ(msgwin_pump(1000), 0);
    EXPECT_EQ(seq, (std::vector<uintptr_t>{1, 2}));
    msgwin_post_quit(5);
    EXPECT_EQ(msgwin_pump(1000), 1);
    // The quit request was consumed.
    EXPECT_EQ(msgwin_pump(0), 0);

    // A post from another thread wakes a waiting pump.
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        msgwin_post(a.w, MSG_SEQ, 3, 0);
    });
    EXPECT_TRUE(pump_until([&] { return seq.size() == 3; }));
    late.join();
    EXPECT_EQ(seq.back(), 3u);
}

// A thread that waits for something else answers only what is sent to it;
// posted messages stay queued for its loop.
TEST(MsgWin, AnsweringSendsLeavesPostsQueued)
{
    std::vector<uintptr_t> seq;
    local_window a([&](msgwin_t, uint32_t m, uintptr_t wp, intptr_t) -> std::optional<intptr_t> {
        if (m == MSG_CALC)
            return intptr_t(wp * 2);
        if (m != MSG_SEQ)
            return std::nullopt;
        seq.push_back(wp);
        return 0;
    });
    ASSERT_NE(a.w, nullptr);
    EXPECT_FALSE(msgwin_send_waiting());
    msgwin_answer_sends(0); // nothing to answer: returns

    msgwin_post(a.w, MSG_SEQ, 1, 0);
    std::future<intptr_t> sent = start_send(a.w, MSG_CALC, 21);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!msgwin_send_waiting() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(msgwin_send_waiting()) << "nothing handled while it waits";
    EXPECT_EQ(sent.wait_for(0s), std::future_status::timeout);
    msgwin_answer_sends(1000);
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sent.get(), 42);
    EXPECT_FALSE(msgwin_send_waiting());
    EXPECT_TRUE(seq.empty()) << "the post waits for the loop";

    // A send that comes while it waits wakes it.
    std::future<intptr_t> late = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(50ms);
        return msgwin_send(a.w, MSG_CALC, 5, 0);
    });
    while (late.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end)
        msgwin_answer_sends(20);
    ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(late.get(), 10);
    EXPECT_TRUE(seq.empty());

    EXPECT_EQ(msgwin_pump(0), 0);
    EXPECT_EQ(seq, std::vector<uintptr_t>{1});
}

// Each side answers PING(n) by sending PING(n-1) to the other side and adding
// one; the chain alternates between the threads, every step inside the other
// side's waiting send.
struct ping_side {
    msgwin_t other{};
    std::thread::id owner;
    std::atomic<int> handled{0};
    std::atomic<bool> wrong_thread{false};
    handler_fn fn = [this](msgwin_t, uint32_t m, uintptr_t n, intptr_t) -> std::optional<intptr_t> {
        if (m != MSG_PING)
            return std::nullopt;
        if (std::this_thread::get_id() != owner)
            wrong_thread = true;
        ++handled;
        return n == 0 ? 1000 : msgwin_send(other, MSG_PING, n - 1, 0) + 1;
    };
};

TEST(MsgWin, AWaitingSenderAnswersSendsToItsOwnWindows)
{
    ping_side a, b;
    a.owner = std::this_thread::get_id();
    local_window wa([&](msgwin_t w, uint32_t m, uintptr_t wp, intptr_t lp) { return a.fn(w, m, wp, lp); });
    window_thread tb([&](msgwin_t w, uint32_t m, uintptr_t wp, intptr_t lp) { return b.fn(w, m, wp, lp); });
    b.owner = tb.owner();
    a.other = tb.w();
    b.other = wa.w;
    // B's handler sends to A, which is waiting in its send to B.
    EXPECT_EQ(msgwin_send(tb.w(), MSG_PING, 1, 0), 1001);
    EXPECT_EQ(a.handled, 1);
    EXPECT_EQ(b.handled, 1);
    // Ten levels deep, alternating.
    EXPECT_EQ(msgwin_send(tb.w(), MSG_PING, 9, 0), 1009);
    EXPECT_EQ(a.handled, 1 + 5);
    EXPECT_EQ(b.handled, 1 + 5);
    EXPECT_FALSE(a.wrong_thread);
    EXPECT_FALSE(b.wrong_thread);
}

bool never(void*)
{
    return false;
}

bool flag_set(void* ctx)
{
    return static_cast<std::atomic<bool>*>(ctx)->load();
}

// A send that may give up waits as a plain send does while nothing tells it
// to give up: it answers what the receiver sends back meanwhile.
TEST(MsgWin, ASendThatMayGiveUpIsAnsweredLikeAnyOther)
{
    ping_side a, b;
    a.owner = std::this_thread::get_id();
    local_window wa([&](msgwin_t w, uint32_t m, uintptr_t wp, intptr_t lp) { return a.fn(w, m, wp, lp); });
    window_thread tb([&](msgwin_t w, uint32_t m, uintptr_t wp, intptr_t lp) { return b.fn(w, m, wp, lp); });
    b.owner = tb.owner();
    a.other = tb.w();
    b.other = wa.w;
    auto keep = std::make_shared<int>(1);
    std::weak_ptr<int> kept = keep;
    intptr_t r = 0;
    EXPECT_EQ(msgwin_send_or_give_up(tb.w(), MSG_PING, 3, 0, std::move(keep), never, nullptr, &r), 1);
    EXPECT_EQ(r, 1003);
    EXPECT_EQ(a.handled, 2);
    EXPECT_TRUE(kept.expired()) << "released once answered";
    EXPECT_FALSE(a.wrong_thread);
}

// The receiver's thread is busy (it waits for the sender, say): the sender
// gives up when told to. What lparam points into stays valid for as long as
// the receiver may read it, whether the receiver had taken the message
// before the sender gave up or takes it later (or never: a send not yet
// taken may be withdrawn), and is released after.
TEST(MsgWin, ASenderThatGivesUpKeepsTheDataUntilTheReceiverIsDone)
{
    for (bool taken_first : {false, true}) {
        SCOPED_TRACE(taken_first ? "taken before the sender gave up" : "not taken yet");
        std::promise<void> release_go, release_calc;
        std::shared_future<void> go_free = release_go.get_future().share();
        std::shared_future<void> calc_free = release_calc.get_future().share();
        std::atomic<bool> in_calc{false};
        std::atomic<int> read{0};
        window_thread t([&](msgwin_t, uint32_t m, uintptr_t, intptr_t lp) -> std::optional<intptr_t> {
            if (m == MSG_GO) {
                go_free.wait();
                return 0;
            }
            if (m != MSG_CALC)
                return std::nullopt;
            in_calc = true;
            calc_free.wait();
            read = *reinterpret_cast<const int*>(lp);
            return 9;
        });
        if (!taken_first) {
            ASSERT_EQ(msgwin_post(t.w(), MSG_GO, 0, 0), 0); // busy in a posted message
        }
        auto keep = std::make_shared<int>(42);
        std::weak_ptr<int> kept = keep;
        const intptr_t lp = reinterpret_cast<intptr_t>(keep.get());
        std::atomic<bool> give_up{false};
        std::thread teller([&] {
            if (taken_first) {
                for (int i = 0; i < 10000 && !in_calc; ++i)
                    std::this_thread::sleep_for(1ms);
            } else {
                std::this_thread::sleep_for(50ms);
            }
            give_up = true;
        });
        intptr_t r = -1;
        EXPECT_EQ(msgwin_send_or_give_up(t.w(), MSG_CALC, 0, lp, std::move(keep), flag_set, &give_up, &r), 0);
        teller.join();
        EXPECT_EQ(r, -1) << "no result after giving up";
        release_go.set_value();
        release_calc.set_value();
        // The receiver reads the data, if it takes the message at all; the
        // release may need this thread's messages handled.
        EXPECT_TRUE(pump_until([&] { return kept.expired(); }));
        if (taken_first) {
            EXPECT_EQ(read.load(), 42);
        }
        EXPECT_EQ(t.close(), 7);
    }
}

TEST(MsgWin, ConcurrentSendersEachGetTheirOwnResult)
{
    constexpr int SENDERS = 8, COUNT = 300;
    std::atomic<int> inside{0}, served{0};
    std::atomic<bool> overlap{false}, wrong_thread{false};
    std::thread::id owner;
    window_thread t([&](msgwin_t, uint32_t m, uintptr_t wp, intptr_t lp) -> std::optional<intptr_t> {
        if (m != MSG_CALC)
            return std::nullopt;
        if (inside.fetch_add(1) != 0)
            overlap = true;
        if (std::this_thread::get_id() != owner)
            wrong_thread = true;
        ++served;
        inside.fetch_sub(1);
        return static_cast<intptr_t>(wp) * 100000 + lp;
    });
    owner = t.owner();
    std::atomic<int> wrong{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < COUNT; ++i)
                if (msgwin_send(t.w(), MSG_CALC, s, i) != intptr_t{s} * 100000 + i)
                    ++wrong;
        });
    for (auto& s : senders)
        s.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(served, SENDERS * COUNT);
    EXPECT_FALSE(overlap);
    EXPECT_FALSE(wrong_thread);
}

intptr_t answer_proc(msgwin_t w, uint32_t m, uintptr_t wp, intptr_t lp)
{
    return m == MSG_CALC ? 5 : msgwin_default(w, m, wp, lp);
}

TEST(MsgWin, SendToAWindowThatIsGoneReturnsZeroAtOnce)
{
    // Destroyed, while its thread runs on with another window.
    window_thread t([&](msgwin_t, uint32_t m, uintptr_t wp, intptr_t) -> std::optional<intptr_t> {
        if (m == MSG_GO)
            return reinterpret_cast<intptr_t>(msgwin_create(nullptr, answer_proc, nullptr));
        if (m == MSG_KILL)
            return msgwin_destroy(reinterpret_cast<msgwin_t>(wp));
        return std::nullopt;
    });
    auto second = reinterpret_cast<msgwin_t>(msgwin_send(t.w(), MSG_GO, 0, 0));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(send_within(second, MSG_CALC), 5);
    EXPECT_EQ(msgwin_send(t.w(), MSG_KILL, reinterpret_cast<uintptr_t>(second), 0), 0);
    EXPECT_EQ(send_within(second, MSG_CALC), 0);
    EXPECT_EQ(msgwin_post(second, MSG_CALC, 0, 0), -1);

    // Closed (destroyed by default), its thread ended.
    msgwin_t first = t.w();
    EXPECT_EQ(t.close(), 7);
    EXPECT_TRUE(t.destroyed());
    EXPECT_EQ(send_within(first, MSG_CALC), 0);
    EXPECT_EQ(msgwin_post(first, MSG_CALC, 0, 0), -1);

    // Its thread ended without destroying it.
    msgwin_t orphan{};
    std::thread([&] { orphan = msgwin_create(nullptr, answer_proc, nullptr); }).join();
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(send_within(orphan, MSG_CALC), 0);
    EXPECT_EQ(msgwin_post(orphan, MSG_CALC, 0, 0), -1);

    // No window at all.
    EXPECT_EQ(send_within(nullptr, MSG_CALC), 0);
    EXPECT_EQ(msgwin_post(nullptr, MSG_CALC, 0, 0), -1);
}

// Sends that wait while the owner is busy and return 0, unanswered, when the
// window goes away first: destroyed by its owner, or its thread ended.
TEST(MsgWin, WaitingSendsReturnWhenTheWindowGoesAway)
{
    constexpr int SENDERS = 3;
    for (bool thread_ends : {false, true}) {
        SCOPED_TRACE(thread_ends ? "thread ends" : "window destroyed");
        std::atomic<int> answered{0};
        handler_fn fn = [&](msgwin_t, uint32_t m, uintptr_t, intptr_t) -> std::optional<intptr_t> {
            if (m != MSG_CALC)
                return std::nullopt;
            ++answered;
            return 5;
        };
        std::promise<msgwin_t> made;
        std::promise<void> senders_started;
        std::thread owner([&] {
            msgwin_t w = msgwin_create(nullptr, test_proc, &fn);
            made.set_value(w);
            // Busy, outside any loop, while the sends queue up.
            senders_started.get_future().wait();
            std::this_thread::sleep_for(200ms);
            if (!thread_ends) {
                msgwin_destroy(w);
                msgwin_pump(100);
            }
        });
        msgwin_t w = made.get_future().get();
        ASSERT_NE(w, nullptr);
        std::vector<std::future<intptr_t>> sends;
        for (int i = 0; i < SENDERS; ++i)
            sends.push_back(start_send(w, MSG_CALC));
        senders_started.set_value();
        for (auto& f : sends) {
            ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(f.get(), 0);
        }
        owner.join();
        EXPECT_EQ(answered, 0);
    }
}

// A thread waiting in a send answers sends to its windows, but its posted
// messages and timers wait for its loop, as on Windows.
TEST(MsgWin, PostsAndTimersWaitWhileASendWaits)
{
    std::vector<uintptr_t> posted; // main thread only
    std::atomic<int> ticks{0};
    local_window a([&](msgwin_t, uint32_t m, uintptr_t wp, intptr_t) -> std::optional<intptr_t> {
        switch (m) {
        case MSG_SEQ:
            posted.push_back(wp);
            return 0;
        case MSG_COUNT: // sent by B while we wait: what has run here so far
            return static_cast<intptr_t>(posted.size()) * 1000 + ticks;
        case MSGWIN_TIMER:
            ++ticks;
            return 0;
        default:
            return std::nullopt;
        }
    });
    window_thread b([&](msgwin_t, uint32_t m, uintptr_t, intptr_t) -> std::optional<intptr_t> {
        if (m != MSG_GO)
            return std::nullopt;
        msgwin_post(a.w, MSG_SEQ, 2, 0);
        // Long enough for several periods of A's timer.
        std::this_thread::sleep_for(200ms);
        return msgwin_send(a.w, MSG_COUNT, 0, 0) + 100000;
    });
    ASSERT_EQ(msgwin_set_timer(a.w, 1, 10), 0);
    ASSERT_EQ(msgwin_post(a.w, MSG_SEQ, 1, 0), 0);
    EXPECT_EQ(msgwin_send(b.w(), MSG_GO, 0, 0), 100000);
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(ticks, 0);
    // The loop takes them, posts in order.
    EXPECT_TRUE(pump_until([&] { return posted.size() == 2 && ticks > 0; }));
    EXPECT_EQ(posted, (std::vector<uintptr_t>{1, 2}));
    EXPECT_EQ(msgwin_kill_timer(a.w, 1), 0);
}

// Short-lived threads with windows and queues: everything is released when
// they end (the leak checker of the sanitizer build watches).
TEST(MsgWin, ThreadsWithWindowsComeAndGo)
{
    for (int i = 0; i < 20; ++i) {
        window_thread t([&](msgwin_t, uint32_t m, uintptr_t wp, intptr_t) -> std::optional<intptr_t> {
            if (m != MSG_CALC)
                return std::nullopt;
            return static_cast<intptr_t>(wp);
        });
        EXPECT_EQ(msgwin_send(t.w(), MSG_CALC, i, 0), i);
        std::thread([&] { EXPECT_EQ(msgwin_post(t.w(), MSG_SEQ, 0, 0), 0); }).join();
    }
}

#ifdef _WIN32
// The control window is a real hidden top-level window of its named class,
// as other programs see it.
TEST(MsgWin, ControlClassIsARealHiddenTopLevelWindow)
{
    handler_fn fn;
    msgwin_t w = msgwin_create(MSGWIN_CONTROL_CLASS, test_proc, &fn);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(FindWindowA(MSGWIN_CONTROL_CLASS, nullptr), w);
    char name[64] = {};
    GetClassNameA(w, name, sizeof name);
    EXPECT_STREQ(name, MSGWIN_CONTROL_CLASS);
    EXPECT_FALSE(IsWindowVisible(w));
    EXPECT_EQ(GetAncestor(w, GA_PARENT), GetDesktopWindow());
    // A second window of the class finds it registered.
    msgwin_t w2 = msgwin_create(MSGWIN_CONTROL_CLASS, test_proc, &fn);
    EXPECT_NE(w2, nullptr);
    EXPECT_EQ(msgwin_destroy(w2), 0);
    EXPECT_EQ(msgwin_destroy(w), 0);
    EXPECT_FALSE(IsWindow(w));
}
#endif

} // namespace
