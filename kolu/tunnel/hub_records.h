// The virtual hub driver's device-control requests and the records they
// carry. Packed, little-endian, exactly as the driver reads and writes them.
// Freestanding (no library headers beyond the compiler's own), because the
// test hub's kernel driver includes it too.
#pragma once

#include <stddef.h>
#include <stdint.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the records are little-endian in memory");

// Device type 0x2A (bus extender), read and write access, functions
// 0x010..0x015: (type << 16) | (access << 14) | (function << 2) | method.
inline constexpr uint32_t DEV_DEVICE_TYPE = 0x2A;
inline constexpr uint32_t DEV_METHOD_BUFFERED = 0;
inline constexpr uint32_t DEV_METHOD_IN_DIRECT = 1;
inline constexpr uint32_t DEV_METHOD_OUT_DIRECT = 2;
inline constexpr uint32_t DEV_ACCESS_READ_WRITE = 3;

constexpr uint32_t dev_ctl_code(uint32_t function, uint32_t method)
{
    return (DEV_DEVICE_TYPE << 16) | (DEV_ACCESS_READ_WRITE << 14) | (function << 2) | method;
}

inline constexpr uint32_t DEV_IOCTL_PLUGIN = dev_ctl_code(0x010, DEV_METHOD_BUFFERED);
inline constexpr uint32_t DEV_IOCTL_UNPLUG = dev_ctl_code(0x011, DEV_METHOD_BUFFERED);
inline constexpr uint32_t DEV_IOCTL_GET_URB = dev_ctl_code(0x012, DEV_METHOD_OUT_DIRECT);
inline constexpr uint32_t DEV_IOCTL_COMPLETE_URB = dev_ctl_code(0x013, DEV_METHOD_IN_DIRECT);
inline constexpr uint32_t DEV_IOCTL_QUERY = dev_ctl_code(0x014, DEV_METHOD_BUFFERED);
inline constexpr uint32_t DEV_IOCTL_FORCE_UNPLUG = dev_ctl_code(0x015, DEV_METHOD_BUFFERED);
static_assert(DEV_IOCTL_PLUGIN == 0x2AC040);
static_assert(DEV_IOCTL_UNPLUG == 0x2AC044);
static_assert(DEV_IOCTL_GET_URB == 0x2AC04A);
static_assert(DEV_IOCTL_COMPLETE_URB == 0x2AC04D);
static_assert(DEV_IOCTL_QUERY == 0x2AC050);
static_assert(DEV_IOCTL_FORCE_UNPLUG == 0x2AC054);

#pragma pack(push, 1)

// One interface of a plugged device; the driver may rewrite the entries in
// its answer to DEV_IOCTL_PLUGIN.
struct DEV_PLUGIN_INTERFACE {
    uint8_t bClass;
    uint8_t bSubClass;
    uint8_t bProtocol;
    uint8_t bInterfaceNumber;
    uint8_t bNumEndpoints;
};
static_assert(sizeof(DEV_PLUGIN_INTERFACE) == 5);

// The fixed part of the plug-in record; interfaceCount DEV_PLUGIN_INTERFACE
// entries follow it directly, so the whole record is 168 + 5n bytes.
struct DEV_PLUGIN_INFO {
    uint32_t dev_handle; // out: the driver's handle of the new device, 0 = none
    uint32_t urb_event;  // in: drv_event_value() of a manual-reset event
    uint8_t hwID[6];     // in: the server's hardware identity
    uint8_t pad0[2];
    // The device block: the device's snapshot fields, host byte order.
    uint32_t deviceID; // the 4 identity bytes in memory order
    uint16_t bcdUSB;
    uint16_t bcdDevice;
    uint8_t bClass;
    uint8_t bSubClass;
    uint8_t bProtocol;
    uint8_t reserved; // 0
    uint16_t idVendor;
    uint16_t idProduct;
    uint32_t port;
    uint32_t use_isoc;
    char manufacturer[64];
    char product[60];        // the first 60 bytes of the product text
    uint32_t interfaceCount; // n, at least 1
};

struct DEV_QUERY_INFO {
    uint32_t dev_handle; // in
    uint32_t state;      // out
    uint32_t substate;   // out
};

#pragma pack(pop)

inline constexpr uint32_t DEV_PLUGIN_INFO_FIXED = 168;
inline constexpr uint32_t DEV_PLUGIN_DEVICE_BLOCK_OFFSET = 16;
inline constexpr uint32_t DEV_PLUGIN_DEVICE_BLOCK_SIZE = 148;

constexpr uint32_t dev_plugin_info_size(uint32_t interface_count)
{
    return DEV_PLUGIN_INFO_FIXED + 5u * interface_count;
}

inline DEV_PLUGIN_INTERFACE* dev_plugin_interfaces(DEV_PLUGIN_INFO* info)
{
    return reinterpret_cast<DEV_PLUGIN_INTERFACE*>(reinterpret_cast<uint8_t*>(info) + DEV_PLUGIN_INFO_FIXED);
}

static_assert(sizeof(DEV_PLUGIN_INFO) == DEV_PLUGIN_INFO_FIXED);
static_assert(offsetof(DEV_PLUGIN_INFO, dev_handle) == 0);
static_assert(offsetof(DEV_PLUGIN_INFO, urb_event) == 4);
static_assert(offsetof(DEV_PLUGIN_INFO, hwID) == 8);
static_assert(offsetof(DEV_PLUGIN_INFO, deviceID) == DEV_PLUGIN_DEVICE_BLOCK_OFFSET);
static_assert(offsetof(DEV_PLUGIN_INFO, bcdUSB) == 20);
static_assert(offsetof(DEV_PLUGIN_INFO, bcdDevice) == 22);
static_assert(offsetof(DEV_PLUGIN_INFO, bClass) == 24);
static_assert(offsetof(DEV_PLUGIN_INFO, bSubClass) == 25);
static_assert(offsetof(DEV_PLUGIN_INFO, bProtocol) == 26);
static_assert(offsetof(DEV_PLUGIN_INFO, reserved) == 27);
static_assert(offsetof(DEV_PLUGIN_INFO, idVendor) == 28);
static_assert(offsetof(DEV_PLUGIN_INFO, idProduct) == 30);
static_assert(offsetof(DEV_PLUGIN_INFO, port) == 32);
static_assert(offsetof(DEV_PLUGIN_INFO, use_isoc) == 36);
static_assert(offsetof(DEV_PLUGIN_INFO, manufacturer) == 40);
static_assert(offsetof(DEV_PLUGIN_INFO, product) == 104);
static_assert(offsetof(DEV_PLUGIN_INFO, interfaceCount) == 164);
static_assert(offsetof(DEV_PLUGIN_INFO, interfaceCount) ==
              DEV_PLUGIN_DEVICE_BLOCK_OFFSET + DEV_PLUGIN_DEVICE_BLOCK_SIZE);

static_assert(sizeof(DEV_QUERY_INFO) == 12);
static_assert(offsetof(DEV_QUERY_INFO, state) == 4);
static_assert(offsetof(DEV_QUERY_INFO, substate) == 8);

// The two answers of DEV_IOCTL_QUERY that the library acts on.
inline constexpr uint32_t DEV_STATE_GONE = 0;
inline constexpr uint32_t DEV_STATE_UP = 2;
inline constexpr uint32_t DEV_SUBSTATE_UP = 1;

// One URB message with its prefix: dev_handle, length, then length bytes of
// message (a URB header and its payload, see urb.h). The library's buffers
// have the full size, so any message the driver hands out fits.
inline constexpr uint32_t DEV_URB_BUF_SIZE = 1048560;
inline constexpr uint32_t DEV_URB_BUF_PREFIX = 8;
inline constexpr uint32_t DEV_URB_MESSAGE_MAX = DEV_URB_BUF_SIZE - DEV_URB_BUF_PREFIX;

struct DEV_URB_BUF {
    uint32_t dev_handle;
    uint32_t length; // message bytes that follow
    uint8_t message[DEV_URB_MESSAGE_MAX];
};
static_assert(sizeof(DEV_URB_BUF) == DEV_URB_BUF_SIZE);
static_assert(offsetof(DEV_URB_BUF, length) == 4);
static_assert(offsetof(DEV_URB_BUF, message) == DEV_URB_BUF_PREFIX);
