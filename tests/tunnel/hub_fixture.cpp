/*
 * Builds the device record that tunnel tests plug in, and takes each HubTest from a freshly reset
 * hub to an open driver handle and back. SetUp fills host, which faults, stats and devices pass on
 * to the softhub calls, so they need a SetUp that succeeded. TearDown closes the driver handle
 * before it resets and closes the host side.
 */
#include "tests/tunnel/hub_fixture.h"

#include "kolu/tunnel/drv.h"
#include "tests/common/log_capture.h"

#include <cstring>

namespace tt {

_KOLU_DEVICE make_device(uint32_t device_id, uint16_t vid, uint16_t pid, int interfaces)
{
    _KOLU_DEVICE d{};
    d.deviceID = device_id;
    d.bcdUSB = 0x0200;
    d.bcdDevice = 0x0107;
    d.bClass = 0;
    d.bSubClass = 0;
    d.bProtocol = 0;
    d.idVendor = vid;
    d.idProduct = pid;
    d.port = 5001;
    d.use_isoc = 1;
    std::strcpy(d.manufacturer, "Acme Devices");
    // 64 bytes, so that the cut to 60 shows.
    std::memset(d.product, 'P', sizeof d.product - 1);
    d.status = KOLU_DEV_IMPORTED;
    d.interfaceCount = interfaces;
    // The second bound stops the writes at KOLU_MAX_INTERFACES; two interfaces get the numbers 4
    // and 5.
    for (int i = 0; i < interfaces && i < KOLU_MAX_INTERFACES; ++i)
        d.interfaces[i] = _KOLU_INTERFACE{8, 6, 0x50, uint8_t(4 + i), 2};
    return d;
}

void HubTest::SetUp()
{
    host = softhub::host_open();
    ASSERT_NE(host, nullptr) << "no hub";
    ASSERT_EQ(softhub::host_reset(host), softhub::HUB_OK);
    ASSERT_EQ(drv_open(), 0);
    KOLUOption(KOLU_OPTION_FORCE_UNPLUG, 1);
    testlog::clear();
}

void HubTest::TearDown()
{
    drv_close();
    KOLUOption(KOLU_OPTION_FORCE_UNPLUG, 1);
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so host may still be null.
    if (host) {
        softhub::host_reset(host);
        softhub::host_close(host);
    }
}

void HubTest::faults(const softhub::HubFaults& f)
{
    ASSERT_EQ(softhub::host_configure(host, f), softhub::HUB_OK);
}

softhub::HubStats HubTest::stats()
{
    softhub::HubStats s{};
    EXPECT_EQ(softhub::host_stats(host, &s), softhub::HUB_OK);
    return s;
}

std::vector<softhub::HubDeviceInfo> HubTest::devices()
{
    std::vector<softhub::HubDeviceInfo> list(softhub::HUB_MAX_DEVICES);
    int n = softhub::host_devices(host, list.data(), uint32_t(list.size()));
    EXPECT_GE(n, 0);
    // A negative n cast to size_t would ask for a huge list, so it gives an empty one.
    list.resize(n > 0 ? size_t(n) : 0);
    return list;
}

} // namespace tt
