// Library-wide state and the control thread: the hidden control window whose
// procedure runs every request, protocol handler and sweep, so the registry
// is touched by one thread only and needs no lock.
#pragma once

#include "kolu.h"
#include "kolu/core/dlist.h"
#include "kolu/platform/msgwin.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

// Private messages of the control window (WM_APP + 100 onward).
inline constexpr uint32_t WM_SCAN_EVENT = MSGWIN_APP + 100;  // 32868 discovery: new server / scan finished
inline constexpr uint32_t WM_SERVER_UP = MSGWIN_APP + 101;   // 32869 server thread: channel is up
inline constexpr uint32_t WM_SERVER_DOWN = MSGWIN_APP + 102; // 32870 server thread: ended
inline constexpr uint32_t WM_SERVER_FRAME =
    MSGWIN_APP + 103; // 32871 server thread: a frame in rx_hdr/rx_body
inline constexpr uint32_t WM_GET_SERVER_LIST = MSGWIN_APP + 105;  // 32873 KOLUGetServerList
inline constexpr uint32_t WM_IMPORT_DEVICE = MSGWIN_APP + 106;    // 32874 KOLUImportDevice
inline constexpr uint32_t WM_REQUEST_UNIMPORT = MSGWIN_APP + 107; // 32875 KOLURequestUnimportDevice
inline constexpr uint32_t WM_PERF_TEST = MSGWIN_APP + 108;        // 32876 KOLUDoPerformanceTest
inline constexpr uint32_t WM_PERF_RESULT = MSGWIN_APP + 109;      // 32877 KOLUGetPerformanceResult
inline constexpr uint32_t WM_UNIMPORT_DEVICE = MSGWIN_APP + 110;  // 32878 KOLUUnimportDevice
// 32879 a device thread that ended, posted: wParam server address, lParam
// the import record's generation. Keyed by the record, not by the device: by
// the time a post is handled the record may be gone and a new import of the
// same device made, which a post naming only the device would cancel.
inline constexpr uint32_t WM_TUNNEL_ENDED = MSGWIN_APP + 111;

// wParam of WM_SCAN_EVENT.
inline constexpr uintptr_t SCAN_NEW_SERVER = 0; // lParam: MIRO_SERVER_ID*, valid during the call
inline constexpr uintptr_t SCAN_FINISHED = 1;

inline constexpr uintptr_t IDT_KEEPALIVE = 101;
inline constexpr uint32_t KEEPALIVE_PERIOD_MS = 1000;

struct library_state {
    std::atomic<int> open{0};
    // Written by KOLUOpen before the control thread starts, read by it.
    msgwin_t notifyWindow = nullptr;
    unsigned int notifyMessage = 0;
    int pidFilter = 0;
    int vidFilter = 0;
    // Set by the control thread while its window exists; read by every
    // thread that reports to it.
    std::atomic<msgwin_t> control_window{nullptr};
    std::thread control_thread;
    std::atomic<int> control_ended{0}; // the control thread's last act
    // Set by KOLUClose before it asks the control thread to end: from then
    // on nothing new is sent to the caller synchronously, and a release
    // request already waiting for the caller stops waiting after a grace.
    std::atomic<int> closing{0};
    // Control thread only: the registry (server_entry, in order of
    // discovery) and the entries already removed whose server thread has
    // not ended yet; those are freed once it has (reap_retired_servers).
    dlist servers{&servers, &servers};
    dlist retired{&retired, &retired};
    // Read by device threads.
    std::atomic<int> forceUnplug{1};
    // Control thread only: the last import record's generation.
    uint32_t import_generation = 0;
    // Control thread only: servers that the last server-list copy left
    // out for want of room in the caller's buffer.
    int list_left_out = 0;
    // Tests name the host instead of gethostname (empty: ask the system).
    std::string host_name_override;
};

extern library_state g_lib;

// Posts NOTIFY_CHANGED to the caller's window.
void notify_caller();

// The control window's procedure and the control thread's body.
intptr_t control_wnd_proc(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam);
void control_thread();

// What WM_CREATE does: configures discovery for window w, starts the first
// scan and arms the keep-alive timer.
void control_window_created(msgwin_t w);

// A synchronous message to the control window from another thread; 0 when
// the window does not exist (not open yet, or closed).
intptr_t control_send(uint32_t msg, uintptr_t wparam, intptr_t lparam);
