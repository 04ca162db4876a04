// Several devices of one server imported at once by the Windows library
// under Wine, with softhub.sys as the virtual hub, against the native
// simulator (started by wine_chain.sh with a device count, KOLU_CHAIN_DEVICES
// storage devices): every device comes up and carries its own requests.
#include "kolu.h"
#include "tests/chain/chain_devices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace softhub;

namespace {

constexpr uint32_t WAIT_MS = 30000;

TEST(WineChainDevices, SeveralDevicesImportedAtOnceAllComeUp)
{
    const char* count = std::getenv("KOLU_CHAIN_DEVICES");
    ASSERT_NE(count, nullptr) << "run through tests/chain/wine_chain.sh SIM EXE COUNT";
    const int devices = std::atoi(count);
    ASSERT_GE(devices, 2);
    ASSERT_TRUE(kt::private_netns());
    Host* host = host_open();
    ASSERT_NE(host, nullptr) << "softhub.sys is not running";
    ASSERT_EQ(host_reset(host), HUB_OK);

    chain::OpenLibrary lib(host);
    ASSERT_EQ(lib.opened, 0);

    std::vector<uint32_t> ids{0x04030201u};
    for (int i = 0; i + 1 < devices; ++i)
        ids.push_back(chain::extra_device_id(i));
    uint32_t server_ip = 0;
    // The simulator may still be starting: scan again until it lists all.
    for (uint32_t id : ids)
        ASSERT_TRUE(common::wait_until(
            [&] {
                if (chain::listed_status(id, &server_ip) == KOLU_DEV_PLUGED)
                    return true;
                KOLUManualScan();
                lib.notify.pump(200);
                return false;
            },
            WAIT_MS))
            << "device " << std::hex << id << " not listed";
    chain::import_all_at_once(host, server_ip, ids, WAIT_MS);
}

} // namespace
