// Known answers for the control frame header and the discovery datagrams:
// the exact bytes the library puts on the wire, packed and unpacked.
#include "kolu/control/frame.h"
#include "kolu/discovery/discovery_wire.h"
#include "tests/sim_control/sim_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Written in the bodies as 01020304, two digits for each byte with leading zeros kept.
const uint8_t kId[4] = {0x01, 0x02, 0x03, 0x04};

} // namespace

// The frames of a library on a host named PC1.
TEST(ControlFrame, KnownHeadersOfTheLibrarysRequests)
{
    // Each header is two magic bytes, the command, the code and a two-byte length. The lengths
    // follow from the texts: 155 bytes of import body give 0x9B, 85 of release give 0x55 and 40 of
    // perf give 0x28.
    struct Case {
        const char* what;
        uint8_t cmd;
        std::string body;
        std::vector<uint8_t> header;
    } cases[] = {
        {"ping", CMD_PING, "", {0x66, 0x66, 0x6A, 0x00, 0x00, 0x00}},
        {"server info", CMD_GET_SERVER_INFO, "<getServerInfo/>", {0x66, 0x66, 0x65, 0x00, 0x00, 0x10}},
        {"import",
         CMD_IMPORT,
         simtest::import_body("PC1", kId, 0x17E9, 0x0206),
         {0x66, 0x66, 0x68, 0x00, 0x00, 0x9B}},
        {"release", CMD_UNIMPORT, simtest::unimport_body("PC1", kId), {0x66, 0x66, 0x69, 0x00, 0x00, 0x55}},
        {"perf", CMD_PERF_TEST, simtest::perf_body(1024), {0x66, 0x66, 0x6B, 0x00, 0x00, 0x28}},
    };
    // Packing and unpacking are both held against the literal bytes, not against each other, since
    // the same mistake in both would cancel out.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t h[FRAME_HEADER_SIZE];
        frame_header_pack(h, c.cmd, 0, static_cast<uint16_t>(c.body.size()));
        EXPECT_EQ(std::vector<uint8_t>(h, h + FRAME_HEADER_SIZE), c.header);

        FRAME_HEADER u = frame_header_unpack(c.header.data());
        EXPECT_TRUE(frame_magic_ok(u));
        EXPECT_EQ(u.cmd, c.cmd);
        EXPECT_EQ(u.code, 0);
        EXPECT_EQ(u.len, c.body.size());
        EXPECT_EQ(frame_wire_body_bytes(u, false), c.body.size());
    }
    // The headers prove only the lengths of the bodies, so the texts are compared as well.
    EXPECT_EQ(simtest::import_body("PC1", kId, 0x17E9, 0x0206),
              "<import><hostName>PC1</hostName><deviceID type=\"hex\">01020304</deviceID>"
              "<idVendor type=\"hex\">17e9</idVendor><idProduct type=\"hex\">0206</idProduct></import>");
    EXPECT_EQ(simtest::unimport_body("PC1", kId),
              "<unimport><hostName>PC1</hostName><deviceID type=\"hex\">01020304</deviceID></unimport>");
    EXPECT_EQ(simtest::perf_body(1024), "<perf_test><size>1024</size></perf_test>");
}

TEST(ControlFrame, LengthIsBigEndianAndCodeAndMagicAreKept)
{
    uint8_t h[FRAME_HEADER_SIZE];
    // The high byte goes first: 0x1234 becomes 0x12, 0x34. The largest length, 0xFFFF, must also
    // come back whole.
    frame_header_pack(h, CMD_IMPORT, 0xA5, 0x1234);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 6), (std::vector<uint8_t>{0x66, 0x66, 0x68, 0xA5, 0x12, 0x34}));
    frame_header_pack(h, CMD_GET_SERVER_INFO, 0, 0xFFFF);
    FRAME_HEADER u = frame_header_unpack(h);
    EXPECT_EQ(u.len, 0xFFFF);

    // The command byte 'j' is 0x6A, a valid ping, so only the magic is at fault: first byte,
    // second byte, then both.
    const uint8_t bad[][6] = {{0x65, 0x66, 'j', 0, 0, 0}, {0x66, 0x67, 'j', 0, 0, 0}, {0, 0, 'j', 0, 0, 0}};
    for (const auto& b : bad)
        EXPECT_FALSE(frame_magic_ok(frame_header_unpack(b)));
    const uint8_t refused[] = {0x66, 0x66, 0x68, 0x07, 0x00, 0x00};
    EXPECT_EQ(frame_header_unpack(refused).code, 7);
}

TEST(ControlFrame, PerformanceDataFromTheServerCountsInKilobyteUnits)
{
    const uint8_t h[] = {0x66, 0x66, 0x6B, 0x00, 0x00, 0x03};
    FRAME_HEADER u = frame_header_unpack(h);
    EXPECT_EQ(frame_wire_body_bytes(u, true), 3 * 1024u);
    EXPECT_EQ(frame_wire_body_bytes(u, false), 3u); // the request's body is XML
    // The same length under another command stays 3 bytes, so the factor of 1024 needs both the
    // performance command and the direction from the server.
    const uint8_t info[] = {0x66, 0x66, 0x65, 0x00, 0x00, 0x03};
    EXPECT_EQ(frame_wire_body_bytes(frame_header_unpack(info), true), 3u);
    EXPECT_EQ(FRAME_MAX_BODY, 8185u);
    EXPECT_EQ(CONTROL_PORT, 21827);
}

TEST(DiscoveryWire, RequestBytes)
{
    uint8_t buf[DISCOVER_REQ_BUFFER];
    int n = discover_request_pack(buf, sizeof buf, 1, 3000, 0);
    std::string text = "<discover><pid type=\"int\">3000</pid><vid type=\"int\">0</vid></discover>";
    // The result counts the 4 header bytes and the 70 characters of text, 74 in all, with no
    // terminator included.
    ASSERT_EQ(n, static_cast<int>(4 + text.size()));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0x00, 0x01, 0x03, 0xE9}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 4, static_cast<std::size_t>(n - 4)), text);

    // A sequence number with two different bytes shows the byte order, and a negative pid must
    // keep its sign in the text.
    n = discover_request_pack(buf, sizeof buf, 0xABCD, -5, 65535);
    DISCOVER_REQ_HEADER h = discover_req_header_unpack(buf);
    EXPECT_EQ(h.seq, 0xABCD);
    EXPECT_EQ(h.magic, DISCOVER_MAGIC);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_NE(std::string(reinterpret_cast<char*>(buf) + 4, static_cast<std::size_t>(n - 4)).find(">-5<"),
              std::string::npos);

    // Too small for header and text: refused, nothing overrun.
    uint8_t small[20];
    EXPECT_EQ(discover_request_pack(small, sizeof small, 1, 3000, 0), -1);
    EXPECT_EQ(discover_request_pack(small, 4, 1, 3000, 0), -1);
    EXPECT_EQ(DISCOVERY_PORT, 16708);
}

TEST(DiscoveryWire, ReplyHeader)
{
    uint8_t h[DISCOVER_REPLY_HEADER_SIZE];
    discover_reply_header_pack(h, 0x0102);
    // The sequence number comes first, then two zero bytes, the same magic as in the request, and
    // two more zeros.
    EXPECT_EQ(std::vector<uint8_t>(h, h + 8), (std::vector<uint8_t>{0x01, 0x02, 0, 0, 0x03, 0xE9, 0, 0}));
    EXPECT_TRUE(discover_reply_header_ok(h, 8));
    EXPECT_FALSE(discover_reply_header_ok(h, 7));

    // Any first two bytes pass; every other byte is checked.
    h[0] = 0xFF;
    h[1] = 0xEE;
    EXPECT_TRUE(discover_reply_header_ok(h, 8));
    // Flipping one bit makes the byte differ whatever it held. Each round works on a new copy, so
    // exactly one byte is wrong at a time.
    for (int i = 2; i < 8; ++i) {
        uint8_t bad[8];
        std::memcpy(bad, h, 8);
        bad[i] ^= 0x10;
        EXPECT_FALSE(discover_reply_header_ok(bad, 8)) << "byte " << i;
    }
    EXPECT_EQ(DISCOVER_REPLY_MAX, 2047u);
}
