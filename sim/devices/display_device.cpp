/*
 * Describes a vendor-class interface with two bulk endpoints and keeps only counts of what
 * arrives, never looking at the picture data.
 */
#include "sim/devices/display_device.h"

namespace sim {
namespace {

Bytes display_config(const UsbIdentity& id)
{
    const uint16_t mps = usb_bulk_max_packet(id);
    Bytes b;
    usb_add_interface(b, 0, 0, 2, 0xFF, 0x00, 0x00);
    usb_add_endpoint(b, DISPLAY_EP_OUT, USB_EP_BULK, mps, 0);
    usb_add_endpoint(b, DISPLAY_EP_IN, USB_EP_BULK, mps, 0);
    return b;
}

} // namespace

DisplayDevice::DisplayDevice(const UsbIdentity& id) : UsbDevice("display", id, display_config(id)) {}

DisplayStats DisplayDevice::display_stats() const
{
    // The counters are copied together under the lock, so the caller gets one consistent snapshot.
    std::lock_guard<std::mutex> lk(mu_);
    return dstats_;
}

void DisplayDevice::transfer(const UrbRequest& r, Endpoint* ep)
{
    if (!endpoint_ready(r, ep))
        return;
    if (ep->address == DISPLAY_EP_IN) {
        dstats_.status_reads++; // pending for good: no status to report
        return;
    }
    dstats_.transfers++;
    dstats_.bytes += r.h.payload_len;
    // Both kinds of write were counted above, so transfers stays the sum of early and answered.
    if (r.h.urb_id == 0) {
        dstats_.early++;
        return;
    }
    dstats_.answered++;
    reply(r.h, URB_STATUS_OK, r.h.payload_len);
}

} // namespace sim
