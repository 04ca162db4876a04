// Message windows: the hand-over between the library's threads and the
// control thread that owns all library state. A window belongs to the thread
// that created it; its procedure runs only on that thread. Other threads
// reach it by a synchronous send (the sender waits for the result) or an
// asynchronous post, so the state behind the window needs no lock.
//
// msgwin_win32.cpp is a thin layer over real windows (SendMessageA,
// PostMessageA, SetTimer, the GetMessageA loop). msgwin_posix.cpp is a
// per-thread message queue with the same behaviour as far as the library
// relies on it:
//  - A send to a window of another thread blocks until the owner's procedure
//    returned; a send to a window of the calling thread calls the procedure
//    directly.
//  - While a thread waits in a send it still handles messages SENT to its own
//    windows (A sends to B, B's procedure sends to A: A answers from inside
//    its wait, then B's procedure returns). Posted messages and timers are
//    handled only by the message loop, never inside a waiting send.
//  - Order of the loop: sent messages, then posted messages (first in, first
//    out), then the quit request, then due timers.
//  - A send to a window that does not exist (0, destroyed, its thread ended)
//    returns 0 at once; sends waiting on a window that is destroyed, or whose
//    thread ends, return 0. A post to such a window fails.
//  - A thread's queue is made on its first call and released when the thread
//    ends; its windows go with it (without calls of their procedure).
#pragma once

#include <cstdint>
#include <memory>

// A window handle. On Windows it is the HWND itself (STRICT handles, the
// mingw-w64 and SDK default), so a program's own window can be passed where
// the library takes a msgwin_t. Elsewhere it is an opaque handle value that is
// never dereferenced: stale handles are recognised, never reused. A public
// header names the type without this file by repeating the two typedefs.
#ifdef _WIN32
typedef struct HWND__* msgwin_t;
#else
typedef struct msgwin_s* msgwin_t;
#endif

// The window procedure. Every message it does not handle must go to
// msgwin_default: on Windows it also receives the system's own messages, and
// answering those with 0 breaks the window (a refused non-client create
// fails msgwin_create).
using msgwin_proc = intptr_t (*)(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam);

// Standard message numbers, with their Windows values.
inline constexpr uint32_t MSGWIN_CREATE = 0x0001;  // inside msgwin_create; wparam, lparam 0; -1 fails it
inline constexpr uint32_t MSGWIN_DESTROY = 0x0002; // inside msgwin_destroy, window still valid
inline constexpr uint32_t MSGWIN_CLOSE = 0x0010;   // default action: msgwin_destroy
inline constexpr uint32_t MSGWIN_TIMER = 0x0113;   // wparam = timer id, lparam 0
inline constexpr uint32_t MSGWIN_USER = 0x0400;    // WM_USER
inline constexpr uint32_t MSGWIN_APP = 0x8000;     // WM_APP; the library's own messages start at +100

// Window class of the library's control window.
inline constexpr const char MSGWIN_CONTROL_CLASS[] = "{23461F5A-FA73-4968-BC00-9721543943F0}";

// Creates a hidden window owned by the calling thread. class_name names the
// Windows window class (registered on first use with all fields zero except
// the procedure and the name); nullptr takes a generic class. The procedure
// receives MSGWIN_CREATE before this returns, and msgwin_context already
// works then. Returns the window or 0 (no procedure, creation failed, or
// MSGWIN_CREATE returned -1).
msgwin_t msgwin_create(const char* class_name, msgwin_proc proc, void* ctx);
// Owner thread only: delivers MSGWIN_DESTROY, then the handle is dead; its
// timers and queued posts go with it and waiting senders get 0. 0 or -1
// (unknown window, another thread's window, already being destroyed).
int msgwin_destroy(msgwin_t w);
// The context given to msgwin_create; nullptr for an unknown window.
void* msgwin_context(msgwin_t w);
// Default handling (DefWindowProcA): MSGWIN_CLOSE destroys the window; other
// messages give 0 on POSIX.
intptr_t msgwin_default(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam);

// Synchronous: the procedure's result, or 0 when the window does not exist or
// goes away before it is handled.
intptr_t msgwin_send(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam);
// A synchronous send whose sender may stop waiting: as msgwin_send (the
// sender answers what is sent to its own windows meanwhile), but every few
// milliseconds it asks give_up(ctx), and once that says yes it returns
// without the result. keep owns what lparam points into and is released
// once the procedure has returned; after giving up that can be later, or
// never when the sending thread ends first (the procedure may still run).
// 1 with *result (0 when the window does not exist or goes away), or 0 when
// the sender gave up.
int msgwin_send_or_give_up(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam,
                           std::shared_ptr<const void> keep, bool (*give_up)(void* ctx), void* ctx,
                           intptr_t* result);
// Asynchronous, handled by the owner's message loop. 0, or -1 for a window
// that does not exist.
int msgwin_post(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam);

// Owner thread only: MSGWIN_TIMER(id) every period_ms until killed or the
// window is destroyed; setting an existing id restarts it with the new
// period. A timer that is late yields one message, not a burst. 0 or -1.
int msgwin_set_timer(msgwin_t w, uintptr_t id, uint32_t period_ms);
// 0, or -1 when there was no such timer. Removes its pending message too.
int msgwin_kill_timer(msgwin_t w, uintptr_t id);

// Asks the calling thread's loop to end with code; messages posted before it
// are still handled first.
void msgwin_post_quit(int code);
// The message loop of the calling thread: handles messages until the quit
// request, returns its code.
int msgwin_run();
// Waits up to timeout_ms for a message, then handles every pending one and
// returns: 1 when a quit request ended it (the request is consumed), else 0.
// For threads that wait for something else and must keep their windows
// answering.
int msgwin_pump(uint32_t timeout_ms);
// Waits up to timeout_ms for a message SENT to the calling thread's windows
// and answers every one pending; posted messages, timers and the quit
// request stay queued. For a thread that waits for another one which may
// send to it meanwhile.
void msgwin_answer_sends(uint32_t timeout_ms);
// True while a message sent to the calling thread's windows waits to be
// answered (nothing is handled).
bool msgwin_send_waiting();
