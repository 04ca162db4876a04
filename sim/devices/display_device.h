// The bulk-write display adapter (0x17E9:0x0206 in the library's eyes): a
// vendor-specific interface with a bulk OUT endpoint for the picture
// stream and a bulk IN endpoint for status. The library completes this
// device's bulk writes itself and sends them on with urb_id 0; those need
// no answer and get none. Writes with an urb_id are answered as written.
// The status endpoint has nothing to report: its reads stay pending.
#pragma once

#include "sim/devices/usb_device.h"

namespace sim {

inline constexpr uint8_t DISPLAY_EP_OUT = 0x01;
inline constexpr uint8_t DISPLAY_EP_IN = 0x81;

struct DisplayStats {
    uint64_t transfers = 0; // bulk OUT requests ("frames" of the stream)
    uint64_t bytes = 0;     // their data
    uint64_t early = 0;     // of them, sent with urb_id 0 (completed by the library)
    uint64_t answered = 0;  // answered with their urb_id
    uint64_t status_reads = 0;
};

class DisplayDevice final : public UsbDevice {
public:
    explicit DisplayDevice(const UsbIdentity& id);
    DisplayStats display_stats() const;

private:
    void transfer(const UrbRequest& r, Endpoint* ep) override;
    DisplayStats dstats_;
};

} // namespace sim
