// OS primitives on POSIX threads, with the semantics of the Win32 objects
// that the library was designed on: recursive mutexes that only their owner
// may release, counting semaphores with a maximum, manual- and auto-reset
// events that can be waited for in pairs, and a millisecond tick count.
//
// Every handle points to a heap object that begins with a tag, so that
// os_handle_close knows what it closes and a handle of the wrong kind fails
// like a bad handle does on Windows.
//
// The thread record's shared ownership (a thread that outlives
// os_thread_destroy keeps a valid record) lives in os_thread_common.h.
#include "kolu/rudp/os_spin.h"
#include "kolu/rudp/os_thread_common.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

enum class os_kind : uint32_t {
    closed = 0,
    thread = 0x54485244,
    mutex = 0x4D555458,
    sema = 0x53454D41,
    event = 0x45564E54,
};

struct os_object {
    os_kind kind;
};

struct os_thread_obj : os_object {
    pthread_t tid;
};

// A Windows mutex is recursive and knows its owner: only the owner may
// release it, and a release by anyone else fails without disturbing it. The
// owner and depth are kept here, so the pthread mutex is only ever unlocked
// by its holder. Owners are per-thread tokens that are never reused (thread
// ids are), so a thread cannot inherit a dead thread's ownership.
struct os_mutex_obj : os_object {
    pthread_mutex_t m;
    std::atomic<uint64_t> owner;   // token of the holder, 0 when free
    std::atomic<int32_t> spinners; // threads spinning for it before they sleep
    int depth;                     // holder's lock count; guarded by m
};

// The count lives in an atomic, so a wait that finds it above 0 and a
// release that finds nobody asleep touch neither the mutex nor the condition
// variable. A waiter that finds the count spent registers in `sleepers`
// under m and looks again before it sleeps; a release raises the count and
// then looks at `sleepers`. Both orders are sequentially consistent, so
// either the waiter sees the new count or the releaser sees the sleeper and
// wakes it under m, which the sleeper holds from its registration until it
// sleeps: no wake-up is lost.
struct os_sema_obj : os_object {
    pthread_mutex_t m;
    pthread_cond_t cv;
    std::atomic<int32_t> count;
    std::atomic<int32_t> sleepers; // changed under m
};

// Events: one process-wide lock guards every event's state and the waiter
// lists, so a wait for two events sees both consistently and consumes an
// auto-reset event atomically. Each waiter sleeps on its own condition
// variable and is registered with every event it waits for; setting an
// event wakes only that event's waiters. Before it registers, a waiter may
// look at the events' flags for a short while without the lock (the rule
// in os_spin.h, one record per event: how the waits that it ended went).
struct os_waiter;
struct os_wait_link {
    os_wait_link* prev;
    os_wait_link* next;
    os_waiter* waiter;
};

struct os_waiter {
    pthread_cond_t cv;
    os_wait_link links[2];
};

struct os_event_obj : os_object {
    bool manual;
    std::atomic<bool> set; // changed under g_event_lock; a spinning waiter looks without it
    os_wait_link waiters;  // sentinel of a circular list
    SPIN_RULE spin;        // guarded by g_event_lock
};

pthread_mutex_t g_event_lock = PTHREAD_MUTEX_INITIALIZER;

template <class T> T* as(os_handle h, os_kind kind)
{
    auto* o = static_cast<os_object*>(h);
    return o && o->kind == kind ? static_cast<T*>(o) : nullptr;
}

// Condition variables time out on the monotonic clock, as the tick count
// does, so wall-clock steps do not stretch or cut waits.
bool cond_init(pthread_cond_t* cv)
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0)
        return false;
    bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(cv, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok;
}

// Takes one from the count if it is above 0. The first look is
// sequentially consistent: after a waiter's registration in `sleepers` it is
// the look that a concurrent release must not slip past.
bool sema_try_take(os_sema_obj* o)
{
    int32_t c = o->count.load();
    while (c > 0) {
        if (o->count.compare_exchange_weak(c, c - 1, std::memory_order_seq_cst, std::memory_order_relaxed))
            return true;
    }
    return false;
}

// Before it sleeps, a lock that finds the mutex held tries again for a few
// microseconds: the connection lock is held across one datagram send, and a
// waiter that sleeps makes the holder's unlock a futex wake-up and costs
// itself a switch. It is the same mutex, only taken with a short spin (as a
// Windows critical section with a spin count does).
constexpr int MUTEX_SPINS = 200;

int lock_spinning(pthread_mutex_t* m, std::atomic<int32_t>* spinners)
{
    // A thread that spins already goes first: the holder that unlocks and
    // at once locks again (the sender, segment after segment) would
    // otherwise take the mutex back every time, and the spinner would end up
    // asleep after all.
    for (int i = 0; i < MUTEX_SPINS && spinners->load(std::memory_order_relaxed) != 0; ++i)
        spin_pause();
    int rc = pthread_mutex_trylock(m);
    if (rc != EBUSY)
        return rc;
    spinners->fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < MUTEX_SPINS; ++i) {
        spin_pause();
        rc = pthread_mutex_trylock(m);
        if (rc != EBUSY)
            break;
    }
    spinners->fetch_sub(1, std::memory_order_relaxed);
    return rc != EBUSY ? rc : pthread_mutex_lock(m);
}

uint64_t thread_token()
{
    static std::atomic<uint64_t> next{1};
    thread_local const uint64_t token = next.fetch_add(1);
    return token;
}

timespec deadline_after(uint32_t ms)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// THREAD_PRIORITY_HIGHEST is two steps above the process's base priority;
// here, two nice steps below the main thread's nice value (Linux threads
// carry their own nice value). Without the privilege to raise priority the
// thread simply runs at normal priority, as creation must not fail for it.
void raise_priority()
{
#ifdef __linux__
    errno = 0;
    int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (errno != 0)
        return;
    auto tid = static_cast<id_t>(syscall(SYS_gettid));
    (void)setpriority(PRIO_PROCESS, tid, base - 2);
#endif
}

void* thread_start(void* p)
{
    // The routine starts only once the priority is set, as after a suspended
    // creation and resume on Windows.
    raise_priority();
    os_detail::thread_run(static_cast<OS_THREAD*>(p));
    return nullptr;
}

} // namespace

OS_THREAD* os_thread_create(os_thread_fn fn, void* arg)
{
    OS_THREAD* t = os_detail::thread_record_new(fn, arg);
    if (!t)
        return nullptr;
    auto* h = new (std::nothrow) os_thread_obj{};
    if (!h) {
        debug_print("os_thread_create: malloc failed!\n");
        delete t;
        return nullptr;
    }
    h->kind = os_kind::thread;
    // Set before the thread exists: the destroyer reads it, never the thread.
    t->handle = h;
    if (pthread_create(&h->tid, nullptr, thread_start, t) != 0) {
        debug_print("os_thread_create: CreateThread failed!\n");
        delete h;
        delete t;
        return nullptr;
    }
    return t;
}

int os_mutex_init(os_handle* out)
{
    auto* o = new (std::nothrow) os_mutex_obj{};
    bool ok = o != nullptr;
    if (ok) {
        // Robust, so that an owner's death is seen (the abandoned state).
        pthread_mutexattr_t attr;
        ok = pthread_mutexattr_init(&attr) == 0;
        if (ok) {
            ok = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                 pthread_mutex_init(&o->m, &attr) == 0;
            pthread_mutexattr_destroy(&attr);
        }
    }
    if (!ok) {
        delete o;
        debug_print("os_mutex_init: CreateMutex error!\n");
        return -1;
    }
    o->kind = os_kind::mutex;
    *out = o;
    return 0;
}

int os_mutex_lock(os_handle m)
{
    auto* o = as<os_mutex_obj>(m, os_kind::mutex);
    if (o) {
        uint64_t self = thread_token();
        // Only this thread ever stores its own token, so the relaxed look
        // is exact for the question "do I hold it?".
        if (o->owner.load(std::memory_order_relaxed) == self) {
            o->depth++;
            return 0;
        }
        int rc = lock_spinning(&o->m, &o->spinners);
        if (rc == 0) {
            o->owner.store(self, std::memory_order_relaxed);
            o->depth = 1;
            return 0;
        }
        if (rc == EOWNERDEAD) {
            // The previous owner died holding it. The caller is told the
            // lock failed, so it must not be left holding it either.
            pthread_mutex_consistent(&o->m);
            o->owner.store(0, std::memory_order_relaxed);
            o->depth = 0;
            pthread_mutex_unlock(&o->m);
        }
    }
    debug_print("os_mutex_lock: WaitForSingleObject error!\n");
    return -1;
}

int os_mutex_unlock(os_handle m)
{
    auto* o = as<os_mutex_obj>(m, os_kind::mutex);
    if (!o || o->owner.load(std::memory_order_relaxed) != thread_token()) {
        debug_print("os_mutex_unlock: ReleaseMutex error!\n");
        return -1;
    }
    if (--o->depth == 0) {
        o->owner.store(0, std::memory_order_relaxed);
        pthread_mutex_unlock(&o->m);
    }
    return 0;
}

int os_sema_init(os_handle* out, int32_t initial)
{
    os_sema_obj* o = nullptr;
    if (initial >= 0 && initial <= OS_SEMA_MAX)
        o = new (std::nothrow) os_sema_obj{};
    bool ok = o != nullptr && pthread_mutex_init(&o->m, nullptr) == 0;
    if (ok && !cond_init(&o->cv)) {
        pthread_mutex_destroy(&o->m);
        ok = false;
    }
    if (!ok) {
        delete o;
        debug_print("os_sema_init: CreateSemaphore error!\n");
        return -1;
    }
    o->kind = os_kind::sema;
    o->count.store(initial);
    *out = o;
    return 0;
}

int os_sema_wait(os_handle s)
{
    auto* o = as<os_sema_obj>(s, os_kind::sema);
    if (!o) {
        debug_print("os_sema_wait: WaitForSingleObject error!\n");
        return -1;
    }
    if (sema_try_take(o))
        return 0;
    pthread_mutex_lock(&o->m);
    o->sleepers.fetch_add(1);
    while (!sema_try_take(o))
        pthread_cond_wait(&o->cv, &o->m);
    o->sleepers.fetch_sub(1);
    pthread_mutex_unlock(&o->m);
    return 0;
}

int os_sema_release(os_handle s)
{
    return os_sema_release_n(s, 1);
}

int os_sema_release_n(os_handle s, int32_t n)
{
    auto* o = as<os_sema_obj>(s, os_kind::sema);
    bool ok = o != nullptr && n >= 1;
    if (ok) {
        int32_t c = o->count.load(std::memory_order_relaxed);
        do {
            ok = c <= OS_SEMA_MAX - n;
        } while (ok && !o->count.compare_exchange_weak(c, c + n, std::memory_order_seq_cst,
                                                       std::memory_order_relaxed));
    }
    if (!ok) {
        debug_print("os_sema_release: ReleaseSemaphore error!\n");
        return -1;
    }
    if (o->sleepers.load() != 0) {
        // Taking m once orders this release after the sleeper's last look
        // (it holds m until it sleeps); the signal goes out after the unlock,
        // so the woken thread does not find m still held.
        pthread_mutex_lock(&o->m);
        pthread_mutex_unlock(&o->m);
        if (n == 1)
            pthread_cond_signal(&o->cv);
        else
            pthread_cond_broadcast(&o->cv);
    }
    return 0;
}

namespace {

void link_remove(os_wait_link* l)
{
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->prev = l->next = l;
}

void link_append(os_wait_link* head, os_wait_link* l)
{
    l->prev = head->prev;
    l->next = head;
    head->prev->next = l;
    head->prev = l;
}

bool any_set(os_event_obj* const* ev, int n)
{
    for (int i = 0; i < n; ++i) {
        if (ev[i]->set.load(std::memory_order_relaxed))
            return true;
    }
    return false;
}

// Waits until one of n events is set; the lowest set index wins, as with
// WaitForMultipleObjects. An auto-reset event is consumed by the waiter
// that returns it, under the event lock, so exactly one waiter gets it.
int wait_any(os_event_obj* const* ev, int n, uint32_t timeout_ms)
{
    os_waiter w;
    bool registered = false;
    bool looked = false; // the first look found nothing and the wait began
    bool spun = false;
    uint64_t start = 0;
    bool timed_out = false;
    timespec deadline{};
    int result = -1;
    uint64_t cpu = 0; // the thread's CPU clock before its first sleep, when sampled

    pthread_mutex_lock(&g_event_lock);
    for (;;) {
        for (int i = 0; i < n && result < 0; ++i) {
            if (ev[i]->set) {
                if (!ev[i]->manual)
                    ev[i]->set = false;
                result = i;
            }
        }
        if (result >= 0)
            break;
        if (timed_out || timeout_ms == 0) {
            result = OS_WAIT_TIMEOUT;
            break;
        }
        if (!looked) {
            looked = true;
            start = spin_clock_us();
            // The time-out counts from here, a look before sleeping included.
            if (timeout_ms != OS_WAIT_INFINITE)
                deadline = deadline_after(timeout_ms);
            for (int i = 0; i < n; ++i)
                spun = spin_decide(&ev[i]->spin) || spun;
            if (spun) {
                pthread_mutex_unlock(&g_event_lock);
                // The budget is shorter than any time-out of 1 ms or
                // more; the flags are looked at again under the lock.
                spin_until([&] { return any_set(ev, n); }, start);
                pthread_mutex_lock(&g_event_lock);
                continue;
            }
        }
        if (!registered) {
            if (!cond_init(&w.cv))
                break;
            for (int i = 0; i < n; ++i) {
                w.links[i].waiter = &w;
                link_append(&ev[i]->waiters, &w.links[i]);
            }
            registered = true;
            // The first event's count samples the sleep for all of them:
            // the thread and the call are the same.
            cpu = spin_sleep_begin(&ev[0]->spin);
        }
        if (timeout_ms == OS_WAIT_INFINITE)
            pthread_cond_wait(&w.cv, &g_event_lock);
        else if (pthread_cond_timedwait(&w.cv, &g_event_lock, &deadline) == ETIMEDOUT)
            timed_out = true; // one more look at the events, then give up
    }
    if (timeout_ms != 0) {
        // The event that ended the wait learns its length (0 when it was
        // set at the first look); a time-out is a long wait for all.
        const uint32_t us = looked ? spin_since(start) : 0;
        const uint32_t slept_us = result == OS_WAIT_TIMEOUT ? SPIN_LONG_US : us;
        const uint32_t cpu_ns = cpu ? spin_cpu_since(cpu) : 0;
        for (int i = 0; i < n; ++i) {
            if (cpu)
                spin_record_sleep(&ev[i]->spin, cpu_ns, slept_us);
            if (result == i)
                spin_record(&ev[i]->spin, us, spun);
            else if (result == OS_WAIT_TIMEOUT)
                spin_record(&ev[i]->spin, SPIN_LONG_US, spun);
        }
    }
    if (registered) {
        for (int i = 0; i < n; ++i)
            link_remove(&w.links[i]);
    }
    pthread_mutex_unlock(&g_event_lock);
    if (registered)
        pthread_cond_destroy(&w.cv);
    return result;
}

} // namespace

int os_event_init(os_handle* out, int manual_reset, int initially_set)
{
    auto* o = new (std::nothrow) os_event_obj{};
    if (!o) {
        debug_print("os_event_init: CreateEvent error!\n");
        return -1;
    }
    o->kind = os_kind::event;
    o->manual = manual_reset != 0;
    o->set = initially_set != 0;
    o->waiters.prev = o->waiters.next = &o->waiters;
    *out = o;
    return 0;
}

int os_event_set(os_handle e)
{
    auto* o = as<os_event_obj>(e, os_kind::event);
    if (!o) {
        debug_print("os_event_set: SetEvent error!\n");
        return -1;
    }
    pthread_mutex_lock(&g_event_lock);
    o->set = true;
    // What waking a sleeper costs this thread is part of what a sleep
    // costs (the event's look weighs it), sampled.
    const uint64_t cpu = o->waiters.next != &o->waiters ? spin_wake_begin(&o->spin) : 0;
    // Every waiter of this event looks; for an auto-reset event the first
    // to take the lock consumes it and the others sleep again.
    for (os_wait_link* l = o->waiters.next; l != &o->waiters; l = l->next)
        pthread_cond_signal(&l->waiter->cv);
    if (cpu)
        spin_record_wake(&o->spin, spin_cpu_since(cpu));
    pthread_mutex_unlock(&g_event_lock);
    return 0;
}

int os_event_reset(os_handle e)
{
    auto* o = as<os_event_obj>(e, os_kind::event);
    if (!o) {
        debug_print("os_event_reset: ResetEvent error!\n");
        return -1;
    }
    pthread_mutex_lock(&g_event_lock);
    o->set = false;
    pthread_mutex_unlock(&g_event_lock);
    return 0;
}

int os_event_wait(os_handle e, uint32_t timeout_ms)
{
    auto* o = as<os_event_obj>(e, os_kind::event);
    int rc = o ? wait_any(&o, 1, timeout_ms) : -1;
    if (rc < 0)
        debug_print("os_event_wait: WaitForSingleObject error!\n");
    return rc;
}

int os_event_wait2(os_handle e0, os_handle e1, uint32_t timeout_ms)
{
    os_event_obj* ev[2] = {as<os_event_obj>(e0, os_kind::event), as<os_event_obj>(e1, os_kind::event)};
    // The same event twice is refused, as WaitForMultipleObjects does.
    int rc = ev[0] && ev[1] && ev[0] != ev[1] ? wait_any(ev, 2, timeout_ms) : -1;
    if (rc < 0)
        debug_print("os_event_wait2: WaitForMultipleObjects error!\n");
    return rc;
}

void os_handle_close(os_handle h)
{
    auto* o = static_cast<os_object*>(h);
    if (!o)
        return;
    switch (o->kind) {
    case os_kind::thread: {
        // Closing a thread handle lets the thread run on; nothing waits
        // for it any more.
        auto* t = static_cast<os_thread_obj*>(o);
        pthread_detach(t->tid);
        t->kind = os_kind::closed;
        delete t;
        return;
    }
    case os_kind::mutex: {
        auto* m = static_cast<os_mutex_obj*>(o);
        pthread_mutex_destroy(&m->m);
        m->kind = os_kind::closed;
        delete m;
        return;
    }
    case os_kind::sema: {
        auto* s = static_cast<os_sema_obj*>(o);
        pthread_cond_destroy(&s->cv);
        pthread_mutex_destroy(&s->m);
        s->kind = os_kind::closed;
        delete s;
        return;
    }
    case os_kind::event: {
        auto* e = static_cast<os_event_obj*>(o);
        e->kind = os_kind::closed;
        delete e;
        return;
    }
    case os_kind::closed:
        break;
    }
    debug_print("os_handle_close: CloseHandle error!\n");
}

uint32_t os_tick_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void os_sleep_ms(uint32_t ms)
{
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
