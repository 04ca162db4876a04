// Discovery datagrams on the wire: the discover request the library
// broadcasts and the header of a server's reply. Shared by the library's
// scan and the simulator's responder. Packing and byte order are explicit.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr uint16_t DISCOVERY_PORT = 16708; // UDP, on the server

// 1001, big-endian, in both the request and the reply header.
inline constexpr uint16_t DISCOVER_MAGIC = 1001;

// Request: seq (2, big-endian), DISCOVER_MAGIC (2), then the text below
// without a terminator.
inline constexpr std::size_t DISCOVER_REQ_HEADER_SIZE = 4;
inline constexpr const char* DISCOVER_REQ_TEXT =
    "<discover><pid type=\"int\">%d</pid><vid type=\"int\">%d</vid></discover>";
// The same text in the pieces around the two numbers.
inline constexpr const char* DISCOVER_REQ_TEXT_PID = "<discover><pid type=\"int\">";
inline constexpr const char* DISCOVER_REQ_TEXT_VID = "</pid><vid type=\"int\">";
inline constexpr const char* DISCOVER_REQ_TEXT_END = "</vid></discover>";
// The library builds its request in a buffer of this size.
inline constexpr std::size_t DISCOVER_REQ_BUFFER = 256;

// Reply: 2 bytes the library does not examine, then 0x00 0x00,
// DISCOVER_MAGIC and 0x00 0x00; the typed-XML text follows.
inline constexpr std::size_t DISCOVER_REPLY_HEADER_SIZE = 8;
// The library receives replies into a buffer of this size and its XML
// reader stores a terminator after the text, so a reply must be at least
// one byte shorter.
inline constexpr std::size_t DISCOVER_REPLY_BUFFER = 2048;
inline constexpr std::size_t DISCOVER_REPLY_MAX = DISCOVER_REPLY_BUFFER - 1;

struct DISCOVER_REQ_HEADER {
    uint16_t seq;
    uint16_t magic; // DISCOVER_MAGIC in a valid request
};

inline void discover_req_header_pack(uint8_t* p, uint16_t seq)
{
    p[0] = static_cast<uint8_t>(seq >> 8);
    p[1] = static_cast<uint8_t>(seq);
    p[2] = static_cast<uint8_t>(DISCOVER_MAGIC >> 8);
    p[3] = static_cast<uint8_t>(DISCOVER_MAGIC & 0xFF);
}

inline DISCOVER_REQ_HEADER discover_req_header_unpack(const uint8_t* p)
{
    return DISCOVER_REQ_HEADER{static_cast<uint16_t>(p[0] << 8 | p[1]),
                               static_cast<uint16_t>(p[2] << 8 | p[3])};
}

// The whole request datagram into buf: returns its length, or -1 when it
// does not fit. (Assembled piece by piece rather than with snprintf, so
// that a short buffer is a checked result, not a truncation.)
inline int discover_request_pack(uint8_t* buf, std::size_t size, uint16_t seq, int pid_filter, int vid_filter)
{
    if (size < DISCOVER_REQ_HEADER_SIZE)
        return -1;
    discover_req_header_pack(buf, seq);
    std::size_t n = DISCOVER_REQ_HEADER_SIZE;
    auto put = [&](const char* text) {
        std::size_t len = std::strlen(text);
        if (n + len > size)
            return false;
        std::memcpy(buf + n, text, len);
        n += len;
        return true;
    };
    auto put_int = [&](int v) {
        char digits[12];
        auto r = std::to_chars(digits, digits + sizeof digits - 1, v);
        *r.ptr = '\0';
        return put(digits);
    };
    if (!put(DISCOVER_REQ_TEXT_PID) || !put_int(pid_filter) || !put(DISCOVER_REQ_TEXT_VID) ||
        !put_int(vid_filter) || !put(DISCOVER_REQ_TEXT_END))
        return -1;
    return static_cast<int>(n); // no terminator on the wire
}

// first: the two bytes the library ignores (servers echo the request's seq).
inline void discover_reply_header_pack(uint8_t* p, uint16_t first)
{
    p[0] = static_cast<uint8_t>(first >> 8);
    p[1] = static_cast<uint8_t>(first);
    p[2] = 0;
    p[3] = 0;
    p[4] = static_cast<uint8_t>(DISCOVER_MAGIC >> 8);
    p[5] = static_cast<uint8_t>(DISCOVER_MAGIC & 0xFF);
    p[6] = 0;
    p[7] = 0;
}

// The library's acceptance test of a reply's first len bytes.
inline bool discover_reply_header_ok(const uint8_t* p, std::size_t len)
{
    return len >= DISCOVER_REPLY_HEADER_SIZE && p[2] == 0 && p[3] == 0 && p[4] == (DISCOVER_MAGIC >> 8) &&
           p[5] == (DISCOVER_MAGIC & 0xFF) && p[6] == 0 && p[7] == 0;
}
