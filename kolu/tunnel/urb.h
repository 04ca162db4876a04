// The URB message: a 20-byte header and its payload. The same layout travels
// from the hub driver to the server as a request and from the server (or
// the library itself) back to the driver as a completion; on a data
// connection messages follow one another, each one's end given by its
// payload_len. Freestanding, for the test hub's kernel driver too.
//
// Wire layout (offsets in the message):
//   0  tag          2  0x55 0x55
//   2  code         1  requests: 0; completions: the status (URB_STATUS_*)
//   3  flags        1  0 in every message of the driver and the server;
//                      passed through, never interpreted
//   4  urb_id       4  chosen by the driver (little-endian here), non-zero in
//                      requests; a completion names its request by it, 0
//                      completes nothing
//   8  pipe         4  big-endian; Linux USB pipe encoding (urb_pipe_*)
//   12 xfer_len     4  big-endian; requests: the transfer length asked for;
//                      completions: the bytes actually transferred
//   16 payload_len  4  big-endian; payload bytes after the header
//   20 payload
//
// Payload by transfer type. Requests:
//   control      4 bytes 0 (ignored on receipt), the 8-byte setup packet
//                (message offset 24), then for host-to-device the wLength
//                data bytes; xfer_len = wLength
//   bulk, intr   OUT: the data (xfer_len bytes); IN: nothing
//   isochronous  packet count n (4, big-endian), n packet lengths (4 each,
//                big-endian), then for OUT the packets' data back to back;
//                xfer_len = the sum of the lengths
// Completions:
//   control, bulk, interrupt: IN: the data read (payload_len = xfer_len);
//                OUT: nothing (xfer_len = bytes written)
//   isochronous  packet count n (4), n pairs of actual length and status
//                (4 + 4, big-endian), then for IN the packets' data back to
//                back. An empty payload (as in the library's own paced
//                completions of writes) means every packet went out in full.
// A completion's pipe is not relied on (the library's own completions carry
// 0); the request's pipe is known by its urb_id.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kolu/tunnel/hub_records.h"

inline constexpr uint16_t URB_TAG = 0x5555;
inline constexpr uint32_t URB_HEADER_SIZE = 20;
// Largest payload that fits a DEV_URB_BUF with its header.
inline constexpr uint32_t URB_PAYLOAD_MAX = DEV_URB_MESSAGE_MAX - URB_HEADER_SIZE;

inline constexpr uint32_t URB_OFF_TAG = 0;
inline constexpr uint32_t URB_OFF_CODE = 2;
inline constexpr uint32_t URB_OFF_FLAGS = 3;
inline constexpr uint32_t URB_OFF_URB_ID = 4;
inline constexpr uint32_t URB_OFF_PIPE = 8;
inline constexpr uint32_t URB_OFF_XFER_LEN = 12;
inline constexpr uint32_t URB_OFF_PAYLOAD_LEN = 16;
// Control requests: 4 ignored bytes, then the setup packet.
inline constexpr uint32_t URB_CONTROL_PAD = 4;
inline constexpr uint32_t URB_SETUP_SIZE = 8;
inline constexpr uint32_t URB_OFF_SETUP = URB_HEADER_SIZE + URB_CONTROL_PAD;

// Completion status in `code`. A short transfer is a success with a smaller
// xfer_len.
inline constexpr uint8_t URB_STATUS_OK = 0;
inline constexpr uint8_t URB_STATUS_STALL = 1;     // endpoint halted / request not supported
inline constexpr uint8_t URB_STATUS_ERROR = 2;     // transfer error on the bus (CRC, time-out)
inline constexpr uint8_t URB_STATUS_OVERFLOW = 3;  // the device sent more than asked
inline constexpr uint8_t URB_STATUS_NO_DEVICE = 4; // device gone; the request was dropped

// The header's values in host order.
struct URB_HEADER {
    uint16_t tag;
    uint8_t code;
    uint8_t flags;
    uint32_t urb_id;
    uint32_t pipe;
    uint32_t xfer_len;
    uint32_t payload_len;
};
static_assert(sizeof(URB_HEADER) == URB_HEADER_SIZE);

inline uint32_t urb_get_be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void urb_put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint32_t urb_get_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void urb_put_le32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Reads the header from the first URB_HEADER_SIZE bytes of p.
inline URB_HEADER urb_header_unpack(const uint8_t* p)
{
    URB_HEADER h;
    h.tag = uint16_t((p[0] << 8) | p[1]);
    h.code = p[URB_OFF_CODE];
    h.flags = p[URB_OFF_FLAGS];
    h.urb_id = urb_get_le32(p + URB_OFF_URB_ID);
    h.pipe = urb_get_be32(p + URB_OFF_PIPE);
    h.xfer_len = urb_get_be32(p + URB_OFF_XFER_LEN);
    h.payload_len = urb_get_be32(p + URB_OFF_PAYLOAD_LEN);
    return h;
}

// Writes the header into the first URB_HEADER_SIZE bytes of p.
inline void urb_header_pack(uint8_t* p, const URB_HEADER& h)
{
    p[0] = uint8_t(h.tag >> 8);
    p[1] = uint8_t(h.tag);
    p[URB_OFF_CODE] = h.code;
    p[URB_OFF_FLAGS] = h.flags;
    urb_put_le32(p + URB_OFF_URB_ID, h.urb_id);
    urb_put_be32(p + URB_OFF_PIPE, h.pipe);
    urb_put_be32(p + URB_OFF_XFER_LEN, h.xfer_len);
    urb_put_be32(p + URB_OFF_PAYLOAD_LEN, h.payload_len);
}

// Pipe: bits 31-30 transfer type, 18-15 endpoint, 14-8 device address,
// bit 7 direction (1 = device to host).
inline constexpr uint32_t URB_PIPE_ISOCHRONOUS = 0;
inline constexpr uint32_t URB_PIPE_INTERRUPT = 1;
inline constexpr uint32_t URB_PIPE_CONTROL = 2;
inline constexpr uint32_t URB_PIPE_BULK = 3;
inline constexpr uint32_t URB_PIPE_DIR_IN = 0x80;

constexpr uint32_t urb_pipe(uint32_t type, uint32_t endpoint, bool in, uint32_t devnum = 0)
{
    return (type << 30) | ((endpoint & 0xF) << 15) | ((devnum & 0x7F) << 8) | (in ? URB_PIPE_DIR_IN : 0);
}
constexpr uint32_t urb_pipe_type(uint32_t pipe)
{
    return pipe >> 30;
}
constexpr uint32_t urb_pipe_endpoint(uint32_t pipe)
{
    return (pipe >> 15) & 0xF;
}
constexpr uint32_t urb_pipe_devnum(uint32_t pipe)
{
    return (pipe >> 8) & 0x7F;
}
constexpr bool urb_pipe_in(uint32_t pipe)
{
    return (pipe & URB_PIPE_DIR_IN) != 0;
}

// Isochronous payload sizes: the descriptor block before the data.
constexpr uint32_t urb_iso_request_desc_size(uint32_t packets)
{
    return 4 + 4 * packets;
}
constexpr uint32_t urb_iso_completion_desc_size(uint32_t packets)
{
    return 4 + 8 * packets;
}
