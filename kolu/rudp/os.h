// OS primitives: threads with cooperative stop, mutexes, counting semaphores,
// events, the millisecond tick count and a first-in first-out queue.
// One header; os_win32.cpp and os_posix.cpp are the two backends.
//
// Every operation reports failure by its result and one line of
// debug_print; none throws.
#pragma once

#include <atomic>
#include <cstdint>

// A kernel object: a Windows HANDLE, or a pointer to the POSIX backend's own
// object. 0 (nullptr) is "none".
using os_handle = void*;

// Routine run by a thread made with os_thread_create. It receives arg; its
// own record (to poll the stop request and report its end) is
// os_thread_self(), set before the routine starts, so no hand-over of the
// record through arg (which would race with the thread's start) is needed.
using os_thread_fn = void (*)(void* arg);

struct OS_THREAD {
    os_handle handle;
    // 1 from creation until the thread itself calls os_thread_exited.
    std::atomic<int32_t> running;
    // Set to 1 by os_thread_destroy to ask the thread to end.
    std::atomic<int32_t> stop;
    // Owners of the record: os_thread_destroy and the running thread. A thread
    // that outlives the destroyer's 5 s wait keeps a valid record to poll;
    // whichever side lets go last releases it.
    std::atomic<int32_t> refs;
    os_thread_fn fn;
    void* arg;
};

// Creates the thread suspended, raises it to the highest priority, resumes
// it. Returns the record or nullptr.
OS_THREAD* os_thread_create(os_thread_fn fn, void* arg);
// Asks the thread to stop, waits up to 500 x 10 ms for it to call
// os_thread_exited, closes the handle and lets go of the record. Never kills:
// a thread still running after the wait keeps its record until its routine
// returns.
void os_thread_destroy(OS_THREAD* t);
int32_t os_thread_stop_requested(OS_THREAD* t);
// The thread's last act on its record.
void os_thread_exited(OS_THREAD* t);
// The calling thread's record while it runs a routine of os_thread_create;
// nullptr on any other thread.
OS_THREAD* os_thread_self();

// Mutexes are recursive (the owner may lock again and unlocks as often) and
// only the owner may unlock. A lock that finds the mutex abandoned (its
// owner ended holding it) fails and leaves the mutex free, since the caller
// is told it does not hold it.
int os_mutex_init(os_handle* out);
int os_mutex_lock(os_handle m);
int os_mutex_unlock(os_handle m);

inline constexpr int32_t OS_SEMA_MAX = 1024;
// initial must lie in 0..OS_SEMA_MAX; a release that would pass the maximum
// fails and leaves the count as it was.
int os_sema_init(os_handle* out, int32_t initial);
int os_sema_wait(os_handle s);
int os_sema_release(os_handle s);
// Releases n (at least 1) at once, as one call: either all n or, when the
// count would pass the maximum (or n is below 1), none, with the same
// failure line as os_sema_release.
int os_sema_release_n(os_handle s, int32_t n);

// Events. Manual-reset events stay signalled until reset; auto-reset events
// release one waiter and reset themselves.
inline constexpr uint32_t OS_WAIT_INFINITE = 0xFFFFFFFFu;
inline constexpr int OS_WAIT_TIMEOUT = 258; // same value as WAIT_TIMEOUT
int os_event_init(os_handle* out, int manual_reset, int initially_set);
int os_event_set(os_handle e);
int os_event_reset(os_handle e);
// 0 when signalled, OS_WAIT_TIMEOUT on time-out, -1 on error.
int os_event_wait(os_handle e, uint32_t timeout_ms);
// Waits for either event: 0 or 1 (the index of the signalled one, the
// lower index when both are), OS_WAIT_TIMEOUT, or -1.
int os_event_wait2(os_handle e0, os_handle e1, uint32_t timeout_ms);

// Closes a mutex, semaphore, event or thread handle; none is allowed.
void os_handle_close(os_handle h);

// Milliseconds since an arbitrary start, wrapping at 2^32 (GetTickCount).
uint32_t os_tick_ms();
// True when tick t is reached at now: (now - t) as unsigned is below 2^31 - 1.
inline bool os_tick_reached(uint32_t now, uint32_t t)
{
    return static_cast<uint32_t>(now - t) < 0x7FFFFFFFu;
}
void os_sleep_ms(uint32_t ms);

// Singly linked FIFO of caller-allocated nodes whose first word is the link.
// No lock of its own: the user serialises access.
struct OS_QUEUE_NODE {
    OS_QUEUE_NODE* next;
};
struct OS_QUEUE {
    OS_QUEUE_NODE* head;
    OS_QUEUE_NODE* tail;
    int32_t count;
};
void os_queue_init(OS_QUEUE* q);
void os_queue_put(OS_QUEUE* q, OS_QUEUE_NODE* node);
OS_QUEUE_NODE* os_queue_get(OS_QUEUE* q);
