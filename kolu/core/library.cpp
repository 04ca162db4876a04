// The exports, the control thread and its window.
#include "kolu/core/library.h"

#include "kolu/control/control.h"
#include "kolu/core/registry.h"
#include "kolu/discovery/discovery.h"
#include "kolu/platform/debug.h"
#include "kolu/platform/sock.h"
#include "kolu/rudp/rudp.h"
#include "kolu/tunnel/drv.h"

#include <cstring>

void control_window_created(msgwin_t w)
{
    g_lib.control_window.store(w);
    MIRO_Init(g_lib.pidFilter, g_lib.vidFilter, w, WM_SCAN_EVENT);
    MIRO_ManualScan();
    msgwin_set_timer(w, IDT_KEEPALIVE, KEEPALIVE_PERIOD_MS);
}

intptr_t control_wnd_proc(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    auto* se = reinterpret_cast<server_entry*>(wparam);
    auto ip = static_cast<uint32_t>(wparam);
    auto id = static_cast<uint32_t>(lparam);
    switch (msg) {
    case MSGWIN_CREATE:
        control_window_created(w);
        return 0;
    case MSGWIN_TIMER:
        if (wparam == IDT_KEEPALIVE) {
            keep_alive_sweep(os_tick_ms());
            reap_retired_servers(false);
        }
        return 0;
    case MSGWIN_CLOSE:
        msgwin_kill_timer(w, IDT_KEEPALIVE);
        MIRO_StopScan();
        msgwin_destroy(w);
        return 0;
    case MSGWIN_DESTROY:
        g_lib.control_window.store(nullptr);
        remove_all_servers();
        msgwin_post_quit(0);
        return 0;
    case WM_SCAN_EVENT:
        if (wparam == SCAN_NEW_SERVER && lparam)
            new_server(reinterpret_cast<const MIRO_SERVER_ID*>(lparam));
        else if (wparam == SCAN_FINISHED)
            server_gone_sweep();
        return 0;
    // A server thread may report for an entry that was removed meanwhile
    // (it is freed only after that thread has ended): ignore it then.
    case WM_SERVER_UP:
        if (server_listed(se))
            send_get_server_info_cmd(se);
        return 0;
    case WM_SERVER_DOWN:
        // The box may come back while the scan that found it still runs.
        if (server_listed(se))
            MIRO_ScanAgain(&se->info.id);
        remove_server(se);
        notify_caller();
        return 0;
    case WM_SERVER_FRAME:
        if (server_listed(se))
            dispatch_kolu_rsp(se);
        return 0;
    case WM_GET_SERVER_LIST:
        return copy_server_list(reinterpret_cast<_KOLU_SERVER*>(wparam), static_cast<int>(lparam));
    case WM_IMPORT_DEVICE:
        if (import_dev(ip, id) == 0)
            notify_caller();
        return 0;
    case WM_REQUEST_UNIMPORT:
        import_req(ip, id);
        return 0;
    case WM_PERF_TEST:
        perf_test(ip, id);
        return 0;
    case WM_PERF_RESULT:
        return get_perf_test_result(ip);
    case WM_UNIMPORT_DEVICE:
        if (unimport_dev(ip, id) == 0)
            notify_caller();
        return 0;
    case WM_TUNNEL_ENDED: {
        // Only the record that reported: it may have been released (and
        // the device imported anew) since.
        server_entry* owner = find_server(ip);
        import_entry* imp = owner ? find_import_by_generation(owner, static_cast<uint32_t>(lparam)) : nullptr;
        if (!imp)
            debug_print("tunnel_ended: no such import!\n");
        else if (unimport_dev(ip, imp->device_id) == 0)
            notify_caller();
        return 0;
    }
    default:
        return msgwin_default(w, msg, wparam, lparam);
    }
}

void control_thread()
{
    rudp_init();
    if (!g_lib.host_name_override.empty()) {
        std::strncpy(computerName, g_lib.host_name_override.c_str(), 31);
    } else {
        // On failure the name stays as it was.
        char name[32] = {};
        if (gethostname(name, 31) == 0)
            std::memcpy(computerName, name, sizeof name);
    }
    dlist_init(&g_lib.servers);
    dlist_init(&g_lib.retired);
    // Without a window no request can be delivered (they return 0); say so
    // once and shut down again.
    if (!msgwin_create(MSGWIN_CONTROL_CLASS, control_wnd_proc, nullptr))
        debug_print("control_thread: CreateWindowEx failed!\n");
    else
        msgwin_run();
    // The window is gone, so threads that still report to it get 0 at once
    // and end: wait for every server and scan thread, so none outlives the
    // library or touches freed state.
    reap_retired_servers(true);
    MIRO_Cleanup();
    rudp_cleanup();
    g_lib.control_ended.store(1);
}

extern "C" {

KOLU_API int KOLUOpen(msgwin_t notifyWindow, unsigned int notifyMessage, int pidFilter, int vidFilter)
{
    // A second open would orphan the running control thread.
    if (g_lib.open.load()) {
        debug_print("KOLUOpen: already open!\n");
        return -1;
    }
    if (drv_open() != 0) {
        debug_print("KOLUOpen: drv_open failed!");
        return -1;
    }
    g_lib.pidFilter = pidFilter;
    g_lib.vidFilter = vidFilter;
    g_lib.notifyWindow = notifyWindow;
    g_lib.notifyMessage = notifyMessage;
    g_lib.control_window.store(nullptr);
    dlist_init(&g_lib.servers);
    dlist_init(&g_lib.retired);
    g_lib.list_left_out = 0;
    g_lib.control_ended.store(0);
    g_lib.closing.store(0);
    try {
        g_lib.control_thread = std::thread(control_thread);
    } catch (...) {
        debug_print("KOLUOpen: CreateThread failed!");
        drv_close();
        return -1;
    }
    g_lib.open.store(1);
    return 0;
}

KOLU_API int KOLUClose(void)
{
    if (!g_lib.open.load())
        return 0;
    g_lib.closing.store(1);
    // The thread may not have made its window yet; the close message must
    // not get lost, so wait for the window or the thread's end.
    //
    // While we wait, the control thread may be inside its synchronous
    // release-request notification to the caller's window (a request it
    // took before the flag above was set; sent messages outrank the posted
    // close). That window is usually this thread's own: answering what is
    // sent to it keeps both threads from waiting for each other. A window
    // of a thread that waits for this one answers nothing; the
    // notification gives up on it a short while after the flag.
    for (;;) {
        msgwin_t w = g_lib.control_window.load();
        if (w && msgwin_post(w, MSGWIN_CLOSE, 0, 0) == 0)
            break;
        if (g_lib.control_ended.load())
            break;
        msgwin_answer_sends(5);
    }
    while (!g_lib.control_ended.load())
        msgwin_answer_sends(5);
    g_lib.control_thread.join();
    drv_close();
    g_lib.open.store(0);
    return 0;
}

KOLU_API int KOLUManualScan(void)
{
    return MIRO_ManualScan();
}

KOLU_API int KOLUGetServerList(_KOLU_SERVER* buffer, int maxCount)
{
    if (!buffer || maxCount <= 0)
        return 0;
    return static_cast<int>(control_send(WM_GET_SERVER_LIST, reinterpret_cast<uintptr_t>(buffer), maxCount));
}

KOLU_API int KOLUImportDevice(unsigned int server, unsigned int deviceID)
{
    control_send(WM_IMPORT_DEVICE, server, static_cast<intptr_t>(deviceID));
    return 0;
}

KOLU_API int KOLUUnimportDevice(unsigned int server, unsigned int deviceID)
{
    control_send(WM_UNIMPORT_DEVICE, server, static_cast<intptr_t>(deviceID));
    return 0;
}

KOLU_API int KOLURequestUnimportDevice(unsigned int server, unsigned int deviceID)
{
    control_send(WM_REQUEST_UNIMPORT, server, static_cast<intptr_t>(deviceID));
    return 0;
}

KOLU_API int KOLUDoPerformanceTest(unsigned int server, unsigned int size)
{
    control_send(WM_PERF_TEST, server, static_cast<intptr_t>(size));
    return 0;
}

KOLU_API int KOLUGetPerformanceResult(unsigned int server)
{
    return static_cast<int>(control_send(WM_PERF_RESULT, server, 0));
}

KOLU_API int KOLUOption(unsigned int option, unsigned int value)
{
    if (option == KOLU_OPTION_FORCE_UNPLUG)
        g_lib.forceUnplug.store(value != 0 ? 1 : 0);
    return 0;
}

} // extern "C"
