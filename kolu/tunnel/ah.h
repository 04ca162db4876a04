// The timed completion scheduler: for the one device kind that needs it, the
// library completes the device's isochronous writes to the hub driver
// itself, one per tick of a 9 or 10 ms multimedia timer, while the requests
// travel to the server as usual. Pacing runs while interface 1 of the device
// is switched to a non-zero alternate setting; the clock slows to 10 ms
// while more than 8 early completions wait for the server's answer.
//
// Calling order (device thread): ah_init after the plug-in, ah_hook_submit
// for every fetched request, ah_stop before the connection and the device
// are torn down, ah_free after the unplug. The receiving thread calls
// ah_ack and ah_answer; the timer service calls ah_timer_proc.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "kolu.h"
#include "kolu/rudp/os.h"
#include "kolu/tunnel/dev.h"
#include "kolu/tunnel/mmtimer.h"
#include "kolu/tunnel/urb.h"

// The device with deviceID bytes DD CC BB AA, read as one little-endian word.
inline constexpr uint32_t AH_DEVICE_ID = 0xAABBCCDDu;

// The pacing clock: 9 ms while the server keeps up, 10 ms from the moment
// more than 8 early completions are unacknowledged until fewer than 2 are.
inline constexpr uint32_t AH_PERIOD_FAST = 9;
inline constexpr uint32_t AH_PERIOD_SLOW = 10;
inline constexpr int32_t AH_SLOW_ABOVE = 8;
inline constexpr int32_t AH_FAST_BELOW = 2;

// How many early-completed urb_ids are remembered until the server answers
// or acknowledges them (see ah_answer, ah_ack).
inline constexpr uint32_t AH_EARLY_MEMORY = 64;

// One queued request waiting for its early completion.
struct AH_URB_NODE {
    OS_QUEUE_NODE link;
    uint32_t urb_id;
};

struct AH_CTX {
    DEV_URB_HEADER_BUF urb;           // the completion record, written only by ah_timer_proc
    DEV_URB_HEADER_BUF* urb_ref;      // what goes to dev_complete_urb
    uint8_t* hdr_ref;                 // where the tick writes urb_id
    std::thread thread;               // the pacing thread, joinable while it runs
    os_handle stop_event;             // auto-reset: ends the pacing thread
    std::atomic<int> stop;            // 1 while pacing is being stopped: ticks do nothing
    std::atomic<int32_t> outstanding; // early completions not yet acknowledged
    uint32_t timer;                   // the periodic timer, or 0; pacing thread only
    OS_QUEUE queue;                   // urb_ids waiting for their early completion, oldest first
    std::mutex lock;                  // guards queue and the early ring
    // Restarts the timer with the current period: the pacing thread alone
    // starts and kills the timer, so that its kill can wait for a tick under
    // way; a tick that changes the period wakes it with this event.
    os_handle retime_event; // auto-reset
    MM_TIMER tick;          // ah_timer_proc with this context
    // urb_ids completed early, oldest first (a ring of early_count from
    // early_first), so that the server's answer to one of them acknowledges
    // it instead of completing it a second time. An id leaves the ring with
    // that answer, or when the driver submits a new request under it (it
    // reuses an id only once the request is done, and a later answer to
    // that id belongs to the new request), or to make room when full.
    uint32_t early[AH_EARLY_MEMORY];
    uint32_t early_first;
    uint32_t early_count;
};

// A scheduler for the device (dev_handle as plugged), or nullptr for any
// other device and on failure.
AH_CTX* ah_init(uint32_t dev_handle, const _KOLU_DEVICE* device);
// Looks at one request fetched from the driver before it is sent; the
// request is left unchanged. Its urb_id, whatever the request, is no longer
// an early-completed one.
void ah_hook_submit(AH_CTX* ah, const uint8_t* message, uint32_t length);
// One answer with urb_id 0 has arrived: one early completion acknowledged.
void ah_ack(AH_CTX* ah);
// An answer with this non-zero urb_id has arrived. True when the scheduler
// completed that request early: the answer acknowledges it and must not be
// completed again. A request still waiting in the queue leaves it (the
// answer completes it). False otherwise.
bool ah_answer(AH_CTX* ah, uint32_t urb_id);
// Ends the pacing thread if it runs and closes the events. Any number of
// calls.
void ah_stop(AH_CTX* ah);
// ah_stop, drops the queue, releases the context. nullptr does nothing.
void ah_free(AH_CTX* ah);

// ---- Internals, for the pacing thread, the timer and tests ----

// The start/stop rule on an 8-byte setup packet: SET_INTERFACE on
// interface 1 starts pacing for a non-zero alternate setting and stops it
// for setting 0.
void ah_set_interface(AH_CTX* ah, const uint8_t* setup);
void ah_thread(AH_CTX* ah);
// Kills the running timer and starts one with period (pacing thread only).
void start_periodic_timer(AH_CTX* ah, uint32_t period);
// One tick: completes the oldest queued request and adjusts the period.
void ah_timer_proc(AH_CTX* ah);
// Drops every queued urb_id without a completion.
void ah_flush(AH_CTX* ah);

// The period rule: the next period after current with this many
// unacknowledged early completions.
constexpr uint32_t ah_next_period(uint32_t current, int32_t outstanding)
{
    if (current == AH_PERIOD_FAST && outstanding > AH_SLOW_ABOVE)
        return AH_PERIOD_SLOW;
    if (current == AH_PERIOD_SLOW && outstanding < AH_FAST_BELOW)
        return AH_PERIOD_FAST;
    return current;
}
// The process-wide current period (shared by every scheduler).
uint32_t ah_current_period();
// Queued urb_ids now.
int32_t ah_queued(AH_CTX* ah);
// True while the pacing thread runs (device thread's view).
bool ah_pacing(AH_CTX* ah);

// The timer service the scheduler uses: the multimedia timer, or a test's
// own clock that fires ticks by calling ah_timer_proc itself.
struct AH_TIMER_OPS {
    uint32_t (*start)(uint32_t period_ms, uint32_t resolution_ms, const MM_TIMER* t);
    void (*kill)(uint32_t id);
};
// nullptr restores the multimedia timer. Set while no scheduler paces.
void ah_set_timer_ops(const AH_TIMER_OPS* ops);
