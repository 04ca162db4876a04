// Import arbitration without sockets: who may take, keep and release a
// device, with the clock passed in.
#include "sim/control/device_table.h"

#include <gtest/gtest.h>

namespace {

// In the usual table kA is device 0 and kB is device 1; kNone is in no configuration, so it stands
// for an unknown device.
const uint8_t kA[4] = {1, 2, 3, 4};
const uint8_t kB[4] = {5, 6, 7, 8};
const uint8_t kNone[4] = {9, 9, 9, 9};

// Device 0 is plugged and has vendor and product ids; device 1 is unplugged. The 1000 ms timeout
// is what the deadline test counts with. The check is an EXPECT because ASSERT cannot be used in a
// function that returns a value.
DeviceTable make_table()
{
    SimConfig cfg;
    std::string err;
    EXPECT_TRUE(sim_config_parse("tunnel_timeout_ms 1000\n"
                                 "device 01020304\nidVendor 17e9\nidProduct 0206\n"
                                 "device 05060708\nplugged no\n",
                                 &cfg, &err))
        << err;
    DeviceTable t;
    table_init(t, cfg);
    return t;
}

} // namespace

TEST(DeviceTable, StatusTexts)
{
    EXPECT_STREQ(sim_status_text(SIM_DEV_UNPLUGED), "unpluged");
    EXPECT_STREQ(sim_status_text(SIM_DEV_PLUGED), "pluged");
    EXPECT_STREQ(sim_status_text(SIM_DEV_IMPORTING), "importing");
    EXPECT_STREQ(sim_status_text(SIM_DEV_IMPORTED), "imported");
}

// An id of -1 means the request did not give it, so it is not compared. A host name must not be
// empty, and 32 characters are already too many. A non-zero fault refuses an otherwise good
// request with the fault's own number, here 77.
TEST(DeviceTable, ImportRefusals)
{
    struct Case {
        const char* what;
        const uint8_t* id;
        const char* host;
        int vid, pid, fault;
        int code;
    } cases[] = {
        {"free device", kA, "PC1", 0x17e9, 0x0206, 0, 0},
        {"ids not given", kA, "PC1", -1, -1, 0, 0},
        {"unknown deviceID", kNone, "PC1", -1, -1, 0, SIM_REFUSE_NO_DEVICE},
        {"other vendor id", kA, "PC1", 0x17ea, 0x0206, 0, SIM_REFUSE_NO_DEVICE},
        {"other product id", kA, "PC1", 0x17e9, 0x0207, 0, SIM_REFUSE_NO_DEVICE},
        {"unplugged", kB, "PC1", -1, -1, 0, SIM_REFUSE_UNPLUGGED},
        {"empty host name", kA, "", -1, -1, 0, SIM_REFUSE_BAD_REQUEST},
        {"host name of 32", kA, "0123456789abcdef0123456789abcdef", -1, -1, 0, SIM_REFUSE_BAD_REQUEST},
        {"refusing fault", kA, "PC1", -1, -1, 77, 77},
    };
    for (const Case& c : cases) {
        // Each row gets a fresh table; otherwise the grant from the first row would turn later
        // rows into busy refusals.
        DeviceTable t = make_table();
        // Starts at a value that is no index, so finding 0 after a success proves that
        // table_import wrote it.
        int dev = -2;
        EXPECT_EQ(table_import(t, 1, c.host, c.id, c.vid, c.pid, 0, c.fault, &dev), c.code) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(dev, 0);
            EXPECT_EQ(table_status(t.devices[0]), SIM_DEV_IMPORTING);
            EXPECT_EQ(t.devices[0].holder, c.host);
        } else {
            // Device 0 is looked at even when the row named another id: no refusal may change it.
            EXPECT_EQ(table_status(t.devices[0]), SIM_DEV_PLUGED) << c.what;
        }
    }
}

TEST(DeviceTable, OneHolderPerDevice)
{
    DeviceTable t = make_table();
    int dev;
    ASSERT_EQ(table_import(t, 1, "PC1", kA, -1, -1, 0, 0, &dev), 0);
    // The grant number identifies one period of holding. It stays the same while channel 1 repeats
    // its request and differs once the device has been released and taken again.
    uint64_t grant = t.devices[0].grant;
    EXPECT_NE(grant, 0u);
    // Another channel, whatever host name it gives, is refused.
    EXPECT_EQ(table_import(t, 2, "PC2", kA, -1, -1, 0, 0, &dev), SIM_REFUSE_BUSY);
    EXPECT_EQ(table_import(t, 2, "PC1", kA, -1, -1, 0, 0, &dev), SIM_REFUSE_BUSY);
    // The holder asking again keeps its grant.
    EXPECT_EQ(table_import(t, 1, "PC1", kA, -1, -1, 0, 0, &dev), 0);
    EXPECT_EQ(t.devices[0].grant, grant);
    EXPECT_TRUE(table_tunnel_up(t, 0));
    // The device is imported already, so a second report changes nothing and returns false.
    EXPECT_FALSE(table_tunnel_up(t, 0));
    EXPECT_EQ(table_status(t.devices[0]), SIM_DEV_IMPORTED);
    EXPECT_EQ(table_import(t, 2, "PC2", kA, -1, -1, 0, 0, &dev), SIM_REFUSE_BUSY);

    // A release request from another channel goes to the holder.
    long holder = 0;
    // Forwarding only names the channel to ask, here 1; the device stays imported until that
    // channel releases it itself.
    EXPECT_EQ(table_unimport(t, 2, kA, &dev, &holder), SIM_UNIMPORT_FORWARD);
    EXPECT_EQ(holder, 1);
    EXPECT_EQ(table_status(t.devices[0]), SIM_DEV_IMPORTED);
    // The holder's own request frees it; then the other host may take it.
    EXPECT_EQ(table_unimport(t, 1, kA, &dev, &holder), SIM_UNIMPORT_RELEASED);
    EXPECT_EQ(table_status(t.devices[0]), SIM_DEV_PLUGED);
    EXPECT_EQ(t.devices[0].holder, "");
    // A device that is already free and an unknown id give the same answer, so repeating a release
    // does no harm.
    EXPECT_EQ(table_unimport(t, 1, kA, &dev, &holder), SIM_UNIMPORT_NONE);
    EXPECT_EQ(table_unimport(t, 1, kNone, &dev, &holder), SIM_UNIMPORT_NONE);
    EXPECT_EQ(table_import(t, 2, "PC2", kA, -1, -1, 0, 0, &dev), 0);
    EXPECT_NE(t.devices[0].grant, grant);
}

// Channel 1 holds devices 0 and 2 with channel 2's device between them, so the drop must go by
// holder and carry on past a device it leaves alone. It returns the freed indexes, and a second
// drop finds none.
TEST(DeviceTable, ClosedChannelFreesOnlyItsDevices)
{
    SimConfig cfg;
    std::string err;
    ASSERT_TRUE(sim_config_parse("device 01020304\ndevice 05060708\ndevice 0a0b0c0d\n", &cfg, &err));
    DeviceTable t;
    table_init(t, cfg);
    const uint8_t c[4] = {0x0a, 0x0b, 0x0c, 0x0d};
    int dev;
    ASSERT_EQ(table_import(t, 1, "PC1", kA, -1, -1, 0, 0, &dev), 0);
    ASSERT_EQ(table_import(t, 2, "PC2", kB, -1, -1, 0, 0, &dev), 0);
    ASSERT_EQ(table_import(t, 1, "PC1", c, -1, -1, 0, 0, &dev), 0);
    EXPECT_EQ(table_drop_conn(t, 1), (std::vector<int>{0, 2}));
    EXPECT_EQ(table_status(t.devices[0]), SIM_DEV_PLUGED);
    EXPECT_EQ(table_status(t.devices[1]), SIM_DEV_IMPORTING);
    EXPECT_EQ(table_status(t.devices[2]), SIM_DEV_PLUGED);
    EXPECT_TRUE(table_drop_conn(t, 1).empty());
}

TEST(DeviceTable, TunnelDeadlineAndStaleReports)
{
    DeviceTable t = make_table();
    // The data side is what gives an import a deadline: taken at 5000 with a timeout of 1000, it
    // runs out at 6000. At 5999 the device is still held, at 6000 it is freed, and UINT64_MAX then
    // means that no deadline is pending.
    t.devices[0].data_side = true;
    int dev;
    ASSERT_EQ(table_import(t, 1, "PC1", kA, -1, -1, 5000, 0, &dev), 0);
    EXPECT_EQ(table_next_deadline(t), 6000u);
    EXPECT_TRUE(table_expire(t, 5999).empty());
    EXPECT_EQ(table_expire(t, 6000), std::vector<int>{0});
    EXPECT_EQ(table_status(t.devices[0]), SIM_DEV_PLUGED);
    EXPECT_EQ(table_next_deadline(t), UINT64_MAX);

    ASSERT_EQ(table_import(t, 1, "PC1", kA, -1, -1, 7000, 0, &dev), 0);
    // Reports with a number above or below the current grant are ignored, so a late report about
    // an earlier tunnel cannot touch the present holder.
    uint64_t g = t.devices[0].grant;
    EXPECT_FALSE(table_tunnel_up(t, 0, g + 100)); // a report about another grant
    EXPECT_FALSE(table_tunnel_down(t, 0, g - 1));
    EXPECT_EQ(table_status(t.devices[0]), SIM_DEV_IMPORTING);
    EXPECT_TRUE(table_tunnel_up(t, 0, g));
    EXPECT_TRUE(table_expire(t, 100000).empty()); // imported: no deadline any more
    EXPECT_TRUE(table_tunnel_down(t, 0, g));
    EXPECT_EQ(table_status(t.devices[0]), SIM_DEV_PLUGED);
    // The first report ended the grant, so the same number no longer matches a holding.
    EXPECT_FALSE(table_tunnel_down(t, 0, g));

    // Without a data side nothing expires.
    t.devices[0].data_side = false;
    ASSERT_EQ(table_import(t, 1, "PC1", kA, -1, -1, 0, 0, &dev), 0);
    EXPECT_TRUE(table_expire(t, 1u << 30).empty());
}

// Unplugging drops the holder as well, and plugging in again does not bring it back: the device
// returns as free and must be imported anew. Setting the state it already has returns false.
TEST(DeviceTable, UnplugFreesPlugRestores)
{
    DeviceTable t = make_table();
    int dev;
    ASSERT_EQ(table_import(t, 1, "PC1", kA, -1, -1, 0, 0, &dev), 0);
    EXPECT_TRUE(table_set_plugged(t, 0, false));
    EXPECT_EQ(table_status(t.devices[0]), SIM_DEV_UNPLUGED);
    EXPECT_EQ(t.devices[0].holder, "");
    EXPECT_FALSE(table_set_plugged(t, 0, false));
    EXPECT_EQ(table_import(t, 1, "PC1", kA, -1, -1, 0, 0, &dev), SIM_REFUSE_UNPLUGGED);
    EXPECT_TRUE(table_set_plugged(t, 0, true));
    EXPECT_EQ(table_status(t.devices[0]), SIM_DEV_PLUGED);
    EXPECT_EQ(table_import(t, 1, "PC1", kA, -1, -1, 0, 0, &dev), 0);
}
