// Several devices of one server imported at once through the exports, for
// the native chain test (in-process hub) and the Windows one (softhub.sys
// under Wine). Each device's tunnel plugs its own virtual device with its
// own URB event; devices that plug in at the same moment must each come up
// and carry their own requests.
#pragma once

#include "kolu.h"
#include "softhub/host/softhub_host.h"
#include "tests/chain/chain_disk.h"
#include "tests/chain/chain_pc.h"
#include "tests/common/log_capture.h"
#include "tests/core/kolu_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace chain {

// Identities of the storage devices that devices_config appends to the
// first one (01020304): 11000001, 11000002, ...
inline uint32_t extra_device_id(int i)
{
    const uint8_t bytes[4] = {0x11, 0x00, 0x00, uint8_t(i + 1)};
    uint32_t id;
    std::memcpy(&id, bytes, 4);
    return id;
}

// Configuration lines of one more storage device of size on data port port.
inline std::string extra_storage_device(int i, uint16_t port, const std::string& size)
{
    char id[16];
    std::snprintf(id, sizeof id, "110000%02x", unsigned(i + 1));
    return std::string("device ") + id +
           "\n"
           "    idVendor 2a5f\n"
           "    idProduct 0101\n"
           "    manufacturer Example Storage\n"
           "    product USB flash disk " +
           std::to_string(i + 2) + "\n    port " + std::to_string(port) +
           "\n"
           "    model storage\n"
           "    param size " +
           size + "\n    interface 0 08 06 50 2\n";
}

// The library opened for a chain test as host PC1 (chain_pc.h); closed
// again, with the hub reset and closed, at the end of the scope.
struct OpenLibrary {
    softhub::Host* host;
    PcHost pc;
    kt::recorder notify;
    int opened;
    explicit OpenLibrary(softhub::Host* h) : host(h), opened(KOLUOpen(notify.w, NOTIFY_MSG, 3000, 0)) {}
    ~OpenLibrary()
    {
        if (opened == 0)
            KOLUClose();
        softhub::host_reset(host);
        softhub::host_close(host);
    }
    OpenLibrary(const OpenLibrary&) = delete;
    OpenLibrary& operator=(const OpenLibrary&) = delete;
};

// One round: every device of ids imported without waiting in between, all
// up in the hub, each enumerated and its first chunk read, then all
// released and gone from the hub.
inline void import_all_at_once(softhub::Host* host, uint32_t server, const std::vector<uint32_t>& ids,
                               uint32_t wait_ms)
{
    using namespace softhub;
    testlog::clear();
    for (uint32_t id : ids)
        ASSERT_EQ(KOLUImportDevice(server, id), 0);
    std::vector<uint32_t> handles;
    const bool up = common::wait_until(
        [&] {
            HubDeviceInfo d[HUB_MAX_DEVICES];
            int n = host_devices(host, d, HUB_MAX_DEVICES);
            handles.clear();
            for (int i = 0; i < n; ++i)
                if (d[i].state == 2)
                    handles.push_back(d[i].dev_handle);
            return handles.size() == ids.size();
        },
        wait_ms);
    EXPECT_FALSE(testlog::contains("dev_plugin: DEV_IOCTL_PLUGIN failed!\n"));
    ASSERT_TRUE(up) << handles.size() << " of " << ids.size() << " devices came up in the hub";
    std::vector<uint8_t> buf(CHUNK);
    for (uint32_t dev : handles) {
        SCOPED_TRACE(dev);
        UsbEnumeration e;
        ASSERT_EQ(host_enumerate(host, dev, XFER_MS, &e), HUB_OK);
        ASSERT_EQ(e.interfaces.size(), 1u);
        Disk disk;
        disk.host = host;
        disk.dev = dev;
        for (const UsbEndpoint& ep : e.interfaces[0].endpoints)
            (ep.address & 0x80 ? disk.ep_in : disk.ep_out) = ep.address;
        EXPECT_TRUE(disk.rw(true, 0, buf.data(), CHUNK));
    }
    for (uint32_t id : ids)
        ASSERT_TRUE(
            common::wait_until([&] { return listed_status(id, &server) == KOLU_DEV_IMPORTED; }, wait_ms));
    for (uint32_t id : ids)
        EXPECT_EQ(KOLUUnimportDevice(server, id), 0);
    HubDeviceInfo d[HUB_MAX_DEVICES];
    EXPECT_EQ(host_devices(host, d, HUB_MAX_DEVICES), 0);
    // The server frees them before the next round imports them again.
    for (uint32_t id : ids)
        ASSERT_TRUE(
            common::wait_until([&] { return listed_status(id, &server) == KOLU_DEV_PLUGED; }, wait_ms));
}

} // namespace chain
