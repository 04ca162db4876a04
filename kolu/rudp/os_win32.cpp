// OS primitives on the Win32 kernel objects. Handles are the system's own.
// The thread record's shared ownership (a thread that outlives
// os_thread_destroy keeps a valid record) lives in os_thread_common.h.
#include "kolu/rudp/os_thread_common.h"

#include <windows.h>

static_assert(OS_WAIT_TIMEOUT == WAIT_TIMEOUT && OS_WAIT_INFINITE == INFINITE);

namespace {

DWORD WINAPI thread_start(LPVOID p)
{
    os_detail::thread_run(static_cast<OS_THREAD*>(p));
    return 0;
}

} // namespace

OS_THREAD* os_thread_create(os_thread_fn fn, void* arg)
{
    OS_THREAD* t = os_detail::thread_record_new(fn, arg);
    if (!t)
        return nullptr;
    HANDLE h = CreateThread(nullptr, 0, thread_start, t, CREATE_SUSPENDED, nullptr);
    if (!h) {
        debug_print("os_thread_create: CreateThread failed!\n");
        delete t;
        return nullptr;
    }
    t->handle = h;
    // A failed priority change leaves the thread at normal priority, which
    // is no reason to refuse it.
    SetThreadPriority(h, THREAD_PRIORITY_HIGHEST);
    ResumeThread(h);
    return t;
}

int os_mutex_init(os_handle* out)
{
    HANDLE h = CreateMutexA(nullptr, FALSE, nullptr);
    if (!h) {
        debug_print("os_mutex_init: CreateMutex error!\n");
        return -1;
    }
    *out = h;
    return 0;
}

int os_mutex_lock(os_handle m)
{
    DWORD rc = WaitForSingleObject(m, INFINITE);
    if (rc == WAIT_OBJECT_0)
        return 0;
    // An abandoned mutex is handed to us all the same; the caller is told the
    // lock failed, so it must not be left holding it.
    if (rc == WAIT_ABANDONED)
        ReleaseMutex(m);
    debug_print("os_mutex_lock: WaitForSingleObject error!\n");
    return -1;
}

int os_mutex_unlock(os_handle m)
{
    if (!ReleaseMutex(m)) {
        debug_print("os_mutex_unlock: ReleaseMutex error!\n");
        return -1;
    }
    return 0;
}

int os_sema_init(os_handle* out, int32_t initial)
{
    HANDLE h = CreateSemaphoreA(nullptr, initial, OS_SEMA_MAX, nullptr);
    if (!h) {
        debug_print("os_sema_init: CreateSemaphore error!\n");
        return -1;
    }
    *out = h;
    return 0;
}

int os_sema_wait(os_handle s)
{
    if (WaitForSingleObject(s, INFINITE) != WAIT_OBJECT_0) {
        debug_print("os_sema_wait: WaitForSingleObject error!\n");
        return -1;
    }
    return 0;
}

int os_sema_release(os_handle s)
{
    return os_sema_release_n(s, 1);
}

int os_sema_release_n(os_handle s, int32_t n)
{
    if (!ReleaseSemaphore(s, n, nullptr)) {
        debug_print("os_sema_release: ReleaseSemaphore error!\n");
        return -1;
    }
    return 0;
}

int os_event_init(os_handle* out, int manual_reset, int initially_set)
{
    HANDLE h = CreateEventA(nullptr, manual_reset ? TRUE : FALSE, initially_set ? TRUE : FALSE, nullptr);
    if (!h) {
        debug_print("os_event_init: CreateEvent error!\n");
        return -1;
    }
    *out = h;
    return 0;
}

int os_event_set(os_handle e)
{
    if (!SetEvent(e)) {
        debug_print("os_event_set: SetEvent error!\n");
        return -1;
    }
    return 0;
}

int os_event_reset(os_handle e)
{
    if (!ResetEvent(e)) {
        debug_print("os_event_reset: ResetEvent error!\n");
        return -1;
    }
    return 0;
}

// Event waits block at once, without the POSIX backend's look before
// sleeping (os_spin.h): a look is a wait with a zero time-out, and under Wine
// each of those is a round trip to the wine server, dearer than the wake-up
// it would save.
int os_event_wait(os_handle e, uint32_t timeout_ms)
{
    DWORD rc = WaitForSingleObject(e, timeout_ms);
    if (rc == WAIT_OBJECT_0)
        return 0;
    if (rc == WAIT_TIMEOUT)
        return OS_WAIT_TIMEOUT;
    debug_print("os_event_wait: WaitForSingleObject error!\n");
    return -1;
}

int os_event_wait2(os_handle e0, os_handle e1, uint32_t timeout_ms)
{
    HANDLE hs[2] = {e0, e1};
    // Windows refuses one handle twice, Wine does not: refuse it here alike.
    DWORD rc = e0 != e1 ? WaitForMultipleObjects(2, hs, FALSE, timeout_ms) : WAIT_FAILED;
    if (rc == WAIT_OBJECT_0 || rc == WAIT_OBJECT_0 + 1)
        return static_cast<int>(rc - WAIT_OBJECT_0);
    if (rc == WAIT_TIMEOUT)
        return OS_WAIT_TIMEOUT;
    debug_print("os_event_wait2: WaitForMultipleObjects error!\n");
    return -1;
}

void os_handle_close(os_handle h)
{
    if (h && !CloseHandle(h))
        debug_print("os_handle_close: CloseHandle error!\n");
}

uint32_t os_tick_ms()
{
    return GetTickCount();
}

void os_sleep_ms(uint32_t ms)
{
    Sleep(ms);
}
