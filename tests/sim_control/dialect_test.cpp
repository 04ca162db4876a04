// What the simulator sends, read back with the library's own typed-XML
// reader the way the library reads each message.
#include "kolu/xml/mxml.h"
#include "sim/control/sim_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds a message body and the tree read from it. The destructor frees the tree, so nodes found
// under root may be used only while the Tree lives; the tests therefore keep each one in a named
// local.
struct Tree {
    std::vector<char> text;
    MXML_NODE* root = nullptr;
    explicit Tree(const std::string& body) : text(body.begin(), body.end())
    {
        // Must come before data() is taken below, because push_back may move the vector's storage.
        text.push_back('\0'); // the reader's terminator slot
        // The length passed is that of the body alone, without the added terminator.
        root = mxmlLoad(nullptr, text.data(), static_cast<int32_t>(body.size()));
    }
    ~Tree() { mxmlFree(root); }
};

// Returns the bytes of a hex leaf, or an empty vector if the path is missing or the leaf has
// another type. A leaf sent with the wrong type attribute thus fails the comparison instead of
// being read as something else.
std::vector<uint8_t> hex(MXML_NODE* n, const char* path)
{
    MXML_NODE* e = mxmlFind(n, path);
    if (!e || e->type != MXML_TYPE_HEX)
        return {};
    return {e->value.hex, e->value.hex + e->len};
}

// Joins two bytes with the high one first: 01 10 gives 0x0110. Any other length gives 0xFFFF, a
// value none of the tests expects.
uint16_t hex16(MXML_NODE* n, const char* path)
{
    auto b = hex(n, path);
    return b.size() == 2 ? static_cast<uint16_t>(b[0] << 8 | b[1]) : 0xFFFF;
}

// The name and the product contain markup characters, so they come back whole only if the writer
// escapes them and the reader undoes it. The interface numbers 0 and 3 leave a gap, which tells
// the configured number from a mere position. The second device leaves out nearly everything, to
// show how defaults travel.
const char* const kConfig =
    "name  Lab <1> & co\nhwID 020000a1b2c3\npid 3999\nvid 4660\n"
    "protocol 1.0\nmanufacturer Example\nmodelName TVRX\ndeviceName Room\n"
    "version 2.4.1\ndate 2023-11-05\n"
    "device 0a0b0c0d\nidVendor 17e9\nidProduct 0206\nbcdUSB 0110\nbcdDevice 0201\n"
    "class ff 01 02\nmanufacturer Maker\nproduct  Display & more\nport 5001\nuse_isoc 1\n"
    "interface 0 ff 00 00 2\ninterface 3 08 06 50 1\n"
    "device ddccbbaa\nplugged no\n";

} // namespace

TEST(SimDialect, ServerInformationAsTheLibraryReadsIt)
{
    SimConfig cfg;
    std::string err;
    ASSERT_TRUE(sim_config_parse(kConfig, &cfg, &err)) << err;
    DeviceTable t;
    table_init(t, cfg);
    const uint8_t id[4] = {0x0a, 0x0b, 0x0c, 0x0d};
    int dev;
    // The import alone leaves the device at "importing", with PC1 as its host; both are read back
    // below.
    ASSERT_EQ(table_import(t, 1, "PC1", id, -1, -1, 0, 0, &dev), 0);

    Tree tree(sim_server_info_body(cfg, t));
    ASSERT_NE(tree.root, nullptr);
    MXML_NODE* rsp = mxmlFind(tree.root, "getServerInfoResponse");
    ASSERT_NE(rsp, nullptr);
    // The "?" is the fallback for a leaf that is not found. It differs from every expected text,
    // so a missing leaf cannot pass for a present one, not even for an empty one.
    EXPECT_STREQ(mxmlReadText(rsp, "protocol", "?"), "1.0");
    EXPECT_STREQ(mxmlReadText(rsp, "manufacturer", "?"), "Example");
    EXPECT_STREQ(mxmlReadText(rsp, "modelName", "?"), "TVRX");
    EXPECT_STREQ(mxmlReadText(rsp, "deviceName", "?"), "Room");
    EXPECT_STREQ(mxmlReadText(rsp, "version", "?"), "2.4.1");
    EXPECT_STREQ(mxmlReadText(rsp, "date", "?"), "2023-11-05");

    MXML_NODE* d = mxmlFind(rsp, "usbDeviceList/device");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(hex(d, "deviceID"), (std::vector<uint8_t>{0x0a, 0x0b, 0x0c, 0x0d}));
    EXPECT_EQ(mxmlReadInt(d, "port", 0), 5001);
    EXPECT_EQ(mxmlReadInt(d, "use_isoc", 0), 1);
    EXPECT_STREQ(mxmlReadText(d, "status", "?"), "importing");
    EXPECT_STREQ(mxmlReadText(d, "hostName", "?"), "PC1");
    EXPECT_EQ(hex16(d, "bcdUSB"), 0x0110);
    EXPECT_EQ(hex(d, "bClass"), std::vector<uint8_t>{0xff});
    EXPECT_EQ(hex(d, "bSubClass"), std::vector<uint8_t>{0x01});
    EXPECT_EQ(hex(d, "bProtocol"), std::vector<uint8_t>{0x02});
    EXPECT_EQ(hex16(d, "idVendor"), 0x17e9);
    EXPECT_EQ(hex16(d, "idProduct"), 0x0206);
    EXPECT_EQ(hex16(d, "bcdDevice"), 0x0201);
    EXPECT_STREQ(mxmlReadText(d, "manufacturer", "?"), "Maker");
    EXPECT_STREQ(mxmlReadText(d, "product", "?"), "Display & more");
    MXML_NODE* i = mxmlFind(d, "interface");
    ASSERT_NE(i, nullptr);
    MXML_NODE* i2 = mxmlFindSibling(i);
    ASSERT_NE(i2, nullptr);
    // No third sibling: the device carries exactly the two configured interfaces.
    EXPECT_EQ(mxmlFindSibling(i2), nullptr);
    // The fallback is -1 here because 0 is a valid interface number.
    EXPECT_EQ(mxmlReadInt(i2, "bInterfaceNumber", -1), 3);
    EXPECT_EQ(hex(i2, "bClass"), std::vector<uint8_t>{0x08});
    EXPECT_EQ(hex(i2, "bSubClass"), std::vector<uint8_t>{0x06});
    EXPECT_EQ(hex(i2, "bProtocol"), std::vector<uint8_t>{0x50});
    EXPECT_EQ(mxmlReadInt(i2, "bNumEndpoints", -1), 1);

    MXML_NODE* d2 = mxmlFindSibling(d);
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(mxmlFindSibling(d2), nullptr);
    // The status words are part of the message format, so "unpluged" and "pluged" must keep this
    // spelling on both sides.
    EXPECT_STREQ(mxmlReadText(d2, "status", "?"), "unpluged");
    EXPECT_STREQ(mxmlReadText(d2, "hostName", "?"), ""); // empty, but present
    EXPECT_STREQ(mxmlReadText(d2, "product", "?"), "");
    EXPECT_EQ(mxmlFind(d2, "interface"), nullptr);
}

TEST(SimDialect, EmptyDeviceListAndTheShortMessages)
{
    // Never parsed, so this is the default configuration, which has no devices.
    SimConfig cfg;
    DeviceTable t;
    table_init(t, cfg);
    {
        Tree tree(sim_server_info_body(cfg, t));
        MXML_NODE* rsp = mxmlFind(tree.root, "getServerInfoResponse");
        ASSERT_NE(rsp, nullptr);
        // The response itself must still be there when no device is listed.
        EXPECT_EQ(mxmlFind(rsp, "usbDeviceList/device"), nullptr);
        EXPECT_STREQ(mxmlReadText(rsp, "date", "?"), cfg.date.c_str());
    }
    const uint8_t id[4] = {0xdd, 0xcc, 0xbb, 0xaa};
    {
        Tree tree(sim_import_response_body(id, 21828));
        MXML_NODE* rsp = mxmlFind(tree.root, "importResponse");
        ASSERT_NE(rsp, nullptr);
        EXPECT_EQ(hex(rsp, "deviceID"), (std::vector<uint8_t>{0xdd, 0xcc, 0xbb, 0xaa}));
        EXPECT_EQ(mxmlReadInt(rsp, "port", 0), 21828);
    }
    {
        Tree tree(sim_unimport_forward_body("PC2", id));
        MXML_NODE* u = mxmlFind(tree.root, "unimport");
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(mxmlReadText(u, "hostName", "?"), "PC2");
        EXPECT_EQ(hex(u, "deviceID").size(), 4u);
    }
    SimConfig one;
    std::string err;
    ASSERT_TRUE(sim_config_parse("device ddccbbaa\n", &one, &err));
    // Fills the same table again from another configuration; devices[0] is then the device just
    // parsed.
    table_init(t, one);
    {
        Tree tree(sim_status_changed_body(t.devices[0]));
        MXML_NODE* d = mxmlFind(tree.root, "devStatusChanged/device");
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(mxmlReadText(d, "status", "?"), "pluged");
        // In this message the device's id travels under the tag "id", while the server information
        // and the import messages call it "deviceID".
        EXPECT_EQ(hex(d, "id"), (std::vector<uint8_t>{0xdd, 0xcc, 0xbb, 0xaa}));
    }
}

TEST(SimDialect, DiscoveryReplyAsTheLibraryReadsIt)
{
    SimConfig cfg;
    std::string err;
    ASSERT_TRUE(sim_config_parse(kConfig, &cfg, &err)) << err;
    std::string r = sim_discover_reply(cfg, 7);
    // The XML starts after a header of 8 bytes, which has to be cut off before the reader sees the
    // text.
    Tree tree(r.substr(8));
    MXML_NODE* d = mxmlFind(tree.root, "discoverResponse");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(mxmlReadText(d, "name", "?"), "Lab <1> & co");
    EXPECT_EQ(hex(d, "hwID"), (std::vector<uint8_t>{0x02, 0x00, 0x00, 0xa1, 0xb2, 0xc3}));
    EXPECT_EQ(mxmlReadInt(d, "pid", 0), 3999);
    // Both numbers travel as decimal integers, not as hex leaves like hwID: 4660 is 0x1234.
    EXPECT_EQ(mxmlReadInt(d, "vid", 0), 4660);
}
