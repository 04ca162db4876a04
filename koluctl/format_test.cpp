// The output formats and operand parsers that scripts rely on.
#include "koluctl/koluctl.h"

#include <gtest/gtest.h>

#include <cstring>

// Pins down the exact texts and byte layouts that the parsers accept and the writers produce.
// Addresses and device ids go from text into a 32-bit word, whose bytes in memory are compared,
// and back into text. Raw strings then go through the escaping functions, and a hand-filled server
// record through the line and JSON list writers. The expected strings are literal, so a change in
// spacing, field order or escaping fails here. The tests share no state and do not open the
// library.
TEST(KoluctlFormat, AddressesParseStrictlyAndRoundTrip)
{
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"192.168.77.101", true},  {"0.0.0.0", true},     {"255.255.255.255", true}, {"192.168.77", false},
        {"192.168.77.256", false}, {"1.2.3.4.5", false},  {"1..2.3", false},         {" 1.2.3.4", false},
        {"1.2.3.4 ", false},       {"0001.2.3.4", false}, {"a.b.c.d", false},        {"", false},
    };
    for (const auto& c : cases) {
        uint32_t ip = 0;
        EXPECT_EQ(parse_address(c.text, &ip), c.ok) << c.text;
        // A rejected text is checked for its result alone; nothing is expected of ip then.
        if (c.ok) {
            EXPECT_EQ(address_text(ip), c.text);
        }
    }
    uint32_t ip = 0;
    ASSERT_TRUE(parse_address("192.168.77.101", &ip));
    const uint8_t wire[4] = {192, 168, 77, 101}; // network byte order in memory
    EXPECT_EQ(std::memcmp(&ip, wire, 4), 0);
}

TEST(KoluctlFormat, DeviceIdsAreTheServersBytesInOrder)
{
    uint32_t id = 0;
    ASSERT_TRUE(parse_device_id("0a0B0c0D", &id));
    const uint8_t bytes[4] = {0x0a, 0x0b, 0x0c, 0x0d};
    // Comparing bytes instead of a number keeps the expectation the same on little- and big-endian
    // hosts.
    EXPECT_EQ(std::memcmp(&id, bytes, 4), 0);
    EXPECT_EQ(device_id_text(id), "0a0b0c0d");
    for (const char* bad : {"0a0b0c0", "0a0b0c0d0", "0a0b0c0g", "0x0a0b0c", ""})
        EXPECT_FALSE(parse_device_id(bad, &id)) << bad;
}

TEST(KoluctlFormat, TextsStayOneLineAndValidJson)
{
    // sizeof counts the terminating NUL as well, yet the expected texts end at \xe9: both
    // functions must stop at the NUL and not escape it.
    const char raw[] = "a\"b\\c\nd\xe9";
    EXPECT_EQ(quoted(raw, sizeof raw), "\"a\\\"b\\\\c\\x0ad\\xe9\"");
    EXPECT_EQ(json_string(raw, sizeof raw), "\"a\\\"b\\\\c\\u000ad\\u00e9\"");
    // The space must become \x20 here, unlike in quoted(), because the result has no quotes to
    // hold two words together.
    EXPECT_EQ(word_text("pc 1\n\"x\""), "pc\\x201\\x0a\\\"x\\\"");
    EXPECT_EQ(word_text("pc-1"), "pc-1");
    // A field that fills its array without a terminator is cut at its end.
    const char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(quoted(full, sizeof full), "\"abcd\"");
    EXPECT_EQ(json_string(full, sizeof full), "\"abcd\"");
}

TEST(KoluctlFormat, ListLines)
{
    std::vector<_KOLU_SERVER> servers(1);
    _KOLU_SERVER& s = servers[0];
    s = {};
    uint8_t ip[4] = {192, 168, 77, 101};
    std::memcpy(&s.id.ip, ip, 4);
    const uint8_t hw[6] = {0x02, 0, 0, 0xa1, 0xb2, 0xc3};
    std::memcpy(s.id.hwID, hw, 6);
    std::strcpy(s.id.name, "TVRX \"1\"");
    s.id.pid = 3001;
    s.infoValid = 1;
    std::strcpy(s.version, "2.4.1");
    s.deviceCount = 99; // more than the array holds: only the 8 slots count
    for (auto& d : s.devices) {
        d.status = KOLU_DEV_IMPORTED;
        d.idVendor = 0x17e9;
        d.idProduct = 0x206;
        std::strcpy(d.hostName, "pc1");
    }
    const uint8_t id[4] = {1, 2, 3, 4};
    std::memcpy(&s.devices[0].deviceID, id, 4);
    std::strcpy(s.devices[0].product, "Disk");
    // A status without a name of its own, which must still give a complete line, with "unknown" in
    // it.
    s.devices[1].status = 7;

    std::string text = list_text(servers);
    // The inner find locates the first newline and the outer one the second, so the server line
    // and the first device line are compared.
    EXPECT_EQ(
        text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
        "server 192.168.77.101 name \"TVRX \\\"1\\\"\" hwid 020000a1b2c3 pid 3001 vid 0 version \"2.4.1\" "
        "info yes devices 8\n"
        "device 192.168.77.101 01020304 17e9:0206 status imported holder \"pc1\" product \"Disk\"\n");
    EXPECT_NE(text.find(" status unknown "), std::string::npos);
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    // One server line plus 8 device lines, in spite of the count of 99.
    EXPECT_EQ(lines, 9u);
    std::string json = list_json(servers);
    // rfind with position 0 can match at the start alone, which makes this a prefix check.
    EXPECT_EQ(
        json.rfind("[{\"address\":\"192.168.77.101\",\"name\":\"TVRX \\\"1\\\"\",\"hwid\":\"020000a1b2c3\"",
                   0),
        0u)
        << json;
    EXPECT_NE(json.find("{\"id\":\"01020304\",\"vendor_id\":\"17e9\",\"product_id\":\"0206\""),
              std::string::npos);
    EXPECT_NE(json.find("\"status\":\"imported\",\"status_code\":3,\"holder\":\"pc1\""), std::string::npos);
    EXPECT_EQ(list_json({}), "[]");
    EXPECT_EQ(list_text({}), "");
}
