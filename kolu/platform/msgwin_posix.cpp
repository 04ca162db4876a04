// Message windows on POSIX: one message queue per thread, made on first use.
//
// A synchronous send puts a record that lives on the sender's stack into the
// owner's queue and waits on the SENDER's own queue, so that while it waits
// it can serve sends to its own windows; the owner completes the record under
// the sender's lock. No thread ever holds two queue locks at once.
//
// Handles are numbers from a counter, looked up in a process-wide table, so a
// stale handle is recognised (and never reused) instead of being followed.
#include "kolu/platform/msgwin.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace {

// steady_clock is CLOCK_MONOTONIC; the waits below use it directly.
using clock_type = std::chrono::steady_clock;

struct msgq;

struct window {
    msgwin_proc proc;
    void* ctx;
    std::shared_ptr<msgq> owner;
    // Written by the owner under owner->mu; senders read it under that lock.
    bool alive = true;
    // Owner thread only: msgwin_destroy is running.
    bool destroying = false;
};

struct send_rec {
    msgwin_t w;
    window* win; // kept alive by the sender's reference for the whole send
    uint32_t msg;
    uintptr_t wparam;
    intptr_t lparam;
    std::shared_ptr<msgq> sender;
    // Written under sender->mu by whoever completes the record.
    intptr_t result = 0;
    bool done = false;
    // A send whose sender may give up (msgwin_send_or_give_up): the record
    // is on the heap and holds the window and what lparam points into.
    // Once its sender has given up (set under sender->mu) whoever completes
    // it releases it.
    bool abandoned = false;
    std::shared_ptr<window> hold{};
    std::shared_ptr<const void> keep{};
};

struct posted {
    msgwin_t w;
    uint32_t msg;
    uintptr_t wparam;
    intptr_t lparam;
};

struct timer_rec {
    msgwin_t w;
    uintptr_t id;
    clock_type::duration period;
    clock_type::time_point due;
};

struct msgq {
    std::mutex mu;
    // Only the owning thread waits on it: for its loop and inside its sends.
    std::condition_variable cv;
    std::deque<send_rec*> sends;
    std::deque<posted> posts;
    std::vector<timer_rec> timers;
    std::vector<msgwin_t> windows;
    bool quit = false;
    int quit_code = 0;
    // The thread has ended: nothing is queued any more.
    bool dead = false;
};

// The handle table. Never destroyed, so threads that outlive static
// destruction still find it.
struct registry {
    std::mutex mu;
    std::unordered_map<uintptr_t, std::shared_ptr<window>> map;
    uintptr_t next = 1;
};

registry& reg()
{
    static registry* r = new registry;
    return *r;
}

uintptr_t key(msgwin_t w)
{
    return reinterpret_cast<uintptr_t>(w);
}

std::shared_ptr<window> lookup(msgwin_t w)
{
    registry& r = reg();
    std::lock_guard lk(r.mu);
    auto it = r.map.find(key(w));
    return it == r.map.end() ? nullptr : it->second;
}

void unregister(msgwin_t w)
{
    registry& r = reg();
    std::lock_guard lk(r.mu);
    r.map.erase(key(w));
}

void complete(send_rec* rec, intptr_t result)
{
    // Our own reference: the sender may return and end as soon as it sees done.
    std::shared_ptr<msgq> s = rec->sender;
    bool abandoned;
    {
        std::lock_guard lk(s->mu);
        rec->result = result;
        rec->done = true;
        abandoned = rec->abandoned;
        s->cv.notify_all();
    }
    if (abandoned)
        delete rec;
}

void complete_all(std::vector<send_rec*>& recs)
{
    for (send_rec* r : recs)
        complete(r, 0);
}

void thread_ended(msgq& q);

// Ends the thread's queue when the thread ends.
struct queue_holder {
    std::shared_ptr<msgq> q;
    ~queue_holder()
    {
        if (q)
            thread_ended(*q);
    }
};

thread_local queue_holder this_thread_queue;

std::shared_ptr<msgq>& current()
{
    if (!this_thread_queue.q)
        this_thread_queue.q = std::make_shared<msgq>();
    return this_thread_queue.q;
}

// The thread's windows die with it; their procedures are not called any more
// (the thread is gone), and every waiting sender gets 0.
void thread_ended(msgq& q)
{
    std::vector<send_rec*> waiting;
    std::vector<msgwin_t> windows;
    {
        std::lock_guard lk(q.mu);
        q.dead = true;
        waiting.assign(q.sends.begin(), q.sends.end());
        q.sends.clear();
        q.posts.clear();
        q.timers.clear();
        windows.swap(q.windows);
    }
    for (msgwin_t w : windows) {
        if (auto win = lookup(w)) {
            std::lock_guard lk(q.mu);
            win->alive = false;
        }
        unregister(w);
    }
    complete_all(waiting);
}

// Runs the procedure for a message taken from the queue, on the owner thread.
intptr_t deliver(window* win, msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    bool alive;
    {
        std::lock_guard lk(win->owner->mu);
        alive = win->alive;
    }
    return alive ? win->proc(w, msg, wparam, lparam) : 0;
}

void serve(send_rec* rec)
{
    complete(rec, deliver(rec->win, rec->w, rec->msg, rec->wparam, rec->lparam));
}

enum class step { handled, quit, timeout };

// One step of the loop: takes the next message in Windows' order (sent,
// posted, quit, timer) and handles it, or waits for one until the deadline.
step loop_step(msgq& q, std::optional<clock_type::time_point> deadline, int* quit_code)
{
    std::unique_lock lk(q.mu);
    for (;;) {
        if (!q.sends.empty()) {
            send_rec* rec = q.sends.front();
            q.sends.pop_front();
            lk.unlock();
            serve(rec);
            return step::handled;
        }
        if (!q.posts.empty()) {
            posted p = q.posts.front();
            q.posts.pop_front();
            lk.unlock();
            if (auto win = lookup(p.w); win && win->owner.get() == &q)
                deliver(win.get(), p.w, p.msg, p.wparam, p.lparam);
            return step::handled;
        }
        if (q.quit) {
            q.quit = false;
            if (quit_code)
                *quit_code = q.quit_code;
            return step::quit;
        }
        auto now = clock_type::now();
        auto next = std::min_element(q.timers.begin(), q.timers.end(),
                                     [](const timer_rec& a, const timer_rec& b) { return a.due < b.due; });
        if (next != q.timers.end() && next->due <= now) {
            // Late timers fire once and resume their rhythm from now.
            next->due += next->period;
            if (next->due <= now)
                next->due = now + next->period;
            msgwin_t w = next->w;
            uintptr_t id = next->id;
            lk.unlock();
            if (auto win = lookup(w))
                deliver(win.get(), w, MSGWIN_TIMER, id, 0);
            return step::handled;
        }
        std::optional<clock_type::time_point> wake = deadline;
        if (next != q.timers.end() && (!wake || next->due < *wake))
            wake = next->due;
        if (deadline && now >= *deadline)
            return step::timeout;
        if (wake)
            q.cv.wait_until(lk, *wake);
        else
            q.cv.wait(lk);
    }
}

} // namespace

msgwin_t msgwin_create(const char* /*class_name: Windows only*/, msgwin_proc proc, void* ctx)
{
    if (!proc)
        return nullptr;
    std::shared_ptr<msgq>& q = current();
    auto win = std::make_shared<window>(window{proc, ctx, q});
    msgwin_t w;
    {
        registry& r = reg();
        std::lock_guard lk(r.mu);
        w = reinterpret_cast<msgwin_t>(r.next++);
        r.map.emplace(key(w), win);
    }
    {
        std::lock_guard lk(q->mu);
        q->windows.push_back(w);
    }
    if (proc(w, MSGWIN_CREATE, 0, 0) == -1) {
        msgwin_destroy(w);
        return nullptr;
    }
    return w;
}

int msgwin_destroy(msgwin_t w)
{
    auto win = lookup(w);
    std::shared_ptr<msgq>& q = current();
    if (!win || win->owner != q || win->destroying)
        return -1;
    win->destroying = true;
    // The window still answers while its procedure handles the destroy.
    win->proc(w, MSGWIN_DESTROY, 0, 0);
    std::vector<send_rec*> waiting;
    {
        std::lock_guard lk(q->mu);
        win->alive = false;
        for (auto it = q->sends.begin(); it != q->sends.end();) {
            if ((*it)->w == w) {
                waiting.push_back(*it);
                it = q->sends.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(q->posts, [w](const posted& p) { return p.w == w; });
        std::erase_if(q->timers, [w](const timer_rec& t) { return t.w == w; });
        std::erase(q->windows, w);
    }
    unregister(w);
    complete_all(waiting);
    return 0;
}

void* msgwin_context(msgwin_t w)
{
    auto win = lookup(w);
    return win ? win->ctx : nullptr;
}

intptr_t msgwin_default(msgwin_t w, uint32_t msg, uintptr_t /*wparam*/, intptr_t /*lparam*/)
{
    if (msg == MSGWIN_CLOSE)
        msgwin_destroy(w);
    return 0;
}

namespace {

// A sender that waits answers what others send to its own windows: one of
// those, handled without its queue's lock (held on entry and on return).
// False when none was waiting.
bool serve_one_sent(msgq& me, std::unique_lock<std::mutex>& lk)
{
    if (me.sends.empty())
        return false;
    send_rec* in = me.sends.front();
    me.sends.pop_front();
    lk.unlock();
    serve(in);
    lk.lock();
    return true;
}

} // namespace

intptr_t msgwin_send(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    auto win = lookup(w);
    if (!win)
        return 0;
    std::shared_ptr<msgq>& me = current();
    if (win->owner == me)
        return deliver(win.get(), w, msg, wparam, lparam);

    send_rec rec{w, win.get(), msg, wparam, lparam, me};
    {
        std::lock_guard lk(win->owner->mu);
        if (win->owner->dead || !win->alive)
            return 0;
        win->owner->sends.push_back(&rec);
        win->owner->cv.notify_all();
    }
    // Wait for the result; meanwhile answer what others send to our windows.
    std::unique_lock lk(me->mu);
    for (;;) {
        if (rec.done)
            return rec.result;
        if (serve_one_sent(*me, lk))
            continue;
        me->cv.wait(lk);
    }
}

int msgwin_send_or_give_up(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam,
                           std::shared_ptr<const void> keep, bool (*give_up)(void* ctx), void* ctx,
                           intptr_t* result)
{
    auto win = lookup(w);
    std::shared_ptr<msgq>& me = current();
    if (!win || win->owner == me) {
        const intptr_t r = win ? deliver(win.get(), w, msg, wparam, lparam) : 0;
        if (result)
            *result = r;
        return 1;
    }
    msgq& owner = *win->owner;
    auto* rec = new send_rec{w, win.get(), msg, wparam, lparam, me};
    rec->hold = win;
    rec->keep = std::move(keep);
    {
        std::lock_guard lk(owner.mu);
        if (owner.dead || !win->alive) {
            delete rec;
            if (result)
                *result = 0;
            return 1;
        }
        owner.sends.push_back(rec);
        owner.cv.notify_all();
    }
    std::unique_lock lk(me->mu);
    for (;;) {
        if (rec->done) {
            const intptr_t r = rec->result;
            lk.unlock();
            delete rec;
            if (result)
                *result = r;
            return 1;
        }
        if (serve_one_sent(*me, lk))
            continue;
        lk.unlock();
        const bool stop = give_up(ctx);
        if (stop) {
            // Not taken yet: withdrawn, it is never handled. Taken: it is
            // being handled, and its completion releases the record.
            bool withdrawn;
            {
                std::lock_guard olk(owner.mu);
                auto it = std::find(owner.sends.begin(), owner.sends.end(), rec);
                withdrawn = it != owner.sends.end();
                if (withdrawn)
                    owner.sends.erase(it);
            }
            lk.lock();
            if (withdrawn || !rec->done) {
                if (withdrawn) {
                    lk.unlock();
                    delete rec;
                } else {
                    rec->abandoned = true;
                }
                return 0;
            }
            continue; // answered meanwhile
        }
        lk.lock();
        if (!rec->done && me->sends.empty())
            me->cv.wait_for(lk, std::chrono::milliseconds(10));
    }
}

int msgwin_post(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    auto win = lookup(w);
    if (!win)
        return -1;
    msgq& q = *win->owner;
    std::lock_guard lk(q.mu);
    if (q.dead || !win->alive)
        return -1;
    q.posts.push_back(posted{w, msg, wparam, lparam});
    q.cv.notify_all();
    return 0;
}

int msgwin_set_timer(msgwin_t w, uintptr_t id, uint32_t period_ms)
{
    auto win = lookup(w);
    std::shared_ptr<msgq>& q = current();
    if (!win || win->owner != q)
        return -1;
    // Windows raises periods below 10 ms to 10 ms (USER_TIMER_MINIMUM).
    clock_type::duration period = std::chrono::milliseconds(std::max<uint32_t>(period_ms, 10));
    std::lock_guard lk(q->mu);
    auto due = clock_type::now() + period;
    for (timer_rec& t : q->timers)
        if (t.w == w && t.id == id) {
            t.period = period;
            t.due = due;
            return 0;
        }
    q->timers.push_back(timer_rec{w, id, period, due});
    return 0;
}

int msgwin_kill_timer(msgwin_t w, uintptr_t id)
{
    std::shared_ptr<msgq>& q = current();
    std::lock_guard lk(q->mu);
    // Timer messages are made when taken from the queue, so none is pending.
    return std::erase_if(q->timers, [w, id](const timer_rec& t) { return t.w == w && t.id == id; }) ? 0 : -1;
}

void msgwin_post_quit(int code)
{
    std::shared_ptr<msgq>& q = current();
    std::lock_guard lk(q->mu);
    q->quit = true;
    q->quit_code = code;
}

int msgwin_run()
{
    msgq& q = *current();
    int code = 0;
    while (loop_step(q, std::nullopt, &code) != step::quit) {
    }
    return code;
}

int msgwin_pump(uint32_t timeout_ms)
{
    msgq& q = *current();
    step s = loop_step(q, clock_type::now() + std::chrono::milliseconds(timeout_ms), nullptr);
    // Then everything already pending, without waiting again.
    while (s == step::handled)
        s = loop_step(q, clock_type::now(), nullptr);
    return s == step::quit ? 1 : 0;
}

void msgwin_answer_sends(uint32_t timeout_ms)
{
    msgq& q = *current();
    std::unique_lock lk(q.mu);
    q.cv.wait_until(lk, clock_type::now() + std::chrono::milliseconds(timeout_ms),
                    [&q] { return !q.sends.empty(); });
    while (!q.sends.empty()) {
        send_rec* rec = q.sends.front();
        q.sends.pop_front();
        lk.unlock();
        serve(rec);
        lk.lock();
    }
}

bool msgwin_send_waiting()
{
    msgq& q = *current();
    std::lock_guard lk(q.mu);
    return !q.sends.empty();
}
