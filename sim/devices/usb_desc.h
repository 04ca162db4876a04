// USB numbers (chapter 9 of the USB standard and the class standards our
// models follow) and small builders of descriptors.
// Descriptors are byte vectors in wire order (little-endian fields).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// bmRequestType
inline constexpr uint8_t USB_DIR_IN = 0x80;
inline constexpr uint8_t USB_TYPE_MASK = 0x60;
inline constexpr uint8_t USB_TYPE_STANDARD = 0x00;
inline constexpr uint8_t USB_TYPE_CLASS = 0x20;
inline constexpr uint8_t USB_TYPE_VENDOR = 0x40;
inline constexpr uint8_t USB_RECIP_MASK = 0x1F;
inline constexpr uint8_t USB_RECIP_DEVICE = 0;
inline constexpr uint8_t USB_RECIP_INTERFACE = 1;
inline constexpr uint8_t USB_RECIP_ENDPOINT = 2;

// Standard requests
inline constexpr uint8_t USB_REQ_GET_STATUS = 0;
inline constexpr uint8_t USB_REQ_CLEAR_FEATURE = 1;
inline constexpr uint8_t USB_REQ_SET_FEATURE = 3;
inline constexpr uint8_t USB_REQ_SET_ADDRESS = 5;
inline constexpr uint8_t USB_REQ_GET_DESCRIPTOR = 6;
inline constexpr uint8_t USB_REQ_SET_DESCRIPTOR = 7;
inline constexpr uint8_t USB_REQ_GET_CONFIGURATION = 8;
inline constexpr uint8_t USB_REQ_SET_CONFIGURATION = 9;
inline constexpr uint8_t USB_REQ_GET_INTERFACE = 10;
inline constexpr uint8_t USB_REQ_SET_INTERFACE = 11;

// Features
inline constexpr uint16_t USB_FEATURE_ENDPOINT_HALT = 0;
inline constexpr uint16_t USB_FEATURE_REMOTE_WAKEUP = 1;

// Descriptor types
inline constexpr uint8_t USB_DT_DEVICE = 1;
inline constexpr uint8_t USB_DT_CONFIG = 2;
inline constexpr uint8_t USB_DT_STRING = 3;
inline constexpr uint8_t USB_DT_INTERFACE = 4;
inline constexpr uint8_t USB_DT_ENDPOINT = 5;
inline constexpr uint8_t USB_DT_DEVICE_QUALIFIER = 6;
inline constexpr uint8_t USB_DT_CS_INTERFACE = 0x24;
inline constexpr uint8_t USB_DT_CS_ENDPOINT = 0x25;

inline constexpr uint8_t USB_DEVICE_DESC_SIZE = 18;
inline constexpr uint8_t USB_CONFIG_DESC_SIZE = 9;
inline constexpr uint8_t USB_INTERFACE_DESC_SIZE = 9;
inline constexpr uint8_t USB_ENDPOINT_DESC_SIZE = 7;

// Endpoint attributes (transfer type, bits 1-0). Note the order differs
// from the pipe's transfer type.
inline constexpr uint8_t USB_EP_CONTROL = 0;
inline constexpr uint8_t USB_EP_ISOC = 1;
inline constexpr uint8_t USB_EP_BULK = 2;
inline constexpr uint8_t USB_EP_INTERRUPT = 3;

inline constexpr uint16_t USB_LANGID_EN_US = 0x0409;

// The eight bytes of a setup packet.
struct UsbSetup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool in() const { return (bmRequestType & USB_DIR_IN) != 0; }
    uint8_t type() const { return bmRequestType & USB_TYPE_MASK; }
    uint8_t recipient() const { return bmRequestType & USB_RECIP_MASK; }
    bool is(uint8_t request_type, uint8_t request) const
    {
        return bmRequestType == request_type && bRequest == request;
    }
};
UsbSetup usb_setup_parse(const uint8_t* p);
void usb_setup_pack(const UsbSetup& s, uint8_t* p);

inline void put16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline uint16_t get16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

// What a device descriptor says about the device itself.
struct UsbIdentity {
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdUSB = 0x0200;
    uint16_t bcdDevice = 0x0100;
    uint8_t bClass = 0;
    uint8_t bSubClass = 0;
    uint8_t bProtocol = 0;
    std::string manufacturer; // string descriptors; empty: none
    std::string product;
    std::string serial;
};

// String indexes of the identity's texts (0 for an empty one), in this
// order in the device's string table.
struct UsbStringIndexes {
    uint8_t manufacturer = 0, product = 0, serial = 0;
};
UsbStringIndexes usb_string_indexes(const UsbIdentity& id);
std::vector<std::string> usb_string_table(const UsbIdentity& id);

Bytes usb_device_descriptor(const UsbIdentity& id, uint8_t max_packet0 = 64);
// The configuration descriptor (value 1) followed by body, the interface,
// endpoint and class descriptors; wTotalLength and bNumInterfaces are
// counted from body.
Bytes usb_config_descriptor(const Bytes& body, uint8_t attributes = 0x80, uint8_t max_power_2ma = 50);
void usb_add_interface(Bytes& b, uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls,
                       uint8_t subclass, uint8_t protocol, uint8_t string = 0);
void usb_add_endpoint(Bytes& b, uint8_t address, uint8_t attributes, uint16_t max_packet, uint8_t interval);
// A string descriptor: the text (8-bit, taken as Latin-1) in UTF-16LE,
// cut to what bLength can say.
Bytes usb_string_descriptor(const std::string& text);

// Largest bulk packet for the device's speed: high speed from USB 2.0 on.
inline uint16_t usb_bulk_max_packet(const UsbIdentity& id)
{
    return id.bcdUSB >= 0x0200 ? 512 : 64;
}

} // namespace sim
