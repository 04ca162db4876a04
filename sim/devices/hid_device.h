// A HID boot keyboard: one interface with the HID descriptor, its report
// descriptor (8-byte input report: modifiers, reserved, six key codes; a
// 1-byte LED output report) and an interrupt IN endpoint. An interrupt read
// completes when a report is there; until then it stays pending (oldest
// first). Reports come from inject_report (tests, run-time commands);
// those injected while no read waits are queued, those injected while no
// tunnel is up are dropped, as a keyboard without a host sends nothing.
#pragma once

#include "sim/devices/usb_device.h"

#include <deque>

namespace sim {

inline constexpr uint8_t HID_EP_IN = 0x81;
inline constexpr uint8_t HID_DT_HID = 0x21, HID_DT_REPORT = 0x22;
inline constexpr uint8_t HID_REQ_GET_REPORT = 0x01, HID_REQ_GET_IDLE = 0x02, HID_REQ_GET_PROTOCOL = 0x03,
                         HID_REQ_SET_REPORT = 0x09, HID_REQ_SET_IDLE = 0x0A, HID_REQ_SET_PROTOCOL = 0x0B;
inline constexpr std::size_t HID_REPORT_SIZE = 8;
inline constexpr std::size_t HID_MAX_QUEUED = 64; // reports, and pending reads

struct HidStats {
    uint64_t injected = 0;
    uint64_t delivered = 0;  // reports that completed a read
    uint64_t dropped = 0;    // pushed out by newer ones, or injected with no tunnel
    uint64_t reads = 0;      // interrupt IN requests
    uint64_t refused = 0;    // reads beyond the pending limit
    std::size_t pending = 0; // reads waiting now
    std::size_t queued = 0;  // reports waiting now
    uint8_t leds = 0;        // last output report
    uint8_t idle = 0;        // SET_IDLE duration (4 ms units)
    uint8_t protocol = 1;    // 0 boot, 1 report
};

class HidDevice final : public UsbDevice {
public:
    explicit HidDevice(const UsbIdentity& id);

    // A report (up to 8 bytes, the rest zero) as if keys changed: it
    // completes the oldest pending read, or waits for the next one.
    void inject_report(const uint8_t* report, std::size_t len);
    HidStats hid_stats() const;
    static const Bytes& report_descriptor();

private:
    void on_reset() override;
    bool model_request(const UsbSetup& s, const uint8_t* out, Bytes& in) override;
    void transfer(const UrbRequest& r, Endpoint* ep) override;
    void deliver(const URB_HEADER& read, const Bytes& report);

    std::deque<URB_HEADER> reads_;
    std::deque<Bytes> reports_;
    Bytes last_ = Bytes(HID_REPORT_SIZE, 0);
    HidStats hstats_;
};

} // namespace sim
