// A simulated USB device behind a data port: the request side of the URB
// messages (kolu/tunnel/urb.h). The base class answers what every device
// answers the same way (descriptors, address, configuration, alternate
// settings, status, endpoint halts) and routes the rest to the model: its
// class and vendor requests and the transfers on its endpoints.
//
// One tunnel at a time is current (attach); requests of any other tunnel
// are dropped, so a holder that reconnects cannot mix an old tunnel's
// requests into the new one. Completions go to the current tunnel's sink,
// now (from submit) or later (a pending interrupt read, a paced answer) from
// any thread. Every call takes the device's lock, and completions are sent
// with it held, which keeps the messages of one tunnel in one order.
#pragma once

#include "kolu/tunnel/urb.h"
#include "sim/devices/usb_desc.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// Where completions go: the sending half of one tunnel.
class UrbSink {
public:
    virtual ~UrbSink() = default;
    // One message: h (its payload_len is taken from len) and len payload
    // bytes. false once the tunnel has ended.
    virtual bool send(const URB_HEADER& h, const void* payload, uint32_t len) = 0;
};
using UrbSinkPtr = std::shared_ptr<UrbSink>;

// One request message; payload holds h.payload_len bytes during the call.
struct UrbRequest {
    URB_HEADER h{};
    const uint8_t* payload = nullptr;
};

// Requests seen by the base class, for tests and the status output.
struct UsbDeviceStats {
    uint64_t requests = 0;
    uint64_t control = 0;
    uint64_t stalls = 0;  // answered URB_STATUS_STALL
    uint64_t errors = 0;  // answered URB_STATUS_ERROR (no such endpoint, malformed)
    uint64_t stale = 0;   // from a tunnel that is no longer current
    uint64_t tunnels = 0; // attach calls
};

class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    // A tunnel begins: it becomes current, and the device is as if plugged
    // in anew (address 0, not configured, no halts, model state reset).
    void attach(UrbSinkPtr sink);
    // The tunnel ended; pending work of the model is dropped when it was
    // the current one.
    void detach(const UrbSinkPtr& sink);
    // One request from the tunnel of sink.
    void submit(const UrbSinkPtr& sink, const UrbRequest& r);

    const char* kind() const { return kind_; }
    const UsbIdentity& identity() const { return id_; }
    const Bytes& device_descriptor() const { return device_desc_; }
    const Bytes& config_descriptor() const { return config_desc_; }
    UsbDeviceStats stats() const;
    uint8_t address() const;
    uint8_t configuration() const;
    // The current alternate setting of an interface (0 when unknown).
    uint8_t alternate(uint8_t interface) const;

protected:
    // The model's descriptors: the identity makes the device descriptor and
    // the string table, body the configuration (see usb_config_descriptor).
    UsbDevice(const char* kind, const UsbIdentity& id, const Bytes& config_body,
              uint8_t config_attributes = 0x80);

    // One endpoint of the current configuration and alternate settings.
    struct Endpoint {
        uint8_t address = 0; // with the direction bit
        uint8_t type = 0;    // USB_EP_*
        uint16_t max_packet = 0;
        uint8_t interface = 0;
        bool active = false;
        bool halted = false;
    };

    // ---- Model hooks, all called with mu_ held ----

    // The device is as if plugged in anew (attach), or the tunnel is gone
    // (detach, sink_ already cleared): drop transient state and pending
    // requests.
    virtual void on_reset() {}
    // After SET_CONFIGURATION (value 0: not configured) and SET_INTERFACE.
    virtual void on_configured(uint8_t /*value*/) {}
    virtual void on_set_interface(uint8_t /*interface*/, uint8_t /*alternate*/) {}
    // A request that the base class does not answer (class, vendor, and
    // standard ones it does not know, such as a class descriptor). For IN
    // requests fill in (at most wLength bytes are sent); out holds the
    // wLength bytes of an OUT request. false answers with a stall.
    virtual bool model_request(const UsbSetup& /*s*/, const uint8_t* /*out*/, Bytes& /*in*/) { return false; }
    // A bulk, interrupt or isochronous request. ep is the endpoint it names
    // when that exists in the current settings with the pipe's type, else
    // nullptr; endpoint_ready() gives the usual answers to a missing or
    // halted one.
    virtual void transfer(const UrbRequest& r, Endpoint* ep) = 0;

    // ---- Helpers for the models (mu_ held) ----

    // Answers r on the current tunnel: status, actual length and IN data.
    // Requests with urb_id 0 get no answer: nothing waits for them.
    void reply(const URB_HEADER& r, uint8_t status, uint32_t actual, const void* data = nullptr,
               uint32_t len = 0);
    // Sends a message as it is (e.g. an answer with urb_id 0) on the
    // current tunnel; false when there is none or it ended.
    bool send_raw(const URB_HEADER& h, const void* data = nullptr, uint32_t len = 0);
    // Answers URB_STATUS_ERROR for a missing endpoint and URB_STATUS_STALL
    // for a halted one and returns false; true when ep can take r.
    bool endpoint_ready(const UrbRequest& r, const Endpoint* ep);
    Endpoint* endpoint(uint8_t address);
    void halt(uint8_t address);
    bool attached() const { return sink_ != nullptr; }

    mutable std::mutex mu_;

private:
    struct AltSetting {
        uint8_t interface, alternate;
        std::vector<Endpoint> endpoints;
    };

    void control(const UrbRequest& r);
    bool standard_request(const UsbSetup& s, const uint8_t* out, Bytes& in);
    bool get_descriptor(const UsbSetup& s, Bytes& in);
    bool set_configuration(uint8_t value);
    bool set_interface(uint8_t interface, uint8_t alternate);
    void reset_state();
    const AltSetting* find_alt(uint8_t interface, uint8_t alternate) const;
    static int ep_index(uint8_t address) { return (address & 0x0F) | ((address & USB_DIR_IN) ? 16 : 0); }

    const char* kind_;
    UsbIdentity id_;
    Bytes device_desc_, config_desc_;
    std::vector<std::string> strings_;
    std::vector<AltSetting> alts_;
    uint8_t config_attributes_;

    UrbSinkPtr sink_;
    uint8_t address_ = 0;
    uint8_t configuration_ = 0;
    bool remote_wakeup_ = false;
    std::array<uint8_t, 32> alternate_{}; // by interface number
    std::array<Endpoint, 32> eps_{};      // by ep_index
    Bytes ctl_in_;                        // IN data of the control request being answered
    UsbDeviceStats stats_;
};

using UsbDevicePtr = std::shared_ptr<UsbDevice>;

} // namespace sim
