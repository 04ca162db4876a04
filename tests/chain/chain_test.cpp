// The whole chain through the library's exports: the library finds the
// simulated server by discovery, imports its mass-storage device with
// KOLUImportDevice, and the test plays the PC's USB stack on the test hub's
// host side: it enumerates the device and writes and reads the disk with
// SCSI commands over bulk-only transport. Directly on loopback and through
// an impairment relay that drops datagrams.
//
// Built twice: test_chain (in ctest) and, with CHAIN_LONG, test_chain_long
// (64 MiB through the lossy link; run by hand).
#include "kolu.h"
#include "kolu/tunnel/ah.h"
#include "kolu/tunnel/urb.h"
#include "sim/devices/mass_storage.h"
#include "softhub/host/softhub_host.h"
#include "softhub/tool/msc_disk.h"
#include "tests/chain/chain_disk.h"
#include "tests/chain/chain_pc.h"
#include "tests/chain/chain_sim.h"
#include "tests/common/log_capture.h"
#include "tests/common/sha256.h"
#include "tests/common/wait.h"
#include "tests/core/kolu_test_support.h"
#include "tests/relay/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace softhub;
using chain::CHUNK;
using chain::Disk;
using chain::fill;
using chain::XFER_MS;

namespace {

#if defined(CHAIN_LONG)
constexpr uint64_t DIRECT_BYTES = 64ull << 20;
constexpr uint64_t LOSSY_BYTES = 64ull << 20;
#else
constexpr uint64_t DIRECT_BYTES = 64ull << 20;
constexpr uint64_t LOSSY_BYTES = 4ull << 20;
#endif
constexpr uint32_t WAIT_MS = 20000;

const uint8_t DEVICE_ID_BYTES[4] = {0x01, 0x02, 0x03, 0x04};
const uint8_t AUDIO_ID_BYTES[4] = {0xDD, 0xCC, 0xBB, 0xAA}; // the device the library paces

std::string config(uint16_t port, uint16_t audio_port)
{
    return chain::storage_server_config("chain-box", port, "64M") +
           "device ddccbbaa\n"
           "    idVendor 0d8c\n"
           "    idProduct 0014\n"
           "    manufacturer Example Audio\n"
           "    product USB speaker\n"
           "    port " +
           std::to_string(audio_port) +
           "\n"
           "    model audio\n"
           "    interface 0 01 01 00 0\n"
           "    interface 1 01 02 00 1\n";
}

template <class Pred> bool wait_until(Pred pred, uint32_t ms = WAIT_MS)
{
    return common::wait_until(pred, ms);
}

class Chain : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kt::private_netns());
        host = host_open();
        ASSERT_NE(host, nullptr);
        ASSERT_EQ(host_reset(host), HUB_OK);
    }

    // Starts the server (behind a relay dropping `loss` of the datagrams
    // each way when lossy) and opens the library, which finds the server.
    void start(bool lossy, double loss = 0)
    {
        const uint16_t announced = chain::free_udp_port();
        const uint16_t audio_port = chain::free_udp_port();
        ASSERT_NE(announced, 0);
        ASSERT_NE(audio_port, announced);
        chain::Server::ListenPort listen;
        uint16_t hidden = 0;
        if (lossy) {
            // Only the storage device's data port goes through the relay.
            hidden = chain::free_udp_port();
            ASSERT_NE(hidden, announced);
            listen = [hidden](int dev, uint16_t port) { return dev == 0 ? hidden : port; };
        }
        server = std::make_unique<chain::Server>(config(announced, audio_port), listen);
        ASSERT_TRUE(server->ok()) << server->error();
        if (lossy) {
            relay::Options o;
            o.listen_port = announced;
            o.server_port = hidden;
            o.to_server.drop = loss;
            o.to_client.drop = loss;
            o.seed = 7;
            link = relay::Relay::start(o);
            ASSERT_TRUE(link);
        }
        pc = std::make_unique<chain::PcHost>();
        notify = std::make_unique<kt::recorder>();
        ASSERT_EQ(KOLUOpen(notify->w, chain::NOTIFY_MSG, 3000, 0), 0);
        opened = true;
        ASSERT_TRUE(wait_until([&] { return find_device() == KOLU_DEV_PLUGED; })) << "server not found";
    }

    void TearDown() override
    {
        if (opened)
            KOLUClose();
        notify.reset();
        pc.reset();
        link.reset();
        server.reset();
        if (host) {
            host_reset(host);
            host_close(host);
        }
    }

    // The device's status in the library's server list, -1 when not listed.
    int find_device(const uint8_t (&id_bytes)[4] = DEVICE_ID_BYTES)
    {
        return chain::listed_status(chain::device_id(id_bytes), &server_ip);
    }
    bool settled_free() { return chain::settled_free(*notify, chain::device_id(DEVICE_ID_BYTES), WAIT_MS); }

    // KOLUImportDevice; the virtual device is plugged and enumerated.
    void import(const uint8_t (&id_bytes)[4], UsbEnumeration* e)
    {
        ASSERT_EQ(KOLUImportDevice(server_ip, chain::device_id(id_bytes)), 0);
        ASSERT_TRUE(chain::plug_disk(host, WAIT_MS, &disk, e)) << "the device did not come up in the hub";
        ASSERT_TRUE(wait_until([&] { return find_device(id_bytes) == KOLU_DEV_IMPORTED; }));
    }
    // The storage device, imported, its endpoints known.
    void import()
    {
        device_id = chain::device_id(DEVICE_ID_BYTES);
        UsbEnumeration e;
        import(DEVICE_ID_BYTES, &e);
        EXPECT_EQ(e.idVendor, 0x2a5f);
        EXPECT_EQ(e.idProduct, 0x0101);
        ASSERT_EQ(e.interfaces.size(), 1u);
        EXPECT_EQ(e.interfaces[0].cls, 8);
    }

    // Writes bytes of data from offset 0, reads them back; the SHA-256 of
    // what was written, of what came back and of the server's disk agree.
    void write_read(uint64_t bytes)
    {
        Sha256 put, got;
        std::vector<uint8_t> buf(CHUNK);
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t off = 0; off < bytes; off += CHUNK) {
            fill(off, buf);
            put.update(buf.data(), buf.size());
            ASSERT_TRUE(disk.rw(false, off, buf.data(), CHUNK)) << "write at " << off;
        }
        auto t1 = std::chrono::steady_clock::now();
        for (uint64_t off = 0; off < bytes; off += CHUNK) {
            std::fill(buf.begin(), buf.end(), 0);
            ASSERT_TRUE(disk.rw(true, off, buf.data(), CHUNK)) << "read at " << off;
            got.update(buf.data(), buf.size());
        }
        auto t2 = std::chrono::steady_clock::now();
        auto storage = std::dynamic_pointer_cast<sim::MassStorage>(server->model(0));
        ASSERT_TRUE(storage);
        Sha256 image;
        for (uint64_t off = 0; off < bytes; off += CHUNK) {
            ASSERT_TRUE(storage->read_image(off, buf.data(), CHUNK));
            image.update(buf.data(), buf.size());
        }
        const std::string want = put.hex();
        EXPECT_EQ(got.hex(), want) << "read back";
        EXPECT_EQ(image.hex(), want) << "on the server's disk";
        auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
        std::printf("[ chain ] %.1f MiB written in %.2f s, read in %.2f s\n", double(bytes) / (1 << 20),
                    secs(t0, t1), secs(t1, t2));
    }

    std::unique_ptr<chain::Server> server;
    std::unique_ptr<relay::Relay> link;
    std::unique_ptr<chain::PcHost> pc;
    std::unique_ptr<kt::recorder> notify;
    Host* host = nullptr;
    bool opened = false;
    uint32_t server_ip = 0;
    uint32_t device_id = 0;
    Disk disk{};
};

TEST_F(Chain, ImportCarryAndRelease)
{
    start(false);
    import();
    write_read(DIRECT_BYTES);

    testlog::clear();
    EXPECT_EQ(KOLUUnimportDevice(server_ip, device_id), 0);
    // The unimport waits for the device thread, which unplugs first.
    HubDeviceInfo d[HUB_MAX_DEVICES];
    EXPECT_EQ(host_devices(host, d, HUB_MAX_DEVICES), 0);
    EXPECT_TRUE(testlog::contains("device_thread: exit event signaled!\n"));
    EXPECT_TRUE(wait_until([&] { return find_device() == KOLU_DEV_PLUGED; })) << "the server freed it";
}

TEST_F(Chain, ThroughALossyLink)
{
    start(true, 0.05);
    import();
    write_read(LOSSY_BYTES);
    relay::Stats s = link->stats();
    EXPECT_GT(s.to_server.dropped, 0u);
    EXPECT_GT(s.to_client.dropped, 0u);
    EXPECT_EQ(KOLUUnimportDevice(server_ip, device_id), 0);
    EXPECT_TRUE(wait_until([&] { return find_device() == KOLU_DEV_PLUGED; }));
}

TEST_F(Chain, UnimportMidTransferAndImportAgain)
{
    start(false);
    import();
    std::atomic<uint64_t> done{0};
    std::atomic<bool> failed{false};
    std::thread reader([&] {
        std::vector<uint8_t> buf(CHUNK);
        for (uint64_t off = 0; off < (64ull << 20); off += CHUNK) {
            if (!disk.rw(true, off, buf.data(), CHUNK)) {
                failed = true;
                return;
            }
            done += CHUNK;
        }
    });
    ASSERT_TRUE(wait_until([&] { return done.load() >= (4u << 20); }));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KOLUUnimportDevice(server_ip, device_id), 0);
    reader.join();
    EXPECT_TRUE(failed.load()) << "the reads stopped with the device";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "nothing hung";
    HubDeviceInfo d[HUB_MAX_DEVICES];
    EXPECT_EQ(host_devices(host, d, HUB_MAX_DEVICES), 0);
    ASSERT_TRUE(settled_free()) << "the server freed it";

    import();
    std::vector<uint8_t> buf(CHUNK), back(CHUNK);
    fill(12345, buf);
    ASSERT_TRUE(disk.rw(false, 8 * CHUNK, buf.data(), CHUNK));
    ASSERT_TRUE(disk.rw(true, 8 * CHUNK, back.data(), CHUNK));
    EXPECT_EQ(back, buf);
}

// softhub-host's disk client (disk-write, disk-read) on the imported disk:
// it finds the bulk-only interface, reads the capacity, carries blocks both
// ways and refuses ranges beyond the disk before sending anything.
TEST_F(Chain, SofthubHostDiskClient)
{
    start(false);
    import();
    MscDisk d;
    ASSERT_EQ(msc_open(host, disk.dev, XFER_MS, &d), MSC_OK);
    EXPECT_EQ(d.block_size, 512u);
    EXPECT_EQ(d.blocks, (64ull << 20) / 512);

    std::vector<uint8_t> buf(MSC_MAX_CHUNK), back(MSC_MAX_CHUNK);
    fill(777, buf);
    const uint32_t count = MSC_MAX_CHUNK / d.block_size;
    const uint64_t lba = d.blocks - count; // the last chunk of the disk
    ASSERT_EQ(msc_write(d, lba, buf.data(), count), MSC_OK);
    ASSERT_EQ(msc_read(d, lba, back.data(), count), MSC_OK);
    EXPECT_EQ(back, buf);
    auto storage = std::dynamic_pointer_cast<sim::MassStorage>(server->model(0));
    ASSERT_TRUE(storage);
    std::vector<uint8_t> image(MSC_MAX_CHUNK);
    ASSERT_TRUE(storage->read_image(lba * d.block_size, image.data(), MSC_MAX_CHUNK));
    EXPECT_EQ(image, buf) << "on the server's disk";

    struct Case {
        uint64_t lba;
        uint32_t count;
    };
    const Case refused[] = {{d.blocks - 1, 2}, {d.blocks, 1}, {0, 0}, {0, count + 1}, {~0ull, 1}};
    HubStats before{}, after{};
    ASSERT_EQ(host_stats(host, &before), HUB_OK);
    for (const Case& c : refused) {
        EXPECT_EQ(msc_read(d, c.lba, back.data(), c.count), MSC_E_RANGE) << c.lba << " " << c.count;
        EXPECT_EQ(msc_write(d, c.lba, buf.data(), c.count), MSC_E_RANGE) << c.lba << " " << c.count;
    }
    ASSERT_EQ(host_stats(host, &after), HUB_OK);
    EXPECT_EQ(after.completions, before.completions) << "nothing was sent";
    // The tunnel still works after the refusals.
    ASSERT_EQ(msc_read(d, 0, back.data(), 1), MSC_OK);

    // A device without a bulk-only interface is not a disk.
    EXPECT_EQ(KOLUUnimportDevice(server_ip, device_id), 0);
    ASSERT_TRUE(settled_free());
    UsbEnumeration e;
    import(AUDIO_ID_BYTES, &e);
    EXPECT_EQ(msc_open(host, disk.dev, XFER_MS, &d), MSC_E_NO_INTERFACE);
}

// The audio device's isochronous writes are completed by the library on
// its 9 ms clock while they travel to the server, which answers each one
// with urb_id 0 once played; while the server falls behind the clock runs
// at 10 ms.
TEST_F(Chain, TheLibraryPacesTheAudioDevicesWrites)
{
    start(false);
    ASSERT_EQ(find_device(AUDIO_ID_BYTES), KOLU_DEV_PLUGED);
    UsbEnumeration e;
    import(AUDIO_ID_BYTES, &e);
    uint8_t ep = 0;
    for (const UsbInterface& i : e.interfaces)
        if (i.number == 1 && i.alternate == 1)
            for (const UsbEndpoint& x : i.endpoints)
                ep = x.address;
    ASSERT_EQ(ep, 0x01) << "the streaming endpoint";

    testlog::clear();
    HubResult r{};
    ASSERT_EQ(host_control(host, disk.dev, 0x01, 11, 1, 1, nullptr, 0, XFER_MS, &r), HUB_OK);
    EXPECT_EQ(r.code, URB_STATUS_OK);
    ASSERT_TRUE(testlog::wait_for("ah_thread: up\n", WAIT_MS));

    // n writes of `packets` frames (1 ms each at 48 kHz, 16-bit stereo),
    // a few in flight as a player keeps them; the intervals between the
    // completions, the last `tail` of them, sorted.
    const uint32_t frame = 192;
    auto play = [&](int n, uint32_t packets, int tail) {
        std::vector<uint8_t> payload(urb_iso_request_desc_size(packets) + packets * frame, 0x11);
        urb_put_be32(payload.data(), packets);
        for (uint32_t i = 0; i < packets; ++i)
            urb_put_be32(payload.data() + 4 + 4 * i, frame);
        std::vector<uint32_t> ids;
        auto submit = [&] {
            uint32_t id = 0;
            EXPECT_EQ(host_submit(host, disk.dev, urb_pipe(URB_PIPE_ISOCHRONOUS, ep, false), packets * frame,
                                  payload.data(), uint32_t(payload.size()), &id),
                      HUB_OK);
            ids.push_back(id);
        };
        constexpr int IN_FLIGHT = 3;
        for (int i = 0; i < IN_FLIGHT && i < n; ++i)
            submit();
        std::vector<std::chrono::steady_clock::time_point> done;
        for (int i = 0; i < n; ++i) {
            HubResult c{};
            if (host_wait(host, ids[size_t(i)], WAIT_MS, &c, nullptr, 0) != HUB_OK) {
                ADD_FAILURE() << "write " << i << " of " << packets << " ms not completed";
                break;
            }
            EXPECT_EQ(c.code, URB_STATUS_OK);
            done.push_back(std::chrono::steady_clock::now());
            if (int(ids.size()) < n)
                submit();
        }
        std::vector<double> gaps;
        for (size_t i = done.size() > size_t(tail) ? done.size() - size_t(tail) : 1; i < done.size(); ++i)
            gaps.push_back(std::chrono::duration<double, std::milli>(done[i] - done[i - 1]).count());
        std::sort(gaps.begin(), gaps.end());
        return gaps;
    };
    auto median = [](const std::vector<double>& v) {
        const double m = v.empty() ? 0.0 : v[v.size() / 2];
        std::printf("[ chain ] median interval %.2f ms\n", m);
        return m;
    };

    // The server plays 1 ms writes at once and acknowledges them: the clock
    // stays at 9 ms. The median of many intervals tells 9 from 10 ms with a
    // wide margin either side (a late tick only moves single intervals).
    std::vector<double> gaps = play(40, 1, 30);
    ASSERT_EQ(gaps.size(), 30u);
    double m = median(gaps);
    EXPECT_LT(m, 9.5) << "paced at 9 ms";
    EXPECT_GT(m, 8.0);
    EXPECT_EQ(ah_current_period(), AH_PERIOD_FAST);

    // 18 ms writes: the server's acknowledgements fall behind the clock;
    // past 8 unacknowledged completions it slows to 10 ms (about the 18th).
    gaps = play(40, 18, 16);
    ASSERT_EQ(gaps.size(), 16u);
    EXPECT_EQ(ah_current_period(), AH_PERIOD_SLOW);
    m = median(gaps);
    EXPECT_GT(m, 9.5) << "paced at 10 ms";
    EXPECT_LT(m, 11.5);

    // Once the server has played them the acknowledgements catch up and the
    // clock returns to 9 ms, without writes to complete.
    ASSERT_TRUE(wait_until([] { return ah_current_period() == AH_PERIOD_FAST; }))
        << "acknowledgements do not reach the scheduler";
    gaps = play(30, 1, 20);
    ASSERT_EQ(gaps.size(), 20u);
    EXPECT_LT(median(gaps), 9.5) << "paced at 9 ms again";
    EXPECT_EQ(ah_current_period(), AH_PERIOD_FAST);

    ASSERT_EQ(host_control(host, disk.dev, 0x01, 11, 0, 1, nullptr, 0, XFER_MS, &r), HUB_OK);
    EXPECT_TRUE(testlog::wait_for("ah_thread: down\n", WAIT_MS));
    EXPECT_EQ(KOLUUnimportDevice(server_ip, chain::device_id(AUDIO_ID_BYTES)), 0);
    HubDeviceInfo d[HUB_MAX_DEVICES];
    EXPECT_EQ(host_devices(host, d, HUB_MAX_DEVICES), 0);
}

} // namespace
