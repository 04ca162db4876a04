// The portable half of the thread record's life, shared by os_win32.cpp and
// os_posix.cpp; each backend supplies only the thread itself (creation,
// priority, the handle). Included by exactly one source of a build, the
// backend, since it defines the record's public operations.
//
// Ownership: the record holds two references from the start, one for the
// thread and one for os_thread_destroy. The thread drops its reference when
// its routine has returned; os_thread_destroy drops its own after the wait.
// So a thread that ignores the stop request past the 5 s wait still polls a
// valid record, and the record goes away exactly when neither side can touch
// it any more.
#pragma once

#include "kolu/platform/debug.h"
#include "kolu/rudp/os.h"

#include <new>

namespace os_detail {

inline constexpr int DESTROY_POLLS = 500;
inline constexpr uint32_t DESTROY_POLL_MS = 10;

inline thread_local OS_THREAD* current_thread = nullptr;

// A zero-filled record with both references, ready to start; nullptr (logged)
// when memory is short.
inline OS_THREAD* thread_record_new(os_thread_fn fn, void* arg)
{
    OS_THREAD* t = new (std::nothrow) OS_THREAD{};
    if (!t) {
        debug_print("os_thread_create: malloc failed!\n");
        return nullptr;
    }
    t->fn = fn;
    t->arg = arg;
    t->running.store(1);
    t->stop.store(0);
    t->refs.store(2);
    return t;
}

// Lets go of one reference; the last one releases the record.
inline void thread_record_unref(OS_THREAD* t)
{
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete t;
}

// Body of every thread: the routine, then the thread's own reference.
inline void thread_run(OS_THREAD* t)
{
    current_thread = t;
    t->fn(t->arg);
    current_thread = nullptr;
    thread_record_unref(t);
}

} // namespace os_detail

// Asks the thread to stop and waits for os_thread_exited, closes the handle
// (the thread runs on if it ignored the request) and drops the destroyer's
// reference.
void os_thread_destroy(OS_THREAD* t)
{
    if (!t)
        return;
    if (t->running.load() == 1) {
        t->stop.store(1);
        int polls = 0;
        while (polls < os_detail::DESTROY_POLLS && t->running.load() == 1) {
            os_sleep_ms(os_detail::DESTROY_POLL_MS);
            ++polls;
        }
        if (t->running.load() == 1)
            debug_print("os_thread_destroy: timeout!\n");
    }
    os_handle_close(t->handle);
    t->handle = nullptr;
    os_detail::thread_record_unref(t);
}

int32_t os_thread_stop_requested(OS_THREAD* t)
{
    return t->stop.load();
}

void os_thread_exited(OS_THREAD* t)
{
    t->running.store(0);
}

OS_THREAD* os_thread_self()
{
    return os_detail::current_thread;
}
