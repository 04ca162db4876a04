// Frames from a server, handed to the control thread: server information,
// status changes, dispatch. The test thread is the control thread; what the
// library sends back is read from the server's end of a loopback pair.
#include "kolu/control/control.h"
#include "kolu/control/frame.h"
#include "kolu/core/library.h"
#include "tests/common/log_capture.h"
#include "tests/core/kolu_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The explicit length 6 is needed because the header contains zero bytes: built from the bare
// literal, the string would end after 66 66 65.
const std::string GET_INFO = std::string("\x66\x66\x65\x00\x00\x10", 6) + "<getServerInfo/>";

// Gives each test one server entry connected to one end of a loopback pair. Frames go in through
// deliver() on the test thread, and what the library sends in return is read from pair.peer.
struct Handlers : ::testing::Test {
    kt::control_harness h;
    kt::tcp_pair pair;
    server_entry* se = nullptr;

    void SetUp() override
    {
        ASSERT_NE(pair.peer, SOCK_INVALID);
        se = kt::add_server(kt::random_loopback(), &pair);
        // The captured log belongs to the whole program, so lines of earlier tests and of
        // add_server are dropped before a test looks at it.
        testlog::clear();
    }

    // Puts a frame into the receive buffer and dispatches it, as the server
    // thread and WM_SERVER_FRAME do.
    void deliver(uint8_t cmd, const std::string& body, uint8_t code = 0)
    {
        // The copy below has no bound of its own. A failed ASSERT leaves deliver() only, so the
        // test goes on without the frame but is marked as failed.
        ASSERT_LE(body.size(), FRAME_MAX_BODY);
        frame_header_pack(se->rx_hdr, cmd, code, static_cast<uint16_t>(body.size()));
        std::memcpy(se->rx_body, body.data(), body.size());
        dispatch_kolu_rsp(se);
    }

    // Puts an import entry straight into the server's list, without a request frame or a device
    // thread. importing is 1 for a request still waiting for its response and 0 for an established
    // import. An entry that the library keeps must be unlinked and deleted by the test; one that
    // the library releases must not be touched again.
    import_entry* add_import(_KOLU_DEVICE* slot, int port, int importing)
    {
        auto* imp = new import_entry();
        imp->server = se;
        imp->device = slot;
        imp->device_id = slot->deviceID;
        imp->port = port;
        imp->importing = importing;
        dlist_add_tail(&se->imports, &imp->node);
        return imp;
    }
};

// Expects at least four bytes and copies them unchanged, so the result compares equal to a
// deviceID parsed from the same bytes in hex text.
uint32_t id_of(const char* bytes)
{
    uint32_t id;
    std::memcpy(&id, bytes, 4);
    return id;
}

} // namespace

TEST_F(Handlers, ServerInformationFillsTheSnapshotInOrder)
{
    // The endpoint count 258 is 0x102, more than one byte holds, to show what the narrow field
    // keeps.
    std::string itf =
        "<interface><bInterfaceNumber type=\"int\">2</bInterfaceNumber><bClass type=\"hex\">08</bClass>"
        "<bSubClass type=\"hex\">06</bSubClass><bProtocol type=\"hex\">50</bProtocol>"
        "<bNumEndpoints type=\"int\">258</bNumEndpoints></interface>";
    deliver(CMD_GET_SERVER_INFO,
            kt::server_info_body({kt::device_xml("0a0b0c0d", "pluged", "", 5001, "17e9", "0206", itf),
                                  kt::device_xml("01020304", "imported", "PC9", 5002, "0781", "5567")}));
    const _KOLU_SERVER& info = se->info;
    EXPECT_EQ(info.infoValid, 1);
    EXPECT_STREQ(info.protocol, "1.0");
    EXPECT_STREQ(info.manufacturer, "Maker");
    EXPECT_STREQ(info.modelName, "Box");
    EXPECT_STREQ(info.deviceName, "Living room");
    EXPECT_STREQ(info.version, "2.1.0");
    EXPECT_STREQ(info.date, "2011-05-04");
    ASSERT_EQ(info.deviceCount, 2);

    const _KOLU_DEVICE& d = info.devices[0];
    // Compared as bytes: the hex text 0a0b0c0d fills the id in the order written, whatever the
    // host's byte order. The vendor and product ids below are numbers instead, so "17e9" reads as
    // 0x17E9.
    EXPECT_EQ(std::memcmp(&d.deviceID, "\x0a\x0b\x0c\x0d", 4), 0);
    EXPECT_EQ(d.idVendor, 0x17E9);
    EXPECT_EQ(d.idProduct, 0x0206);
    EXPECT_EQ(d.bcdUSB, 0x0200);
    EXPECT_EQ(d.bcdDevice, 0x0110);
    EXPECT_EQ(d.bClass, 0xEF);
    EXPECT_EQ(d.bSubClass, 0x02);
    EXPECT_EQ(d.bProtocol, 0x01);
    EXPECT_EQ(d.port, 5001);
    EXPECT_EQ(d.use_isoc, 1);
    EXPECT_EQ(d.status, KOLU_DEV_PLUGED);
    EXPECT_STREQ(d.hostName, "");
    EXPECT_STREQ(d.manufacturer, "Display Co");
    EXPECT_STREQ(d.product, "USB Display");
    // The back pointer must lead to the snapshot inside the server entry, since devices are later
    // used from there and not from a temporary copy.
    EXPECT_EQ(d.server, &se->info);
    ASSERT_EQ(d.interfaceCount, 1);
    EXPECT_EQ(d.interfaces[0].bInterfaceNumber, 2);
    EXPECT_EQ(d.interfaces[0].bClass, 0x08);
    EXPECT_EQ(d.interfaces[0].bSubClass, 0x06);
    EXPECT_EQ(d.interfaces[0].bProtocol, 0x50);
    EXPECT_EQ(d.interfaces[0].bNumEndpoints, 2); // low 8 bits of 258

    EXPECT_EQ(info.devices[1].deviceID, id_of("\x01\x02\x03\x04"));
    EXPECT_EQ(info.devices[1].status, KOLU_DEV_IMPORTED);
    EXPECT_STREQ(info.devices[1].hostName, "PC9");
    EXPECT_EQ(info.devices[1].server, &se->info);
    // One frame gives one notice, however many devices it lists.
    EXPECT_EQ(h.notifications(), 1u);
}

TEST_F(Handlers, EmptyOrMissingListStillNotifies)
{
    // A stale count is planted before each frame, so the zero afterwards proves that the handler
    // reset it. The first body comes from an empty set of devices, the second has no usbDeviceList
    // element at all.
    se->info.deviceCount = 3;
    deliver(CMD_GET_SERVER_INFO, kt::server_info_body({}));
    EXPECT_EQ(se->info.deviceCount, 0);
    se->info.deviceCount = 3;
    deliver(CMD_GET_SERVER_INFO, "<getServerInfoResponse><protocol>1</protocol></getServerInfoResponse>");
    EXPECT_EQ(se->info.deviceCount, 0);
    EXPECT_EQ(h.notifications(), 2u);
}

TEST_F(Handlers, UnusableServerInformationIsDroppedWithoutNotice)
{
    const std::string bodies[] = {
        "<getServerInfoResponse><protocol>1.0", // a leaf never closed: the parse fails
        "<otherResponse><x>1</x></otherResponse>",
        "",
    };
    for (const std::string& body : bodies) {
        // Both fields get values that tell the two effects apart: infoValid turns to 1 even for an
        // unusable reply, while the planted device count survives because the old list is left
        // alone.
        se->info.infoValid = 0;
        se->info.deviceCount = 1;
        deliver(CMD_GET_SERVER_INFO, body);
        EXPECT_EQ(se->info.infoValid, 1) << body;
        EXPECT_EQ(se->info.deviceCount, 1) << body;
    }
    // The count runs over all three bodies, so none of them caused a notice.
    EXPECT_EQ(h.notifications(), 0u);
}

TEST_F(Handlers, ListsLongerThanTheRecordAreCut)
{
    // Twelve interfaces and eleven devices are meant to exceed the limits of the record. The
    // interfaces go to device 0 alone, which helps to keep the body within FRAME_MAX_BODY.
    std::string itfs;
    for (int k = 0; k < 12; ++k)
        itfs += "<interface><bInterfaceNumber>" + std::to_string(k) +
                "</bInterfaceNumber><bClass type=\"hex\">03</bClass><bSubClass type=\"hex\">00</bSubClass>"
                "<bProtocol type=\"hex\">00</bProtocol></interface>";
    std::vector<std::string> devs;
    for (int i = 0; i < 11; ++i) {
        // Six zeros, two hex digits and the terminating zero fill the nine bytes exactly.
        char id[9];
        std::snprintf(id, sizeof id, "000000%02x", i);
        devs.push_back(std::string("<device><deviceID type=\"hex\">") + id + "</deviceID><port>" +
                       std::to_string(5000 + i) +
                       "</port><bcdUSB type=\"hex\">0200</bcdUSB><bClass type=\"hex\">00</bClass>"
                       "<bSubClass type=\"hex\">00</bSubClass><bProtocol type=\"hex\">00</bProtocol>"
                       "<idVendor type=\"hex\">1234</idVendor><idProduct type=\"hex\">5678</idProduct>"
                       "<bcdDevice type=\"hex\">0100</bcdDevice>" +
                       (i == 0 ? itfs : "") + "</device>");
    }
    std::string body = kt::server_info_body(devs);
    ASSERT_LE(body.size(), FRAME_MAX_BODY);
    deliver(CMD_GET_SERVER_INFO, body);
    // The cut keeps the head of the list in order: device i must carry port 5000 + i, and
    // interface k the number k. Reading on past the limit would overwrite what follows the arrays.
    ASSERT_EQ(se->info.deviceCount, KOLU_MAX_DEVICES);
    for (int i = 0; i < KOLU_MAX_DEVICES; ++i)
        EXPECT_EQ(se->info.devices[i].port, 5000 + i);
    ASSERT_EQ(se->info.devices[0].interfaceCount, KOLU_MAX_INTERFACES);
    for (int k = 0; k < KOLU_MAX_INTERFACES; ++k)
        EXPECT_EQ(se->info.devices[0].interfaces[k].bInterfaceNumber, k);
}

TEST_F(Handlers, LongTextsAreCutToTheirFields)
{
    // 200 characters are longer than any of the fields tested here. The copies keep 31 or 63 of
    // them, which leaves one byte for the terminating zero in a field of 32 or 64.
    std::string t200(200, 'x');
    std::string dev = "<device><deviceID type=\"hex\">01020304</deviceID><status>pluged</status>"
                      "<hostName>" +
                      t200 +
                      "</hostName><bcdUSB type=\"hex\">0200</bcdUSB>"
                      "<bClass type=\"hex\">00</bClass><bSubClass type=\"hex\">00</bSubClass>"
                      "<bProtocol type=\"hex\">00</bProtocol><idVendor type=\"hex\">1234</idVendor>"
                      "<idProduct type=\"hex\">5678</idProduct><bcdDevice type=\"hex\">0100</bcdDevice>"
                      "<manufacturer>" +
                      t200 + "</manufacturer><product>" + t200 + "</product></device>";
    deliver(CMD_GET_SERVER_INFO, "<getServerInfoResponse><protocol>" + t200 + "</protocol><version>" + t200 +
                                     "</version><usbDeviceList>" + dev +
                                     "</usbDeviceList></getServerInfoResponse>");
    EXPECT_EQ(std::string(se->info.protocol), std::string(31, 'x'));
    EXPECT_EQ(std::string(se->info.version), std::string(63, 'x'));
    ASSERT_EQ(se->info.deviceCount, 1);
    EXPECT_EQ(std::string(se->info.devices[0].hostName), std::string(31, 'x'));
    EXPECT_EQ(std::string(se->info.devices[0].manufacturer), std::string(63, 'x'));
    EXPECT_EQ(std::string(se->info.devices[0].product), std::string(63, 'x'));
}

TEST_F(Handlers, EntriesWithoutRequiredHexFieldsAreLeftOut)
{
    std::string full = kt::device_xml("01020304", "pluged");
    // Each case swaps one element of an otherwise complete device. Besides missing elements, the
    // table covers a value of the wrong length (0102 is two bytes where an id needs four) and an
    // id without its type="hex" attribute.
    struct Case {
        const char* field;
        const char* replacement;
    } cases[] = {
        {"<deviceID type=\"hex\">01020304</deviceID>", ""},
        {"<deviceID type=\"hex\">01020304</deviceID>", "<deviceID type=\"hex\">0102</deviceID>"},
        {"<deviceID type=\"hex\">01020304</deviceID>", "<deviceID>01020304</deviceID>"},
        {"<bcdUSB type=\"hex\">0200</bcdUSB>", ""},
        {"<bClass type=\"hex\">ef</bClass>", ""},
        {"<bSubClass type=\"hex\">02</bSubClass>", ""},
        {"<bProtocol type=\"hex\">01</bProtocol>", ""},
        {"<idVendor type=\"hex\">17e9</idVendor>", "<idVendor type=\"hex\">17</idVendor>"},
        {"<idProduct type=\"hex\">0206</idProduct>", ""},
        {"<bcdDevice type=\"hex\">0110</bcdDevice>", ""},
    };
    for (const Case& c : cases) {
        std::string broken = full;
        // If device_xml no longer contained the field, find would return npos and replace would
        // throw, so a case cannot pass without having changed anything.
        broken.replace(broken.find(c.field), std::strlen(c.field), c.replacement);
        // The good device comes second. A count of 1 with its id in slot 0 shows that the broken
        // entry is skipped without leaving a gap and without ending the walk through the list.
        std::string good = kt::device_xml("05060708", "pluged");
        deliver(CMD_GET_SERVER_INFO, kt::server_info_body({broken, good}));
        ASSERT_EQ(se->info.deviceCount, 1) << c.field;
        EXPECT_EQ(se->info.devices[0].deviceID, id_of("\x05\x06\x07\x08")) << c.field;
    }
    // An interface without its class triple is left out, the others stay.
    std::string itfs =
        "<interface><bClass type=\"hex\">03</bClass><bSubClass type=\"hex\">01</bSubClass></interface>"
        "<interface><bInterfaceNumber>1</bInterfaceNumber><bClass type=\"hex\">03</bClass>"
        "<bSubClass type=\"hex\">01</bSubClass><bProtocol type=\"hex\">02</bProtocol></interface>";
    deliver(CMD_GET_SERVER_INFO,
            kt::server_info_body({kt::device_xml("01020304", "pluged", "", 1, "1", "2", itfs)}));
    EXPECT_EQ(se->info.deviceCount, 0); // ids "1" and "2" are no 2-byte hex values
    deliver(CMD_GET_SERVER_INFO,
            kt::server_info_body({kt::device_xml("01020304", "pluged", "", 1, "0001", "0002", itfs)}));
    // With the ids padded to four digits the device is accepted. Its first interface lacks
    // bProtocol and is dropped, so interface number 1 moves up to index 0.
    ASSERT_EQ(se->info.deviceCount, 1);
    ASSERT_EQ(se->info.devices[0].interfaceCount, 1);
    EXPECT_EQ(se->info.devices[0].interfaces[0].bInterfaceNumber, 1);
}

TEST_F(Handlers, UnknownStatusReadsAsPlugged)
{
    // The status words are matched with their case: "Imported" is not "imported", and an
    // unrecognised word falls back to plugged instead of rejecting the device.
    deliver(CMD_GET_SERVER_INFO, kt::server_info_body({kt::device_xml("01020304", "Imported")}));
    EXPECT_EQ(se->info.devices[0].status, KOLU_DEV_PLUGED);
    // This text has no line end, unlike the other messages checked here, and contains() compares
    // whole texts, so adding "\n" on either side alone would break the match.
    EXPECT_TRUE(testlog::contains("device_status_atoi: unknown status!"));
}

TEST_F(Handlers, PluggedDeviceOnAnImportedPortIsAMismatch)
{
    deliver(CMD_GET_SERVER_INFO, kt::server_info_body({kt::device_xml("01020304", "imported", "PC1", 5000)}));
    // importing is 0, so this is an established import on data port 5000. The next list shows the
    // same port as plugged, which contradicts it.
    add_import(&se->info.devices[0], 5000, 0);
    testlog::clear();
    deliver(CMD_GET_SERVER_INFO, kt::server_info_body({kt::device_xml("01020304", "pluged", "", 5000)}));
    EXPECT_TRUE(testlog::contains("status mismatch!\n"));
    // The mismatch releases the import, and the release sends the request for fresh information
    // read below. The entry is no longer the test's to delete.
    EXPECT_TRUE(dlist_empty(&se->imports));
    EXPECT_EQ(kt::read_frame(pair.peer), GET_INFO);
}

// While this host's import waits for its importResponse the server may
// still list the device as plugged, and the pending entry has no data port
// yet (0): a refresh then is no mismatch, whatever port the list shows.
TEST_F(Handlers, RefreshDuringAPendingImportKeepsIt)
{
    // Both lists contain a port 0, equal to the port of the pending entry. In the first it belongs
    // to the pending device itself, in the second to a different one, so comparing ports without
    // regard to importing would report a mismatch in either case.
    const std::vector<std::string> lists[] = {
        {kt::device_xml("01020304", "pluged", "", 0)},
        {kt::device_xml("01020304", "pluged", "", 6001), kt::device_xml("0a0b0c0d", "pluged", "", 0)},
    };
    for (const std::vector<std::string>& list : lists) {
        deliver(CMD_GET_SERVER_INFO, kt::server_info_body(list));
        import_entry* imp = add_import(&se->info.devices[0], 0, 1);
        testlog::clear();
        deliver(CMD_GET_SERVER_INFO, kt::server_info_body(list));
        EXPECT_FALSE(testlog::contains("status mismatch!\n")) << list.back();
        // Compares the pointer, not just the presence of an entry: the pending request must
        // survive the refresh as the same object.
        ASSERT_EQ(find_import(se, se->info.devices[0].deviceID), imp) << list.back();
        EXPECT_EQ(imp->importing, 1);
        EXPECT_TRUE(kt::quiet(pair.peer, 20)); // no release, no refresh request
        // The library kept the entry, so the test takes it off the list before freeing it; the
        // next round adds its own.
        dlist_remove(&imp->node);
        delete imp;
    }
}

TEST_F(Handlers, StatusChangeOfAnImportedDeviceTearsItsTunnelDown)
{
    // Two devices are listed as imported, but just the first gets an import entry here. The second
    // stands for a device held by another host.
    deliver(CMD_GET_SERVER_INFO, kt::server_info_body({kt::device_xml("01020304", "imported", "PC1"),
                                                       kt::device_xml("0a0b0c0d", "imported", "OTHER")}));
    add_import(&se->info.devices[0], 5000, 0);
    testlog::clear();
    // In this message the id element is called id, not deviceID as in the server information.
    auto change = [](const char* id, const char* status) {
        return std::string("<devStatusChanged><device><status>") + status + "</status><id type=\"hex\">" +
               id + "</id></device></devStatusChanged>";
    };
    deliver(CMD_DEV_STATUS_CHANGED, change("01020304", "pluged"));
    // The log prints the id as a number, so the wire bytes 01 02 03 04 appear as 0x04030201.
    EXPECT_TRUE(testlog::contains("deviceID 0x04030201 -> status changed: from [imported] to [pluged]\n"));
    EXPECT_TRUE(dlist_empty(&se->imports));
    EXPECT_EQ(kt::read_frame(pair.peer), GET_INFO); // the unimport asks for fresh information
    // Tearing down the tunnel already asked for a refresh, so the status handler must not send a
    // second one.
    EXPECT_TRUE(kt::quiet(pair.peer, 100));

    // Not imported here, unchanged status, unknown device, unusable body:
    // only a refresh.
    const std::string refresh_only[] = {change("0a0b0c0d", "pluged"), change("0a0b0c0d", "imported"),
                                        change("0f0f0f0f", "pluged"), "<devStatusChanged><status>x", "<x/>"};
    // Each body has to produce exactly one request: the read takes it, and the quiet check fails
    // if another follows.
    for (const std::string& body : refresh_only) {
        testlog::clear();
        deliver(CMD_DEV_STATUS_CHANGED, body);
        EXPECT_EQ(kt::read_frame(pair.peer), GET_INFO) << body;
        EXPECT_TRUE(kt::quiet(pair.peer, 50)) << body;
    }
    EXPECT_EQ(testlog::count_prefix("deviceID "), 0u);        // the last ones logged no change
    // The change to "pluged" was sent for this device above, yet the snapshot still says imported:
    // a status message does not edit the entry of a device that is not imported here.
    EXPECT_EQ(se->info.devices[1].status, KOLU_DEV_IMPORTED); // the refresh brings the new state
}

TEST_F(Handlers, DispatchByCommand)
{
    deliver('f', "");
    EXPECT_TRUE(testlog::contains("handle_kolu_rsp: unknown command!\n"));
    testlog::clear();
    // A non-zero code ends the handling in the dispatcher. The log holds this one line, so the
    // body did not reach the import response handler, which would have added a message of its own.
    deliver(CMD_IMPORT, "<importResponse/>", 3);
    EXPECT_EQ(testlog::lines(),
              std::vector<std::string>{"dispatch_kolu_rsp: import device failed! code=3\n"});
    testlog::clear();
    deliver(CMD_PING, "");
    EXPECT_TRUE(testlog::lines().empty());
    // A length beyond the buffer is never read, whoever wrote the header.
    frame_header_pack(se->rx_hdr, CMD_GET_SERVER_INFO, 0, static_cast<uint16_t>(FRAME_RX_BODY_SIZE));
    std::memset(se->rx_body, '<', sizeof se->rx_body);
    dispatch_kolu_rsp(se);
    // An unusable body would still have set infoValid to 1, so a zero here proves that the handler
    // was not even entered.
    EXPECT_EQ(se->info.infoValid, 0);
    EXPECT_TRUE(kt::quiet(pair.peer, 50));
    EXPECT_EQ(h.notifications(), 0u);
}
