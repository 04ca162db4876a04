// Windows: the system's multimedia timer service.
#include "kolu/tunnel/mmtimer.h"

#include <windows.h>

#include <mmsystem.h>

namespace {

// The service passes back as user the pointer given to timeSetEvent, so the caller's record is
// found without a lookup by timer identifier.
void CALLBACK tick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    const auto* t = reinterpret_cast<const MM_TIMER*>(user);
    t->proc(t->ctx);
}

} // namespace

int mm_get_dev_caps(MM_TIMECAPS* caps)
{
    TIMECAPS tc{};
    // On failure caps is left unwritten, so its values count only after a return of 0.
    if (timeGetDevCaps(&tc, sizeof tc) != TIMERR_NOERROR)
        return -1;
    caps->wPeriodMin = tc.wPeriodMin;
    caps->wPeriodMax = tc.wPeriodMax;
    return 0;
}

int mm_begin_period(uint32_t period_ms)
{
    return timeBeginPeriod(period_ms) == TIMERR_NOERROR ? 0 : -1;
}

int mm_end_period(uint32_t period_ms)
{
    return timeEndPeriod(period_ms) == TIMERR_NOERROR ? 0 : -1;
}

uint32_t mm_timer_start(uint32_t period_ms, uint32_t resolution_ms, const MM_TIMER* t)
{
    // TIME_KILL_SYNCHRONOUS makes timeKillEvent wait for a tick under way,
    // which is what lets the owner free the timer's context afterwards.
    return timeSetEvent(period_ms, resolution_ms, tick, reinterpret_cast<DWORD_PTR>(t),
                        TIME_PERIODIC | TIME_CALLBACK_FUNCTION | TIME_KILL_SYNCHRONOUS);
}

void mm_timer_kill(uint32_t id)
{
    // 0 is what a failed mm_timer_start returns, so an owner can kill its timer without checking
    // whether it started.
    if (id)
        timeKillEvent(id);
}

uint64_t mm_thread_current()
{
    // An identifier rather than GetCurrentThread's pseudo-handle, which would mean whichever
    // thread uses it.
    return GetCurrentThreadId();
}

void mm_thread_time_critical(uint64_t thread)
{
    HANDLE h = OpenThread(THREAD_SET_INFORMATION, FALSE, static_cast<DWORD>(thread));
    if (!h)
        return;
    SetThreadPriority(h, THREAD_PRIORITY_TIME_CRITICAL);
    // Closing the handle ends neither the thread nor its new priority.
    CloseHandle(h);
}
