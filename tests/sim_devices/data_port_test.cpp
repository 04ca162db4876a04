// The simulated server's data port over many tunnels, as a server up for
// weeks sees them: the holder's tunnel is accepted, ends (reset by the
// server or by the PC), and the next one comes; what the port keeps of the
// tunnels that ended stays bounded.
#include "sim/devices/data_port.h"
#include "tests/common/loopback.h"
#include "tests/common/wait.h"
#include "tests/sim_devices/urb_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>

namespace {

struct Events final : SimDataSideEvents {
    std::atomic<int> up{0}, down{0};
    void tunnel_up(int, uint64_t) override { ++up; }
    void tunnel_down(int, uint64_t) override { ++down; }
};

TEST(DataPort, TunnelAfterTunnelKeepsOnlyTheLiveServingThread)
{
    Events events;
    sim::RudpDataSide side(0, events, nullptr);
    const uint16_t port = common::free_udp_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(side.open("127.0.0.1", port));
    side.granted(SimGrant{"PC1", htonl(INADDR_LOOPBACK), 1});
    constexpr int TUNNELS = 12;
    for (int i = 0; i < TUNNELS; ++i) {
        SCOPED_TRACE("tunnel " + std::to_string(i));
        devtest::PcSide pc(port);
        ASSERT_TRUE(pc.connected());
        ASSERT_TRUE(common::wait_until([&] { return events.up == i + 1; }, 5000));
        side.reset_tunnel(); // from the server's side: the PC sees its tunnel end
        EXPECT_TRUE(pc.wait_ended(5000));
        ASSERT_TRUE(common::wait_until([&] { return events.down == i + 1; }, 5000));
        // The tunnels before this one have been joined; this one's thread
        // goes when the next tunnel comes or the port closes.
        EXPECT_LE(side.serving_threads(), 2);
    }
    EXPECT_EQ(side.accepted(), TUNNELS);
}

} // namespace
