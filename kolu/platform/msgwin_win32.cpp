// Message windows on Windows: real hidden top-level windows; the system does
// the queueing, the synchronous sends and the timers.
#include "kolu/platform/msgwin.h"

#include <windows.h>

#include <type_traits>

static_assert(std::is_same_v<msgwin_t, HWND>, "msgwin_t must be HWND (STRICT handles)");
static_assert(MSGWIN_CREATE == WM_CREATE && MSGWIN_DESTROY == WM_DESTROY && MSGWIN_CLOSE == WM_CLOSE &&
              MSGWIN_TIMER == WM_TIMER && MSGWIN_USER == WM_USER && MSGWIN_APP == WM_APP);

namespace {

constexpr const char GENERIC_CLASS[] = "kolu.msgwin";

struct win_rec {
    msgwin_proc proc;
    void* ctx;
};

// The record of the window being created on this thread. Windows are created
// without creation data, so the record reaches the first message this way.
thread_local win_rec* creating = nullptr;

LRESULT CALLBACK window_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    auto* rec = reinterpret_cast<win_rec*>(GetWindowLongPtrA(h, GWLP_USERDATA));
    if (!rec && creating) {
        rec = creating;
        creating = nullptr;
        SetWindowLongPtrA(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(rec));
    }
    if (!rec)
        return DefWindowProcA(h, msg, wp, lp);
    // The create message carries no CREATESTRUCT, as on POSIX.
    if (msg == WM_CREATE)
        return rec->proc(h, MSGWIN_CREATE, 0, 0);
    LRESULT r = rec->proc(h, msg, wp, lp);
    if (msg == WM_NCDESTROY) {
        SetWindowLongPtrA(h, GWLP_USERDATA, 0);
        delete rec;
    }
    return r;
}

} // namespace

msgwin_t msgwin_create(const char* class_name, msgwin_proc proc, void* ctx)
{
    if (!proc)
        return nullptr;
    WNDCLASSA wc{};
    wc.lpfnWndProc = window_proc;
    wc.lpszClassName = class_name ? class_name : GENERIC_CLASS;
    // Registered by the first window of the class; later calls find it.
    if (!RegisterClassA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return nullptr;
    auto* rec = new win_rec{proc, ctx};
    creating = rec;
    HWND h = CreateWindowExA(0, wc.lpszClassName, nullptr, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    if (creating == rec) {
        // No message reached the window procedure: the record was not adopted.
        creating = nullptr;
        delete rec;
    }
    return h;
}

int msgwin_destroy(msgwin_t w)
{
    return DestroyWindow(w) ? 0 : -1;
}

void* msgwin_context(msgwin_t w)
{
    if (!IsWindow(w))
        return nullptr;
    auto* rec = reinterpret_cast<win_rec*>(GetWindowLongPtrA(w, GWLP_USERDATA));
    return rec ? rec->ctx : nullptr;
}

intptr_t msgwin_default(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    return DefWindowProcA(w, msg, wparam, lparam);
}

intptr_t msgwin_send(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    return SendMessageA(w, msg, wparam, lparam);
}

namespace {

// A send under way with SendMessageCallbackA. The callback runs on the
// sending thread, inside one of its message calls; after the sender gave up
// it only lets go of the record.
struct pending_send {
    std::shared_ptr<const void> keep;
    LRESULT result = 0;
    bool done = false;
    bool abandoned = false;
};

VOID CALLBACK send_answered(HWND, UINT, ULONG_PTR data, LRESULT result)
{
    auto* p = reinterpret_cast<pending_send*>(data);
    if (p->abandoned) {
        delete p;
        return;
    }
    p->result = result;
    p->done = true;
}

} // namespace

int msgwin_send_or_give_up(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam,
                           std::shared_ptr<const void> keep, bool (*give_up)(void* ctx), void* ctx,
                           intptr_t* result)
{
    intptr_t r = 0;
    if (!IsWindow(w) || GetWindowThreadProcessId(w, nullptr) == GetCurrentThreadId()) {
        // Nothing to wait for: gone, or a direct call on this thread.
        r = SendMessageA(w, msg, wparam, lparam);
        if (result)
            *result = r;
        return 1;
    }
    auto* p = new pending_send{std::move(keep)};
    if (!SendMessageCallbackA(w, msg, wparam, lparam, send_answered, reinterpret_cast<ULONG_PTR>(p))) {
        delete p;
        if (result)
            *result = 0;
        return 1;
    }
    // Answers what others send to this thread's windows (which delivers the
    // callback too), leaving posted messages queued, as a waiting
    // SendMessageA does.
    while (!p->done) {
        if (give_up(ctx)) {
            p->abandoned = true;
            return 0;
        }
        if (!IsWindow(w)) {
            // A window destroyed with the message still queued may never
            // answer; a late callback releases the record.
            p->abandoned = true;
            if (result)
                *result = 0;
            return 1;
        }
        msgwin_answer_sends(10);
    }
    r = p->result;
    delete p;
    if (result)
        *result = r;
    return 1;
}

int msgwin_post(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    // PostMessageA(0) would post a thread message to the caller; a missing
    // window is a failure here, as on POSIX.
    if (!w)
        return -1;
    return PostMessageA(w, msg, wparam, lparam) ? 0 : -1;
}

int msgwin_set_timer(msgwin_t w, uintptr_t id, uint32_t period_ms)
{
    return SetTimer(w, id, period_ms, nullptr) ? 0 : -1;
}

int msgwin_kill_timer(msgwin_t w, uintptr_t id)
{
    return KillTimer(w, id) ? 0 : -1;
}

void msgwin_post_quit(int code)
{
    PostQuitMessage(code);
}

int msgwin_run()
{
    MSG m;
    BOOL got;
    while ((got = GetMessageA(&m, nullptr, 0, 0)) > 0) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    return got == 0 ? static_cast<int>(m.wParam) : -1;
}

void msgwin_answer_sends(uint32_t timeout_ms)
{
    MsgWaitForMultipleObjectsEx(0, nullptr, timeout_ms, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
    // Peeking answers the sent messages before it looks at the queue; the
    // filter keeps every posted message where it is.
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

bool msgwin_send_waiting()
{
    return (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0;
}

int msgwin_pump(uint32_t timeout_ms)
{
    // Input already in the queue counts too, not only what arrives from now.
    MsgWaitForMultipleObjectsEx(0, nullptr, timeout_ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT)
            return 1;
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    return 0;
}
