// The bodies the simulator writes, byte for byte, and its reading of the
// library's requests.
#include "kolu/discovery/discovery_wire.h"
#include "sim/control/sim_messages.h"
#include "sim/control/sim_xml.h"
#include "tests/sim_control/sim_test_util.h"

#include <gtest/gtest.h>

namespace {

// Markup characters in two texts and a double blank before the D of deviceName: the bodies below
// must show the characters escaped and the blanks gone. The second device gives only its id and
// its plugged state, so the remaining values in its element are defaults.
const char* const kConfig = "name Srv\nhwID 020000000001\npid 3001\nvid 7\n"
                            "protocol 1.0\nmanufacturer M & Co\nmodelName X<1>\ndeviceName  D\n"
                            "version 2\ndate today\n"
                            "device 01020304\nidVendor 17e9\nidProduct 0206\nbcdUSB 0110\nbcdDevice 0201\n"
                            "class ff 01 02\nmanufacturer Maker\nproduct Display\nport 5001\nuse_isoc 1\n"
                            "interface 0 ff 00 00 2\n"
                            "device 0a0b0c0d\nplugged no\n";

// Uses EXPECT_TRUE because the fatal ASSERT macros can stand only in functions that return void.
// If the parse failed, the caller would go on with whatever c holds.
SimConfig config()
{
    SimConfig c;
    std::string err;
    EXPECT_TRUE(sim_config_parse(kConfig, &c, &err)) << err;
    return c;
}

// The id of the first device in kConfig, 01020304, as raw bytes.
const uint8_t kId[4] = {1, 2, 3, 4};

} // namespace

// Pins the whole body, including the order of the elements and their type attributes, so a change
// of order fails here even where a reader that looks leaves up by name would not notice it.
TEST(SimMessages, ServerInformationBody)
{
    SimConfig c = config();
    DeviceTable t;
    table_init(t, c);
    int dev;
    ASSERT_EQ(table_import(t, 3, "PC1", kId, -1, -1, 0, 0, &dev), 0);
    // Moves device 0 from "importing" to "imported"; it follows the import, which gave the device
    // its host.
    ASSERT_TRUE(table_tunnel_up(t, 0));
    // Markup characters appear as decimal references, & as &#38;. The second device shows the
    // defaults: port 21829 at index 1, bcdUSB 0200 and bcdDevice 0100. Its empty texts are still
    // written as elements with nothing inside, while the absence of interfaces leaves no element
    // at all.
    EXPECT_EQ(sim_server_info_body(c, t), "<getServerInfoResponse>"
                                          "<protocol type=\"str\">1.0</protocol>"
                                          "<manufacturer type=\"str\">M &#38; Co</manufacturer>"
                                          "<modelName type=\"str\">X&#60;1&#62;</modelName>"
                                          "<deviceName type=\"str\">D</deviceName>"
                                          "<version type=\"str\">2</version>"
                                          "<date type=\"str\">today</date>"
                                          "<usbDeviceList>"
                                          "<device>"
                                          "<deviceID type=\"hex\">01020304</deviceID>"
                                          "<port type=\"int\">5001</port>"
                                          "<use_isoc type=\"int\">1</use_isoc>"
                                          "<status type=\"str\">imported</status>"
                                          "<hostName type=\"str\">PC1</hostName>"
                                          "<bcdUSB type=\"hex\">0110</bcdUSB>"
                                          "<bClass type=\"hex\">ff</bClass>"
                                          "<bSubClass type=\"hex\">01</bSubClass>"
                                          "<bProtocol type=\"hex\">02</bProtocol>"
                                          "<idVendor type=\"hex\">17e9</idVendor>"
                                          "<idProduct type=\"hex\">0206</idProduct>"
                                          "<bcdDevice type=\"hex\">0201</bcdDevice>"
                                          "<manufacturer type=\"str\">Maker</manufacturer>"
                                          "<product type=\"str\">Display</product>"
                                          "<interface>"
                                          "<bInterfaceNumber type=\"int\">0</bInterfaceNumber>"
                                          "<bClass type=\"hex\">ff</bClass>"
                                          "<bSubClass type=\"hex\">00</bSubClass>"
                                          "<bProtocol type=\"hex\">00</bProtocol>"
                                          "<bNumEndpoints type=\"int\">2</bNumEndpoints>"
                                          "</interface>"
                                          "</device>"
                                          "<device>"
                                          "<deviceID type=\"hex\">0a0b0c0d</deviceID>"
                                          "<port type=\"int\">21829</port>"
                                          "<use_isoc type=\"int\">0</use_isoc>"
                                          "<status type=\"str\">unpluged</status>"
                                          "<hostName type=\"str\"></hostName>"
                                          "<bcdUSB type=\"hex\">0200</bcdUSB>"
                                          "<bClass type=\"hex\">00</bClass>"
                                          "<bSubClass type=\"hex\">00</bSubClass>"
                                          "<bProtocol type=\"hex\">00</bProtocol>"
                                          "<idVendor type=\"hex\">0000</idVendor>"
                                          "<idProduct type=\"hex\">0000</idProduct>"
                                          "<bcdDevice type=\"hex\">0100</bcdDevice>"
                                          "<manufacturer type=\"str\"></manufacturer>"
                                          "<product type=\"str\"></product>"
                                          "</device>"
                                          "</usbDeviceList></getServerInfoResponse>");
}

TEST(SimMessages, ShortBodies)
{
    SimConfig c = config();
    DeviceTable t;
    table_init(t, c);
    int dev;
    // No table_tunnel_up follows here, so the status message below says "importing".
    ASSERT_EQ(table_import(t, 3, "PC1", kId, -1, -1, 0, 0, &dev), 0);
    EXPECT_EQ(
        sim_status_changed_body(t.devices[0]),
        "<devStatusChanged><device><id type=\"hex\">01020304</id><status type=\"str\">importing</status>"
        "<hostName type=\"str\">PC1</hostName></device></devStatusChanged>");
    EXPECT_EQ(sim_import_response_body(kId, 5001),
              "<importResponse><deviceID type=\"hex\">01020304</deviceID><port type=\"int\">5001</port>"
              "</importResponse>");
    // A refusal is the same response without the port element; that absence is what tells it from
    // a success.
    EXPECT_EQ(sim_import_refused_body(kId),
              "<importResponse><deviceID type=\"hex\">01020304</deviceID></importResponse>");
    EXPECT_EQ(sim_unimport_forward_body("PC2", kId),
              "<unimport><hostName type=\"str\">PC2</hostName><deviceID "
              "type=\"hex\">01020304</deviceID></unimport>");
    std::string f = sim_frame('g', 0, "ab");
    // The frame is a header of 6 bytes and then the body; the last header byte is 2, the length of
    // "ab". The literal is split because a and b are hex digits and would otherwise be taken into
    // the \x02 escape. The explicit length of 8 is needed since the bytes include zeros, at which
    // a plain C string would end.
    EXPECT_EQ(f, std::string("\x66\x66g\x00\x00\x02"
                             "ab",
                             8));
}

TEST(SimMessages, TextsTheClientsReaderKeeps)
{
    EXPECT_EQ(xml_escape("plain text"), "plain text");
    // Each of the four characters becomes a decimal reference, for example < as &#60; and the
    // quote as &#34;.
    EXPECT_EQ(xml_escape("a<b>&\"c"), "a&#60;b&#62;&#38;&#34;c");
    // The reader drops a leaf's leading white space, so a leading blank
    // travels as a reference; inner and trailing blanks stay.
    EXPECT_EQ(xml_escape(" x  "), "&#32;x  ");
    // A tab is written as a reference even in the middle of a text, unlike a blank there.
    EXPECT_EQ(xml_escape("tab\there"), "tab&#9;here");
    EXPECT_EQ(xml_escape("\xc3\xa9"), "\xc3\xa9"); // 8-bit texts pass unchanged
    std::string doc = "<r><name type=\"str\">" + xml_escape(" a<&b ") + "</name></r>";
    // The round trip: the leading blank survives because it was sent as &#32;, the trailing one
    // because it is kept as it stands.
    EXPECT_EQ(xml_leaf_str(doc, "name"), " a<&b ");
}

TEST(SimMessages, ReadsTheLibrarysRequests)
{
    // Takes a request from the test helper apart again; host, id, vendor and product must come out
    // as they were put in.
    auto imp = sim_parse_import(simtest::import_body("PC1", kId, 0x17e9, 0x0206));
    ASSERT_TRUE(imp);
    EXPECT_EQ(imp->host, "PC1");
    EXPECT_EQ(std::vector<uint8_t>(imp->id, imp->id + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(imp->vid, 0x17e9);
    EXPECT_EQ(imp->pid, 0x0206);

    auto un = sim_parse_unimport(simtest::unimport_body("PC2", kId));
    ASSERT_TRUE(un);
    EXPECT_EQ(un->host, "PC2");
    EXPECT_EQ(un->id[3], 4);

    // Shapes that cannot be served.
    for (const char* bad :
         {"", "<import>", "<unimport><hostName>PC1</hostName></unimport>",
          "<import><hostName>PC1</hostName><deviceID type=\"hex\">010203</deviceID></import>",
          "<import><deviceID type=\"hex\">01020304</deviceID></import>",
          "<perf_test><hostName>PC1</hostName><deviceID>01020304</deviceID></perf_test>",
          "<import><hostName>PC1</hostName><deviceID type=\"hex\">0102030z</deviceID></import>"}) {
        // Each text lacks something an import needs: content, a closing tag, the right element, a
        // host name, or an id of exactly four hex bytes. The id 010203 is one byte short, and
        // 0102030z ends in a character that is not a hex digit.
        EXPECT_FALSE(sim_parse_import(bad)) << bad;
    }
    // The reverse of the case above: the unimport reader does not accept an import request.
    EXPECT_FALSE(sim_parse_unimport("<import><hostName>A</hostName><deviceID>01020304</deviceID></import>"));

    // Sizes beyond 16 bits are held at 65535 rather than wrapped: 70000 cut to 16 bits would give
    // 4464. Text that is not a number, a negative size, a missing size or another element gives 0,
    // so the result does not tell an unreadable request from one that asked for 0.
    struct Perf {
        std::string body;
        uint16_t units;
    } perf[] = {
        {simtest::perf_body(1024), 1024},
        {simtest::perf_body(0), 0},
        {simtest::perf_body(65535), 65535},
        {simtest::perf_body(70000), 65535},
        {simtest::perf_body(4294967295u), 65535},
        {"<perf_test><size>x</size></perf_test>", 0},
        {"<perf_test><size>-5</size></perf_test>", 0},
        {"<other><size>5</size></other>", 0},
        {"<perf_test></perf_test>", 0},
    };
    for (const Perf& p : perf)
        EXPECT_EQ(sim_parse_perf_units(p.body), p.units) << p.body;
}

TEST(SimMessages, DiscoverRequestsAndReply)
{
    uint8_t buf[DISCOVER_REQ_BUFFER];
    int n = discover_request_pack(buf, sizeof buf, 0x1234, 3000, 0);
    // The number packed into the request is what the simulator reads out of it, here 0x1234; the
    // reply below carries it back.
    EXPECT_EQ(sim_discover_request(buf, static_cast<std::size_t>(n)), 0x1234);

    // The first two bytes of the longer entries hold the number 1, so returning that number
    // without checking the rest would fail the test. The entry with the wrong magic differs from a
    // good header in one byte, ea in place of e9. Lengths are given explicitly because the headers
    // begin with a zero byte.
    struct Bad {
        const char* what;
        std::string bytes;
    } bad[] = {
        {"empty", ""},
        {"three bytes", std::string("\x00\x01\x03", 3)},
        {"header only", std::string("\x00\x01\x03\xe9", 4)},
        {"wrong magic", std::string("\x00\x01\x03\xea<discover></discover>", 25)},
        {"other element", std::string("\x00\x01\x03\xe9<discoverResponse/>", 24)},
        {"no markup", std::string("\x00\x01\x03\xe9hello", 9)},
    };
    for (const Bad& b : bad)
        EXPECT_FALSE(sim_discover_request(reinterpret_cast<const uint8_t*>(b.bytes.data()), b.bytes.size()))
            << b.what;

    std::string r = sim_discover_reply(config(), 0x1234);
    // The reply repeats the request's number, 12 34, in its first two bytes. The header is built
    // apart with its length of 8, since it contains zeros, and the XML is appended to it.
    EXPECT_EQ(r, std::string("\x12\x34\x00\x00\x03\xe9\x00\x00", 8) +
                     "<discoverResponse><name type=\"str\">Srv</name><hwID type=\"hex\">020000000001</hwID>"
                     "<pid type=\"int\">3001</pid><vid type=\"int\">7</vid></discoverResponse>");
    // The library's own header check must accept what the simulator wrote, so the expected bytes
    // above are not the only evidence.
    EXPECT_TRUE(discover_reply_header_ok(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
}

// A text can keep every limit of the parser and still describe more than the clients can read, so
// sim_config_fits is a separate step after sim_config_parse.
TEST(SimMessages, ConfigurationsThatOverflowTheClientsAreRefused)
{
    std::string text;
    // Eight devices with eight interfaces each are the most the parser takes. One interface
    // element with single-digit values is 217 bytes long in the server information, so the 64 of
    // them alone make 13888 bytes, well beyond 8185.
    for (int d = 0; d < 8; ++d) {
        text += "device 0000000" + std::to_string(d) + "\nproduct " + std::string(200, 'p') + "\n";
        for (int i = 0; i < 8; ++i)
            text += "interface " + std::to_string(i) + " 08 06 50 2\n";
    }
    SimConfig c;
    std::string err;
    ASSERT_TRUE(sim_config_parse(text, &c, &err)) << err;
    EXPECT_FALSE(sim_config_fits(c, &err));
    // Looks only for the part of the message that states the limit, leaving the rest of its
    // wording free.
    EXPECT_NE(err.find("clients read at most 8185"), std::string::npos) << err;

    SimConfig big;
    ASSERT_TRUE(sim_config_parse("device 01020304\ninterface 0 08 06 50 2\n", &big, &err));
    // The counterpart: a small configuration passes, so the refusal above comes from size and not
    // from refusing everything.
    EXPECT_TRUE(sim_config_fits(big, &err)) << err;
}
