// The test hub's core: the six driver requests on their records, a queue of
// request messages per plugged device, completion matching, unplug and
// forced unplug, and the host side that feeds the queues (the PC's USB
// stack in a real hub). Freestanding C++: no exceptions, no RTTI, no
// standard library; fixed tables; memory and events come from the backend
// through HubOps. It builds into the native in-process hub and into the
// Windows kernel driver alike.
//
// Not thread-safe: the backend serialises every call with its own lock.
// Time is passed in (`now`, milliseconds, wrapping), so tests drive it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kolu/tunnel/hub_records.h"
#include "kolu/tunnel/urb.h"

namespace softhub {

inline constexpr uint32_t HUB_MAX_DEVICES = 16;
inline constexpr uint32_t HUB_MAX_TRANSFERS = 256; // queued, outstanding and unread completions
inline constexpr uint32_t HUB_MAX_INTERFACES = 32; // a USB configuration holds at most 32
inline constexpr uint32_t HUB_NEVER = 0xFFFFFFFFu; // as a delay: the moment never comes
inline constexpr uint32_t HUB_MAX_RECORD = DEV_PLUGIN_INFO_FIXED + 5 * HUB_MAX_INTERFACES;

// Results. Requests give HUB_OK or an error; host results may be pending.
inline constexpr int HUB_OK = 0;
inline constexpr int HUB_PENDING = 1;
inline constexpr int HUB_E_INVALID = -1;   // a size, length or field out of bounds
inline constexpr int HUB_E_NO_DEVICE = -2; // no such device (never plugged or gone)
inline constexpr int HUB_E_FULL = -3;      // no free device or transfer slot
inline constexpr int HUB_E_REFUSED = -4;   // failed on purpose (HubFaults)
inline constexpr int HUB_E_TOO_SMALL = -5; // the caller's buffer cannot hold the answer
inline constexpr int HUB_E_NO_MEMORY = -6;
inline constexpr int HUB_E_UNKNOWN = -7; // no such urb_id
inline constexpr int HUB_E_TIMEOUT = -8; // host side: no completion in time

// Device states reported by DEV_IOCTL_QUERY (state, substate).
inline constexpr uint32_t HUB_STATE_GONE = DEV_STATE_GONE;
inline constexpr uint32_t HUB_STATE_PLUGGING = 1;      // substate 0
inline constexpr uint32_t HUB_STATE_UP = DEV_STATE_UP; // substate DEV_SUBSTATE_UP
inline constexpr uint32_t HUB_STATE_REMOVING = 3;      // unplug accepted, not yet gone

inline constexpr uint32_t HUB_UNPLUG_NORMAL = 0;      // gone gone_delay_ms after the unplug
inline constexpr uint32_t HUB_UNPLUG_NEEDS_FORCE = 1; // only a forced unplug removes it
inline constexpr uint32_t HUB_UNPLUG_REFUSE = 2;      // nothing removes it (but closing the owner)

// fail_mask bits: that request fails while the bit is set.
inline constexpr uint32_t HUB_FAIL_PLUGIN = 1u << 0;
inline constexpr uint32_t HUB_FAIL_UNPLUG = 1u << 1;
inline constexpr uint32_t HUB_FAIL_GET_URB = 1u << 2;
inline constexpr uint32_t HUB_FAIL_COMPLETE_URB = 1u << 3;
inline constexpr uint32_t HUB_FAIL_QUERY = 1u << 4;
inline constexpr uint32_t HUB_FAIL_FORCE_UNPLUG = 1u << 5;

// Behaviour for tests. All words, so it also travels in a device-control
// request. Zero-filled means: up at once, gone at once, nothing fails.
struct HubFaults {
    uint32_t up_delay_ms;        // after the plug-in; HUB_NEVER: never up
    uint32_t gone_delay_ms;      // after an accepted unplug; HUB_NEVER: never gone
    uint32_t unplug_mode;        // HUB_UNPLUG_*
    uint32_t rewrite_interfaces; // 1: the plug-in answer numbers the interfaces 0..n-1
    uint32_t fail_mask;          // HUB_FAIL_*
};

struct HubStats {
    uint32_t devices;   // plugged now
    uint32_t transfers; // transfer slots in use now
    uint32_t plugins;
    uint32_t unplugs;
    uint32_t force_unplugs;
    uint32_t requests_fetched;
    uint32_t completions;         // matched to a request
    uint32_t dropped_completions; // urb_id 0, unknown or not outstanding
    uint32_t malformed;           // records refused for their sizes or fields
    uint32_t event_sets;
    uint32_t event_resets;
};

// What the host side sees of one plugged device.
struct HubDeviceInfo {
    uint32_t dev_handle;
    uint32_t state;
    uint32_t substate;
    uint32_t deviceID;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdUSB;
    uint16_t bcdDevice;
    uint8_t bClass;
    uint8_t bSubClass;
    uint8_t bProtocol;
    uint8_t interfaceCount;
    uint32_t queued;      // requests waiting for DEV_IOCTL_GET_URB
    uint32_t outstanding; // fetched, not completed
};

// The completion of one host-side transfer.
struct HubResult {
    int32_t status; // HUB_OK (completed) or HUB_PENDING
    uint8_t code;   // URB_STATUS_*
    uint8_t flags;
    uint16_t reserved;
    uint32_t xfer_len;    // bytes transferred, as the completion said
    uint32_t payload_len; // completion payload bytes
    uint32_t copied;      // of which copied to the caller
};

// What the backend provides. Called with the backend's lock held.
struct HubOps {
    void* ctx;
    void* (*alloc)(void* ctx, uint32_t size); // nullptr on failure
    void (*release)(void* ctx, void* p);
    // Sets (1) or resets (0) a device's urb_event.
    void (*set_event)(void* ctx, uintptr_t event, int signalled);
    // The hub no longer needs the event.
    void (*release_event)(void* ctx, uintptr_t event);
    // A host-side transfer has completed (may be null).
    void (*completed)(void* ctx);
};

inline constexpr uint16_t HUB_NONE = 0xFFFF;

struct HubDevice {
    uint32_t handle; // 0: free slot
    uint32_t state;
    uintptr_t owner;
    uintptr_t event;   // 0 once released
    int event_on;      // what the event was last set to
    uint32_t since;    // plug-in time
    uint32_t up_delay; // taken from the faults at plug-in
    uint32_t gone_at;  // valid when gone_pending
    int gone_pending;
    int unplug_requested;
    uint16_t head, tail; // queue of transfers waiting to be fetched
    uint32_t queued;
    uint32_t record_len;
    uint8_t record[HUB_MAX_RECORD]; // the plug-in record as answered
};

inline constexpr uint8_t HUB_XFER_FREE = 0;
inline constexpr uint8_t HUB_XFER_QUEUED = 1;
inline constexpr uint8_t HUB_XFER_OUTSTANDING = 2;
inline constexpr uint8_t HUB_XFER_DONE = 3;

struct HubTransfer {
    uint8_t state;
    uint8_t code;
    uint8_t flags;
    uint16_t next;
    uint32_t urb_id;
    uint32_t dev_handle;
    uintptr_t owner; // the host-side submitter
    uint32_t xfer_len;
    uint8_t* data; // QUEUED: the request message; DONE: the completion payload
    uint32_t data_len;
    // A transfer submitted with hub_host_submit_lent: the host's payload,
    // read when the request is fetched (data stays empty while QUEUED), and
    // the host's buffer that the completion's payload goes to.
    const uint8_t* lent;
    uint32_t pipe;
    uint8_t* into;
    uint32_t into_cap;
};

struct Hub {
    HubOps ops;
    HubFaults faults;
    HubStats stats;
    uint32_t next_handle;
    uint32_t next_urb_id;
    HubDevice devices[HUB_MAX_DEVICES];
    HubTransfer transfers[HUB_MAX_TRANSFERS];
};

void hub_init(Hub* hub, const HubOps* ops);
// Removes every device and transfer and restores the default faults.
void hub_reset(Hub* hub);
void hub_configure(Hub* hub, const HubFaults* faults);
void hub_get_stats(Hub* hub, HubStats* out);

// One driver request, laid out as a device-control request: `in` is the
// input record, `out` the output buffer (for DEV_IOCTL_COMPLETE_URB the
// buffer that the driver reads). They may overlap. On HUB_OK *returned is
// the byte count written to `out`. `event` is the backend's reference to
// the plug-in record's urb_event (0 if it named none); the hub keeps it
// only when the plug-in succeeds, otherwise the caller releases it.
int hub_request(Hub* hub, uintptr_t owner, uint32_t code, const void* in, uint32_t in_len, void* out,
                uint32_t out_len, uint32_t* returned, uint32_t now, uintptr_t event);

// A driver handle closed: its devices go at once; host transfers that it
// submitted are forgotten.
void hub_close_owner(Hub* hub, uintptr_t owner, uint32_t now);

// Host side. Devices present now (up to max): the count.
uint32_t hub_host_devices(Hub* hub, HubDeviceInfo* out, uint32_t max, uint32_t now);
// Queues a request message for the device: header made here, payload as
// given (see urb.h for its layout per transfer type).
int hub_host_submit(Hub* hub, uintptr_t owner, uint32_t dev_handle, uint32_t pipe, uint32_t xfer_len,
                    const void* payload, uint32_t payload_len, uint32_t now, uint32_t* urb_id);
// As hub_host_submit without a copy: the payload is lent to the hub until
// the request is fetched, and the completion's payload (up to cap bytes)
// goes straight into `into`. The caller keeps both buffers until the
// transfer has completed and is released, or is cancelled.
int hub_host_submit_lent(Hub* hub, uintptr_t owner, uint32_t dev_handle, uint32_t pipe, uint32_t xfer_len,
                         const void* payload, uint32_t payload_len, void* into, uint32_t cap, uint32_t now,
                         uint32_t* urb_id);
// The transfer's completion: HUB_OK with *result and up to cap payload
// bytes, or HUB_PENDING, or HUB_E_UNKNOWN. With release the completed
// transfer is forgotten.
int hub_host_result(Hub* hub, uint32_t urb_id, HubResult* result, void* data, uint32_t cap, int release,
                    uint32_t now);
// True when hub_host_result would not answer HUB_PENDING for the transfer:
// it has completed or is unknown.
bool hub_host_settled(const Hub* hub, uint32_t urb_id);
// Forgets a transfer in any state; a later completion for it is dropped.
int hub_host_cancel(Hub* hub, uint32_t urb_id, uint32_t now);

} // namespace softhub
