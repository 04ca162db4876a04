// Native builds: the driver behind the driver channel is a backend that the
// program registers, a table of the channel's operations. The library
// itself carries none: a test or benchmark links the backend it wants (the
// in-process test hub registers itself when linked), and a program without
// one has no driver, as a PC without the hub driver installed (drv_open
// fails). The Windows build's channel is the driver's device file and
// takes no backend.
#pragma once

#include <stdint.h>

#include "kolu/rudp/os.h"

struct drv_backend {
    const char* name; // for the log
    // Opens a channel: a non-zero owner key, or 0 when the driver is
    // unavailable.
    uintptr_t (*open)();
    // Closes an owner: its devices go, as when a driver handle is closed.
    void (*close)(uintptr_t owner);
    // One device-control request, with DeviceIoControl's meaning: 0 and the
    // byte count in *returned, or -1.
    int (*request)(uintptr_t owner, uint32_t code, const void* in, uint32_t in_len, void* out,
                   uint32_t out_len, uint32_t* returned);
    // The 4-byte value that names ev in a plug-in record (0: none).
    uint32_t (*event_value)(os_handle ev);
};

// Makes b the driver (nullptr: none) for channels opened from now on. b
// must stay registered, and alive, while channels opened on it are open.
// Callable at static
// initialisation: the slot is constant-initialised.
void drv_register_backend(const drv_backend* b);
// The backend registered now, or nullptr.
const drv_backend* drv_registered_backend();
