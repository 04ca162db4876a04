// The in-process test hub of native builds: one process-wide hub that the
// library's driver channel opens instead of a kernel driver, and that the
// host side (softhub_host.h) reaches directly. The test hooks here make the
// hub unavailable (opening then fails as with no driver installed).
#pragma once

#include <stdint.h>

#include "kolu/rudp/os.h"

namespace softhub {

// Opens the hub for the library: a non-zero owner key, or 0 when the hub
// is unavailable.
uintptr_t inproc_open();
// Closes an owner: its devices go, as when a driver handle is closed.
void inproc_close(uintptr_t owner);
// One device-control request, with DeviceIoControl's meaning: 0 and the
// byte count, or -1.
int inproc_request(uintptr_t owner, uint32_t code, const void* in, uint32_t in_len, void* out,
                   uint32_t out_len, uint32_t* returned);
// The value that names ev in a plug-in record.
uint32_t inproc_event_value(os_handle ev);

// Test hooks. Unavailable: inproc_open (and so drv_open) fails; owners
// that are open stay open.
void inproc_set_available(bool available);
// Owners open now.
int inproc_open_count();

} // namespace softhub
