// The registry: one server_entry per server found by discovery, each with
// its control channel, keep-alive and performance-test state, the exported
// snapshot and the import_entry records of the devices this host imports
// from it. Control thread only, except the atomic fields named below.
#pragma once

#include "kolu.h"
#include "kolu/control/frame.h"
#include "kolu/core/dlist.h"
#include "kolu/platform/sock.h"
#include "kolu/rudp/os.h"

#include <atomic>
#include <cstdint>
#include <thread>

struct server_entry;
struct device_tunnel; // the device thread's working state, kolu/tunnel's own

struct import_entry {
    dlist node; // in server->imports
    server_entry* server;
    uint32_t device_id;
    // Unique for the library's life (never 0): the device thread's end
    // report names the record by it, so a report that arrives after its
    // record is gone cannot hit a later import of the same device.
    uint32_t generation;
    int port; // data port from the importResponse (low 16 bits used)
    int importing;
    uint32_t deadline; // tick count
    device_tunnel* tunnel;
    os_handle exit_event; // manual reset: tells the device thread to end
    std::thread thread;   // the device thread
    std::atomic<int> running{0};
    _KOLU_DEVICE* device; // the device's slot in server->info.devices
};

struct server_entry {
    dlist node; // in g_lib.servers, later in g_lib.retired
    // The control thread's view of the control socket: SOCK_INVALID when
    // none or closed. Frames are sent on it; closing it only shuts it down.
    std::atomic<sock_t> sock{SOCK_INVALID};
    uint8_t rx_hdr[FRAME_HEADER_SIZE];
    char rx_body[FRAME_RX_BODY_SIZE];
    std::atomic<int> connected{0};
    std::atomic<uint32_t> next_ping{0};
    std::atomic<int> missed_pings{0};
    std::thread thread; // the server thread
    std::atomic<int> perf_running{0};
    std::atomic<uint32_t> perf_start{0};
    std::atomic<int> perf_result{0};
    _KOLU_SERVER info;
    dlist imports;

    // Lifetime. The server thread creates fd; the descriptor is closed only
    // when the entry is freed, after the thread has been joined, so no other
    // socket can take its number while the thread may still use it.
    sock_t fd = SOCK_INVALID;
    std::atomic<int> closed{0};      // set once by channel_close
    std::atomic<int> thread_done{0}; // the server thread's last act
};

server_entry* find_server(uint32_t ip);
import_entry* find_import(server_entry* se, uint32_t device_id);
import_entry* find_import_by_port(server_entry* se, int port);
import_entry* find_import_by_generation(server_entry* se, uint32_t generation);
_KOLU_DEVICE* find_kolu_device(server_entry* se, uint32_t device_id);
int has_imported_device(server_entry* se);
// True while se is in the server list (pointer identity).
bool server_listed(const server_entry* se);

const char* status_name(int status);
int device_status_atoi(const char* text);

// A zero-filled entry for id, not listed and without a thread (new_server
// and tests).
server_entry* server_entry_alloc(const MIRO_SERVER_ID* id);
// Joins the server thread if any, closes the descriptor, frees the imports
// and the entry.
void server_entry_free(server_entry* se);

void new_server(const MIRO_SERVER_ID* id);
void remove_server(server_entry* se);
void remove_all_servers();
void stop_tunnel(import_entry* imp);
void server_gone_sweep();
void keep_alive_sweep(uint32_t now);
void import_timeout_sweep(server_entry* se, uint32_t now);
// Frees the removed entries whose server thread has ended; with wait, waits
// for every one of them, answering what is sent to this thread meanwhile
// (only once the control window is gone: their last reports then get 0).
void reap_retired_servers(bool wait);

// WM_GET_SERVER_LIST: copies snapshots, returns the count.
int copy_server_list(_KOLU_SERVER* buffer, int maxCount);
