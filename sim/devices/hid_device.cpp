#include "sim/devices/hid_device.h"

#include <algorithm>

namespace sim {
namespace {

Bytes hid_descriptor()
{
    Bytes b{9, HID_DT_HID, 0x11, 0x01, 0x00, 1, HID_DT_REPORT};
    put16(b, uint16_t(HidDevice::report_descriptor().size()));
    return b;
}

Bytes hid_config()
{
    Bytes b;
    usb_add_interface(b, 0, 0, 1, 0x03, 0x01, 0x01); // HID, boot interface, keyboard
    const Bytes hid = hid_descriptor();
    b.insert(b.end(), hid.begin(), hid.end());
    usb_add_endpoint(b, HID_EP_IN, USB_EP_INTERRUPT, HID_REPORT_SIZE, 10);
    return b;
}

} // namespace

const Bytes& HidDevice::report_descriptor()
{
    // The boot keyboard's report, as the HID class defines it.
    static const Bytes d = {
        0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, // Usage Page (Generic Desktop), Usage (Keyboard), Collection
        0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, //   Usage Page (Keys), modifiers E0..E7
        0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, //   0..1, 8 bits
        0x81, 0x02,                                     //   Input (Data, Var, Abs)
        0x95, 0x01, 0x75, 0x08, 0x81, 0x01,             //   one reserved byte: Input (Const)
        0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, //   5 LEDs
        0x29, 0x05, 0x91, 0x02,                         //   Output (Data, Var, Abs)
        0x95, 0x01, 0x75, 0x03, 0x91, 0x01,             //   3 bits padding: Output (Const)
        0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, //   6 key codes 0..101
        0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, //   Input (Data, Array)
        0xC0,                                           // End Collection
    };
    return d;
}

HidDevice::HidDevice(const UsbIdentity& id) : UsbDevice("hid", id, hid_config(), 0xA0) {}

HidStats HidDevice::hid_stats() const
{
    std::lock_guard<std::mutex> lk(mu_);
    HidStats s = hstats_;
    s.pending = reads_.size();
    s.queued = reports_.size();
    return s;
}

void HidDevice::on_reset()
{
    reads_.clear();
    reports_.clear();
    hstats_.leds = 0;
    hstats_.idle = 0;
    hstats_.protocol = 1;
}

void HidDevice::deliver(const URB_HEADER& read, const Bytes& report)
{
    const uint32_t n = std::min<uint32_t>(read.xfer_len, uint32_t(report.size()));
    // A read shorter than the report gets what fits, flagged as the
    // overflow a real transfer would see.
    reply(read, n < report.size() ? URB_STATUS_OVERFLOW : URB_STATUS_OK, n, report.data(), n);
    last_ = report;
    hstats_.delivered++;
}

void HidDevice::inject_report(const uint8_t* report, std::size_t len)
{
    Bytes r(HID_REPORT_SIZE, 0);
    std::copy_n(report, std::min(len, HID_REPORT_SIZE), r.begin());
    std::lock_guard<std::mutex> lk(mu_);
    hstats_.injected++;
    if (!attached()) {
        hstats_.dropped++; // no host: the keys go nowhere
        return;
    }
    if (!reads_.empty()) {
        const URB_HEADER read = reads_.front();
        reads_.pop_front();
        deliver(read, r);
        return;
    }
    if (reports_.size() == HID_MAX_QUEUED) {
        reports_.pop_front();
        hstats_.dropped++;
    }
    reports_.push_back(std::move(r));
}

void HidDevice::transfer(const UrbRequest& r, Endpoint* ep)
{
    if (!endpoint_ready(r, ep))
        return;
    if (r.h.urb_id == 0)
        return; // nobody waits for it
    hstats_.reads++;
    if (!reports_.empty()) {
        const Bytes report = std::move(reports_.front());
        reports_.pop_front();
        deliver(r.h, report);
        return;
    }
    if (reads_.size() == HID_MAX_QUEUED) {
        // A host keeps one or two reads out; this many means it forgot
        // them, and an error tells it without growing without bound.
        hstats_.refused++;
        reply(r.h, URB_STATUS_ERROR, 0);
        return;
    }
    reads_.push_back(r.h);
}

bool HidDevice::model_request(const UsbSetup& s, const uint8_t* out, Bytes& in)
{
    if (s.wIndex != 0)
        return false;
    const uint8_t type = uint8_t(s.wValue >> 8);
    // GET_DESCRIPTOR addressed to the interface: the class descriptors.
    if (s.is(USB_DIR_IN | USB_RECIP_INTERFACE, USB_REQ_GET_DESCRIPTOR) && (s.wValue & 0xFF) == 0) {
        if (type == HID_DT_REPORT)
            in = report_descriptor();
        else if (type == HID_DT_HID)
            in = hid_descriptor();
        else
            return false;
        return true;
    }
    const uint8_t get = USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE;
    const uint8_t set = USB_TYPE_CLASS | USB_RECIP_INTERFACE;
    if (s.is(get, HID_REQ_GET_REPORT) && type == 1) {
        in = last_;
        return true;
    }
    if (s.is(set, HID_REQ_SET_REPORT) && type == 2 && s.wLength >= 1) {
        hstats_.leds = out[0];
        return true;
    }
    if (s.is(get, HID_REQ_GET_IDLE)) {
        in.push_back(hstats_.idle);
        return true;
    }
    if (s.is(set, HID_REQ_SET_IDLE) && s.wLength == 0) {
        // Kept and reported back; reports go out on change only, as with
        // the idle rate 0 that hosts set for keyboards.
        hstats_.idle = uint8_t(s.wValue >> 8);
        return true;
    }
    if (s.is(get, HID_REQ_GET_PROTOCOL)) {
        in.push_back(hstats_.protocol);
        return true;
    }
    if (s.is(set, HID_REQ_SET_PROTOCOL) && s.wValue <= 1 && s.wLength == 0) {
        hstats_.protocol = uint8_t(s.wValue);
        return true;
    }
    return false;
}

} // namespace sim
