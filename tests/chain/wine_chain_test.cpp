// The whole chain as the product runs it: the Windows library under Wine
// with softhub.sys as the virtual hub, against the native simulator running
// in the same network namespace (started by wine_chain.sh). The library
// finds the server, imports its mass-storage device through the exports,
// and the test, as the PC's USB stack on the hub's host side, writes and
// reads the disk; what it read, what it wrote and the server's disk image
// (KOLU_CHAIN_IMAGE) must agree.
#include "kolu.h"
#include "softhub/host/softhub_host.h"
#include "tests/chain/chain_devices.h"
#include "tests/chain/chain_disk.h"
#include "tests/chain/chain_pc.h"
#include "tests/common/log_capture.h"
#include "tests/common/sha256.h"
#include "tests/common/wait.h"
#include "tests/core/kolu_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace softhub;
using chain::CHUNK;

namespace {

// Wine copies every 1 MiB direct-I/O buffer, so the data set is smaller
// than natively; the point here is the Windows code paths.
constexpr uint64_t BYTES = 8ull << 20;
constexpr uint32_t WAIT_MS = 30000;
const uint8_t DEVICE_ID_BYTES[4] = {0x01, 0x02, 0x03, 0x04};

template <class Pred> bool wait_until(Pred pred, uint32_t ms = WAIT_MS)
{
    return common::wait_until(pred, ms, 20);
}

TEST(WineChain, ImportCarryAndRelease)
{
    const char* image_path = std::getenv("KOLU_CHAIN_IMAGE");
    ASSERT_NE(image_path, nullptr) << "run through tests/chain/wine_chain.sh";
    ASSERT_TRUE(kt::private_netns());
    Host* host = host_open();
    ASSERT_NE(host, nullptr) << "softhub.sys is not running";
    ASSERT_EQ(host_reset(host), HUB_OK);

    chain::OpenLibrary lib(host);
    ASSERT_EQ(lib.opened, 0);
    kt::recorder& notify = lib.notify;

    uint32_t server_ip = 0;
    const uint32_t device_id = chain::device_id(DEVICE_ID_BYTES);
    auto status = [&] { return chain::listed_status(device_id, &server_ip); };
    // The simulator may still be starting: scan again until it answers.
    ASSERT_TRUE(wait_until([&] {
        if (status() == KOLU_DEV_PLUGED)
            return true;
        KOLUManualScan();
        notify.pump(200);
        return false;
    })) << "server not found";

    ASSERT_EQ(KOLUImportDevice(server_ip, device_id), 0);
    chain::Disk disk;
    UsbEnumeration e;
    ASSERT_TRUE(chain::plug_disk(host, WAIT_MS, &disk, &e)) << "the device did not come up in softhub.sys";
    EXPECT_EQ(e.idVendor, 0x2a5f);
    ASSERT_EQ(e.interfaces.size(), 1u);
    ASSERT_TRUE(wait_until([&] { return status() == KOLU_DEV_IMPORTED; }));

    Sha256 put, got;
    std::vector<uint8_t> buf(CHUNK);
    for (uint64_t off = 0; off < BYTES; off += CHUNK) {
        chain::fill(off, buf);
        put.update(buf.data(), buf.size());
        ASSERT_TRUE(disk.rw(false, off, buf.data(), CHUNK)) << "write at " << off;
    }
    for (uint64_t off = 0; off < BYTES; off += CHUNK) {
        ASSERT_TRUE(disk.rw(true, off, buf.data(), CHUNK)) << "read at " << off;
        got.update(buf.data(), buf.size());
    }
    const std::string want = put.hex();
    EXPECT_EQ(got.hex(), want);

    testlog::clear();
    EXPECT_EQ(KOLUUnimportDevice(server_ip, device_id), 0);
    HubDeviceInfo d[HUB_MAX_DEVICES];
    EXPECT_EQ(host_devices(host, d, HUB_MAX_DEVICES), 0) << "unplugged before the unimport returned";
    EXPECT_TRUE(testlog::contains("device_thread: exit event signaled!\n"));
    EXPECT_TRUE(wait_until([&] { return status() == KOLU_DEV_PLUGED; }));

    // The server's disk holds what was written (the image is a shared
    // mapping of the file).
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(image_path, "rb"), std::fclose);
    ASSERT_TRUE(f) << image_path;
    Sha256 image;
    for (uint64_t off = 0; off < BYTES; off += CHUNK) {
        ASSERT_EQ(std::fread(buf.data(), 1, CHUNK, f.get()), CHUNK);
        image.update(buf.data(), buf.size());
    }
    EXPECT_EQ(image.hex(), want);
}

} // namespace
