// The server thread against a fake server on loopback TCP port 21827:
// connect, frames in both directions, keep-alive, performance data, and
// every way the channel ends.
#include "kolu/control/control.h"
#include "kolu/control/frame.h"
#include "kolu/core/library.h"
#include "kolu/discovery/discovery.h"
#include "tests/common/log_capture.h"
#include "tests/core/kolu_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const std::string GET_INFO = std::string("\x66\x66\x65\x00\x00\x10", 6) + "<getServerInfo/>";
const std::string PING = std::string("\x66\x66\x6A\x00\x00\x00", 6);

struct ServerThread : ::testing::Test {
    kt::control_harness h;
    uint32_t ip = kt::random_loopback();
    kt::listener server{ip, CONTROL_PORT};
    sock_t conn = SOCK_INVALID;
    server_entry* se = nullptr;

    void SetUp() override
    {
        ASSERT_NE(server.fd, SOCK_INVALID);
        testlog::clear();
    }
    void TearDown() override
    {
        if (conn != SOCK_INVALID)
            sock_close(conn);
    }

    // The scan reports the server; its thread connects and asks for the
    // server information.
    void discover()
    {
        MIRO_SERVER_ID id{};
        id.ip = ip;
        std::memcpy(id.hwID, "\x00\x11\x22\x33\x44\x55", 6);
        std::strcpy(id.name, "box");
        msgwin_send(h.control, WM_SCAN_EVENT, SCAN_NEW_SERVER, reinterpret_cast<intptr_t>(&id));
        se = find_server(ip);
        ASSERT_NE(se, nullptr);
        conn = server.accept();
        ASSERT_NE(conn, SOCK_INVALID);
        ASSERT_TRUE(h.run_until([&] { return se->connected.load() == 1; }, 5000));
        ASSERT_TRUE(h.run_until([&] { return kt::quiet(conn, 0) == false; }, 5000));
        EXPECT_EQ(kt::read_frame(conn), GET_INFO);
    }

    // Pumps while waiting: the server thread reports by synchronous messages.
    bool wait_log(const std::string& line, uint32_t ms = 10000)
    {
        return h.run_until([&] { return testlog::contains(line); }, ms);
    }

    bool wait_removed()
    {
        return h.run_until([&] { return find_server(ip) == nullptr; }, 10000);
    }
};

} // namespace

TEST_F(ServerThread, ServerInformationReachesTheSnapshot)
{
    discover();
    char up[64];
    std::snprintf(up, sizeof up, "server_thread: up (0x%08x)\n", ip);
    EXPECT_TRUE(testlog::contains(up));
    kt::send_all(conn, kt::server_frame(CMD_GET_SERVER_INFO,
                                        kt::server_info_body({kt::device_xml("01020304", "pluged")})));
    ASSERT_TRUE(h.run_until([&] { return h.notifications() == 1; }, 5000));
    _KOLU_SERVER list[2];
    ASSERT_EQ(msgwin_send(h.control, WM_GET_SERVER_LIST, reinterpret_cast<uintptr_t>(list), 2), 1);
    EXPECT_EQ(list[0].infoValid, 1);
    EXPECT_EQ(list[0].id.ip, ip);
    ASSERT_EQ(list[0].deviceCount, 1);
    EXPECT_EQ(list[0].devices[0].server, &list[0]);

    // A rescan that finds it again refreshes it and lists it once.
    MIRO_SERVER_ID again = se->info.id;
    msgwin_send(h.control, WM_SCAN_EVENT, SCAN_NEW_SERVER, reinterpret_cast<intptr_t>(&again));
    EXPECT_EQ(kt::read_frame(conn), GET_INFO);
    EXPECT_EQ(msgwin_send(h.control, WM_GET_SERVER_LIST, reinterpret_cast<uintptr_t>(list), 2), 1);
}

TEST_F(ServerThread, EveryFrameCountsAsTrafficAndEmptyBodiesAreHandedOver)
{
    discover();
    se->missed_pings.store(2);
    kt::send_all(conn, kt::server_frame(CMD_PING, ""));
    kt::send_all(conn, kt::server_frame('f', ""));
    ASSERT_TRUE(h.run_until([] { return testlog::contains("handle_kolu_rsp: unknown command!\n"); }, 5000));
    EXPECT_EQ(se->missed_pings.load(), 0);
}

TEST_F(ServerThread, SilentServerIsClosedByTheKeepAliveSweep)
{
    discover();
    // The sweep with the clock passed in: pings at 3, 6 and 9 s after the
    // channel came up, the close at 12 s.
    uint32_t t0 = se->next_ping.load() - 3000;
    keep_alive_sweep(t0 + 2999);
    EXPECT_TRUE(kt::quiet(conn, 50));
    for (int i = 1; i <= 3; ++i) {
        keep_alive_sweep(t0 + 3000 * static_cast<uint32_t>(i));
        EXPECT_EQ(kt::read_n(conn, 6), PING) << i;
        EXPECT_EQ(se->missed_pings.load(), i);
    }
    EXPECT_FALSE(testlog::contains("server keep alive timeout !\n"));
    keep_alive_sweep(t0 + 12000);
    EXPECT_TRUE(testlog::contains("server keep alive timeout !\n"));
    EXPECT_TRUE(testlog::contains("ping: send failed!\n")); // the fourth ping on the closed channel
    ASSERT_TRUE(wait_removed());
    EXPECT_EQ(h.notifications(), 1u);
}

TEST_F(ServerThread, ClosingTheChannelEndsTheThreadOnce)
{
    discover();
    msgwin_send(h.control, WM_SCAN_EVENT, SCAN_FINISHED, 0); // not found by the (absent) scan: gone
    EXPECT_TRUE(testlog::contains("server gone!\n"));
    EXPECT_EQ(find_server(ip), nullptr);
    EXPECT_EQ(kt::read_n(conn, 1, 5000), ""); // the server sees the channel end
    ASSERT_TRUE(wait_log("server_thread: down\n"));
    h.run_until([] { return false; }, 200);
    EXPECT_EQ(testlog::count("server_thread: down\n"), 1u);
    EXPECT_EQ(h.notifications(), 2u); // the sweep's and the thread's end
}

TEST_F(ServerThread, ServerThatClosesIsRemoved)
{
    discover();
    kt::send_all(conn, std::string("\x66\x66\x65\x00\x00\x20<getServerInfoResponse>", 29)); // cut short
    sock_close(conn);
    conn = SOCK_INVALID;
    ASSERT_TRUE(wait_removed());
    EXPECT_TRUE(wait_log("server_thread: down\n"));
    EXPECT_EQ(h.notifications(), 1u);
}

TEST_F(ServerThread, OversizedFrameEndsTheChannel)
{
    discover();
    std::string header(6, '\0');
    frame_header_pack(reinterpret_cast<uint8_t*>(header.data()), CMD_GET_SERVER_INFO, 0,
                      static_cast<uint16_t>(FRAME_MAX_BODY + 1));
    kt::send_all(conn, header + std::string(FRAME_MAX_BODY + 1, 'x'));
    ASSERT_TRUE(wait_removed());
    EXPECT_TRUE(testlog::contains("server_thread: frame too long! len=8186\n"));
    EXPECT_EQ(se->info.infoValid, 0) << "nothing of it was parsed";
}

TEST_F(ServerThread, LargestBodyIsParsed)
{
    discover();
    std::string body = kt::server_info_body({kt::device_xml("01020304", "pluged")});
    body += std::string(FRAME_MAX_BODY - body.size(), ' ');
    kt::send_all(conn, kt::server_frame(CMD_GET_SERVER_INFO, body));
    ASSERT_TRUE(h.run_until([&] { return h.notifications() == 1; }, 5000));
    EXPECT_EQ(se->info.deviceCount, 1);
}

TEST_F(ServerThread, PerformanceDataIsTimed)
{
    discover();
    msgwin_send(h.control, WM_PERF_TEST, ip, 64);
    kt::read_frame(conn);
    EXPECT_EQ(msgwin_send(h.control, WM_PERF_RESULT, ip, 0), -1);
    kt::send_all(conn, std::string("\x66\x66\x6B\x00\x00\x40", 6)); // 64 units of 1024 bytes
    kt::send_all(conn, std::string(64 * 1024, 'p'));
    ASSERT_TRUE(h.run_until([&] { return se->perf_running.load() == 0; }, 10000));
    int bps = static_cast<int>(msgwin_send(h.control, WM_PERF_RESULT, ip, 0));
    // A rate in whole kbit/s, also when the data came quicker than the tick
    // count steps (never the -1 of a test that did not complete).
    EXPECT_TRUE(bps > 0 && bps % 1000 == 0) << bps;
    EXPECT_EQ(testlog::count_prefix(">> "), 1u);

    // With the data held back for a while the rate is the data size over
    // that time: 128 units of 1024 bytes = 1048576 bits, whole kbit/s per
    // millisecond. The library's elapsed time lies between the moment the
    // data was sent and the moment the test saw the end, both counted from
    // the library's own start (same clock, so no tight limit is needed).
    se->perf_start.store(0);
    msgwin_send(h.control, WM_PERF_TEST, ip, 128);
    kt::read_frame(conn);
    kt::send_all(conn, std::string("\x66\x66\x6B\x00\x00\x80", 6));
    ASSERT_TRUE(h.run_until([&] { return se->perf_start.load() != 0; }, 10000));
    const uint32_t start = se->perf_start.load();
    os_sleep_ms(300); // the controlled part of the elapsed time
    const uint32_t sent = os_tick_ms();
    kt::send_all(conn, std::string(128 * 1024, 'p'));
    // The data needs no message to the control thread: a fine poll keeps
    // the upper bound close.
    for (int i = 0; i < 10000 && se->perf_running.load(); ++i)
        os_sleep_ms(1);
    const uint32_t seen = os_tick_ms();
    ASSERT_EQ(se->perf_running.load(), 0);
    ASSERT_GT(sent - start, 0u);
    const int lowest = static_cast<int>(128u * 8192u / (seen - start) * 1000u);
    const int highest = static_cast<int>(128u * 8192u / (sent - start) * 1000u);
    bps = static_cast<int>(msgwin_send(h.control, WM_PERF_RESULT, ip, 0));
    EXPECT_GE(bps, lowest);
    EXPECT_LE(bps, highest);
    EXPECT_EQ(bps % 1000, 0) << bps;

    // An empty test completes at once; the channel stays up.
    msgwin_send(h.control, WM_PERF_TEST, ip, 0);
    kt::read_frame(conn);
    kt::send_all(conn, std::string("\x66\x66\x6B\x00\x00\x00", 6));
    ASSERT_TRUE(h.run_until([&] { return se->perf_running.load() == 0; }, 5000));
    EXPECT_EQ(msgwin_send(h.control, WM_PERF_RESULT, ip, 0), 0);
    kt::send_all(conn, kt::server_frame(CMD_GET_SERVER_INFO, kt::server_info_body({})));
    ASSERT_TRUE(h.run_until([&] { return h.notifications() == 1; }, 5000));
}

TEST_F(ServerThread, StalledPerformanceDataEndsTheChannel)
{
    discover();
    msgwin_send(h.control, WM_PERF_TEST, ip, 10);
    kt::read_frame(conn);
    kt::send_all(conn, std::string("\x66\x66\x6B\x00\x00\x0A", 6) + std::string(3000, 'p'));
    ASSERT_TRUE(wait_log(">> performance test timeout( or error). ret=0\n"));
    ASSERT_TRUE(wait_removed());
    EXPECT_TRUE(testlog::contains(">> -1 bps\n"));
}

TEST_F(ServerThread, NoServerListening)
{
    MIRO_SERVER_ID id{};
    id.ip = kt::random_loopback();
    msgwin_send(h.control, WM_SCAN_EVENT, SCAN_NEW_SERVER, reinterpret_cast<intptr_t>(&id));
    ASSERT_TRUE(h.run_until([&] { return find_server(id.ip) == nullptr; }, 10000));
    EXPECT_TRUE(testlog::contains("server_thread: connect error!\n"));
    EXPECT_EQ(h.notifications(), 1u);
}

// A server whose channel ends while the scan that found it still runs (a
// receiver box that reboots just after it answered): that scan reports a
// server once only and would pass over the box's answers once it is back,
// so it scans again when it has finished, and the box is connected anew.
TEST(ServerRestart, ChannelLostDuringTheScanThatFoundItIsFoundAgain)
{
    ASSERT_TRUE(kt::private_netns());
    testlog::clear();
    kt::control_harness h;
#ifdef _WIN32
    // Wine sends every loopback datagram from 127.0.0.1: the box is found there.
    uint8_t own[4] = {127, 0, 0, 1};
    uint32_t ip;
    std::memcpy(&ip, own, sizeof ip);
#else
    const uint32_t ip = kt::random_loopback();
#endif
    kt::listener box{ip, CONTROL_PORT};
    ASSERT_NE(box.fd, SOCK_INVALID);
    const int pid = 6000 + static_cast<int>(kt::random_loopback() >> 24) % 999; // our requests only
    kt::responder discovery(ip, "<discover><pid type=\"int\">" + std::to_string(pid) + "</pid>",
                            [&](uint16_t) {
                                return std::vector<std::string>{
                                    kt::discover_reply(kt::discover_response("box", "0a0b0c0d0e0f", pid))};
                            });
    // One local address besides 127.0.0.1: a scan lasts about two seconds.
    uint8_t from[4] = {127, 0, 0, 2};
    std::vector<uint32_t> local(1);
    std::memcpy(&local[0], from, sizeof from);
    // Ends the scans before the harness goes, whatever the test's outcome.
    struct scans {
        explicit scans(const std::vector<uint32_t>& local) { discovery_set_local_addresses(&local); }
        ~scans()
        {
            MIRO_Cleanup();
            discovery_set_local_addresses(nullptr);
        }
    } scanning(local);
    MIRO_Init(pid, 0, h.control, WM_SCAN_EVENT);

    ASSERT_EQ(MIRO_ManualScan(), 0);
    ASSERT_TRUE(h.run_until([&] { return find_server(ip) != nullptr; }, 5000));
    sock_t first = box.accept();
    ASSERT_NE(first, SOCK_INVALID);
    sock_close(first); // the box goes away at once
    ASSERT_TRUE(h.run_until([&] { return find_server(ip) == nullptr; }, 5000));

    // Back by the scan's second run, well within a scan after this one.
    ASSERT_TRUE(h.run_until([&] { return find_server(ip) != nullptr; }, 6000))
        << "the box was not found again";
    sock_t second = box.accept();
    EXPECT_NE(second, SOCK_INVALID) << "no new channel";
    EXPECT_EQ(testlog::count("scan_thread: a server found by this scan lost its channel, scanning again\n"),
              1u);
    if (second != SOCK_INVALID)
        sock_close(second);
}
