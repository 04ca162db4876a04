// The process-wide handle to the virtual hub driver and the channel that
// carries its device-control requests. On Windows the channel is
// CreateFileA("\\.\morvak_hub") and DeviceIoControl; on POSIX the same
// requests and records go to the backend the program registered
// (drv_backend.h), the in-process test hub in tests.
#pragma once

#include <stdint.h>

#include "kolu/rudp/os.h"

// Opens the driver and keeps the handle for the whole process: 0, or -1
// after "drv_open: CreateFile failed!\n". A handle that is already open is
// replaced but not closed: other threads may still be using it, and the
// devices plugged through it stay reachable through the new one.
int drv_open();
// Closes the handle if it is open; otherwise does nothing.
void drv_close();
// True while the handle is open.
bool drv_is_open();

// One device-control request over the handle: code, input record, output
// buffer (either may be empty). 0 when the driver accepted it, with the
// byte count it reported in *returned (if given); -1 when the handle is
// closed or the driver failed the request. Safe from any thread; the
// driver serialises requests internally.
int drv_ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
              uint32_t* returned);

// The 4-byte value that names the event ev in DEV_PLUGIN_INFO.urb_event.
// Windows: the handle value (kernel handles are 32 bits wide in 64-bit
// processes too). POSIX: what the backend gives, for the in-process hub a
// key that it maps back to ev and lets go of when the device is unplugged. 0 when ev is none or
// cannot be named.
uint32_t drv_event_value(os_handle ev);
