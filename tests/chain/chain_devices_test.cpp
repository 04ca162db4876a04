// Several devices of one simulated server imported at once through the
// exports, with the in-process hub: every device comes up and carries its
// own requests.
#include "kolu.h"
#include "tests/chain/chain_devices.h"
#include "tests/chain/chain_sim.h"

#include <gtest/gtest.h>

using namespace softhub;

namespace {

constexpr int DEVICES = 8;
constexpr uint32_t WAIT_MS = 20000;

TEST(ChainDevices, SeveralDevicesImportedAtOnceAllComeUp)
{
    ASSERT_TRUE(kt::private_netns());
    Host* host = host_open();
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host_reset(host), HUB_OK);

    std::string config = chain::storage_server_config("chain-box", chain::free_udp_port(), "4M");
    std::vector<uint32_t> ids{0x04030201u};
    for (int i = 0; i + 1 < DEVICES; ++i) {
        config += chain::extra_storage_device(i, chain::free_udp_port(), "4M");
        ids.push_back(chain::extra_device_id(i));
    }
    chain::Server server(config);
    ASSERT_TRUE(server.ok()) << server.error();

    chain::OpenLibrary lib(host);
    ASSERT_EQ(lib.opened, 0);

    uint32_t server_ip = 0;
    for (uint32_t id : ids)
        ASSERT_TRUE(common::wait_until(
            [&] { return chain::listed_status(id, &server_ip) == KOLU_DEV_PLUGED; }, WAIT_MS))
            << "device " << std::hex << id << " not listed";
    chain::import_all_at_once(host, server_ip, ids, WAIT_MS);
}

} // namespace
