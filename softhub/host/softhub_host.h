// The host side of the test hub: what the PC's USB stack would do with a
// plugged virtual device. It lists the devices, queues request messages
// for them (which the library fetches with DEV_IOCTL_GET_URB and carries to
// the server) and collects their completions. Native builds reach the
// in-process hub; on Windows the same calls go to softhub.sys through its
// private device-control requests, from any process.
#pragma once

#include <stdint.h>

#include <vector>

#include "softhub/core/softhub_core.h"

namespace softhub {

// A connection to the hub's host side.
struct Host;

// nullptr when no hub is there (driver not installed, in-process hub made
// unavailable by a test).
Host* host_open();
void host_close(Host* host);

// Devices present now: their count (at most max written), or < 0.
int host_devices(Host* host, HubDeviceInfo* out, uint32_t max);
// Queues one request message; see urb.h for the payload of each transfer
// type. HUB_OK with *urb_id, or a HUB_E_* error.
int host_submit(Host* host, uint32_t dev_handle, uint32_t pipe, uint32_t xfer_len, const void* payload,
                uint32_t payload_len, uint32_t* urb_id);
// As host_submit, for a caller that then waits with host_wait(..., data,
// cap): payload and data stay the caller's until host_wait has returned
// (and, after a time-out, host_cancel), so the in-process hub reads the
// payload and writes the completion in place instead of copying them.
int host_submit_lent(Host* host, uint32_t dev_handle, uint32_t pipe, uint32_t xfer_len, const void* payload,
                     uint32_t payload_len, void* data, uint32_t cap, uint32_t* urb_id);
// HUB_OK with the completion (and up to cap payload bytes), HUB_PENDING, or
// an error. With release a completed transfer is forgotten.
int host_result(Host* host, uint32_t urb_id, HubResult* result, void* data, uint32_t cap, bool release);
// Waits up to timeout_ms for the completion and forgets the transfer:
// HUB_OK, HUB_E_TIMEOUT (the transfer stays; cancel it or wait again), or
// an error.
int host_wait(Host* host, uint32_t urb_id, uint32_t timeout_ms, HubResult* result, void* data, uint32_t cap);
int host_cancel(Host* host, uint32_t urb_id);

// Test controls of the hub, shared by every user of it.
int host_configure(Host* host, const HubFaults& faults);
int host_stats(Host* host, HubStats* out);
// Removes every device and transfer and restores the default faults.
int host_reset(Host* host);

// ---- USB requests built on the calls above (softhub/host/host_usb.cpp) ----

// The device answered with a non-zero status (result.code).
inline constexpr int HOST_E_STATUS = -20;
// An answer that is not what the request asked for (bad descriptor).
inline constexpr int HOST_E_PROTOCOL = -21;

// Submit and wait; on time-out the transfer is cancelled. HUB_OK (check
// result.code), or an error. For IN transfers up to cap bytes go to data.
int host_transfer(Host* host, uint32_t dev_handle, uint32_t pipe, uint32_t xfer_len, const void* payload,
                  uint32_t payload_len, uint32_t timeout_ms, HubResult* result, void* data, uint32_t cap);

// A control transfer on endpoint 0. Direction from bmRequestType bit 7;
// data is wLength bytes to send or the buffer for wLength bytes to read.
int host_control(Host* host, uint32_t dev_handle, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                 uint16_t wIndex, void* data, uint16_t wLength, uint32_t timeout_ms, HubResult* result);
// Bulk or interrupt transfer; IN when bit 7 of the endpoint address is set.
int host_bulk(Host* host, uint32_t dev_handle, uint8_t endpoint, void* data, uint32_t len,
              uint32_t timeout_ms, HubResult* result);
int host_interrupt(Host* host, uint32_t dev_handle, uint8_t endpoint, void* data, uint32_t len,
                   uint32_t timeout_ms, HubResult* result);

struct IsoPacket {
    uint32_t length; // asked for
    uint32_t actual; // transferred
    uint32_t status; // URB_STATUS_*
};
// An isochronous transfer of packets.size() packets; data holds the packets
// back to back (OUT: to send; IN: filled at each packet's offset, the sum of
// the lengths before it). Actual lengths and statuses come back in packets.
int host_isoc(Host* host, uint32_t dev_handle, uint8_t endpoint, std::vector<IsoPacket>& packets, void* data,
              uint32_t timeout_ms, HubResult* result);

struct UsbEndpoint {
    uint8_t address;
    uint8_t attributes;
    uint16_t max_packet;
    uint8_t interval;
};
struct UsbInterface {
    uint8_t number;
    uint8_t alternate;
    uint8_t cls;
    uint8_t subclass;
    uint8_t protocol;
    std::vector<UsbEndpoint> endpoints;
};
struct UsbEnumeration {
    uint8_t device[18];
    uint16_t idVendor;
    uint16_t idProduct;
    uint8_t configuration_value;
    std::vector<uint8_t> config; // the whole configuration descriptor set
    std::vector<UsbInterface> interfaces;
};
// What the PC does with a new device: GET_DESCRIPTOR(device),
// GET_DESCRIPTOR(configuration) for 9 bytes and then for wTotalLength,
// SET_CONFIGURATION with the first configuration's value. Each step waits
// up to timeout_ms. HUB_OK, HOST_E_STATUS, HOST_E_PROTOCOL or an error.
int host_enumerate(Host* host, uint32_t dev_handle, uint32_t timeout_ms, UsbEnumeration* out);

} // namespace softhub
