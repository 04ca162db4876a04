// The device tunnel of one imported device: the device thread carries the
// hub driver's request messages to the server over the device's RUDP data
// connection; the receiving thread carries the server's answers back to the
// driver as completions. Started through device_thread_start
// (kolu/core/tunnel_hook.h) once the server has accepted the import; it
// ends when the import's exit_event is set or the tunnel fails, unplugs the
// virtual device and reports its end with device_thread_end
// (WM_TUNNEL_ENDED to the control window).
#pragma once

#include <stdint.h>

#include <atomic>
#include <thread>

#include "kolu.h"
#include "kolu/rudp/os.h"
#include "kolu/tunnel/dev.h"
#include "kolu/tunnel/hub_records.h"

struct import_entry;
struct AH_CTX;
struct RUDP_SOCKET;

// The one device model whose bulk writes are completed before they are sent.
inline constexpr uint16_t EARLY_ID_VENDOR = 0x17E9;
inline constexpr uint16_t EARLY_ID_PRODUCT = 0x0206;

// The tunnel state of an import (import_entry::tunnel). Made zero-filled by
// device_thread_start on the control thread, released by the device thread
// just before its end is reported.
struct device_tunnel {
    // The plugged device, 0 while none. Written by the device thread, read
    // by the receiving thread, which may already be receiving while the
    // plug-in is still under way.
    std::atomic<uint32_t> dev_handle;
    std::atomic<AH_CTX*> ah; // the scheduler, set after the plug-in for one device kind
    RUDP_SOCKET* np;         // the data connection
    DEV_URB_BUF tx_urb;      // device thread: requests fetched from the driver
    DEV_URB_BUF rx_urb;      // receiving thread: answers read from the connection

    // Taken from the registry on the control thread before the thread
    // starts: the device threads never read the snapshot that the control
    // thread refreshes, and the driver's rewrite of the interface entries
    // lands in this copy.
    _KOLU_DEVICE device;
    uint8_t hwID[6];
    uint32_t server_ip;   // network byte order
    uint16_t port;        // host byte order
    os_handle exit_event; // the import's; set by the receiving thread when it ends on its own

    os_handle urb_event;      // manual reset, signalled by the driver
    bool early_completion;    // bulk writes are completed before they are sent
    DEV_URB_HEADER_BUF early; // their completion record
    std::thread rx_thread;
    // Time-critical priority for both threads when there is a scheduler:
    // whichever of the two sees the other's word second raises the
    // receiving thread.
    std::atomic<uint64_t> rx_thread_id;
    std::atomic<int> time_critical;
};

// Thread entries, on the import's entry (imp->tunnel set).
void device_thread(import_entry* imp);
void device_thread_2(import_entry* imp);
