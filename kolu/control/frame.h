// Control-channel frames on the wire: the 6-byte header, its command codes
// and the limits both sides rely on. Shared by the library's control module
// and the simulator's control server; each implements its own half of the
// protocol. Packing is explicit, so no record layout or host byte order
// leaks onto the wire.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t CONTROL_PORT = 21827; // TCP, on the server

inline constexpr std::size_t FRAME_HEADER_SIZE = 6;
inline constexpr uint8_t FRAME_MAGIC = 0x66; // both of the first two bytes

// Command codes (ASCII letters).
inline constexpr uint8_t CMD_GET_SERVER_INFO = 'e';    // <getServerInfo/> / getServerInfoResponse
inline constexpr uint8_t CMD_DEV_STATUS_CHANGED = 'g'; // devStatusChanged, server to library only
inline constexpr uint8_t CMD_IMPORT = 'h';             // import / importResponse (code != 0: refused)
inline constexpr uint8_t CMD_UNIMPORT = 'i';           // release request, either direction
inline constexpr uint8_t CMD_PING = 'j';               // keep-alive and its answer, no body
inline constexpr uint8_t CMD_PERF_TEST = 'k';          // perf_test / raw test data

// The library's receive buffer for one body. Its XML reader stores a
// terminator after the body, so the largest body it can parse is one byte
// shorter.
inline constexpr std::size_t FRAME_RX_BODY_SIZE = 8186;
inline constexpr std::size_t FRAME_MAX_BODY = FRAME_RX_BODY_SIZE - 1;
// The length field is 16 bits.
inline constexpr std::size_t FRAME_MAX_LEN = 0xFFFF;

// A performance-test frame from the server carries no XML: its len counts
// units of this many raw bytes that follow the header.
inline constexpr std::size_t PERF_UNIT = 1024;

// One header as host values.
struct FRAME_HEADER {
    uint8_t magic[2]; // FRAME_MAGIC twice in a well-formed frame
    uint8_t cmd;
    uint8_t code; // result from the server, 0 = success; 0 from the library
    uint16_t len; // body length (perf frames: units of PERF_UNIT)
};

inline void frame_header_pack(uint8_t* p, uint8_t cmd, uint8_t code, uint16_t len)
{
    p[0] = FRAME_MAGIC;
    p[1] = FRAME_MAGIC;
    p[2] = cmd;
    p[3] = code;
    p[4] = static_cast<uint8_t>(len >> 8); // big-endian
    p[5] = static_cast<uint8_t>(len);
}

inline FRAME_HEADER frame_header_unpack(const uint8_t* p)
{
    return FRAME_HEADER{{p[0], p[1]}, p[2], p[3], static_cast<uint16_t>(p[4] << 8 | p[5])};
}

inline bool frame_magic_ok(const FRAME_HEADER& h)
{
    return h.magic[0] == FRAME_MAGIC && h.magic[1] == FRAME_MAGIC;
}

// Number of raw bytes that follow a header on the wire: len bytes of body,
// or len units of test data for a performance frame from the server.
inline std::size_t frame_wire_body_bytes(const FRAME_HEADER& h, bool from_server)
{
    return from_server && h.cmd == CMD_PERF_TEST ? std::size_t{h.len} * PERF_UNIT : h.len;
}
