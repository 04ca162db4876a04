// The exports and the control thread, end to end against a fake server on
// loopback: discovery reply, control channel, server list, import, release,
// release request, throughput result, close.
#include "kolu.h"
#include "kolu/control/frame.h"
#include "kolu/control/frames.h"
#include "kolu/core/library.h"
#include "kolu/core/tunnel_hook.h"
#include "kolu/discovery/discovery.h"
#include "kolu/tunnel/drv.h"
#include "tests/common/log_capture.h"
#include "tests/core/fake_tunnel.h"
#include "tests/core/kolu_test_support.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include "softhub/inproc/softhub_inproc.h"
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr int PID = 4242; // an exact product id: replies of other responders are filtered out

uint32_t ip_of(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    uint8_t x[4] = {a, b, c, d};
    uint32_t ip;
    std::memcpy(&ip, x, 4);
    return ip;
}

bool driver_available()
{
    if (drv_open() != 0)
        return false;
    drv_close();
    return true;
}

// A server on loopback that discovery finds: its control port listens, its
// responder answers the scans. Whatever a test does, the library is closed
// again before the server goes.
struct fake_server {
    fake_server()
    {
        discovery_set_local_addresses(&local);
        g_lib.host_name_override = "PC1";
    }
    ~fake_server()
    {
        KOLUClose();
        discovery_set_local_addresses(nullptr);
        g_lib.host_name_override.clear();
    }
#ifdef _WIN32
    // Wine sends every loopback datagram from 127.0.0.1, whatever the
    // socket was bound to: that is where the server is found.
    const uint32_t ip = ip_of(127, 0, 0, 1);
#else
    const uint32_t ip = kt::random_loopback();
#endif
    kt::listener control{ip, CONTROL_PORT};
    kt::responder discovery{
        ip, "<discover><pid type=\"int\">" + std::to_string(PID) + "</pid>", [](uint16_t) {
            return std::vector<std::string>{
                kt::discover_reply(kt::discover_response("fake box", "a1a2a3a4a5a6", PID, 4660))};
        }};
    // Broadcast from a loopback address of our own (127.0.0.1 is skipped).
    std::vector<uint32_t> local{ip_of(127, 0, 0, 1), ip_of(127, 0, 0, 2)};
};

} // namespace

TEST(Library, BeforeOpenNothingIsDelivered)
{
    testlog::clear();
    EXPECT_EQ(KOLUClose(), 0);
    _KOLU_SERVER buf[1];
    EXPECT_EQ(KOLUGetServerList(buf, 1), 0);
    EXPECT_EQ(KOLUImportDevice(1, 2), 0);
    EXPECT_EQ(KOLUUnimportDevice(1, 2), 0);
    EXPECT_EQ(KOLURequestUnimportDevice(1, 2), 0);
    EXPECT_EQ(KOLUDoPerformanceTest(1, 2), 0);
    EXPECT_EQ(KOLUGetPerformanceResult(1), 0);
    EXPECT_EQ(KOLUManualScan(), -1);
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"MIRO_ManualScan: not initialised!\n"});
}

TEST(Library, OptionSetsTheForcedUnplugSwitch)
{
    EXPECT_EQ(kolu_force_unplug(), 1);
    EXPECT_EQ(KOLUOption(2, 0), 0);
    EXPECT_EQ(kolu_force_unplug(), 1);
    EXPECT_EQ(KOLUOption(KOLU_OPTION_FORCE_UNPLUG, 0), 0);
    EXPECT_EQ(kolu_force_unplug(), 0);
    EXPECT_EQ(KOLUOption(KOLU_OPTION_FORCE_UNPLUG, 5), 0);
    EXPECT_EQ(kolu_force_unplug(), 1);
}

TEST(Library, OpenFailsWithoutTheDriver)
{
#ifndef _WIN32
    // The in-process hub stands in for the driver; take it away.
    softhub::inproc_set_available(false);
    struct Restore {
        ~Restore() { softhub::inproc_set_available(true); }
    } restore;
#endif
    if (driver_available())
        GTEST_SKIP() << "the hub driver is present here (the end-to-end tests stop it under Wine)";
    testlog::clear();
    kt::recorder notify;
    EXPECT_EQ(KOLUOpen(notify.w, 32868, 3000, 0), -1);
    EXPECT_EQ(testlog::lines(),
              (std::vector<std::string>{"drv_open: CreateFile failed!\n", "KOLUOpen: drv_open failed!"}));
    EXPECT_EQ(KOLUClose(), 0);
}

TEST(Library, OpenAndCloseAtOnce)
{
    if (!driver_available())
        GTEST_SKIP() << "no hub driver in this environment";
    ASSERT_TRUE(kt::private_netns());
    std::vector<uint32_t> none;
    discovery_set_local_addresses(&none);
    kt::recorder notify;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(KOLUOpen(notify.w, 32868, PID, 0), 0);
        EXPECT_EQ(KOLUClose(), 0);
        EXPECT_EQ(KOLUClose(), 0);
    }
    discovery_set_local_addresses(nullptr);
}

TEST(Library, EndToEndWithAFakeServer)
{
    if (!driver_available())
        GTEST_SKIP() << "no hub driver in this environment";
    ASSERT_TRUE(kt::private_netns());
    fake_server server;
    const uint32_t server_ip = server.ip;
    kt::listener& control = server.control;
    ASSERT_NE(control.fd, SOCK_INVALID) << "TCP port 21827 of " << kt::dotted(server_ip) << " is taken";
    kt::responder& discovery = server.discovery;
    uint16_t seq = discovery_next_seq();

    kt::recorder notify;
    ASSERT_EQ(KOLUOpen(notify.w, 32868, PID, 0), 0);
    EXPECT_EQ(KOLUOpen(notify.w, 32868, PID, 0), -1); // once only

    sock_t conn = control.accept(10);
    ASSERT_NE(conn, SOCK_INVALID);
    // This server never answers a keep-alive, so pings come 3 s after its
    // last frame, and the sweep may even catch the channel between its
    // connect and the first request: a ping is allowed before any frame.
    const std::string ping = frame_bytes(CMD_PING, "");
    std::size_t pings = 0;
    auto next_frame = [&] {
        std::string f;
        while ((f = kt::read_frame(conn)) == ping)
            ++pings;
        return f;
    };
    EXPECT_EQ(next_frame(), frame_bytes(CMD_GET_SERVER_INFO, GET_SERVER_INFO_BODY));
    EXPECT_STREQ(computerName, "PC1");
    kt::send_all(conn,
                 kt::server_frame(CMD_GET_SERVER_INFO,
                                  kt::server_info_body({kt::device_xml("01020304", "pluged", "", 6001)})));
    auto wait_notify = [&](std::size_t n) {
        for (int i = 0; i < 500 && notify.count(32868, NOTIFY_CHANGED) < n; ++i)
            notify.pump(10);
        return notify.count(32868, NOTIFY_CHANGED) >= n;
    };
    ASSERT_TRUE(wait_notify(1));

    _KOLU_SERVER list[8];
    ASSERT_EQ(KOLUGetServerList(list, 8), 1);
    EXPECT_EQ(list[0].id.ip, server_ip);
    EXPECT_STREQ(list[0].id.name, "fake box");
    EXPECT_EQ(list[0].id.pid, PID);
    EXPECT_EQ(list[0].id.vid, 4660);
    EXPECT_EQ(std::memcmp(list[0].id.hwID, "\xa1\xa2\xa3\xa4\xa5\xa6", 6), 0);
    EXPECT_EQ(list[0].infoValid, 1);
    ASSERT_EQ(list[0].deviceCount, 1);
    EXPECT_EQ(list[0].devices[0].server, &list[0]);
    uint32_t id = list[0].devices[0].deviceID;
    EXPECT_EQ(KOLUGetPerformanceResult(server_ip), 0);
    EXPECT_EQ(KOLUGetPerformanceResult(server_ip ^ 0x00FF0000u), -1);

    // Import: the request, the accepted response, the tunnel.
    int starts = fake_tunnel::starts.load();
    EXPECT_EQ(KOLUImportDevice(server_ip, id), 0);
    EXPECT_EQ(next_frame(), frame_bytes(CMD_IMPORT, import_request_body("PC1", id, 0x17E9, 0x0206)));
    ASSERT_TRUE(wait_notify(2));
    kt::send_all(conn,
                 kt::server_frame(CMD_IMPORT, "<importResponse><deviceID type=\"hex\">01020304</deviceID>"
                                              "<port type=\"int\">7000</port></importResponse>"));
    for (int i = 0; i < 500 && fake_tunnel::starts.load() == starts; ++i)
        os_sleep_ms(10);
    EXPECT_EQ(fake_tunnel::starts.load(), starts + 1);
    EXPECT_EQ(fake_tunnel::last_port.load(), 7000);

    // A release request from another host reaches us synchronously.
    kt::send_all(conn,
                 kt::server_frame(CMD_UNIMPORT, "<unimport><hostName>LAPTOP</hostName>"
                                                "<deviceID type=\"hex\">01020304</deviceID></unimport>"));
    for (int i = 0; i < 500 && notify.count(32868, NOTIFY_UNIMPORT_REQUEST) == 0; ++i)
        notify.pump(10);
    ASSERT_EQ(notify.count(32868, NOTIFY_UNIMPORT_REQUEST), 1u);
    EXPECT_EQ(notify.got.back().text.substr(0, 19), "LAPTOP\nLiving room\n");

    EXPECT_EQ(KOLUUnimportDevice(server_ip, id), 0);
    EXPECT_EQ(next_frame(), frame_bytes(CMD_GET_SERVER_INFO, GET_SERVER_INFO_BODY));
    ASSERT_TRUE(wait_notify(3));

    // The first scan sends two requests; a scan asked for while it runs
    // starts nothing, the next one after its end sends the next two.
    for (int i = 0; i < 200 && discovery.seqs().size() < 3; ++i) {
        EXPECT_EQ(KOLUManualScan(), 0);
        notify.pump(50);
    }
    for (int i = 0; i < 500 && discovery.seqs().size() < 4; ++i)
        notify.pump(10);
    EXPECT_EQ(discovery.seqs(),
              (std::vector<uint16_t>{seq, static_cast<uint16_t>(seq + 1), static_cast<uint16_t>(seq + 2),
                                     static_cast<uint16_t>(seq + 3)}));
    EXPECT_EQ(KOLUGetServerList(list, 8), 1);
    EXPECT_EQ(testlog::count("server gone!\n"), 0u);

    EXPECT_EQ(KOLUClose(), 0);
    // Only refreshes of the rescans (and keep-alives) are left, then the
    // channel ends. The test lasts a few seconds: a ping for every 3 s of
    // silence at most, never a burst.
    for (std::string f; !(f = next_frame()).empty();)
        EXPECT_EQ(f, frame_bytes(CMD_GET_SERVER_INFO, GET_SERVER_INFO_BODY));
    EXPECT_LE(pings, 3u);
    EXPECT_EQ(KOLUGetServerList(list, 8), 0);
    sock_close(conn);
}

// The server forwards a release request at the very moment the caller
// closes: the control thread is inside its synchronous notification to the
// caller's window. Either that window belongs to the thread that now waits
// in KOLUClose, which answers from inside the close; or its thread waits
// for another thread that closes, and answers nothing until the close has
// returned, so the notification must stop waiting for it.
TEST(Library, CloseWhileAReleaseRequestWaitsForTheCaller)
{
    if (!driver_available())
        GTEST_SKIP() << "no hub driver in this environment";
    ASSERT_TRUE(kt::private_netns());
    struct Case {
        const char* name;
        bool closed_by_another_thread;
        const char* log_line;
    };
    const Case cases[] = {
        {"the window's thread closes", false, nullptr},
        {"the window's thread waits for the closing thread", true,
         "handle_unimport_req: closing, caller did not answer!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testlog::clear();
        fake_server server;
        ASSERT_NE(server.control.fd, SOCK_INVALID)
            << "TCP port 21827 of " << kt::dotted(server.ip) << " is taken";
        kt::recorder notify;
        ASSERT_EQ(KOLUOpen(notify.w, 32868, PID, 0), 0);
        sock_t conn = server.control.accept(10);
        ASSERT_NE(conn, SOCK_INVALID);
        const std::string ping = frame_bytes(CMD_PING, "");
        std::string first;
        while ((first = kt::read_frame(conn)) == ping) {
        }
        EXPECT_EQ(first, frame_bytes(CMD_GET_SERVER_INFO, GET_SERVER_INFO_BODY));
        kt::send_all(conn, kt::server_frame(CMD_GET_SERVER_INFO, kt::server_info_body({kt::device_xml(
                                                                     "01020304", "imported", "PC1", 6001)})));
        for (int i = 0; i < 500 && notify.count(32868, NOTIFY_CHANGED) == 0; ++i)
            notify.pump(10);
        ASSERT_EQ(notify.count(32868, NOTIFY_CHANGED), 1u);

        kt::send_all(conn,
                     kt::server_frame(CMD_UNIMPORT, "<unimport><hostName>LAPTOP</hostName>"
                                                    "<deviceID type=\"hex\">01020304</deviceID></unimport>"));
        // Nothing is answered until the notification waits for this thread.
        for (int i = 0; i < 1000 && !msgwin_send_waiting(); ++i)
            os_sleep_ms(5);
        ASSERT_TRUE(msgwin_send_waiting());

        // A close that hangs cannot be failed from this thread: a watchdog
        // ends the program, far beyond the time the close takes.
        std::mutex mu;
        std::condition_variable cv;
        bool closed = false;
        std::thread watchdog([&] {
            std::unique_lock lk(mu);
            if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return closed; })) {
                std::fprintf(stderr, "KOLUClose has not returned after 20 s: the close hangs (%s)\n", c.name);
                std::fflush(stderr);
                std::_Exit(1);
            }
        });
        if (c.closed_by_another_thread) {
            int rc = -1;
            std::thread closer([&] { rc = KOLUClose(); });
            closer.join(); // this thread answers nothing meanwhile
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_EQ(KOLUClose(), 0);
        }
        {
            std::lock_guard lk(mu);
            closed = true;
        }
        cv.notify_all();
        watchdog.join();
        if (c.log_line) {
            EXPECT_TRUE(testlog::contains(c.log_line));
        } else {
            // The request was answered from inside the close.
            ASSERT_EQ(notify.count(32868, NOTIFY_UNIMPORT_REQUEST), 1u);
            EXPECT_EQ(notify.got.back().text.substr(0, 7), "LAPTOP\n");
        }
        sock_close(conn);
    }
}
