// The library-wide state and the few services that every module and thread
// uses to reach the control thread and the caller.
#include "kolu/core/library.h"
#include "kolu/core/registry.h"
#include "kolu/core/tunnel_hook.h"

library_state g_lib;

extern "C" {
KOLU_API char computerName[32] = {};
}

void notify_caller()
{
    msgwin_post(g_lib.notifyWindow, g_lib.notifyMessage, NOTIFY_CHANGED, 0);
}

intptr_t control_send(uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    msgwin_t w = g_lib.control_window.load();
    return w ? msgwin_send(w, msg, wparam, lparam) : 0;
}

int kolu_force_unplug()
{
    return g_lib.forceUnplug.load();
}

void device_thread_end(import_entry* imp)
{
    uint32_t ip = imp->server->info.id.ip;
    uint32_t generation = imp->generation;
    msgwin_t w = g_lib.control_window.load();
    imp->running.store(0);
    if (w)
        msgwin_post(w, WM_TUNNEL_ENDED, ip, static_cast<intptr_t>(generation));
}
