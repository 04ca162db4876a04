#include "sim/control/sim_config.h"
#include "sim/control/sim_messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

const char* const kFull = R"(# a comment
name        Lab server 1
hwID        0x020000a1b2c3
pid         3005
vid         0x1234
protocol    2.0
manufacturer Example Networks
modelName   TVRX-100
deviceName  Living room
version     2.4.1 beta
date        2023-11-05
bind        0.0.0.0
discovery_port 16709
control_port   21900
control_socket /tmp/x.sock
client_idle_timeout 0
tunnel_timeout_ms 750
discovery_delay_ms 400
fault refuse_imports 9

device 0a0b0c0d
    idVendor 17e9
    idProduct 0206
    bcdUSB 0110
    bcdDevice 0x0201
    class ff 01 02
    manufacturer Example Display
    product  USB display adapter
    use_isoc 1
    model display
    param image /tmp/disk.img
    param rate 48000
    plugged no
    interface 0 ff 00 00 2
    interface 1 03 01 01 1
  device DDCCBBAA
    port 40000
    bClass 08
    fault silent_discovery
)";

} // namespace

TEST(SimConfig, ReadsEverySetting)
{
    SimConfig c;
    std::string err;
    ASSERT_TRUE(sim_config_parse(kFull, &c, &err)) << err;
    EXPECT_EQ(c.name, "Lab server 1");
    EXPECT_EQ(c.hwID, (std::vector<uint8_t>{0x02, 0x00, 0x00, 0xa1, 0xb2, 0xc3}));
    EXPECT_EQ(c.pid, 3005);
    EXPECT_EQ(c.vid, 0x1234);
    EXPECT_EQ(c.protocol, "2.0");
    EXPECT_EQ(c.manufacturer, "Example Networks");
    EXPECT_EQ(c.modelName, "TVRX-100");
    EXPECT_EQ(c.deviceName, "Living room");
    EXPECT_EQ(c.version, "2.4.1 beta");
    EXPECT_EQ(c.date, "2023-11-05");
    EXPECT_EQ(c.bind, "0.0.0.0");
    EXPECT_EQ(c.discovery_port, 16709);
    EXPECT_EQ(c.control_port, 21900);
    EXPECT_EQ(c.control_socket, "/tmp/x.sock");
    EXPECT_EQ(c.client_idle_timeout_s, 0);
    EXPECT_EQ(c.tunnel_timeout_ms, 750);
    EXPECT_EQ(c.discovery_delay_ms, 400);
    EXPECT_EQ(c.faults.refuse_imports, 9);
    EXPECT_TRUE(c.faults.silent_discovery);

    ASSERT_EQ(c.devices.size(), 2u);
    const SimDeviceConfig& d = c.devices[0];
    EXPECT_EQ(std::vector<uint8_t>(d.id, d.id + 4), (std::vector<uint8_t>{0x0a, 0x0b, 0x0c, 0x0d}));
    EXPECT_EQ(d.idVendor, 0x17e9);
    EXPECT_EQ(d.idProduct, 0x0206);
    EXPECT_EQ(d.bcdUSB, 0x0110);
    EXPECT_EQ(d.bcdDevice, 0x0201);
    EXPECT_EQ(d.bClass, 0xff);
    EXPECT_EQ(d.bSubClass, 0x01);
    EXPECT_EQ(d.bProtocol, 0x02);
    EXPECT_EQ(d.manufacturer, "Example Display");
    EXPECT_EQ(d.product, "USB display adapter");
    EXPECT_EQ(d.use_isoc, 1);
    EXPECT_EQ(d.model, "display");
    EXPECT_FALSE(d.plugged);
    ASSERT_EQ(d.params.size(), 2u);
    EXPECT_EQ(d.params[0], (std::pair<std::string, std::string>{"image", "/tmp/disk.img"}));
    EXPECT_EQ(d.params[1].second, "48000");
    ASSERT_EQ(d.interfaces.size(), 2u);
    EXPECT_EQ(d.interfaces[1].bInterfaceNumber, 1);
    EXPECT_EQ(d.interfaces[1].bClass, 0x03);
    EXPECT_EQ(d.interfaces[1].bSubClass, 0x01);
    EXPECT_EQ(d.interfaces[1].bProtocol, 0x01);
    EXPECT_EQ(d.interfaces[1].bNumEndpoints, 1);
    EXPECT_EQ(d.port, SIM_FIRST_DATA_PORT); // defaulted by index

    const SimDeviceConfig& e = c.devices[1];
    EXPECT_EQ(e.id[0], 0xDD);
    EXPECT_EQ(e.port, 40000);
    EXPECT_EQ(e.bClass, 0x08);
    EXPECT_EQ(e.bcdUSB, 0x0200); // defaults
    EXPECT_EQ(e.model, "none");
    EXPECT_TRUE(e.plugged);
}

TEST(SimConfig, RejectsBadLinesWithTheirNumber)
{
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"bogus 1", "line 1: unknown setting \"bogus\""},
        {"\n\npid 70000", "line 3: pid wants 0 to 65535"},
        {"hwID 0102", "line 1: hwID wants 6 to 32 bytes of hex"},
        {"hwID 01020304050g", "line 1: hwID wants 6 to 32 bytes of hex"},
        {"bind 300.1.1.1", "line 1: bind wants an IPv4 address"},
        {"device 010203", "line 1: device wants its deviceID, 8 hex digits"},
        {"device 01020304\ndevice 01020304", "line 2: deviceID 01020304 given twice"},
        {"device 01020304\nname x", "line 2: \"name\" belongs before the first device"},
        {"device 01020304\ncontrol_port 5", "line 2: \"control_port\" belongs before the first device"},
        {"device 01020304\nidVendor 12345", "line 2: wants 4 hex digits"},
        {"device 01020304\nclass 01 02", "line 2: class wants three hex bytes: CLASS SUBCLASS PROTOCOL"},
        {"device 01020304\ninterface 0 08 06 50",
         "line 2: interface wants NUM CLASS SUBCLASS PROTOCOL ENDPOINTS"},
        {"device 01020304\nuse_isoc 2", "line 2: use_isoc wants 0 or 1"},
        {"device 01020304\nport 0", "line 2: port wants 1 to 65535"},
        {"device 01020304\nwhatever 1", "line 2: unknown device setting \"whatever\""},
        {"fault refuse_imports 0", "line 1: fault refuse_imports CODE (1 to 255)|off"},
        {"fault explode", "line 1: unknown fault \"explode\""},
        {"discovery_delay_ms 10001", "line 1: wants 0 to 10000 ms"},
        {"discovery_delay_ms -1", "line 1: wants 0 to 10000 ms"},
        {"device 01020304\nport 5000\ndevice 05060708\nport 5000",
         "devices 01020304 and 05060708 share data port 5000"},
    };
    for (const Case& c : cases) {
        SimConfig cfg;
        std::string err;
        EXPECT_FALSE(sim_config_parse(c.text, &cfg, &err)) << c.text;
        EXPECT_EQ(err, c.error) << c.text;
    }

    std::string nine, many_ifaces = "device 01020304\n", long_text = "name " + std::string(256, 'x');
    for (int i = 0; i < 9; ++i)
        nine += "device 0000000" + std::to_string(i) + "\n";
    for (int i = 0; i < 9; ++i)
        many_ifaces += "interface " + std::to_string(i) + " 08 06 50 2\n";
    struct {
        const std::string& text;
        const char* error;
    } generated[] = {{nine, "line 9: more than 8 devices"},
                     {many_ifaces, "line 10: more than 8 interfaces"},
                     {long_text, "line 1: text too long"}};
    for (const auto& g : generated) {
        SimConfig cfg;
        std::string err;
        EXPECT_FALSE(sim_config_parse(g.text, &cfg, &err));
        EXPECT_EQ(err, g.error);
    }
}

// Runs one SimFaults through all its settings and back. A bare name switches a flag on, and "no"
// works as well as "off". For stall_perf the value 0 is a setting of its own, described as "0" and
// not as "off", so the two must stay distinct.
TEST(SimConfig, FaultSpecs)
{
    SimFaults f;
    std::string err;
    EXPECT_EQ(
        sim_faults_describe(f),
        "silent_discovery off, silent_control off, refuse_imports off, close_after off, stall_perf off");
    for (const char* setting :
         {"silent_discovery", "silent_control on", "refuse_imports 200", "close_after 3", "stall_perf 0"})
        EXPECT_TRUE(sim_fault_apply(f, setting, &err)) << setting << ": " << err;
    EXPECT_EQ(sim_faults_describe(f),
              "silent_discovery on, silent_control on, refuse_imports 200, close_after 3, stall_perf 0");
    for (const char* setting : {"silent_discovery off", "silent_control no", "refuse_imports off",
                                "close_after off", "stall_perf off"})
        EXPECT_TRUE(sim_fault_apply(f, setting, &err)) << setting;
    // Comparing with a fresh SimFaults through the description covers all five faults at once.
    EXPECT_EQ(sim_faults_describe(f), sim_faults_describe(SimFaults{}));
    for (const char* setting : {"refuse_imports 256", "refuse_imports", "close_after -1", "stall_perf x",
                                "silent_control maybe", ""})
        EXPECT_FALSE(sim_fault_apply(f, setting, &err)) << setting;
}

TEST(SimConfig, ExamplesParseAndFitTheClients)
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(SIM_EXAMPLES_DIR)) {
        // Other files may lie in the directory; only the .conf ones are parsed and counted.
        if (e.path().extension() != ".conf")
            continue;
        ++n;
        SimConfig c;
        std::string err;
        EXPECT_TRUE(sim_config_load(e.path().string(), &c, &err)) << err;
        EXPECT_TRUE(sim_config_fits(c, &err)) << e.path() << ": " << err;
        EXPECT_FALSE(c.devices.empty()) << e.path();
    }
    // Without this count an empty directory would pass, as the loop would check nothing.
    EXPECT_GE(n, 3);
    SimConfig c;
    std::string err;
    EXPECT_FALSE(sim_config_load("/nonexistent/sim.conf", &c, &err));
    // A file that cannot be opened is reported by path, without a line number.
    EXPECT_EQ(err, "/nonexistent/sim.conf: cannot open");
}
