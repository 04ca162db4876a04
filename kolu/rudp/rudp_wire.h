// RUDP on the wire: the 4-byte packet header, its codes and the protocol's
// constants. Shared by the library's connecting side and the simulator's
// accepting side; each implements its own half of the protocol.
#pragma once

#include <cstddef>
#include <cstdint>

// Header, one unsigned byte per field, at the start of every datagram.
struct RUDP_HEADER {
    uint8_t seq; // data: the segment's number; header-only: sender's tx_next
    uint8_t ack; // sender's rx_next: every segment before it was received
    uint8_t code;
    uint8_t una; // sender's tx_una (not examined by receivers)
};
static_assert(sizeof(RUDP_HEADER) == 4);

inline constexpr std::size_t RUDP_HEADER_SIZE = 4;

// Code byte. SYN, SYN_ACK and RST are whole values; ACK, NAK and ACK_NOW
// are bits.
inline constexpr uint8_t RUDP_CODE_SYN = 0x02;
inline constexpr uint8_t RUDP_CODE_RST = 0x04;
inline constexpr uint8_t RUDP_CODE_SYN_ACK = 0x12;
inline constexpr uint8_t RUDP_CODE_ACK = 0x10;
inline constexpr uint8_t RUDP_CODE_NAK = 0x20;
inline constexpr uint8_t RUDP_CODE_ACK_NOW = 0x40;

inline constexpr int RUDP_MAX_PAYLOAD = 1468;  // largest segment payload
inline constexpr int RUDP_MAX_DATAGRAM = 1472; // header + largest payload
inline constexpr int RUDP_WINDOW = 64;         // send/receive window, receive entries

inline constexpr uint32_t RUDP_RESEND_MS = 200;          // oldest segment resent after
inline constexpr int RUDP_ACK_DEBT_NOW = 20;             // data packets owed: acknowledge now
inline constexpr int RUDP_ACK_DEBT_GAP = 84;             // debt after a gap was seen
inline constexpr int RUDP_ACK_DEBT_NAK = 64;             // debt from which NAK is set
inline constexpr uint32_t RUDP_ACK_DELAY_MS = 10;        // delayed-ack spacing
inline constexpr uint32_t RUDP_ACK_DUP_MS = 3;           // delayed ack after a duplicate
inline constexpr uint32_t RUDP_KEEPALIVE_MS = 2500;      // after the last packet sent
inline constexpr uint32_t RUDP_KEEPALIVE_NEXT_MS = 2000; // after a keep-alive
inline constexpr uint32_t RUDP_IDLE_MS = 5000;           // after the last packet received
inline constexpr uint32_t RUDP_TICK_MS = 10;             // transport thread pause
inline constexpr uint32_t RUDP_CONNECT_TIMEOUT_MS = 5000;
inline constexpr int RUDP_SOCK_RCVBUF = 262144;
inline constexpr int RUDP_SOCK_SNDBUF = 524288;

// x lies in the window of n from b: (x - b) mod 256 < n.
inline bool rudp_in_window(uint8_t x, uint8_t b, int n)
{
    return static_cast<uint8_t>(x - b) < n;
}

inline void rudp_header_write(uint8_t* p, uint8_t seq, uint8_t ack, uint8_t code, uint8_t una)
{
    p[0] = seq;
    p[1] = ack;
    p[2] = code;
    p[3] = una;
}

inline RUDP_HEADER rudp_header_read(const uint8_t* p)
{
    return RUDP_HEADER{p[0], p[1], p[2], p[3]};
}
