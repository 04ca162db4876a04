// The multimedia timer that paces the scheduler's early completions, and the
// time-critical thread priority of the threads that serve such a device.
// mmtimer_win32.cpp: timeGetDevCaps, timeBeginPeriod, timeSetEvent.
// mmtimer_posix.cpp: one timer thread per periodic timer, sleeping to
// absolute deadlines on CLOCK_MONOTONIC so that the period does not drift.
#pragma once

#include <stdint.h>

struct MM_TIMECAPS {
    uint32_t wPeriodMin; // finest period and resolution, milliseconds
    uint32_t wPeriodMax;
};

// 0 with the capabilities, or -1.
int mm_get_dev_caps(MM_TIMECAPS* caps);
// Raise and release the system timer resolution (pairs, same period).
int mm_begin_period(uint32_t period_ms);
int mm_end_period(uint32_t period_ms);

// A periodic timer's callback and its argument. The record belongs to the
// caller and must outlive the timer: it is what the system hands back on
// every tick, so starting a timer allocates nothing on Windows.
struct MM_TIMER {
    void (*proc)(void* ctx);
    void* ctx;
};

// Starts a periodic timer: t->proc(t->ctx) every period_ms, on a thread of
// the timer service. Ticks of one timer never overlap. The identifier, or 0
// when it cannot be started.
uint32_t mm_timer_start(uint32_t period_ms, uint32_t resolution_ms, const MM_TIMER* t);
// Kills a timer. Called from any other thread it returns only after a tick
// that is under way has finished, so no tick of it runs afterwards. Called
// from the timer's own tick it returns at once and no further tick follows.
// Unknown identifiers (0 included) are ignored.
void mm_timer_kill(uint32_t id);

// A thread's identity for mm_thread_time_critical, taken by the thread
// itself; never 0.
uint64_t mm_thread_current();
// Raises the thread to time-critical priority. Without the privilege for it
// the thread runs on at its priority.
void mm_thread_time_critical(uint64_t thread);
