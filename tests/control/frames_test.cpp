// The library's frames, byte for byte.
#include "kolu/control/control.h"
#include "kolu/control/frame.h"
#include "kolu/control/frames.h"
#include "tests/core/kolu_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Copies the bytes in wire order, so the integer depends on the host: 01 02 03 04 gives 0x04030201
// on a little-endian machine.
uint32_t id_of(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    uint8_t bytes[4] = {a, b, c, d};
    uint32_t id;
    std::memcpy(&id, bytes, sizeof id);
    return id;
}

// Takes unsigned chars, because a negative char would make c >> 4 a negative index into digits.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

TEST(Frames, RequestBodiesOnHostPC1)
{
    const uint32_t id = id_of(0x01, 0x02, 0x03, 0x04);
    std::string import = import_request_body("PC1", id, 0x17E9, 0x0206);
    EXPECT_EQ(import,
              "<import><hostName>PC1</hostName><deviceID type=\"hex\">01020304</deviceID>"
              "<idVendor type=\"hex\">17e9</idVendor><idProduct type=\"hex\">0206</idProduct></import>");
    EXPECT_EQ(import.size(), 155u);
    // The header ends with the body length, high byte first: 155 is 0x9B, and the 85 and 40 bytes
    // of the next two bodies are 0x55 and 0x28.
    EXPECT_EQ(hex(frame_bytes(CMD_IMPORT, import).substr(0, 6)), "66 66 68 00 00 9B");

    std::string release = unimport_request_body("PC1", id);
    EXPECT_EQ(release,
              "<unimport><hostName>PC1</hostName><deviceID type=\"hex\">01020304</deviceID></unimport>");
    EXPECT_EQ(release.size(), 85u);
    EXPECT_EQ(hex(frame_bytes(CMD_UNIMPORT, release).substr(0, 6)), "66 66 69 00 00 55");

    std::string perf = perf_test_body(1024);
    EXPECT_EQ(perf, "<perf_test><size>1024</size></perf_test>");
    EXPECT_EQ(hex(frame_bytes(CMD_PERF_TEST, perf).substr(0, 6)), "66 66 6B 00 00 28");
}

TEST(Frames, SizeIsWrittenUnchanged)
{
    EXPECT_EQ(perf_test_body(0), "<perf_test><size>0</size></perf_test>");
    // The largest 32-bit value shows that the size is printed as unsigned; a signed conversion
    // would give -1.
    EXPECT_EQ(perf_test_body(4294967295u), "<perf_test><size>4294967295</size></perf_test>");
}

// The frames as they leave the control socket.
TEST(Frames, PingAndServerInformationOnTheWire)
{
    kt::control_harness h;
    kt::tcp_pair pair;
    ASSERT_NE(pair.peer, SOCK_INVALID);
    server_entry* se = kt::add_server(kt::random_loopback(), &pair);
    ASSERT_EQ(ping(se), 0);
    // A ping has no body, so the length is zero and these six bytes are the whole frame.
    EXPECT_EQ(hex(kt::read_n(pair.peer, 6)), "66 66 6A 00 00 00");
    send_get_server_info_cmd(se);
    std::string f = kt::read_frame(pair.peer);
    EXPECT_EQ(hex(f.substr(0, 6)), "66 66 65 00 00 10");
    EXPECT_EQ(f.substr(6), "<getServerInfo/>");
}

TEST(Frames, UnimportRequestTextForTheCaller)
{
    uint8_t ipb[4] = {192, 168, 1, 20};
    uint32_t ip;
    std::memcpy(&ip, ipb, 4);
    const uint32_t id = id_of(0x0a, 0x0b, 0x0c, 0x0d);
    // The id appears as the decimal value of the host's integer: bytes 0a 0b 0c 0d read as
    // 0x0d0c0b0a, which is 218893066. An empty product name is replaced by "Generic Device", so
    // the text keeps its five lines.
    EXPECT_EQ(unimport_request_text("OTHER", "Living room", ip, "", id),
              "OTHER\nLiving room\n192.168.1.20\nGeneric Device\n" + std::to_string(0x0d0c0b0au) + "\n");
    EXPECT_EQ(unimport_request_text("B", "S", ip, "Disk", id), "B\nS\n192.168.1.20\nDisk\n218893066\n");
}
