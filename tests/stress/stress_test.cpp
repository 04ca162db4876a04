// The library's lifecycle as users stress it, through its exports against
// the in-process simulated server, the test hub's host side playing the PC:
// open and close while a scan runs, close or unimport mid-transfer, the
// server's data side reset or the whole server stopped mid-transfer. Every
// close must come back, unplug the device and leave no thread behind (the
// sanitizers check the leaks at exit).
#include "kolu.h"
#include "softhub/host/softhub_host.h"
#include "tests/chain/chain_disk.h"
#include "tests/chain/chain_pc.h"
#include "tests/chain/chain_sim.h"
#include "tests/common/threads.h"
#include "tests/common/wait.h"
#include "tests/core/kolu_test_support.h"
#include "tests/relay/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace softhub;
using chain::CHUNK;
using chain::Disk;
using chain::Reader;
using chain::XFER_MS;
using clk = std::chrono::steady_clock;

namespace {

constexpr uint32_t WAIT_MS = 20000;
// Generous: a close or unimport waits for threads, never for a protocol time-out.
constexpr auto CLOSE_BOUND = std::chrono::seconds(10);
const uint8_t DEVICE_ID_BYTES[4] = {0x01, 0x02, 0x03, 0x04};

std::string config(uint16_t port)
{
    return chain::storage_server_config("stress-box", port, "16M");
}

template <class Pred> bool wait_until(Pred pred, uint32_t ms = WAIT_MS)
{
    return common::wait_until(pred, ms);
}

class Stress : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kt::private_netns());
        port = chain::free_udp_port();
        ASSERT_NE(port, 0);
        host = host_open();
        ASSERT_NE(host, nullptr);
        ASSERT_EQ(host_reset(host), HUB_OK);
        pc = std::make_unique<chain::PcHost>();
        notify = std::make_unique<kt::recorder>();
    }
    void TearDown() override
    {
        close();
        notify.reset();
        pc.reset();
        link.reset();
        server.reset();
        if (host) {
            host_reset(host);
            host_close(host);
        }
    }

    // With via_relay the data port is a relay's, forwarding to the
    // listener on a port of its own, so the test can silence the link.
    void start_server(bool via_relay = false)
    {
        chain::Server::ListenPort listen;
        uint16_t hidden = 0;
        if (via_relay) {
            hidden = chain::free_udp_port();
            ASSERT_NE(hidden, port);
            listen = [hidden](int, uint16_t) { return hidden; };
        }
        server = std::make_unique<chain::Server>(config(port), listen);
        ASSERT_TRUE(server->ok()) << server->error();
        if (via_relay) {
            relay::Options o;
            o.listen_port = port;
            o.server_port = hidden;
            link = relay::Relay::start(o);
            ASSERT_TRUE(link);
        }
    }
    void open()
    {
        ASSERT_EQ(KOLUOpen(notify->w, chain::NOTIFY_MSG, 3000, 0), 0);
        opened = true;
    }
    // KOLUClose within the bound; false when it took longer.
    bool close()
    {
        if (!opened)
            return true;
        opened = false;
        auto t0 = clk::now();
        EXPECT_EQ(KOLUClose(), 0);
        return clk::now() - t0 < CLOSE_BOUND;
    }
    // The device's status in the server list, -1 when not listed.
    int find_device() { return chain::listed_status(chain::device_id(DEVICE_ID_BYTES), &server_ip); }
    bool found_free()
    {
        return wait_until([&] {
            notify->pump(0);
            return find_device() == KOLU_DEV_PLUGED;
        });
    }
    bool settled_free() { return chain::settled_free(*notify, chain::device_id(DEVICE_ID_BYTES), WAIT_MS); }
    int hub_devices()
    {
        HubDeviceInfo d[HUB_MAX_DEVICES];
        return host_devices(host, d, HUB_MAX_DEVICES);
    }
    // Imported, plugged into the hub and enumerated.
    void import()
    {
        device_id = chain::device_id(DEVICE_ID_BYTES);
        ASSERT_EQ(KOLUImportDevice(server_ip, device_id), 0);
        UsbEnumeration e;
        ASSERT_TRUE(chain::plug_disk(host, WAIT_MS, &disk, &e)) << "the device did not come up in the hub";
        ASSERT_EQ(e.interfaces.size(), 1u);
        ASSERT_TRUE(wait_until([&] { return find_device() == KOLU_DEV_IMPORTED; }));
    }
    // A transfer is under way from the host side.
    std::unique_ptr<Reader> transfer()
    {
        auto r = std::make_unique<Reader>(disk);
        EXPECT_TRUE(wait_until([&] { return r->done.load() >= 2 * CHUNK || r->failed; }));
        EXPECT_FALSE(r->failed.load());
        return r;
    }
    // The transfer under way when the device went fails by itself: its
    // thread may be between two reads when the device goes, and a stop
    // asked for then would end it without a failed read.
    bool transfer_failed(Reader& r)
    {
        const bool failed = wait_until([&] { return r.failed.load(); });
        r.join();
        return failed;
    }
    // Every thread the library started has ended (the server's serving
    // threads end with their tunnels, so allow them a moment).
    bool threads_back_to(int baseline)
    {
        return wait_until([&] { return common::thread_count() <= baseline; }, 5000);
    }

    void open_close_rounds(int rounds);

    std::unique_ptr<chain::Server> server;
    std::unique_ptr<relay::Relay> link;
    std::unique_ptr<chain::PcHost> pc;
    std::unique_ptr<kt::recorder> notify;
    Host* host = nullptr;
    bool opened = false;
    uint16_t port = 0;
    uint32_t server_ip = 0;
    uint32_t device_id = 0;
    Disk disk{};
};

void Stress::open_close_rounds(int rounds)
{
    start_server();
    const int baseline = common::thread_count();
    std::mt19937 rng(1234);
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        open();
        // Close at a random moment: before the window exists, mid-scan, or
        // after the server was found; with extra scans asked for on the way.
        const int wait_ms = int(rng() % 1000);
        const auto until = clk::now() + std::chrono::milliseconds(wait_ms);
        bool listed = false; // the control window exists once a server is listed
        while (clk::now() < until) {
            // Before the window exists there is nothing to scan for (-1).
            if (rng() % 4 == 0 && KOLUManualScan() != 0) {
                EXPECT_FALSE(listed) << "no scan once running";
            }
            notify->pump(uint32_t(rng() % 50));
            listed = listed || find_device() >= 0;
        }
        if (rng() % 2)
            KOLUManualScan(); // a scan starting just as the close arrives
        ASSERT_TRUE(close()) << "KOLUClose hung after " << wait_ms << " ms";
        ASSERT_TRUE(threads_back_to(baseline))
            << common::thread_count() << " threads, " << baseline << " before";
        EXPECT_EQ(hub_devices(), 0);
    }
    // The library still works after all that.
    open();
    ASSERT_TRUE(found_free());
}

TEST_F(Stress, OpenCloseWhileScanning)
{
    open_close_rounds(20);
}

TEST_F(Stress, DISABLED_OpenCloseSoak)
{
    open_close_rounds(500);
}

TEST_F(Stress, CloseMidTransfer)
{
    start_server();
    const int baseline = common::thread_count();
    open();
    ASSERT_TRUE(found_free());
    import();
    auto reader = transfer();
    ASSERT_TRUE(close()) << "KOLUClose hung mid-transfer";
    EXPECT_EQ(hub_devices(), 0) << "unplugged";
    auto t0 = clk::now();
    EXPECT_TRUE(transfer_failed(*reader));
    EXPECT_LT(clk::now() - t0, CLOSE_BOUND) << "the host's transfer ended with the device";
    reader.reset();
    EXPECT_TRUE(threads_back_to(baseline)) << common::thread_count() << " threads, " << baseline << " before";

    // Open again: the server freed the device and it imports anew.
    open();
    ASSERT_TRUE(settled_free());
    import();
    transfer();
}

TEST_F(Stress, ImportUnimportAgain)
{
    start_server();
    open();
    ASSERT_TRUE(found_free());
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(import());
        std::vector<uint8_t> buf(CHUNK), back(CHUNK);
        chain::fill(uint64_t(i) * 77, buf);
        ASSERT_TRUE(disk.rw(false, uint64_t(i) * CHUNK, buf.data(), CHUNK));
        ASSERT_TRUE(disk.rw(true, uint64_t(i) * CHUNK, back.data(), CHUNK));
        EXPECT_EQ(back, buf);
        std::unique_ptr<Reader> reader;
        if (i % 2)
            reader = transfer(); // every other round unimports mid-transfer
        auto t0 = clk::now();
        EXPECT_EQ(KOLUUnimportDevice(server_ip, device_id), 0);
        EXPECT_LT(clk::now() - t0, CLOSE_BOUND);
        EXPECT_EQ(hub_devices(), 0);
        reader.reset();
        ASSERT_TRUE(settled_free());
    }
}

// KOLUClose at random moments of an import: before the request is
// answered, while the tunnel comes up, while the hub enumerates.
TEST_F(Stress, CloseWhileImporting)
{
    start_server();
    const int baseline = common::thread_count();
    std::mt19937 rng(99);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        open();
        ASSERT_TRUE(settled_free());
        device_id = chain::device_id(DEVICE_ID_BYTES);
        ASSERT_EQ(KOLUImportDevice(server_ip, device_id), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
        ASSERT_TRUE(close()) << "KOLUClose hung during the import";
        EXPECT_EQ(hub_devices(), 0) << "unplugged";
        ASSERT_TRUE(threads_back_to(baseline))
            << common::thread_count() << " threads, " << baseline << " before";
    }
}

// The data link vanishes mid-transfer while the control channel stays up
// (the relay in between is gone, its port closed): the tunnel gives up,
// the device is unplugged, and the close that follows is prompt.
TEST_F(Stress, DataLinkGoneMidTransfer)
{
    start_server(true);
    open();
    ASSERT_TRUE(found_free());
    import();
    auto reader = transfer();
    link.reset();
    EXPECT_TRUE(wait_until([&] { return hub_devices() == 0; })) << "unplugged";
    EXPECT_TRUE(transfer_failed(*reader));
    ASSERT_TRUE(close());
    EXPECT_EQ(hub_devices(), 0);
}

// The server's side goes away mid-transfer: the import disappears, the
// device is unplugged, and once the server is back the device imports again.
struct Loss {
    const char* name;
    bool whole_server; // stop the server; otherwise reset the data side only
};

// Names the case in test listings (not the raw bytes of the record).
void PrintTo(const Loss& c, std::ostream* os)
{
    *os << c.name;
}

class ServerLoss : public Stress, public ::testing::WithParamInterface<Loss> {};

TEST_P(ServerLoss, ImportDisappearsAndComesBack)
{
    start_server();
    open();
    ASSERT_TRUE(found_free());
    import();
    auto reader = transfer();
    if (GetParam().whole_server) {
        server.reset();
    } else {
        // Listed as unplugged: the server resets the holder's tunnel.
        EXPECT_EQ(server->command("unplug 01020304"), "ok\n");
    }
    EXPECT_TRUE(wait_until([&] { return hub_devices() == 0; })) << "unplugged";
    EXPECT_TRUE(transfer_failed(*reader));
    // A stopped server's channel has ended and the server is no longer
    // listed. Until the library has handled that end (late on a loaded
    // machine) the old entry may still list the device, as free since the
    // tunnel ended: it must not pass for the restarted server below.
    const bool whole = GetParam().whole_server;
    EXPECT_TRUE(wait_until([&] {
        notify->pump(0);
        const int status = find_device();
        return whole ? status == -1 : status != KOLU_DEV_IMPORTED && status != KOLU_DEV_IMPORTING;
    })) << (whole ? "the server is gone" : "the import is gone");

    if (whole) {
        start_server();
        EXPECT_EQ(KOLUManualScan(), 0);
    } else {
        EXPECT_EQ(server->command("plug 01020304"), "ok\n");
    }
    // Found again (a scan every few seconds until then).
    ASSERT_TRUE(wait_until([&] {
        notify->pump(0);
        if (find_device() == KOLU_DEV_PLUGED)
            return true;
        KOLUManualScan();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
    }));
    ASSERT_TRUE(settled_free());
    import();
    std::vector<uint8_t> buf(CHUNK), back(CHUNK);
    chain::fill(999, buf);
    ASSERT_TRUE(disk.rw(false, 3 * CHUNK, buf.data(), CHUNK));
    ASSERT_TRUE(disk.rw(true, 3 * CHUNK, back.data(), CHUNK));
    EXPECT_EQ(back, buf);
    ASSERT_TRUE(close());
    EXPECT_EQ(hub_devices(), 0);
}

INSTANTIATE_TEST_SUITE_P(Losses, ServerLoss,
                         ::testing::Values(Loss{"DataSideReset", false}, Loss{"ServerStopped", true}));

} // namespace
