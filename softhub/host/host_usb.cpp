/*
 * Builds USB transfers and device enumeration on the hub's host-side calls. Control, bulk,
 * interrupt and isochronous requests each choose a pipe, lay out a payload and end in
 * host_transfer, which submits, waits and cancels on a time-out. Transport errors come back as
 * they are. A non-zero device status stays in result->code for the simple transfers, while
 * isochronous transfers and enumeration turn it into HOST_E_STATUS. Enumeration runs control
 * transfers in sequence and parses the configuration bytes into interfaces with their endpoints.
 */
#include "softhub/host/softhub_host.h"

#include <cstring>

namespace softhub {
namespace {

constexpr uint8_t USB_DIR_IN = 0x80;
constexpr uint8_t USB_REQ_GET_DESCRIPTOR = 6;
constexpr uint8_t USB_REQ_SET_CONFIGURATION = 9;
constexpr uint8_t USB_DT_DEVICE = 1;
constexpr uint8_t USB_DT_CONFIG = 2;
constexpr uint8_t USB_DT_INTERFACE = 4;
constexpr uint8_t USB_DT_ENDPOINT = 5;
constexpr uint32_t MAX_ISO_PACKETS = 1024;

// Looks at r.code only after the transport succeeded, since a failed call may have left no
// completion in r.
int checked(int rc, const HubResult& r)
{
    if (rc != HUB_OK)
        return rc;
    return r.code == URB_STATUS_OK ? HUB_OK : HOST_E_STATUS;
}

int data_transfer(Host* host, uint32_t dev, uint32_t type, uint8_t endpoint, void* data, uint32_t len,
                  uint32_t timeout_ms, HubResult* result)
{
    bool in = (endpoint & USB_DIR_IN) != 0;
    // The direction bit travels separately from the number: address 0x81 gives endpoint 1 with in
    // set.
    uint32_t pipe = urb_pipe(type, endpoint & 0xF, in);
    // IN lends data as the receive buffer and sends no payload; OUT lends the same pointer as
    // payload and receives nothing.
    if (in)
        return host_transfer(host, dev, pipe, len, nullptr, 0, timeout_ms, result, data, len);
    return host_transfer(host, dev, pipe, len, data, len, timeout_ms, result, nullptr, 0);
}

uint16_t le16(const uint8_t* p)
{
    // Descriptors are little-endian: bytes 34 12 give 0x1234.
    return uint16_t(p[0] | (p[1] << 8));
}

// Walks the descriptors of one configuration; a length that runs past the
// end or is below 2 ends the walk as malformed.
int parse_config(const std::vector<uint8_t>& c, std::vector<UsbInterface>* out)
{
    size_t pos = 0;
    while (pos < c.size()) {
        // The order matters: two bytes must remain before the length is read. A zero length would
        // never advance pos, and a length of 9 with 5 bytes left would read past the end.
        if (c.size() - pos < 2 || c[pos] < 2 || c[pos] > c.size() - pos)
            return HOST_E_PROTOCOL;
        const uint8_t* d = &c[pos];
        // Fields up to d[7] are read, so a shorter interface descriptor is stepped over instead of
        // parsed. Other descriptor types, including the leading configuration one, are skipped the
        // same way.
        if (d[1] == USB_DT_INTERFACE && d[0] >= 9) {
            UsbInterface itf{};
            itf.number = d[2];
            itf.alternate = d[3];
            itf.cls = d[5];
            itf.subclass = d[6];
            itf.protocol = d[7];
            out->push_back(itf);
        } else if (d[1] == USB_DT_ENDPOINT && d[0] >= 7 && !out->empty()) {
            // An endpoint belongs to the interface descriptor last seen, so each alternate setting
            // collects its own endpoints. Endpoints before the first interface are ignored.
            out->back().endpoints.push_back(UsbEndpoint{d[2], d[3], le16(d + 4), d[6]});
        }
        pos += d[0];
    }
    return HUB_OK;
}

} // namespace

int host_transfer(Host* host, uint32_t dev_handle, uint32_t pipe, uint32_t xfer_len, const void* payload,
                  uint32_t payload_len, uint32_t timeout_ms, HubResult* result, void* data, uint32_t cap)
{
    uint32_t urb_id = 0;
    // The receive buffer goes to both the submit and the wait, because one hub back end fills it
    // on completion and the other copies into it while waiting.
    int rc = host_submit_lent(host, dev_handle, pipe, xfer_len, payload, payload_len, data, cap, &urb_id);
    if (rc != HUB_OK)
        return rc;
    rc = host_wait(host, urb_id, timeout_ms, result, data, cap);
    // A timed-out transfer still exists in the hub. Cancelling it ends the loan, so the caller may
    // free its buffers once this returns.
    if (rc == HUB_E_TIMEOUT)
        host_cancel(host, urb_id);
    return rc;
}

int host_control(Host* host, uint32_t dev_handle, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                 uint16_t wIndex, void* data, uint16_t wLength, uint32_t timeout_ms, HubResult* result)
{
    bool in = (bmRequestType & USB_DIR_IN) != 0;
    // The vector is zero-filled, so the pad before the setup packet is zero. Only OUT data follows
    // the setup bytes; IN sends the setup alone.
    std::vector<uint8_t> payload(URB_CONTROL_PAD + URB_SETUP_SIZE + (in ? 0 : wLength));
    uint8_t* s = payload.data() + URB_CONTROL_PAD;
    s[0] = bmRequestType;
    s[1] = bRequest;
    // Setup words are little-endian whatever the host's byte order: wValue 0x0100 is sent as 00
    // 01.
    s[2] = uint8_t(wValue);
    s[3] = uint8_t(wValue >> 8);
    s[4] = uint8_t(wIndex);
    s[5] = uint8_t(wIndex >> 8);
    s[6] = uint8_t(wLength);
    s[7] = uint8_t(wLength >> 8);
    if (!in && wLength)
        std::memcpy(s + URB_SETUP_SIZE, data, wLength);
    uint32_t pipe = urb_pipe(URB_PIPE_CONTROL, 0, in);
    return host_transfer(host, dev_handle, pipe, wLength, payload.data(), uint32_t(payload.size()),
                         timeout_ms, result, in ? data : nullptr, in ? wLength : 0);
}

int host_bulk(Host* host, uint32_t dev_handle, uint8_t endpoint, void* data, uint32_t len,
              uint32_t timeout_ms, HubResult* result)
{
    return data_transfer(host, dev_handle, URB_PIPE_BULK, endpoint, data, len, timeout_ms, result);
}

int host_interrupt(Host* host, uint32_t dev_handle, uint8_t endpoint, void* data, uint32_t len,
                   uint32_t timeout_ms, HubResult* result)
{
    return data_transfer(host, dev_handle, URB_PIPE_INTERRUPT, endpoint, data, len, timeout_ms, result);
}

int host_isoc(Host* host, uint32_t dev_handle, uint8_t endpoint, std::vector<IsoPacket>& packets, void* data,
              uint32_t timeout_ms, HubResult* result)
{
    uint32_t n = uint32_t(packets.size());
    if (n == 0 || n > MAX_ISO_PACKETS)
        return HUB_E_INVALID;
    bool in = (endpoint & USB_DIR_IN) != 0;
    // Summed in 64 bits, so the lengths of up to 1024 packets cannot wrap before the limit check.
    uint64_t total = 0;
    for (const IsoPacket& p : packets)
        total += p.length;
    uint64_t desc = urb_iso_request_desc_size(n);
    // The second test matters for IN, where total is not part of the request payload but still
    // sizes the answer.
    if (desc + (in ? 0 : total) > URB_PAYLOAD_MAX || total > URB_PAYLOAD_MAX)
        return HUB_E_INVALID;
    std::vector<uint8_t> payload(desc + (in ? 0 : total));
    urb_put_be32(payload.data(), n);
    // The big-endian packet count takes bytes 0 to 3, then one length per packet: packet 2's
    // length is at offset 12.
    for (uint32_t i = 0; i < n; ++i)
        urb_put_be32(payload.data() + 4 + 4 * i, packets[i].length);
    if (!in && total)
        std::memcpy(payload.data() + desc, data, total);

    // Room for the per-packet descriptors, and for IN also for the data behind them.
    std::vector<uint8_t> answer(urb_iso_completion_desc_size(n) + (in ? total : 0));
    uint32_t pipe = urb_pipe(URB_PIPE_ISOCHRONOUS, endpoint & 0xF, in);
    int rc = host_transfer(host, dev_handle, pipe, uint32_t(total), payload.data(), uint32_t(payload.size()),
                           timeout_ms, result, answer.data(), uint32_t(answer.size()));
    if (rc != HUB_OK)
        return rc;
    if (result->copied == 0) {
        // No descriptors: every packet went as asked.
        for (IsoPacket& p : packets) {
            p.actual = in ? 0 : p.length;
            p.status = result->code;
        }
        // The packets are filled in before the status is judged, so they are valid even when this
        // returns HOST_E_STATUS.
        return checked(rc, *result);
    }
    // The descriptors must be complete and answer the same number of packets, or the offsets below
    // would point at the wrong fields.
    if (result->copied < urb_iso_completion_desc_size(n) || urb_get_be32(answer.data()) != n)
        return HOST_E_PROTOCOL;
    const uint8_t* src = answer.data() + urb_iso_completion_desc_size(n);
    uint64_t avail = result->copied - urb_iso_completion_desc_size(n);
    uint64_t offset = 0;
    for (uint32_t i = 0; i < n; ++i) {
        IsoPacket& p = packets[i];
        // Each descriptor is 8 bytes after the 4-byte count: packet 1 has its actual length at 12
        // and its status at 16.
        p.actual = urb_get_be32(answer.data() + 4 + 8 * i);
        p.status = urb_get_be32(answer.data() + 8 + 8 * i);
        // A longer packet would run into the next one's place in data.
        if (p.actual > p.length)
            return HOST_E_PROTOCOL;
        if (in) {
            // IN data comes back to back; each packet lands at its own offset.
            if (p.actual > avail)
                return HOST_E_PROTOCOL;
            // With lengths 100 and 100 and actual lengths 60 and 100, the second packet is read at
            // byte 60 of the received data and written at byte 100 of the caller's.
            std::memcpy(static_cast<uint8_t*>(data) + offset, src, p.actual);
            src += p.actual;
            avail -= p.actual;
        }
        // Advances by the length asked for, not the length received, which keeps the caller's
        // layout fixed.
        offset += p.length;
    }
    return checked(rc, *result);
}

int host_enumerate(Host* host, uint32_t dev_handle, uint32_t timeout_ms, UsbEnumeration* out)
{
    *out = UsbEnumeration{};
    HubResult r{};
    // The descriptor type goes in wValue's high byte and index 0 in the low byte: 0x0100 for the
    // device, 0x0200 for the first configuration.
    int rc = host_control(host, dev_handle, USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0,
                          out->device, sizeof out->device, timeout_ms, &r);
    if ((rc = checked(rc, r)) != HUB_OK)
        return rc;
    // A short read or a descriptor claiming fewer than 18 bytes is refused before its fields are
    // used.
    if (r.copied < sizeof out->device || out->device[0] < sizeof out->device ||
        out->device[1] != USB_DT_DEVICE)
        return HOST_E_PROTOCOL;
    out->idVendor = le16(out->device + 8);
    out->idProduct = le16(out->device + 10);

    uint8_t head[9];
    rc = host_control(host, dev_handle, USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, head,
                      sizeof head, timeout_ms, &r);
    if ((rc = checked(rc, r)) != HUB_OK)
        return rc;
    // A total below the 9-byte header is refused, which also guarantees that config[5] exists
    // further down.
    if (r.copied < sizeof head || head[1] != USB_DT_CONFIG || le16(head + 2) < sizeof head)
        return HOST_E_PROTOCOL;
    uint16_t total = le16(head + 2);
    out->config.resize(total);
    rc = host_control(host, dev_handle, USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0,
                      out->config.data(), total, timeout_ms, &r);
    if ((rc = checked(rc, r)) != HUB_OK)
        return rc;
    // The length must match the one announced in the first read; a shorter set would leave zero
    // bytes at the end of config.
    if (r.copied != total)
        return HOST_E_PROTOCOL;
    if ((rc = parse_config(out->config, &out->interfaces)) != HUB_OK)
        return rc;
    out->configuration_value = out->config[5];

    // Comes last, after parsing, so a device with malformed descriptors is never configured. If
    // this step fails, out still holds the descriptors already read.
    rc = host_control(host, dev_handle, 0, USB_REQ_SET_CONFIGURATION, out->configuration_value, 0, nullptr, 0,
                      timeout_ms, &r);
    return checked(rc, r);
}

} // namespace softhub
