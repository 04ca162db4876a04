// Import, release, release requests and throughput tests on the control
// thread, through the control window's messages as the exports send them.
#include "kolu/control/control.h"
#include "kolu/control/frame.h"
#include "kolu/control/frames.h"
#include "kolu/core/library.h"
#include "tests/common/log_capture.h"
#include "tests/core/fake_tunnel.h"
#include "tests/core/kolu_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A release or a time-out sends this frame, so reading it from the peer is how the tests below see
// that the library asked for fresh information.
const std::string GET_INFO = std::string("\x66\x66\x65\x00\x00\x10", 6) + "<getServerInfo/>";

uint32_t id_of(const char* bytes)
{
    uint32_t id;
    std::memcpy(&id, bytes, 4);
    return id;
}

const uint32_t ID = id_of("\x01\x02\x03\x04");
const uint32_t OTHER_ID = id_of("\x0a\x0b\x0c\x0d");

// Runs requests and server frames through the control window with msgwin_send, which returns after
// the message has been handled, so tests can assert on the state right away. Work of the tunnel
// thread is the exception: its report is posted and needs the message loop to run.
struct Import : ::testing::Test {
    kt::control_harness h;
    kt::tcp_pair pair;
    server_entry* se = nullptr;
    uint32_t ip = kt::random_loopback();

    void SetUp() override
    {
        ASSERT_NE(pair.peer, SOCK_INVALID);
        // The library puts this name into its requests and compares it with a device's hostName to
        // tell whether the device is ours. It is global and one test changes it, so it is set
        // again for each.
        std::strcpy(computerName, "PC1");
        se = kt::add_server(ip, &pair);
        // Device 0 is plugged and free to import; device 1 is held by the host OTHER.
        deliver(CMD_GET_SERVER_INFO,
                kt::server_info_body({kt::device_xml("01020304", "pluged", "", 6001),
                                      kt::device_xml("0a0b0c0d", "imported", "OTHER", 6002)}));
        // The notices of the refresh above are taken in and cleared, so the counts in the tests
        // start at zero.
        h.notifications();
        h.notify.got.clear();
        testlog::clear();
        // The switch is shared by all tests, and one of them turns it on.
        fake_tunnel::fail_start.store(0);
    }

    // The window message carries nothing but the pointer to the server entry, so header and body
    // must be in its receive buffer before the send.
    void deliver(uint8_t cmd, const std::string& body, uint8_t code = 0)
    {
        frame_header_pack(se->rx_hdr, cmd, code, static_cast<uint16_t>(body.size()));
        std::memcpy(se->rx_body, body.data(), body.size());
        msgwin_send(h.control, WM_SERVER_FRAME, reinterpret_cast<uintptr_t>(se), 0);
    }

    // A server address of 0 stands for the fixture's own server. The address and the device id
    // travel in the two message parameters, and the handler's result comes back as the return
    // value.
    intptr_t request(uint32_t msg, uint32_t id, uint32_t server = 0)
    {
        return msgwin_send(h.control, msg, server ? server : ip, static_cast<intptr_t>(id));
    }

    std::string import_response(const char* id_hex, int port)
    {
        return std::string("<?xml version=\"1.0\"?><importResponse><deviceID type=\"hex\">") + id_hex +
               "</deviceID><port type=\"int\">" + std::to_string(port) + "</port></importResponse>";
    }

    // Import of ID accepted with data port 7000: the tunnel runs.
    import_entry* imported()
    {
        request(WM_IMPORT_DEVICE, ID);
        // The request frame is taken off the socket here, so the next frame a test reads is one
        // that its own steps caused.
        kt::read_frame(pair.peer);
        // 0x10000 + 7000 is 72536, which does not fit in 16 bits; the stored port must come out as
        // 7000.
        deliver(CMD_IMPORT, import_response("01020304", 0x10000 + 7000));
        import_entry* imp = find_import(se, ID);
        return imp && imp->running.load() ? imp : nullptr;
    }
};

} // namespace

TEST_F(Import, RequestGoesOutAndMarksTheDeviceImporting)
{
    uint32_t before = os_tick_ms();
    EXPECT_EQ(request(WM_IMPORT_DEVICE, ID), 0);
    EXPECT_EQ(kt::read_frame(pair.peer),
              frame_bytes(CMD_IMPORT, import_request_body("PC1", ID, 0x17E9, 0x0206)));
    EXPECT_EQ(se->info.devices[0].status, KOLU_DEV_IMPORTING);
    import_entry* imp = find_import(se, ID);
    ASSERT_NE(imp, nullptr);
    EXPECT_EQ(imp->importing, 1);
    EXPECT_EQ(imp->device, &se->info.devices[0]);
    // The deadline is the send time plus 2000 ms, and the send time lies between before and now.
    // With before 100, a send at 105 and now 110, the left side is 2105 - 100 - 2000 = 5 and the
    // right side 10. A deadline that is too early wraps to a huge unsigned number and fails, while
    // a wrap of the tick counter does no harm.
    EXPECT_LE(imp->deadline - before - 2000, os_tick_ms() - before);
    EXPECT_EQ(h.notifications(), 1u);
}

TEST_F(Import, RefusedLocallyWithoutNotice)
{
    // The rows follow the lookup: an unknown server, an unknown device on a known server, then a
    // device in the wrong state. Comparing the complete log shows that the first failing check
    // ends the request.
    struct Case {
        uint32_t server, id;
        const char* log;
    } cases[] = {
        {kt::random_loopback(), ID, "import_dev: no such server!\n"},
        {0, id_of("\x09\x09\x09\x09"), "import_dev: find_kolu_device failed!\n"},
        {0, OTHER_ID, "import_dev: device is not in plugged state. 3\n"},
    };
    for (const Case& c : cases) {
        testlog::clear();
        EXPECT_EQ(request(WM_IMPORT_DEVICE, c.id, c.server), 0);
        EXPECT_EQ(testlog::lines(), std::vector<std::string>{c.log});
    }
    // The first request is valid and leaves a pending entry, which is what the second one runs
    // into.
    request(WM_IMPORT_DEVICE, ID);
    testlog::clear();
    request(WM_IMPORT_DEVICE, ID);
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"import_dev: device is importing or imported!\n"});
    EXPECT_EQ(h.notifications(), 1u); // the one request that went out
}

TEST_F(Import, FailedSendRestoresThePluggedState)
{
    // With the channel closed beforehand the lookups succeed and just the send fails.
    channel_close(se);
    request(WM_IMPORT_DEVICE, ID);
    EXPECT_TRUE(testlog::contains("import_dev: send failed!\n"));
    // The state must be undone completely: a device left as importing, or an entry left in the
    // list, would make the next attempt be refused.
    EXPECT_EQ(se->info.devices[0].status, KOLU_DEV_PLUGED);
    EXPECT_EQ(find_import(se, ID), nullptr);
    EXPECT_EQ(h.notifications(), 0u);
}

TEST_F(Import, AcceptedResponseStartsTheDeviceThread)
{
    // The counter runs on across tests, so the difference is checked and not the absolute value.
    int starts = fake_tunnel::starts.load();
    import_entry* imp = imported();
    ASSERT_NE(imp, nullptr);
    EXPECT_EQ(fake_tunnel::starts.load(), starts + 1);
    EXPECT_EQ(imp->importing, 0);
    EXPECT_EQ(imp->port, 7000); // low 16 bits
    EXPECT_NE(imp->exit_event, nullptr);
    EXPECT_EQ(h.notifications(), 1u); // the request only, not the response

    // A second response for the same device finds it running.
    testlog::clear();
    // Once importing is 0 a repeated response is refused, which keeps a second thread from being
    // started for the same entry.
    deliver(CMD_IMPORT, import_response("01020304", 7000));
    EXPECT_EQ(testlog::lines(),
              std::vector<std::string>{"handle_import_dev_rsp: device is not at importing state!\n"});
}

TEST_F(Import, BadImportResponses)
{
    // A pending import is needed, so that the final check can show that none of the bad responses
    // disturbed it.
    request(WM_IMPORT_DEVICE, ID);
    kt::read_frame(pair.peer);
    struct Case {
        std::string body;
        const char* log;
    } cases[] = {
        {"<importResponse><port>1", "handle_import_dev_rsp: mxmlLoad failed!\n"},
        {"<other><deviceID type=\"hex\">01020304</deviceID></other>",
         "handle_import_dev_rsp: mxmlFind importResponse failed!\n"},
        {"<importResponse><port>7000</port></importResponse>",
         "handle_import_dev_rsp: mxmlFind deviceID failed!\n"},
        {import_response("0a0b0c0d", 7000), "handle_import_dev_rsp: no such device!\n"},
    };
    // The last case names a device that is in the server's list but has no pending import. It is
    // still answered with "no such device", because the response is matched against the imports.
    for (const Case& c : cases) {
        testlog::clear();
        deliver(CMD_IMPORT, c.body);
        EXPECT_EQ(testlog::lines(), std::vector<std::string>{c.log}) << c.body;
    }
    EXPECT_EQ(find_import(se, ID)->importing, 1);
}

TEST_F(Import, ThreadThatCannotStartLeavesTheRequestToItsTimeOut)
{
    request(WM_IMPORT_DEVICE, ID);
    kt::read_frame(pair.peer);
    fake_tunnel::fail_start.store(1);
    deliver(CMD_IMPORT, import_response("01020304", 7000));
    EXPECT_TRUE(testlog::contains("handle_import_dev_rsp: CreateThread failed!\n"));
    import_entry* imp = find_import(se, ID);
    ASSERT_NE(imp, nullptr);
    EXPECT_EQ(imp->importing, 1);
    EXPECT_EQ(imp->running.load(), 0);
    // The failed start leaves no event behind, and the entry looks as it did before the response,
    // so the sweep can treat it like a request that was not answered.
    EXPECT_EQ(imp->exit_event, nullptr);

    // The time-out sweep, with the clock passed in: not before the deadline.
    testlog::clear();
    // Passing the clock in lets the test step over the deadline without waiting.
    import_timeout_sweep(se, imp->deadline - 1);
    EXPECT_TRUE(testlog::lines().empty());
    // The deadline is read before the call, and imp must not be used after it, because the sweep
    // removes the entry.
    import_timeout_sweep(se, imp->deadline + 500);
    EXPECT_TRUE(testlog::contains("import device timeout!\n"));
    EXPECT_EQ(find_import(se, ID), nullptr);
    EXPECT_EQ(kt::read_frame(pair.peer), GET_INFO);
}

TEST_F(Import, UnimportStopsTheTunnelAndReleasesOurDevice)
{
    import_entry* imp = imported();
    ASSERT_NE(imp, nullptr);
    // The server now reports it as ours.
    deliver(CMD_GET_SERVER_INFO,
            kt::server_info_body({kt::device_xml("01020304", "imported", "PC1", 6001),
                                  kt::device_xml("0a0b0c0d", "imported", "OTHER", 6002)}));
    std::size_t before = h.notifications();
    request(WM_UNIMPORT_DEVICE, ID);
    EXPECT_EQ(find_import(se, ID), nullptr);
    // The snapshot is corrected at once, without waiting for the answer to the refresh request
    // read below.
    EXPECT_EQ(se->info.devices[0].status, KOLU_DEV_PLUGED);
    EXPECT_STREQ(se->info.devices[0].hostName, "");
    EXPECT_EQ(kt::read_frame(pair.peer), GET_INFO);
    EXPECT_EQ(h.notifications(), before + 1);

    // The stopped thread's own report finds nothing left.
    ASSERT_TRUE(h.run_until([] { return testlog::contains("tunnel_ended: no such import!\n"); }, 5000));
    EXPECT_EQ(h.notifications(), before + 1);
}

TEST_F(Import, TunnelThatEndsByItselfIsForgotten)
{
    import_entry* imp = imported();
    ASSERT_NE(imp, nullptr);
    std::size_t before = h.notifications();
    fake_tunnel::end_by_itself(imp);
    // The report is handled inside run_until, which is where the entry disappears; imp is not
    // valid afterwards.
    ASSERT_TRUE(h.run_until([&] { return find_import(se, ID) == nullptr; }, 5000));
    EXPECT_EQ(kt::read_frame(pair.peer), GET_INFO);
    EXPECT_EQ(h.notifications(), before + 1);
}

// A tunnel ends by itself, and before its report is handled the caller
// releases the device and imports it again (sent requests outrank the
// posted report). The test thread is the control thread, so the report
// waits exactly as long as the test lets it.
TEST_F(Import, LateReportOfAnEndedTunnelLeavesTheNextImportAlone)
{
    import_entry* imp = imported();
    ASSERT_NE(imp, nullptr);
    // The count already contains the notice of the first request, so the sum further down covers
    // just the three that follow.
    std::size_t before = h.notifications();
    fake_tunnel::end_by_itself(imp);
    request(WM_UNIMPORT_DEVICE, ID); // joins the thread: its report is queued now
    ASSERT_EQ(kt::read_frame(pair.peer), GET_INFO);
    deliver(CMD_GET_SERVER_INFO,
            kt::server_info_body({kt::device_xml("01020304", "pluged", "", 6001),
                                  kt::device_xml("0a0b0c0d", "imported", "OTHER", 6002)}));
    // The same device id is imported again while the old report is still queued, so the two
    // imports cannot be told apart by id.
    request(WM_IMPORT_DEVICE, ID);
    ASSERT_EQ(kt::read_frame(pair.peer),
              frame_bytes(CMD_IMPORT, import_request_body("PC1", ID, 0x17E9, 0x0206)));
    import_entry* again = find_import(se, ID);
    ASSERT_NE(again, nullptr);

    testlog::clear();
    msgwin_pump(0); // the late report
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"tunnel_ended: no such import!\n"});
    // Had the report been matched by device id, it would have released the new import. The same
    // pointer, still importing, shows that it was recognised as belonging to the old one.
    EXPECT_EQ(find_import(se, ID), again);
    EXPECT_EQ(again->importing, 1);
    EXPECT_EQ(se->info.devices[0].status, KOLU_DEV_IMPORTING);
    EXPECT_TRUE(kt::quiet(pair.peer, 50));    // no refresh: nothing was released
    EXPECT_EQ(h.notifications(), before + 3); // the release, the refresh, the new request

    // The new import goes on as usual.
    deliver(CMD_IMPORT, import_response("01020304", 7001));
    EXPECT_EQ(again->running.load(), 1);
    EXPECT_EQ(again->port, 7001);
}

TEST_F(Import, UnimportOfWhatIsNotImported)
{
    // The device is in the server's list but was not imported. The release looks among the
    // imports, so it reports no such device and sends nothing to the caller.
    request(WM_UNIMPORT_DEVICE, ID);
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"unimport_dev: no such device!\n"});
    testlog::clear();
    request(WM_UNIMPORT_DEVICE, ID, kt::random_loopback());
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"unimport_dev: no such server!\n"});
    EXPECT_EQ(h.notifications(), 0u);
}

TEST_F(Import, ReleaseRequestToTheHolder)
{
    // Device 1 is held by OTHER, so the request goes out; it names PC1 as the host that wants the
    // device.
    request(WM_REQUEST_UNIMPORT, OTHER_ID);
    EXPECT_EQ(kt::read_frame(pair.peer), frame_bytes(CMD_UNIMPORT, unimport_request_body("PC1", OTHER_ID)));
    struct Case {
        uint32_t server, id;
        const char* log;
    } cases[] = {
        {kt::random_loopback(), OTHER_ID, "import_req: no such server!\n"},
        {0, id_of("\x09\x09\x09\x09"), "import_req: find_kolu_device failed!\n"},
        {0, ID, "import_req: device is under pluged state! \n"},
    };
    for (const Case& c : cases) {
        testlog::clear();
        request(WM_REQUEST_UNIMPORT, c.id, c.server);
        EXPECT_EQ(testlog::lines(), std::vector<std::string>{c.log});
    }
    // Taking the holder's name turns the same device into our own, and a release request to
    // ourselves is refused.
    std::strcpy(computerName, "OTHER");
    testlog::clear();
    request(WM_REQUEST_UNIMPORT, OTHER_ID);
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"import_req: device is my device! \n"});
    // The one valid request was read at the start, so silence here covers the refusals in the
    // table as well as the last one.
    EXPECT_TRUE(kt::quiet(pair.peer, 50));
    EXPECT_EQ(h.notifications(), 0u);
}

TEST_F(Import, ForwardedReleaseRequestAsksTheCaller)
{
    // No import of this device exists in the test: the device list alone is enough for the request
    // to be put to the caller.
    deliver(CMD_UNIMPORT,
            "<unimport><hostName>LAPTOP</hostName><deviceID type=\"hex\">01020304</deviceID></unimport>");
    ASSERT_EQ(h.notify.count(32868, NOTIFY_UNIMPORT_REQUEST), 1u);
    // Server name, address and product are filled in from the server entry; the frame supplies
    // just the host name and the id. The id is written in decimal as the host's integer.
    std::string expect =
        "LAPTOP\nLiving room\n" + kt::dotted(ip) + "\nUSB Display\n" + std::to_string(ID) + "\n";
    EXPECT_EQ(h.notify.got.back().text, expect);

    struct Case {
        std::string body;
        std::string log;
    } cases[] = {
        {"<unimport><hostName>x", "handle_unimport_req: mxmlLoad failed!\n"},
        {"<import><hostName>x</hostName></import>", "handle_unimport_req: mxmlFind unimport failed!\n"},
        {"<unimport><hostName>x</hostName></unimport>", "handle_unimport_req: mxmlFind deviceID failed!\n"},
        {"<unimport><deviceID type=\"hex\">09090909</deviceID></unimport>",
         "handle_unimport_req: no such device! deviceID=0x09090909\n"},
    };
    for (const Case& c : cases) {
        testlog::clear();
        deliver(CMD_UNIMPORT, c.body);
        EXPECT_EQ(testlog::lines(), std::vector<std::string>{c.log}) << c.body;
    }
    // Still the one notice from the valid request, so the four failing bodies did not reach the
    // caller.
    EXPECT_EQ(h.notify.count(32868, NOTIFY_UNIMPORT_REQUEST), 1u);
}

// Once the close has begun the caller's thread may be waiting for the
// control thread: a release request is not put to the caller any more (the
// close releases every import anyway).
TEST_F(Import, ReleaseRequestDuringTheCloseIsDropped)
{
    g_lib.closing.store(1);
    deliver(CMD_UNIMPORT,
            "<unimport><hostName>LAPTOP</hostName><deviceID type=\"hex\">01020304</deviceID></unimport>");
    // Reset before the checks, because g_lib is shared with the harness and the following tests.
    g_lib.closing.store(0);
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"handle_unimport_req: closing, request dropped!\n"});
    EXPECT_EQ(h.notify.count(32868, NOTIFY_UNIMPORT_REQUEST), 0u);
}

TEST_F(Import, PerformanceTestRequestAndResult)
{
    // The result is 0 while no test has been run and -1 while one is running.
    EXPECT_EQ(msgwin_send(h.control, WM_PERF_RESULT, ip, 0), 0); // before any test
    msgwin_send(h.control, WM_PERF_TEST, ip, 1024);
    EXPECT_EQ(kt::read_frame(pair.peer), frame_bytes(CMD_PERF_TEST, perf_test_body(1024)));
    EXPECT_EQ(msgwin_send(h.control, WM_PERF_RESULT, ip, 0), -1); // running
    testlog::clear();
    msgwin_send(h.control, WM_PERF_TEST, ip, 1024);
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"perf_test: started already!\n"});

    uint32_t unknown = kt::random_loopback();
    testlog::clear();
    // An unknown server also gives -1, the same value as a running test, so the log line is what
    // tells the two apart.
    EXPECT_EQ(msgwin_send(h.control, WM_PERF_RESULT, unknown, 0), -1);
    msgwin_send(h.control, WM_PERF_TEST, unknown, 1024);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(testlog::lines(), (std::vector<std::string>{"get_perf_test_result: no such server!\n",
                                                          "perf_test: no such server!\n"}));
}

TEST_F(Import, PerformanceTestThatCannotBeSentKeepsTheOldResult)
{
    // A recognisable old result is planted, so the last check can show that the failed start did
    // not overwrite it.
    se->perf_result.store(123000);
    channel_close(se);
    msgwin_send(h.control, WM_PERF_TEST, ip, 1024);
    EXPECT_TRUE(testlog::contains("perf_test: send failed!\n"));
    // The flag must be cleared again, or every later test on this server would be refused as
    // started already.
    EXPECT_EQ(se->perf_running.load(), 0);
    EXPECT_EQ(msgwin_send(h.control, WM_PERF_RESULT, ip, 0), 123000);
}
