// The library's requests to the virtual hub driver over the process-wide
// driver handle (drv.h): plug a virtual device in, unplug it, fetch the
// request messages queued for it and hand completions back.
#pragma once

#include <stdint.h>

#include "kolu.h"
#include "kolu/rudp/os.h"
#include "kolu/tunnel/hub_records.h"
#include "kolu/tunnel/urb.h"

// Plug-in wait: 50 queries, 100 ms apart when the device is not up yet.
inline constexpr int DEV_PLUGIN_ROUNDS = 50;
inline constexpr int32_t DEV_POLL_MS = 100;
// Unplug wait, then once more after a forced unplug.
inline constexpr int32_t DEV_UNPLUG_BUDGET_MS = 5000;
inline constexpr int32_t DEV_FORCED_BUDGET_MS = 3000;

// A completion without payload: a DEV_URB_BUF with room for the header
// only (the library's own early completions).
struct DEV_URB_HEADER_BUF {
    uint32_t dev_handle;
    uint32_t length; // URB_HEADER_SIZE
    uint8_t message[URB_HEADER_SIZE];
};
static_assert(sizeof(DEV_URB_HEADER_BUF) == DEV_URB_BUF_PREFIX + URB_HEADER_SIZE);

// Plugs a virtual device into the hub: the device block from device, the
// interfaceCount entries of interfaces (rewritten with what the driver
// answers), the manual-reset urb_event that the driver signals while
// requests wait, and the server's 6-byte hwID. Waits up to about 5 s for the
// device to come up. The driver's dev_handle (also when it did not come up
// in time), or 0 on failure.
uint32_t dev_plugin(const _KOLU_DEVICE* device, int interfaceCount, _KOLU_INTERFACE* interfaces,
                    os_handle urb_event, const uint8_t* hwID);

// Unplugs the device and waits until it is gone: 5 s, then (when the
// forced-unplug switch allows it) one forced unplug and 3 s more. 0 when the
// device is gone, -1 otherwise.
int dev_unplug(uint32_t dev_handle);

// Fetches the next request of buf->dev_handle into buf (a whole
// DEV_URB_BUF). 0, with buf->length 0 when nothing was waiting; -1 after
// "dev_get_urb: failed!\n" (also for an answer that claims more bytes than
// the buffer holds).
int dev_get_urb(DEV_URB_BUF* buf);

// Hands a completion to the driver: buf is a DEV_URB_BUF, or a shorter
// record of the same layout, whose dev_handle, length and length message
// bytes are filled (length at most DEV_URB_MESSAGE_MAX). 0, or -1.
int dev_complete_urb(const void* buf);
