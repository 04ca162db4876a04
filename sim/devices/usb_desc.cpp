/*
 * Converts setup packets to and from their eight wire bytes and builds descriptors as byte
 * vectors, keeping no state between calls. A configuration is made from the inside out: the append
 * helpers fill a body with interface and endpoint descriptors, then the configuration builder puts
 * a header in front whose totals come from that body. The index and table functions skip empty
 * texts in the same order, so an index in the device descriptor, less one, is a position in the
 * string table.
 */
#include "sim/devices/usb_desc.h"

#include <algorithm>

namespace sim {

UsbSetup usb_setup_parse(const uint8_t* p)
{
    UsbSetup s;
    s.bmRequestType = p[0];
    s.bRequest = p[1];
    s.wValue = get16(p + 2);
    s.wIndex = get16(p + 4);
    s.wLength = get16(p + 6);
    return s;
}

void usb_setup_pack(const UsbSetup& s, uint8_t* p)
{
    p[0] = s.bmRequestType;
    p[1] = s.bRequest;
    p[2] = uint8_t(s.wValue);
    p[3] = uint8_t(s.wValue >> 8);
    p[4] = uint8_t(s.wIndex);
    p[5] = uint8_t(s.wIndex >> 8);
    p[6] = uint8_t(s.wLength);
    p[7] = uint8_t(s.wLength >> 8);
}

UsbStringIndexes usb_string_indexes(const UsbIdentity& id)
{
    UsbStringIndexes ix;
    // Index 0 means "no string", so numbering starts at 1: with an empty product, the manufacturer
    // gets 1 and the serial 2.
    uint8_t next = 1;
    if (!id.manufacturer.empty())
        ix.manufacturer = next++;
    if (!id.product.empty())
        ix.product = next++;
    if (!id.serial.empty())
        ix.serial = next++;
    return ix;
}

std::vector<std::string> usb_string_table(const UsbIdentity& id)
{
    std::vector<std::string> t;
    for (const std::string* s : {&id.manufacturer, &id.product, &id.serial})
        if (!s->empty())
            t.push_back(*s);
    return t;
}

Bytes usb_device_descriptor(const UsbIdentity& id, uint8_t max_packet0)
{
    const UsbStringIndexes ix = usb_string_indexes(id);
    Bytes b{USB_DEVICE_DESC_SIZE, USB_DT_DEVICE};
    put16(b, id.bcdUSB);
    b.insert(b.end(), {id.bClass, id.bSubClass, id.bProtocol, max_packet0});
    put16(b, id.idVendor);
    put16(b, id.idProduct);
    put16(b, id.bcdDevice);
    b.insert(b.end(), {ix.manufacturer, ix.product, ix.serial, 1});
    return b;
}

Bytes usb_config_descriptor(const Bytes& body, uint8_t attributes, uint8_t max_power_2ma)
{
    // Interfaces are counted by number: alternate settings share one.
    std::vector<uint8_t> numbers;
    // Steps by each descriptor's own length byte; a length below 2 ends the walk, since 0 would
    // never advance.
    for (std::size_t pos = 0; pos + 1 < body.size() && body[pos] >= 2; pos += body[pos])
        if (body[pos + 1] == USB_DT_INTERFACE && pos + 2 < body.size() &&
            std::find(numbers.begin(), numbers.end(), body[pos + 2]) == numbers.end())
            numbers.push_back(body[pos + 2]);
    Bytes b{USB_CONFIG_DESC_SIZE, USB_DT_CONFIG};
    // The total includes this header: one interface and two endpoints (9 + 7 + 7) give 32.
    put16(b, uint16_t(USB_CONFIG_DESC_SIZE + body.size()));
    b.insert(b.end(), {uint8_t(numbers.size()), 1, 0, attributes, max_power_2ma});
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

void usb_add_interface(Bytes& b, uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls,
                       uint8_t subclass, uint8_t protocol, uint8_t string)
{
    b.insert(b.end(), {USB_INTERFACE_DESC_SIZE, USB_DT_INTERFACE, number, alternate, endpoints, cls, subclass,
                       protocol, string});
}

void usb_add_endpoint(Bytes& b, uint8_t address, uint8_t attributes, uint16_t max_packet, uint8_t interval)
{
    b.insert(b.end(), {USB_ENDPOINT_DESC_SIZE, USB_DT_ENDPOINT, address, attributes});
    put16(b, max_packet);
    b.push_back(interval);
}

Bytes usb_string_descriptor(const std::string& text)
{
    // bLength is one byte: 126 characters give 254, while 127 would give 256 and wrap to 0.
    const std::size_t n = std::min<std::size_t>(text.size(), 126);
    Bytes b{uint8_t(2 + 2 * n), USB_DT_STRING};
    // The cast stops sign extension where char is signed: 0xE9 must become 0x00E9, not 0xFFE9.
    for (std::size_t i = 0; i < n; ++i)
        put16(b, uint8_t(text[i]));
    return b;
}

} // namespace sim
