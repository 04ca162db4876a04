// The PC's side of a chain test over the library's exports: this process
// as host PC1, the device's status in the library's server list, a device
// that came up in the test hub enumerated as a disk. No test framework, so
// the chain benchmark uses it too.
#pragma once

#include "kolu.h"
#include "kolu/core/library.h"
#include "kolu/discovery/discovery.h"
#include "softhub/host/softhub_host.h"
#include "tests/chain/chain_disk.h"
#include "tests/common/wait.h"
#include "tests/core/kolu_test_support.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace chain {

inline constexpr uint32_t NOTIFY_MSG = 32868; // the message the tests' windows are notified with

// A device id as the library lists it, from its bytes in wire order.
inline uint32_t device_id(const uint8_t (&bytes)[4])
{
    uint32_t id;
    std::memcpy(&id, bytes, 4);
    return id;
}

// While it lives the library sees this process as host PC1 that broadcasts
// from loopback addresses of its own (127.0.0.1 is skipped).
struct PcHost {
    PcHost()
    {
        static const uint8_t loopback[2][4] = {{127, 0, 0, 1}, {127, 0, 0, 2}};
        local.resize(2);
        std::memcpy(&local[0], loopback[0], 4);
        std::memcpy(&local[1], loopback[1], 4);
        discovery_set_local_addresses(&local);
        g_lib.host_name_override = "PC1";
    }
    ~PcHost()
    {
        discovery_set_local_addresses(nullptr);
        g_lib.host_name_override.clear();
    }
    PcHost(const PcHost&) = delete;
    PcHost& operator=(const PcHost&) = delete;
    std::vector<uint32_t> local;
};

// The device's status in the library's list (-1: not listed); sets *server
// to its server's address when listed.
inline int listed_status(uint32_t id, uint32_t* server)
{
    _KOLU_SERVER list[8];
    int n = KOLUGetServerList(list, 8);
    for (int i = 0; i < n; ++i)
        for (int d = 0; d < list[i].deviceCount; ++d)
            if (list[i].devices[d].deviceID == id) {
                *server = list[i].id.ip;
                return list[i].devices[d].status;
            }
    return -1;
}

// Waits until device id is listed free and the library has gone quiet
// (no NOTIFY_CHANGED for half a second): a release is followed by the
// server's refresh, and an import made before that refresh has arrived is
// undone by it, as it would be for any caller.
inline bool settled_free(kt::recorder& notify, uint32_t id, uint32_t ms)
{
    using clk = std::chrono::steady_clock;
    const auto start = clk::now();
    auto quiet_since = start;
    size_t seen = notify.count(NOTIFY_MSG, NOTIFY_CHANGED);
    uint32_t server = 0;
    while (clk::now() - start < std::chrono::milliseconds(ms)) {
        notify.pump(10);
        const size_t now = notify.count(NOTIFY_MSG, NOTIFY_CHANGED);
        if (now != seen || listed_status(id, &server) != KOLU_DEV_PLUGED) {
            seen = now;
            quiet_since = clk::now();
        } else if (clk::now() - quiet_since > std::chrono::milliseconds(500)) {
            return true;
        }
    }
    return false;
}

// Waits up to ms for the hub's one device to come up, enumerates it into *e
// and points *disk at it and at the bulk endpoints of its first interface.
// False when it did not come up or did not enumerate with an interface.
inline bool plug_disk(softhub::Host* host, uint32_t ms, Disk* disk, softhub::UsbEnumeration* e)
{
    using namespace softhub;
    disk->host = host;
    if (!common::wait_until(
            [&] {
                HubDeviceInfo d[HUB_MAX_DEVICES];
                if (host_devices(host, d, HUB_MAX_DEVICES) != 1 || d[0].state != 2)
                    return false;
                disk->dev = d[0].dev_handle;
                return true;
            },
            ms))
        return false;
    if (host_enumerate(host, disk->dev, XFER_MS, e) != HUB_OK || e->interfaces.empty())
        return false;
    for (const UsbEndpoint& ep : e->interfaces[0].endpoints)
        (ep.address & 0x80 ? disk->ep_in : disk->ep_out) = ep.address;
    return true;
}

} // namespace chain
