#include "softhub/inproc/softhub_inproc.h"

#include "kolu/rudp/os_spin.h"
#include "softhub/core/softhub_core.h"
#include "softhub/host/softhub_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace softhub {
namespace {

// Events named in plug-in records. A record has 4 bytes for the event, a
// pointer does not fit, so the record carries a key into this table.
//
// An entry is in use from the moment its key is handed out: the plug-in
// that names it comes later, from another thread, and two devices that
// plug in at the same time must not get the same key.
struct EventEntry {
    os_handle ev;
    uint32_t key;   // 0: free
    uint32_t holds; // devices that hold the event; 0: named, plug-in to come
    uint32_t named; // when the key was handed out (order of naming)
    bool want;      // what the hub last asked the event to be
};
constexpr uint32_t MAX_EVENTS = 64;

// A host thread waiting for one transfer. The slots live as long as the
// instance, so a wake-up that comes after the waiter has left wakes at
// worst the slot's next user, which looks and sleeps again.
struct Waiter {
    std::condition_variable cv;
    uint32_t urb_id = 0;            // 0: slot free
    std::atomic<uint32_t> wakes{0}; // counts the notifications, for a waiter that spins
};
constexpr uint32_t MAX_WAITERS = 64;

struct Instance {
    std::mutex mu;
    // Taken with mu for every change of an entry's ev, key or want, and
    // alone to set an event after mu is released.
    std::mutex ev_mu;
    std::condition_variable done; // waiters without a slot of their own
    Hub hub;
    bool available = true;
    uintptr_t next_owner = 0;
    int open = 0;
    uint32_t next_key = 0;
    uint32_t namings = 0;
    EventEntry events[MAX_EVENTS]{};
    Waiter waiters[MAX_WAITERS];
    // Work for whoever releases mu: events to set, completions to tell.
    EventEntry* to_set[MAX_EVENTS]{};
    uint32_t n_to_set = 0;
    bool completed = false;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

Instance& inst();

EventEntry* find_key(Instance& in, uint32_t key)
{
    if (key == 0)
        return nullptr;
    for (EventEntry& e : in.events)
        if (e.key == key)
            return &e;
    return nullptr;
}

void clear_entry(Instance& in, EventEntry* e)
{
    std::lock_guard<std::mutex> ev_lock(in.ev_mu);
    *e = EventEntry{};
}

void* op_alloc(void*, uint32_t size)
{
    return std::malloc(size ? size : 1);
}

void op_release(void*, void* p)
{
    std::free(p);
}

// A reset wakes nobody and is made at once. A set is made after mu is
// released (unlock_hub), so that the woken device thread does not find the
// hub still locked; it then makes the event what the hub wants at that
// moment, so a reset that came in between is not undone.
void op_set_event(void* ctx, uintptr_t event, int signalled)
{
    Instance& in = *static_cast<Instance*>(ctx);
    EventEntry* e = find_key(in, uint32_t(event));
    if (!e)
        return;
    std::lock_guard<std::mutex> ev_lock(in.ev_mu);
    e->want = signalled != 0;
    if (!signalled) {
        os_event_reset(e->ev);
        return;
    }
    for (uint32_t i = 0; i < in.n_to_set; ++i)
        if (in.to_set[i] == e)
            return;
    in.to_set[in.n_to_set++] = e;
}

void op_release_event(void* ctx, uintptr_t event)
{
    Instance& in = *static_cast<Instance*>(ctx);
    EventEntry* e = find_key(in, uint32_t(event));
    if (e && e->holds && --e->holds == 0)
        clear_entry(in, e);
}

void op_completed(void* ctx)
{
    static_cast<Instance*>(ctx)->completed = true;
}

Instance& inst()
{
    // Never destroyed: device threads may still call in while the process ends.
    static Instance* i = [] {
        auto* p = new Instance;
        HubOps ops{p, op_alloc, op_release, op_set_event, op_release_event, op_completed};
        hub_init(&p->hub, &ops);
        return p;
    }();
    return *i;
}

// Releases mu, then sets the events and wakes the waiters of the transfers
// that completed meanwhile: only those, and with the hub free for them.
void unlock_hub(Instance& in, std::unique_lock<std::mutex>& lock)
{
    EventEntry* to_set[MAX_EVENTS];
    const uint32_t n = in.n_to_set;
    for (uint32_t i = 0; i < n; ++i)
        to_set[i] = in.to_set[i];
    in.n_to_set = 0;
    Waiter* wake[MAX_WAITERS];
    uint32_t n_wake = 0;
    const bool completed = in.completed;
    if (completed) {
        in.completed = false;
        for (Waiter& w : in.waiters)
            if (w.urb_id && hub_host_settled(&in.hub, w.urb_id))
                wake[n_wake++] = &w;
    }
    lock.unlock();
    for (uint32_t i = 0; i < n; ++i) {
        std::lock_guard<std::mutex> ev_lock(in.ev_mu);
        // The entry may have been released or reused meanwhile: then its
        // want is false or its new owner's.
        if (to_set[i]->key && to_set[i]->want)
            os_event_set(to_set[i]->ev);
    }
    for (uint32_t i = 0; i < n_wake; ++i) {
        wake[i]->wakes.fetch_add(1, std::memory_order_relaxed);
        wake[i]->cv.notify_one();
    }
    if (completed)
        in.done.notify_all();
}

// The hub's lock for one call; unlock_hub at the end of the scope.
class HubLock {
public:
    explicit HubLock(Instance& in) : in_(in), lock_(in.mu) {}
    ~HubLock() { unlock_hub(in_, lock_); }
    HubLock(const HubLock&) = delete;
    HubLock& operator=(const HubLock&) = delete;

private:
    Instance& in_;
    std::unique_lock<std::mutex> lock_;
};

uint32_t now_ms(Instance& in)
{
    auto d = std::chrono::steady_clock::now() - in.start;
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

uintptr_t new_owner(Instance& in)
{
    return ++in.next_owner;
}

} // namespace

uintptr_t inproc_open()
{
    Instance& in = inst();
    HubLock lock(in);
    if (!in.available)
        return 0;
    in.open++;
    return new_owner(in);
}

void inproc_close(uintptr_t owner)
{
    Instance& in = inst();
    HubLock lock(in);
    hub_close_owner(&in.hub, owner, now_ms(in));
    in.open--;
}

int inproc_request(uintptr_t owner, uint32_t code, const void* in_buf, uint32_t in_len, void* out,
                   uint32_t out_len, uint32_t* returned)
{
    Instance& in = inst();
    HubLock lock(in);
    EventEntry* ev = nullptr;
    if (code == DEV_IOCTL_PLUGIN && in_buf && in_len >= 8)
        ev = find_key(
            in, urb_get_le32(static_cast<const uint8_t*>(in_buf) + offsetof(DEV_PLUGIN_INFO, urb_event)));
    uint32_t n = 0;
    int rc = hub_request(&in.hub, owner, code, in_buf, in_len, out, out_len, &n, now_ms(in),
                         ev ? uintptr_t(ev->key) : 0);
    if (ev) {
        if (rc == HUB_OK)
            ev->holds++;
        else if (ev->holds == 0)
            clear_entry(in, ev); // named for this plug-in only
    }
    if (returned)
        *returned = n;
    return rc == HUB_OK ? 0 : -1;
}

uint32_t inproc_event_value(os_handle ev)
{
    if (!ev)
        return 0;
    Instance& in = inst();
    HubLock lock(in);
    EventEntry* free_entry = nullptr;
    for (EventEntry& e : in.events) {
        if (e.key && e.ev == ev)
            return e.key;
        if (!free_entry && !e.key)
            free_entry = &e;
    }
    // A full table reclaims the entry named longest ago that no device
    // holds: a key named for a plug-in that never came.
    if (!free_entry) {
        for (EventEntry& e : in.events)
            if (e.holds == 0 && (!free_entry || int32_t(e.named - free_entry->named) < 0))
                free_entry = &e;
        if (!free_entry)
            return 0;
    }
    do {
        in.next_key++;
    } while (in.next_key == 0 || find_key(in, in.next_key));
    std::lock_guard<std::mutex> ev_lock(in.ev_mu);
    *free_entry = EventEntry{ev, in.next_key, 0, ++in.namings, false};
    return in.next_key;
}

void inproc_set_available(bool available)
{
    Instance& in = inst();
    HubLock lock(in);
    in.available = available;
}

int inproc_open_count()
{
    Instance& in = inst();
    HubLock lock(in);
    return in.open;
}

// ---- host side over the same instance ----

struct Host {
    uintptr_t owner;
};

Host* host_open()
{
    Instance& in = inst();
    HubLock lock(in);
    if (!in.available)
        return nullptr;
    return new Host{new_owner(in)};
}

void host_close(Host* host)
{
    if (!host)
        return;
    Instance& in = inst();
    {
        HubLock lock(in);
        hub_close_owner(&in.hub, host->owner, now_ms(in));
    }
    delete host;
}

int host_devices(Host*, HubDeviceInfo* out, uint32_t max)
{
    Instance& in = inst();
    HubLock lock(in);
    return int(hub_host_devices(&in.hub, out, max, now_ms(in)));
}

int host_submit(Host* host, uint32_t dev_handle, uint32_t pipe, uint32_t xfer_len, const void* payload,
                uint32_t payload_len, uint32_t* urb_id)
{
    Instance& in = inst();
    HubLock lock(in);
    return hub_host_submit(&in.hub, host->owner, dev_handle, pipe, xfer_len, payload, payload_len, now_ms(in),
                           urb_id);
}

int host_submit_lent(Host* host, uint32_t dev_handle, uint32_t pipe, uint32_t xfer_len, const void* payload,
                     uint32_t payload_len, void* data, uint32_t cap, uint32_t* urb_id)
{
    Instance& in = inst();
    HubLock lock(in);
    return hub_host_submit_lent(&in.hub, host->owner, dev_handle, pipe, xfer_len, payload, payload_len, data,
                                cap, now_ms(in), urb_id);
}

int host_result(Host*, uint32_t urb_id, HubResult* result, void* data, uint32_t cap, bool release)
{
    Instance& in = inst();
    HubLock lock(in);
    return hub_host_result(&in.hub, urb_id, result, data, cap, release, now_ms(in));
}

int host_wait(Host*, uint32_t urb_id, uint32_t timeout_ms, HubResult* result, void* data, uint32_t cap)
{
    Instance& in = inst();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(in.mu);
    // A slot of its own, so that a completion wakes this waiter alone; with
    // every slot taken it waits on the shared variable.
    Waiter* w = nullptr;
    for (Waiter& c : in.waiters)
        if (!c.urb_id) {
            w = &c;
            w->urb_id = urb_id;
            break;
        }
    // This thread's look before sleeping (os_spin.h), on its own slot only;
    // its waker is the device thread's completion, in this process.
    thread_local SPIN_RULE spin = [] {
        SPIN_RULE r;
        r.waker_here = true;
        return r;
    }();
    bool looked = false;
    bool spun = false;
    bool slept = false;
    uint64_t start = 0;
    uint64_t cpu = 0; // the thread's CPU clock before its first sleep, when sampled
    int rc;
    for (;;) {
        rc = hub_host_result(&in.hub, urb_id, result, data, cap, 1, now_ms(in));
        if (rc != HUB_PENDING)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            rc = HUB_E_TIMEOUT;
            break;
        }
        if (w && !looked) {
            looked = true;
            start = spin_clock_us();
            if (spin_decide(&spin)) {
                spun = true;
                const uint32_t seen = w->wakes.load(std::memory_order_relaxed);
                lock.unlock();
                spin_until([&] { return w->wakes.load(std::memory_order_relaxed) != seen; }, start);
                lock.lock();
                continue;
            }
        }
        if (in.n_to_set || in.completed) {
            // What this call's look at the clock set in motion goes out
            // before the wait.
            unlock_hub(in, lock);
            lock.lock();
            continue;
        }
        // Wake now and then too: time alone moves devices on (a delayed unplug).
        auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        if (w) {
            if (!slept)
                cpu = spin_sleep_begin(&spin);
            slept = true;
            w->cv.wait_until(lock, until);
        } else
            in.done.wait_until(lock, until);
    }
    if (w) {
        w->urb_id = 0;
        const uint32_t us = rc == HUB_E_TIMEOUT ? SPIN_LONG_US : looked ? spin_since(start) : 0;
        if (cpu)
            spin_record_sleep(&spin, spin_cpu_since(cpu), us);
        spin_record(&spin, us, spun);
    }
    unlock_hub(in, lock);
    return rc;
}

int host_cancel(Host*, uint32_t urb_id)
{
    Instance& in = inst();
    HubLock lock(in);
    return hub_host_cancel(&in.hub, urb_id, now_ms(in));
}

int host_configure(Host*, const HubFaults& faults)
{
    Instance& in = inst();
    HubLock lock(in);
    hub_configure(&in.hub, &faults);
    return HUB_OK;
}

int host_stats(Host*, HubStats* out)
{
    Instance& in = inst();
    HubLock lock(in);
    hub_get_stats(&in.hub, out);
    return HUB_OK;
}

int host_reset(Host*)
{
    Instance& in = inst();
    HubLock lock(in);
    hub_reset(&in.hub);
    return HUB_OK;
}

} // namespace softhub
