// The hub driver requests (plug-in, unplug, fetch, complete) against the
// test hub, whose delays and refusals the test sets through its host side.
#include "kolu/tunnel/dev.h"
#include "kolu/tunnel/drv.h"
#include "kolu/tunnel/hub_records.h"
#include "kolu/tunnel/urb.h"
#include "tests/common/log_capture.h"
#include "tests/tunnel/drv_spy.h"
#include "tests/tunnel/hub_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace softhub;
using tt::ms_since;
using clk = std::chrono::steady_clock;

namespace {

// Calls dev_plugin, dev_unplug, dev_get_urb and dev_complete_urb directly and compares what the
// caller sees with what the hub recorded. The usual path is to set the hub's faults, make the
// call, then check the return value, the time taken, the captured log and the hub's counters or
// device list. The log is compared whole, so one unexpected line fails a test. Lower time bounds
// prove that a wait took place, upper ones that it ended when it should. A fault that would
// disturb the plug-in itself is set only after it.
const uint8_t HWID[6] = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};

// Adds to the hub fixture the event that the driver signals when requests wait, and a device with
// two interfaces. Tests that need other fields build their own device and pass it to plug().
class Dev : public tt::HubTest {
protected:
    void SetUp() override
    {
        tt::HubTest::SetUp();
        ASSERT_EQ(os_event_init(&event, 1, 0), 0);
    }
    void TearDown() override
    {
        // The event was given to the driver with the plug-in, so it is closed only after the base
        // class has taken the hub down.
        tt::HubTest::TearDown();
        os_handle_close(event);
    }
    // Passes the device's own interface array, not a copy, so entries rewritten by the driver show
    // up in d afterwards. The result is the device handle, or 0 when the plug-in failed.
    uint32_t plug(_KOLU_DEVICE& d) { return dev_plugin(&d, d.interfaceCount, d.interfaces, event, HWID); }

    os_handle event = nullptr;
    _KOLU_DEVICE device = tt::make_device(0x04030201, 0x0781, 0x5567, 2);
};

TEST_F(Dev, PluginRefusesMissingArgumentsWithoutAskingTheDriver)
{
    struct Case {
        const char* what;
        bool no_device;
        bool no_interfaces;
        int count;
    };
    // Each case breaks one argument only: the bad counts come with valid pointers, and the missing
    // pointers with the valid count 1. KOLU_MAX_INTERFACES + 1 is the smallest count that is too
    // large.
    const Case cases[] = {
        {"no interfaces", false, false, 0},
        {"negative count", false, false, -1},
        {"more than a snapshot holds", false, false, KOLU_MAX_INTERFACES + 1},
        {"no device", true, false, 1},
        {"no interface array", false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared in every round, because the comparison below expects exactly one line and not
        // those of the earlier cases too.
        testlog::clear();
        auto start = clk::now();
        EXPECT_EQ(dev_plugin(c.no_device ? nullptr : &device, c.count,
                             c.no_interfaces ? nullptr : device.interfaces, event, HWID),
                  0u);
        EXPECT_LT(ms_since(start), 1000u) << "fails at once";
        EXPECT_EQ(testlog::lines(), std::vector<std::string>{"dev_plugin: invalid parameter(s)!\n"});
    }
    // A request that arrived but was thrown out by the hub would also leave plugins at 0, which is
    // why malformed is checked as well.
    EXPECT_EQ(stats().plugins, 0u);
    EXPECT_EQ(stats().malformed, 0u) << "nothing reached the driver";
}

TEST_F(Dev, PluginWithTheDriverClosed)
{
    // The arguments are the valid ones of the fixture, so the closed driver is the only reason
    // left for the 0, and it has a log line of its own.
    drv_close();
    EXPECT_EQ(plug(device), 0u);
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"dev_plugin: invalid handle!\n"});
}

TEST_F(Dev, PluginFillsTheRecordAndWaitsUntilTheDeviceIsUp)
{
    // The device comes up 400 ms after the plug-in. The lower bound of 300 allows for coarse
    // timers, and the upper one of 4500 lies below the roughly 5 s of a full wait, so a plug-in
    // that ignored the state and sat out all its rounds would fail here.
    faults(tt::faults_of([&](HubFaults& f) { f.up_delay_ms = 400; }));
    auto start = clk::now();
    uint32_t dev = plug(device);
    uint32_t took = ms_since(start);
    ASSERT_NE(dev, 0u);
    EXPECT_GE(took, 300u) << "waited for the device to come up";
    EXPECT_LT(took, 4500u) << "stopped waiting once it was up";
    EXPECT_TRUE(testlog::lines().empty());

    auto list = devices();
    ASSERT_EQ(list.size(), 1u);
    const HubDeviceInfo& d = list[0];
    EXPECT_EQ(d.dev_handle, dev);
    EXPECT_EQ(d.state, DEV_STATE_UP);
    EXPECT_EQ(d.deviceID, 0x04030201u);
    EXPECT_EQ(d.idVendor, 0x0781);
    EXPECT_EQ(d.idProduct, 0x5567);
    EXPECT_EQ(d.bcdUSB, 0x0200);
    EXPECT_EQ(d.bcdDevice, 0x0107);
    EXPECT_EQ(d.interfaceCount, 2);
    // Without a rewrite the entries stay as they were.
    EXPECT_EQ(device.interfaces[0].bInterfaceNumber, 4);
    EXPECT_EQ(device.interfaces[1].bInterfaceNumber, 5);
}

TEST_F(Dev, PluginRecordCarriesTheDeviceAsListed)
{
    // The bytes within each number differ, so a swapped byte order or two exchanged fields would
    // show in the record.
    _KOLU_DEVICE d = tt::make_device(0x0A0B0C0D, 0x1234, 0x5678, 3);
    d.bcdUSB = 0x0110;
    d.bcdDevice = 0x2233;
    d.bClass = 0xEF;
    d.bSubClass = 0x02;
    d.bProtocol = 0x01;
    d.port = 6123;
    d.use_isoc = 0; // the fixture's devices have 1
    // The whole array is compared further down, including what follows the terminator, so the tail
    // has to have known contents.
    std::memset(d.manufacturer, 0, sizeof d.manufacturer);
    std::strcpy(d.manufacturer, "Maker of Things");
    for (size_t i = 0; i + 1 < sizeof d.product; ++i)
        d.product[i] = char('A' + i % 26); // 63 characters, each place its own
    d.product[sizeof d.product - 1] = '\0';
    // Copied before the plug-in, since dev_plugin writes the driver's answer back into
    // d.interfaces and the record must be compared with what went in.
    const std::vector<_KOLU_INTERFACE> listed(d.interfaces, d.interfaces + 3);
    tt::spy_clear();
    ASSERT_NE(plug(d), 0u);

    // The hub keeps only some of these fields: the record is read as it
    // went to the driver.
    std::vector<uint8_t> record = tt::spy_plugin_record();
    // The record's length depends on the interface count: a fixed part of DEV_PLUGIN_INFO_FIXED
    // bytes, followed directly by the entries in their listed order.
    ASSERT_EQ(record.size(), dev_plugin_info_size(3));
    DEV_PLUGIN_INFO r;
    // Copied out of the byte vector instead of cast, so that reading the fields breaks no
    // alignment or aliasing rule.
    std::memcpy(&r, record.data(), sizeof r);
    EXPECT_EQ(r.dev_handle, 0u) << "filled in by the driver";
    EXPECT_EQ(r.urb_event, drv_event_value(event));
    EXPECT_EQ(std::vector<uint8_t>(r.hwID, r.hwID + 6), std::vector<uint8_t>(HWID, HWID + 6));
    // The bitwise or is 0 only when both padding bytes are 0, so one check covers the two.
    EXPECT_EQ(r.pad0[0] | r.pad0[1], 0);
    EXPECT_EQ(r.deviceID, 0x0A0B0C0Du);
    EXPECT_EQ(r.bcdUSB, 0x0110);
    EXPECT_EQ(r.bcdDevice, 0x2233);
    EXPECT_EQ(r.bClass, 0xEF);
    EXPECT_EQ(r.bSubClass, 0x02);
    EXPECT_EQ(r.bProtocol, 0x01);
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(r.idVendor, 0x1234);
    EXPECT_EQ(r.idProduct, 0x5678);
    EXPECT_EQ(r.port, 6123u);
    EXPECT_EQ(r.use_isoc, 0u);
    EXPECT_EQ(std::string(r.manufacturer, sizeof r.manufacturer),
              std::string(d.manufacturer, sizeof d.manufacturer));
    // The field takes 60 of the 63 characters and has no room for a terminator, so it is compared
    // by its size and not read as a C string.
    EXPECT_EQ(std::string(r.product, sizeof r.product), std::string(d.product, 60)) << "cut at 60";
    EXPECT_EQ(r.interfaceCount, 3u);
    EXPECT_EQ(0, std::memcmp(record.data() + DEV_PLUGIN_INFO_FIXED, listed.data(), 15));

    // Another device: no field keeps a value of the last one, and a
    // missing hardware identity is sent as zeros.
    _KOLU_DEVICE e = tt::make_device(0x01020304, 0x0781, 0x5567, 1);
    tt::spy_clear();
    // A null hardware identity is accepted, unlike a null device or interface array.
    ASSERT_NE(dev_plugin(&e, 1, e.interfaces, event, nullptr), 0u);
    record = tt::spy_plugin_record();
    ASSERT_EQ(record.size(), dev_plugin_info_size(1));
    std::memcpy(&r, record.data(), sizeof r);
    EXPECT_EQ(std::vector<uint8_t>(r.hwID, r.hwID + 6), std::vector<uint8_t>(6, 0));
    EXPECT_EQ(r.port, 5001u);
    EXPECT_EQ(r.use_isoc, 1u);
    EXPECT_STREQ(r.manufacturer, "Acme Devices");
    EXPECT_EQ(std::string(r.product, sizeof r.product), std::string(60, 'P'));
    // The first device was not unplugged, so the hub lists both.
    EXPECT_EQ(devices().size(), 2u);
}

TEST_F(Dev, PluginTakesTheInterfaceEntriesTheDriverRewrote)
{
    // The hub answers with the interfaces renumbered from 0, so the fixture's 4 and 5 become 0 and
    // 1 in the caller's array.
    faults(tt::faults_of([&](HubFaults& f) { f.rewrite_interfaces = 1; }));
    ASSERT_NE(plug(device), 0u);
    EXPECT_EQ(device.interfaces[0].bInterfaceNumber, 0);
    EXPECT_EQ(device.interfaces[1].bInterfaceNumber, 1);
    EXPECT_EQ(device.interfaces[1].bClass, 8) << "the rest of the entry as answered";
    EXPECT_EQ(device.interfaces[1].bNumEndpoints, 2);
}

TEST_F(Dev, PluginRefusedByTheDriver)
{
    // A refusal gives handle 0 and leaves nothing behind in the hub, so the caller has nothing to
    // unplug.
    faults(tt::faults_of([&](HubFaults& f) { f.fail_mask = HUB_FAIL_PLUGIN; }));
    EXPECT_EQ(plug(device), 0u);
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"dev_plugin: DEV_IOCTL_PLUGIN failed!\n"});
    EXPECT_TRUE(devices().empty());
}

TEST_F(Dev, PluginOfADeviceThatNeverComesUpReturnsItsHandleAfterAbout5s)
{
    // Running out of rounds is neither an error nor logged: the caller gets a valid handle, so a
    // non-zero result does not prove that the device is up.
    faults(tt::faults_of([&](HubFaults& f) { f.up_delay_ms = HUB_NEVER; }));
    auto start = clk::now();
    uint32_t dev = plug(device);
    uint32_t took = ms_since(start);
    EXPECT_NE(dev, 0u);
    EXPECT_GE(took, 4500u) << "50 rounds of 100 ms";
    EXPECT_LT(took, 20000u);
    EXPECT_TRUE(testlog::lines().empty());
    ASSERT_EQ(devices().size(), 1u);
    EXPECT_EQ(devices()[0].dev_handle, dev);
}

TEST_F(Dev, PluginStopsWaitingWhenAQueryFails)
{
    // With a device that stays down, only the failed query can end the wait early. The plug-in
    // request itself is not in the mask and goes through.
    faults(tt::faults_of([&](HubFaults& f) {
        f.up_delay_ms = HUB_NEVER;
        f.fail_mask = HUB_FAIL_QUERY;
    }));
    auto start = clk::now();
    EXPECT_NE(plug(device), 0u) << "the device is plugged all the same";
    EXPECT_LT(ms_since(start), 2000u);
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"dev_plugin: DEV_IOCTL_QUERY failed!\n"});
}

TEST_F(Dev, UnplugOfADeviceThatGoesAtOnce)
{
    uint32_t dev = plug(device);
    ASSERT_NE(dev, 0u);
    auto start = clk::now();
    EXPECT_EQ(dev_unplug(dev), 0);
    EXPECT_LT(ms_since(start), 1000u) << "no sleep when gone at the first query";
    EXPECT_TRUE(devices().empty());
    EXPECT_EQ(stats().unplugs, 1u);
    EXPECT_EQ(stats().force_unplugs, 0u);
    EXPECT_TRUE(testlog::lines().empty());
}

TEST_F(Dev, UnplugWaitsForADeviceThatTakesItsTime)
{
    // The 600 ms are longer than a few polling rounds but far below the 5 s after which force
    // would be used, so the plain unplug has to be enough.
    faults(tt::faults_of([&](HubFaults& f) { f.gone_delay_ms = 600; }));
    uint32_t dev = plug(device);
    ASSERT_NE(dev, 0u);
    auto start = clk::now();
    EXPECT_EQ(dev_unplug(dev), 0);
    uint32_t took = ms_since(start);
    EXPECT_GE(took, 500u);
    EXPECT_LT(took, 4500u);
    EXPECT_EQ(stats().force_unplugs, 0u);
    EXPECT_TRUE(testlog::lines().empty());
}

TEST_F(Dev, UnplugForcesOnceAfterAbout5s)
{
    // The hub accepts the plain unplug but keeps the device until the forced one comes, so
    // dev_unplug first polls for its full 5 s. Success is still 0, and only the log line tells
    // that force was needed.
    faults(tt::faults_of([&](HubFaults& f) { f.unplug_mode = HUB_UNPLUG_NEEDS_FORCE; }));
    uint32_t dev = plug(device);
    ASSERT_NE(dev, 0u);
    auto start = clk::now();
    EXPECT_EQ(dev_unplug(dev), 0) << "the forced unplug removed it";
    uint32_t took = ms_since(start);
    EXPECT_GE(took, 4500u);
    EXPECT_LT(took, 20000u);
    EXPECT_EQ(stats().force_unplugs, 1u);
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"dev_unplug: force unplug!\n"});
    EXPECT_TRUE(devices().empty());
}

TEST_F(Dev, UnplugOfADeviceThatNothingRemovesFailsAfterAbout8s)
{
    // Not even force removes the device here. The two waits add up to about 8 s, and the lower
    // bound of 7500 lies above the 5 s of the first wait, so a missing second wait would show.
    faults(tt::faults_of([&](HubFaults& f) { f.unplug_mode = HUB_UNPLUG_REFUSE; }));
    uint32_t dev = plug(device);
    ASSERT_NE(dev, 0u);
    auto start = clk::now();
    EXPECT_EQ(dev_unplug(dev), -1);
    uint32_t took = ms_since(start);
    EXPECT_GE(took, 7500u) << "5 s, the forced unplug, 3 s";
    EXPECT_LT(took, 30000u);
    EXPECT_EQ(stats().force_unplugs, 1u) << "exactly one forced unplug";
    EXPECT_EQ(testlog::lines(), (std::vector<std::string>{"dev_unplug: force unplug!\n",
                                                          "dev_unplug: DEV_IOCTL_FORCE_UNPLUG failed!\n"}));
}

TEST_F(Dev, UnplugWithForcingForbiddenFailsAfterAbout5s)
{
    EXPECT_EQ(KOLUOption(KOLU_OPTION_FORCE_UNPLUG, 0), 0);
    faults(tt::faults_of([&](HubFaults& f) { f.unplug_mode = HUB_UNPLUG_NEEDS_FORCE; }));
    uint32_t dev = plug(device);
    ASSERT_NE(dev, 0u);
    auto start = clk::now();
    EXPECT_EQ(dev_unplug(dev), -1);
    uint32_t took = ms_since(start);
    EXPECT_GE(took, 4500u);
    EXPECT_LT(took, 7500u) << "no 3 s of forced wait";
    EXPECT_EQ(stats().force_unplugs, 0u);
    // The same line as after a forced unplug that did not help, although none was sent: it tells
    // that the device is still there, not that the request was made.
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"dev_unplug: DEV_IOCTL_FORCE_UNPLUG failed!\n"});
    ASSERT_EQ(devices().size(), 1u) << "left as the driver has it";
}

// KOLUOption decides what the unplug does: any non-zero value allows the
// force, 0 forbids it, and other option numbers leave it as it is.
TEST_F(Dev, OptionDecidesTheForcedUnplug)
{
    faults(tt::faults_of([&](HubFaults& f) { f.unplug_mode = HUB_UNPLUG_NEEDS_FORCE; }));
    struct Case {
        const char* what;
        unsigned option, value, other_value;
        bool forced;
    };
    const Case cases[] = {
        {"forbidden, then another option set to 1", KOLU_OPTION_FORCE_UNPLUG, 0, 1, false},
        {"allowed with 5, then another option set to 0", KOLU_OPTION_FORCE_UNPLUG, 5, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KOLUOption(c.option, c.value), 0);
        // Option 2 gets the opposite value, 1 after 0 and 0 after 5. If it touched the force
        // setting, both cases would turn out the other way round.
        EXPECT_EQ(KOLUOption(2, c.other_value), 0);
        uint32_t dev = plug(device);
        ASSERT_NE(dev, 0u);
        // The counter runs on from case to case, so only its growth during this unplug is
        // compared.
        uint32_t forced = stats().force_unplugs;
        EXPECT_EQ(dev_unplug(dev), c.forced ? 0 : -1);
        EXPECT_EQ(stats().force_unplugs, forced + (c.forced ? 1u : 0u));
        // The device of the first case stays plugged in, so the list is searched for this handle
        // and not expected to be empty.
        auto list = devices();
        EXPECT_EQ(std::none_of(list.begin(), list.end(),
                               [&](const HubDeviceInfo& d) { return d.dev_handle == dev; }),
                  c.forced)
            << "gone only when forced";
    }
}

TEST_F(Dev, UnplugFailures)
{
    struct Case {
        const char* what;
        uint32_t fail_mask;
        bool zero_handle;
        bool closed;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"handle 0", 0, true, false, {}},
        {"driver closed", 0, false, true, {}},
        {"unplug refused", HUB_FAIL_UNPLUG, false, false, {"dev_unplug: DEV_IOCTL_UNPLUG failed!\n"}},
        {"query refused", HUB_FAIL_QUERY, false, false, {"dev_unplug: DEV_IOCTL_QUERY failed!\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Opens the driver again after the case that closed it. In the other rounds it is still
        // open, and the call has to return 0 then too.
        ASSERT_EQ(drv_open(), 0);
        // The plug-in sends queries of its own while it waits, so it runs without the fail mask,
        // which is added once the handle is there. With HUB_NEVER the device cannot go away and
        // turn an expected failure into a success.
        faults(tt::faults_of([&](HubFaults& f) { f.gone_delay_ms = HUB_NEVER; }));
        uint32_t dev = plug(device);
        ASSERT_NE(dev, 0u);
        faults(tt::faults_of([&](HubFaults& f) {
            f.gone_delay_ms = HUB_NEVER;
            f.fail_mask = c.fail_mask;
        }));
        if (c.closed)
            drv_close();
        testlog::clear();
        auto start = clk::now();
        EXPECT_EQ(dev_unplug(c.zero_handle ? 0 : dev), -1);
        EXPECT_LT(ms_since(start), 1000u);
        EXPECT_EQ(testlog::lines(), c.log);
        // The unplug failed, so the device is still in the hub; the reset gives the next case a
        // fresh start.
        ASSERT_EQ(host_reset(host), HUB_OK);
    }
}

TEST_F(Dev, FetchAndCompleteCarryTheMessagesWhole)
{
    uint32_t dev = plug(device);
    ASSERT_NE(dev, 0u);
    auto tx = std::make_unique<DEV_URB_BUF>();
    tx->dev_handle = dev;
    tx->length = 1234; // what a previous answer left there
    // An empty queue shows only in the length: the call returns 0 and overwrites the old 1234 with
    // 0. Callers must look at length before they read the message.
    ASSERT_EQ(dev_get_urb(tx.get()), 0) << "nothing waiting is no error";
    EXPECT_EQ(tx->length, 0u);

    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    uint32_t urb_id = 0;
    const uint32_t pipe = urb_pipe(URB_PIPE_BULK, 2, false);
    ASSERT_EQ(
        host_submit(host, dev, pipe, uint32_t(data.size()), data.data(), uint32_t(data.size()), &urb_id),
        HUB_OK);
    ASSERT_EQ(os_event_wait(event, tt::WAIT_MS), 0) << "the driver signals waiting requests";
    ASSERT_EQ(dev_get_urb(tx.get()), 0);
    ASSERT_EQ(tx->length, URB_HEADER_SIZE + data.size());
    URB_HEADER h = urb_header_unpack(tx->message);
    EXPECT_EQ(h.urb_id, urb_id);
    EXPECT_EQ(h.pipe, pipe);
    EXPECT_EQ(0, std::memcmp(tx->message + URB_HEADER_SIZE, data.data(), data.size()));

    auto rx = std::make_unique<DEV_URB_BUF>();
    rx->dev_handle = dev;
    rx->length = URB_HEADER_SIZE;
    // The completion of a write has no payload, so its length is the header alone and payload_len
    // is 0, while xfer_len reports the 3000 bytes written.
    urb_header_pack(rx->message, URB_HEADER{URB_TAG, 0, 0, urb_id, 0, uint32_t(data.size()), 0});
    ASSERT_EQ(dev_complete_urb(rx.get()), 0);
    HubResult r{};
    ASSERT_EQ(host_wait(host, urb_id, tt::WAIT_MS, &r, nullptr, 0), HUB_OK);
    EXPECT_EQ(r.code, URB_STATUS_OK);
    EXPECT_EQ(r.xfer_len, data.size());
    EXPECT_TRUE(testlog::lines().empty());
}

TEST_F(Dev, FetchAndCompleteFailures)
{
    uint32_t dev = plug(device);
    ASSERT_NE(dev, 0u);
    faults(tt::faults_of([&](HubFaults& f) { f.fail_mask = HUB_FAIL_GET_URB | HUB_FAIL_COMPLETE_URB; }));
    auto buf = std::make_unique<DEV_URB_BUF>();
    buf->dev_handle = dev;
    EXPECT_EQ(dev_get_urb(buf.get()), -1);
    // Only the fetch logs its failure; the failed completion further down leaves the log empty.
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"dev_get_urb: failed!\n"});
    testlog::clear();
    buf->length = URB_HEADER_SIZE;
    urb_header_pack(buf->message, URB_HEADER{URB_TAG, 0, 0, 1, 0, 0, 0});
    EXPECT_EQ(dev_complete_urb(buf.get()), -1);
    // A length beyond the buffer never reaches the driver.
    faults(HubFaults{});
    // The faults were lifted first, so this -1 does not come from the fail mask. One byte over the
    // maximum is the smallest length that must be refused.
    buf->length = DEV_URB_MESSAGE_MAX + 1;
    EXPECT_EQ(dev_complete_urb(buf.get()), -1);
    EXPECT_TRUE(testlog::lines().empty()) << "a failed completion is not logged";
}

} // namespace
