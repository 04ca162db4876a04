#include "kolu/tunnel/ah.h"

#include "kolu/platform/debug.h"
#include "kolu/tunnel/dev.h"

#include <new>

namespace {

const AH_TIMER_OPS g_mm_ops{mm_timer_start, mm_timer_kill};
std::atomic<const AH_TIMER_OPS*> g_ops{&g_mm_ops};

// Queried once, the first time a scheduler is made.
std::once_flag g_caps_once;
MM_TIMECAPS g_caps{};

// One value for every scheduler: with two paced devices their adjustments
// act on each other, which a single kit never has.
std::atomic<uint32_t> g_period{AH_PERIOD_FAST};

void timer_tick(void* ctx)
{
    ah_timer_proc(static_cast<AH_CTX*>(ctx));
}

void stop_pacing(AH_CTX* ah)
{
    if (!ah->thread.joinable())
        return;
    // The flag goes up before the event, so a tick or a timer restart that is still to come sees
    // it and does nothing. The join means this must not run on the pacing thread itself.
    ah->stop.store(1);
    os_event_set(ah->stop_event);
    ah->thread.join();
}

void close_events(AH_CTX* ah)
{
    if (ah->stop_event) {
        os_handle_close(ah->stop_event);
        ah->stop_event = nullptr;
    }
    if (ah->retime_event) {
        os_handle_close(ah->retime_event);
        ah->retime_event = nullptr;
    }
}

// Unlinks the node holding urb_id from the queue; nullptr when none does.
AH_URB_NODE* queue_take(OS_QUEUE* q, uint32_t urb_id)
{
    OS_QUEUE_NODE* prev = nullptr;
    for (OS_QUEUE_NODE* n = q->head; n; prev = n, n = n->next) {
        // The cast relies on link being at the very start of AH_URB_NODE. The caller holds
        // ah->lock and owns the node it gets back.
        if (reinterpret_cast<AH_URB_NODE*>(n)->urb_id != urb_id)
            continue;
        if (prev)
            prev->next = n->next;
        else
            q->head = n->next;
        // Taking the last node moves tail back to its predecessor; for a sole node both head and
        // tail become nullptr.
        if (q->tail == n)
            q->tail = prev;
        q->count--;
        n->next = nullptr;
        return reinterpret_cast<AH_URB_NODE*>(n);
    }
    return nullptr;
}

// The ring of early-completed urb_ids (under ah->lock). When it is full the
// oldest makes room: its answer, if one ever comes, is completed (the driver
// drops a completion for a request it no longer has).
void early_remember(AH_CTX* ah, uint32_t urb_id)
{
    if (ah->early_count == AH_EARLY_MEMORY) {
        ah->early_first = (ah->early_first + 1) % AH_EARLY_MEMORY;
        ah->early_count--;
    }
    // The slot after the newest entry, wrapped: in a ring of 4 with first 3 and count 2, slots 3
    // and 0 are taken and the id goes to slot 1.
    ah->early[(ah->early_first + ah->early_count) % AH_EARLY_MEMORY] = urb_id;
    ah->early_count++;
}

// Removes urb_id from the ring, keeping the order of the rest; false when
// it is not there.
bool early_forget(AH_CTX* ah, uint32_t urb_id)
{
    for (uint32_t i = 0; i < ah->early_count; ++i) {
        if (ah->early[(ah->early_first + i) % AH_EARLY_MEMORY] != urb_id)
            continue;
        // Closes the gap by moving each later id one place down: A, B, C without B becomes A, C,
        // so the oldest stays at early_first.
        for (uint32_t j = i + 1; j < ah->early_count; ++j)
            ah->early[(ah->early_first + j - 1) % AH_EARLY_MEMORY] =
                ah->early[(ah->early_first + j) % AH_EARLY_MEMORY];
        ah->early_count--;
        return true;
    }
    return false;
}

} // namespace

void ah_set_timer_ops(const AH_TIMER_OPS* ops)
{
    // Timers are started and killed through whichever table is current, so swap it only while no
    // timer runs; otherwise one table would be asked to kill the other's timer.
    g_ops.store(ops ? ops : &g_mm_ops);
}

uint32_t ah_current_period()
{
    return g_period.load();
}

AH_CTX* ah_init(uint32_t dev_handle, const _KOLU_DEVICE* device)
{
    if (!device || device->deviceID != AH_DEVICE_ID)
        return nullptr;
    std::call_once(g_caps_once, [] {
        if (mm_get_dev_caps(&g_caps) != 0)
            g_caps = MM_TIMECAPS{1, 1000000};
        debug_print("min:%u max:%u\n", g_caps.wPeriodMin, g_caps.wPeriodMax);
    });
    auto* ah = new (std::nothrow) AH_CTX{};
    if (!ah) {
        debug_print("ah_init: malloc failed!\n");
        return nullptr;
    }
    ah->urb.dev_handle = dev_handle;
    ah->urb.length = URB_HEADER_SIZE;
    URB_HEADER h{};
    h.tag = URB_TAG;
    urb_header_pack(ah->urb.message, h);
    ah->urb_ref = &ah->urb;
    ah->hdr_ref = ah->urb.message;
    os_queue_init(&ah->queue);
    // The tick and urb_ref point back into this context, so it must stay at its address and not be
    // copied.
    ah->tick = MM_TIMER{timer_tick, ah};
    if (os_event_init(&ah->stop_event, 0, 0) != 0 || os_event_init(&ah->retime_event, 0, 0) != 0) {
        debug_print("ah_init: CreateEvent failed!\n");
        ah_free(ah);
        return nullptr;
    }
    return ah;
}

void ah_hook_submit(AH_CTX* ah, const uint8_t* message, uint32_t length)
{
    if (!ah || length < URB_HEADER_SIZE)
        return;
    const URB_HEADER h = urb_header_unpack(message);
    if (h.urb_id != 0) {
        // The driver gives an id to a new request only once the old one with
        // it is done: an answer with this id belongs to the new request from
        // now on, whatever became of the early-completed one.
        std::lock_guard g(ah->lock);
        early_forget(ah, h.urb_id);
    }
    if (h.code != 0 || h.urb_id == 0 || urb_pipe_in(h.pipe))
        return;
    switch (urb_pipe_type(h.pipe)) {
    case URB_PIPE_ISOCHRONOUS: {
        auto* n = new (std::nothrow) AH_URB_NODE{};
        if (!n)
            return; // this one is not completed early
        n->urb_id = h.urb_id;
        std::lock_guard g(ah->lock);
        os_queue_put(&ah->queue, &n->link);
        return;
    }
    case URB_PIPE_CONTROL:
        if (length >= URB_OFF_SETUP + URB_SETUP_SIZE)
            ah_set_interface(ah, message + URB_OFF_SETUP);
        return;
    default:
        debug_print("ah_hook_submit: unknown request!!!\n");
        return;
    }
}

void ah_set_interface(AH_CTX* ah, const uint8_t* setup)
{
    const uint8_t bmRequestType = setup[0];
    const uint8_t bRequest = setup[1];
    const uint16_t wValue = uint16_t(setup[2] | (setup[3] << 8));
    const uint16_t wIndex = uint16_t(setup[4] | (setup[5] << 8));
    // Example: setup bytes 01 0B 01 00 01 00 pass all the checks with wValue 1 and start pacing;
    // with wValue 0 they end it.
    const bool to_interface = (bmRequestType & 0x1F) == 1;
    const bool standard = ((bmRequestType >> 5) & 3) == 0;
    if (!to_interface || !standard || bRequest != 11 || wIndex != 1)
        return;
    if (wValue == 0) {
        stop_pacing(ah);
        return;
    }
    // A repeated non-zero setting leaves the running thread alone, and after ah_stop has closed
    // the events no new thread can start.
    if (ah->thread.joinable() || !ah->stop_event)
        return;
    // An earlier stop left this at 1; unless cleared, start_periodic_timer would return without a
    // timer.
    ah->stop.store(0);
    try {
        ah->thread = std::thread(ah_thread, ah);
    } catch (...) {
        // No pacing; the next SET_INTERFACE with a non-zero setting tries again.
    }
}

void ah_thread(AH_CTX* ah)
{
    mm_thread_time_critical(mm_thread_current());
    debug_print("ah_thread: up\n");
    mm_begin_period(g_caps.wPeriodMin);
    g_period.store(AH_PERIOD_FAST);
    start_periodic_timer(ah, AH_PERIOD_FAST);
    // Woken to end (stop_event, first) or to follow a period change.
    while (os_event_wait2(ah->stop_event, ah->retime_event, OS_WAIT_INFINITE) == 1)
        start_periodic_timer(ah, g_period.load());
    // Synchronous: once this returns no tick of the timer runs any more.
    g_ops.load()->kill(ah->timer);
    ah->timer = 0;
    mm_end_period(g_caps.wPeriodMin);
    // Ids not yet completed early are dropped, so ah_answer returns false for their answers. The
    // ring is kept, so answers to URBs already completed early are still recognised.
    ah_flush(ah);
    debug_print("ah_thread: down\n");
}

void start_periodic_timer(AH_CTX* ah, uint32_t period)
{
    const AH_TIMER_OPS* ops = g_ops.load();
    // The old timer goes first, so a context never has two running.
    if (ah->timer) {
        ops->kill(ah->timer);
        ah->timer = 0;
    }
    if (ah->stop.load())
        return;
    ah->timer = ops->start(period, g_caps.wPeriodMin, &ah->tick);
    if (!ah->timer)
        debug_print("start_periodic_timer failed!\n");
}

void ah_timer_proc(AH_CTX* ah)
{
    if (ah->stop.load())
        return;
    AH_URB_NODE* n;
    {
        std::lock_guard g(ah->lock);
        n = reinterpret_cast<AH_URB_NODE*>(os_queue_get(&ah->queue));
        if (n)
            early_remember(ah, n->urb_id);
    }
    if (n) {
        urb_put_le32(ah->hdr_ref + URB_OFF_URB_ID, n->urb_id);
        dev_complete_urb(ah->urb_ref);
        delete n;
        ah->outstanding.fetch_add(1);
    }
    const uint32_t current = g_period.load();
    const int32_t outstanding = ah->outstanding.load();
    const uint32_t next = ah_next_period(current, outstanding);
    if (next != current) {
        g_period.store(next);
        os_event_set(ah->retime_event);
        // Rare (the rule has a wide gap between its two limits), and what
        // shows on a slow link whether the clock follows the server.
        debug_print("ah_timer_proc: period %u ms at %d outstanding\n", next, int(outstanding));
    }
}

void ah_ack(AH_CTX* ah)
{
    if (!ah)
        return;
    // Only the count: an acknowledgement does not say which write it is for,
    // and it may come before that write was completed here. The memory of
    // ids is kept right by ah_answer and by the driver's reuse of an id.
    ah->outstanding.fetch_sub(1);
}

// True means the URB was already completed early and this answer is used up; false leaves the
// completion to the caller.
bool ah_answer(AH_CTX* ah, uint32_t urb_id)
{
    if (!ah || urb_id == 0)
        return false;
    AH_URB_NODE* queued;
    {
        std::lock_guard g(ah->lock);
        if (early_forget(ah, urb_id)) {
            ah->outstanding.fetch_sub(1);
            return true;
        }
        queued = queue_take(&ah->queue, urb_id);
    }
    // Answered before its tick came: with the node gone, no tick can complete the same URB a
    // second time. Deleting nullptr does nothing.
    delete queued;
    return false;
}

void ah_flush(AH_CTX* ah)
{
    OS_QUEUE dropped;
    {
        std::lock_guard g(ah->lock);
        // The whole list is detached under the lock and freed outside it, so submits and ticks are
        // not held up by the deletes.
        dropped = ah->queue;
        os_queue_init(&ah->queue);
    }
    while (OS_QUEUE_NODE* n = os_queue_get(&dropped))
        delete reinterpret_cast<AH_URB_NODE*>(n);
}

void ah_stop(AH_CTX* ah)
{
    if (!ah || !ah->stop_event)
        return;
    // The thread waits on both events, so it must have ended before they are closed.
    stop_pacing(ah);
    close_events(ah);
}

void ah_free(AH_CTX* ah)
{
    if (!ah)
        return;
    ah_stop(ah);
    // A context whose events were never both made (ah_init failing) still
    // holds the one that was.
    close_events(ah);
    ah_flush(ah);
    delete ah;
}

int32_t ah_queued(AH_CTX* ah)
{
    std::lock_guard g(ah->lock);
    return ah->queue.count;
}

bool ah_pacing(AH_CTX* ah)
{
    // Stays true until stop_pacing has joined the thread, including while it is shutting down.
    return ah->thread.joinable();
}
