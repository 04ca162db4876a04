/*
 * Answers USB requests for a device model, keeping the state that the host can change: address,
 * configuration, alternate settings and endpoint halts. The constructor turns the configuration
 * body into templates of alternate settings, and selecting a configuration or interface copies
 * their endpoints into the live table. Requests enter through submit: control requests are tried
 * as standard ones and then offered to the model, while others go to the model's transfer with the
 * live endpoint, or null. Public entry points take one non-recursive mutex and the model's hooks
 * run with it held, so a hook must not call those entry points.
 */
#include "sim/devices/usb_device.h"

#include <algorithm>

namespace sim {

UsbDevice::UsbDevice(const char* kind, const UsbIdentity& id, const Bytes& config_body,
                     uint8_t config_attributes)
    : kind_(kind), id_(id), device_desc_(usb_device_descriptor(id)),
      config_desc_(usb_config_descriptor(config_body, config_attributes)), strings_(usb_string_table(id)),
      config_attributes_(config_attributes)
{
    // The alternate settings and their endpoints, from the descriptors the
    // host reads, so that what is served is what is described.
    for (std::size_t pos = 0; pos + 2 <= config_body.size() && config_body[pos] >= 2;
         pos += config_body[pos]) {
        const uint8_t* d = &config_body[pos];
        // Interface numbers index alternate_, so a number beyond that array is not taken.
        if (d[1] == USB_DT_INTERFACE && d[0] >= USB_INTERFACE_DESC_SIZE && d[2] < alternate_.size()) {
            alts_.push_back({d[2], d[3], {}});
        } else if (d[1] == USB_DT_ENDPOINT && d[0] >= USB_ENDPOINT_DESC_SIZE && !alts_.empty()) {
            // An endpoint belongs to the interface descriptor most recently taken, so the order of
            // the body matters; one that comes before any interface is skipped.
            Endpoint e;
            e.address = d[2];
            e.type = d[3] & 3;
            e.max_packet = get16(d + 4);
            e.interface = alts_.back().interface;
            alts_.back().endpoints.push_back(e);
        }
    }
}

// A new sink replaces the current one without waiting for its detach; from then on, requests
// arriving with the old sink are counted as stale and dropped.
void UsbDevice::attach(UrbSinkPtr sink)
{
    std::lock_guard<std::mutex> lk(mu_);
    sink_ = std::move(sink);
    stats_.tunnels++;
    reset_state();
    on_reset();
}

void UsbDevice::detach(const UrbSinkPtr& sink)
{
    std::lock_guard<std::mutex> lk(mu_);
    // A tunnel that ends late must not reset its successor: if B attached after A, A's detach does
    // nothing.
    if (sink_ != sink)
        return;
    sink_.reset();
    reset_state();
    on_reset();
}

// Expects mu_ to be held. The sink and the statistics survive; the device is left unconfigured,
// with no active endpoint.
void UsbDevice::reset_state()
{
    address_ = 0;
    configuration_ = 0;
    remote_wakeup_ = false;
    alternate_.fill(0);
    eps_.fill(Endpoint{});
}

UsbDeviceStats UsbDevice::stats() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return stats_;
}

uint8_t UsbDevice::address() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return address_;
}

uint8_t UsbDevice::configuration() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return configuration_;
}

uint8_t UsbDevice::alternate(uint8_t interface) const
{
    std::lock_guard<std::mutex> lk(mu_);
    return interface < alternate_.size() ? alternate_[interface] : 0;
}

// Holds the lock from routing to reply, so requests are handled one at a time. With the stream
// framer, the payload lies in a buffer that the next request overwrites, so a model that finishes
// a request later must copy what it needs.
void UsbDevice::submit(const UrbSinkPtr& sink, const UrbRequest& r)
{
    std::lock_guard<std::mutex> lk(mu_);
    if (!sink || sink != sink_) {
        stats_.stale++;
        return;
    }
    stats_.requests++;
    const uint32_t type = urb_pipe_type(r.h.pipe);
    const uint32_t num = urb_pipe_endpoint(r.h.pipe);
    if (type == URB_PIPE_CONTROL) {
        if (num != 0) {
            // Only endpoint 0 is a control endpoint here.
            reply(r.h, URB_STATUS_ERROR, 0);
            return;
        }
        control(r);
        return;
    }
    // Indexed by the pipe's type, whose order differs from the descriptor's: pipe type 3 is bulk,
    // which an endpoint descriptor codes as 2.
    static constexpr uint8_t ep_type_of_pipe[] = {USB_EP_ISOC, USB_EP_INTERRUPT, USB_EP_CONTROL, USB_EP_BULK};
    // Number and direction together form the address: endpoint 1 on an IN pipe is looked up as
    // 0x81.
    Endpoint* ep = endpoint(uint8_t(num | (urb_pipe_in(r.h.pipe) ? USB_DIR_IN : 0)));
    // A pipe of the wrong type is treated like a missing endpoint, which endpoint_ready answers
    // with an error.
    if (ep && ep->type != ep_type_of_pipe[type])
        ep = nullptr;
    transfer(r, ep);
}

UsbDevice::Endpoint* UsbDevice::endpoint(uint8_t address)
{
    Endpoint& e = eps_[ep_index(address)];
    return e.active && e.address == address ? &e : nullptr;
}

// Does nothing for an inactive endpoint. The halt lasts until the host clears the feature, selects
// a configuration or a setting of that interface, or the state is reset.
void UsbDevice::halt(uint8_t address)
{
    if (Endpoint* e = endpoint(address))
        e->halted = true;
}

// False means the request has already been answered, so the caller must not reply again.
bool UsbDevice::endpoint_ready(const UrbRequest& r, const Endpoint* ep)
{
    if (!ep) {
        // Not in the current settings: on a bus nothing would answer.
        reply(r.h, URB_STATUS_ERROR, 0);
        return false;
    }
    if (ep->halted) {
        reply(r.h, URB_STATUS_STALL, 0);
        return false;
    }
    return true;
}

bool UsbDevice::send_raw(const URB_HEADER& h, const void* data, uint32_t len)
{
    return sink_ && sink_->send(h, data, len);
}

// The actual count is separate from the payload length because an OUT transfer reports bytes moved
// but returns none.
void UsbDevice::reply(const URB_HEADER& r, uint8_t status, uint32_t actual, const void* data, uint32_t len)
{
    if (status == URB_STATUS_STALL)
        stats_.stalls++;
    else if (status == URB_STATUS_ERROR)
        stats_.errors++;
    // Id 0 gets no answer, but its stall or error has been counted above.
    if (r.urb_id == 0)
        return;
    URB_HEADER h{};
    h.tag = URB_TAG;
    h.code = status;
    h.flags = r.flags;
    h.urb_id = r.urb_id;
    h.pipe = r.pipe;
    h.xfer_len = actual;
    send_raw(h, data, len);
}

void UsbDevice::control(const UrbRequest& r)
{
    stats_.control++;
    // Must come before parsing: it keeps the setup read inside the payload and the subtraction
    // below from wrapping.
    if (r.h.payload_len < URB_CONTROL_PAD + URB_SETUP_SIZE) {
        reply(r.h, URB_STATUS_STALL, 0);
        return;
    }
    const UsbSetup s = usb_setup_parse(r.payload + URB_CONTROL_PAD);
    const uint8_t* out = r.payload + URB_CONTROL_PAD + URB_SETUP_SIZE;
    const uint32_t out_avail = r.h.payload_len - URB_CONTROL_PAD - URB_SETUP_SIZE;
    // The direction bit of the pipe and of the setup packet must agree, and
    // an OUT request must carry its wLength bytes.
    if (s.in() != urb_pipe_in(r.h.pipe) || (!s.in() && out_avail < s.wLength)) {
        reply(r.h, URB_STATUS_STALL, 0);
        return;
    }
    ctl_in_.clear();
    // A standard request refused here still goes to the model, as class and vendor requests do;
    // only a refusal by both stalls.
    bool ok = s.type() == USB_TYPE_STANDARD && standard_request(s, out, ctl_in_);
    if (!ok) {
        ctl_in_.clear();
        ok = model_request(s, out, ctl_in_);
    }
    if (!ok) {
        reply(r.h, URB_STATUS_STALL, 0);
        return;
    }
    if (s.in()) {
        // The host asked for wLength bytes: a longer answer is cut, a
        // shorter one is a short transfer.
        const uint32_t n = std::min<uint32_t>(uint32_t(ctl_in_.size()), s.wLength);
        // For the 18-byte device descriptor, wLength 8 sends 8 bytes and wLength 255 sends 18.
        reply(r.h, URB_STATUS_OK, n, ctl_in_.data(), n);
    } else {
        reply(r.h, URB_STATUS_OK, s.wLength);
    }
}

// The standard requests every device answers alike; false for those the
// model may know (a class descriptor) or that nothing supports.
bool UsbDevice::standard_request(const UsbSetup& s, const uint8_t* /*out*/, Bytes& in)
{
    const uint8_t recip = s.recipient();
    switch (s.bRequest) {
    case USB_REQ_GET_DESCRIPTOR:
        return s.in() && recip == USB_RECIP_DEVICE && get_descriptor(s, in);
    case USB_REQ_SET_ADDRESS:
        if (s.bmRequestType != 0 || s.wValue > 127 || s.wIndex || s.wLength)
            return false;
        // Only recorded for queries and reset: submit does not compare it with the pipe.
        address_ = uint8_t(s.wValue);
        return true;
    case USB_REQ_GET_CONFIGURATION:
        if (s.bmRequestType != USB_DIR_IN)
            return false;
        in.push_back(configuration_);
        return true;
    case USB_REQ_SET_CONFIGURATION:
        return s.bmRequestType == 0 && s.wValue <= 0xFF && set_configuration(uint8_t(s.wValue));
    case USB_REQ_GET_INTERFACE:
        // Looking up alternate 0 tests whether the interface exists at all.
        if (s.bmRequestType != (USB_DIR_IN | USB_RECIP_INTERFACE) || !configuration_ ||
            s.wIndex >= alternate_.size() || !find_alt(uint8_t(s.wIndex), 0))
            return false;
        in.push_back(alternate_[s.wIndex]);
        return true;
    case USB_REQ_SET_INTERFACE:
        return s.bmRequestType == USB_RECIP_INTERFACE && s.wIndex < alternate_.size() && s.wValue <= 0xFF &&
               set_interface(uint8_t(s.wIndex), uint8_t(s.wValue));
    case USB_REQ_GET_STATUS: {
        if (!s.in())
            return false;
        uint16_t status = 0;
        if (recip == USB_RECIP_DEVICE) {
            // Bit 0 reports self-powered, from attribute bit 6, and bit 1 the wakeup setting: 0x40
            // in the attributes with wakeup off gives 1.
            status = ((config_attributes_ & 0x40) ? 1 : 0) | (remote_wakeup_ ? 2 : 0);
        } else if (recip == USB_RECIP_INTERFACE) {
            if (!configuration_ || s.wIndex >= alternate_.size() || !find_alt(uint8_t(s.wIndex), 0))
                return false;
        } else if (recip == USB_RECIP_ENDPOINT) {
            // Endpoint 0, addressed as 0x00 or 0x80, has no entry to look up and reports not
            // halted.
            if ((s.wIndex & 0x7F) != 0) {
                const Endpoint* e = endpoint(uint8_t(s.wIndex));
                if (!e)
                    return false;
                status = e->halted ? 1 : 0;
            }
        } else {
            return false;
        }
        put16(in, status);
        return true;
    }
    case USB_REQ_CLEAR_FEATURE:
    case USB_REQ_SET_FEATURE: {
        const bool set = s.bRequest == USB_REQ_SET_FEATURE;
        if (s.in() || s.wLength)
            return false;
        // Remote wakeup can be switched only if attribute bit 5 announces it.
        if (recip == USB_RECIP_DEVICE && s.wValue == USB_FEATURE_REMOTE_WAKEUP &&
            (config_attributes_ & 0x20)) {
            remote_wakeup_ = set;
            return true;
        }
        if (recip == USB_RECIP_ENDPOINT && s.wValue == USB_FEATURE_ENDPOINT_HALT) {
            if ((s.wIndex & 0x7F) == 0)
                return true; // endpoint 0 recovers by itself at the next setup packet
            Endpoint* e = endpoint(uint8_t(s.wIndex));
            if (!e)
                return false;
            e->halted = set;
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}

bool UsbDevice::get_descriptor(const UsbSetup& s, Bytes& in)
{
    // A wValue of 0x0302 asks for type 3, a string, with index 2.
    const uint8_t type = uint8_t(s.wValue >> 8), index = uint8_t(s.wValue);
    switch (type) {
    case USB_DT_DEVICE:
        in = device_desc_;
        return true;
    case USB_DT_CONFIG:
        if (index != 0)
            return false;
        in = config_desc_;
        return true;
    case USB_DT_STRING:
        if (index == 0) {
            in = {4, USB_DT_STRING};
            put16(in, USB_LANGID_EN_US);
            return true;
        }
        // Text indexes start at 1, so index 2 reads strings_[1]; the language in wIndex is not
        // checked.
        if (index > strings_.size())
            return false;
        in = usb_string_descriptor(strings_[index - 1]);
        return true;
    default:
        // A device qualifier too: these devices run at one speed only,
        // which a request error says.
        return false;
    }
}

const UsbDevice::AltSetting* UsbDevice::find_alt(uint8_t interface, uint8_t alternate) const
{
    for (const AltSetting& a : alts_)
        if (a.interface == interface && a.alternate == alternate)
            return &a;
    return nullptr;
}

// Value 0 leaves no endpoint active, and 1 is the value the configuration descriptor states.
// Selecting 1 again also returns interfaces to alternate 0 and clears halts.
bool UsbDevice::set_configuration(uint8_t value)
{
    if (value > 1)
        return false;
    configuration_ = value;
    alternate_.fill(0);
    eps_.fill(Endpoint{});
    if (value) {
        for (const AltSetting& a : alts_) {
            if (a.alternate != 0)
                continue;
            // Copied by value: halts change only the live entry, so the template stays clean for
            // the next selection.
            for (Endpoint e : a.endpoints) {
                e.active = true;
                eps_[ep_index(e.address)] = e;
            }
        }
    }
    // Called after the tables are filled, so the model sees the new endpoints; it is called for
    // value 0 too.
    on_configured(value);
    return true;
}

bool UsbDevice::set_interface(uint8_t interface, uint8_t alternate)
{
    // An unknown setting, or no configuration, is refused before anything changes, so the old
    // endpoints stay in use.
    const AltSetting* a = configuration_ ? find_alt(interface, alternate) : nullptr;
    if (!a)
        return false;
    // The interface's old endpoints go; the new setting's come with their
    // halts cleared, as the standard asks.
    for (Endpoint& e : eps_)
        if (e.active && e.interface == interface)
            e = Endpoint{};
    for (Endpoint e : a->endpoints) {
        e.active = true;
        eps_[ep_index(e.address)] = e;
    }
    alternate_[interface] = alternate;
    on_set_interface(interface, alternate);
    return true;
}

} // namespace sim
