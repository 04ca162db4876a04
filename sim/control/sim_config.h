// The simulator's configuration: the server's identity and information,
// its USB devices, addresses and ports, and the faults it is told to show.
// Read from a small line-based file; the format is in SIM_CONFIG_HELP.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr std::size_t SIM_MAX_DEVICES = 8;      // the clients' snapshot holds 8
inline constexpr std::size_t SIM_MAX_INTERFACES = 8;   // per device, likewise
inline constexpr std::size_t SIM_MAX_HOSTNAME = 31;    // the clients' hostName field
inline constexpr uint16_t SIM_FIRST_DATA_PORT = 21828; // default data port of device 0

struct SimInterface {
    uint8_t bInterfaceNumber = 0;
    uint8_t bClass = 0;
    uint8_t bSubClass = 0;
    uint8_t bProtocol = 0;
    uint8_t bNumEndpoints = 0;
};

struct SimDeviceConfig {
    uint8_t id[4] = {}; // deviceID bytes as written on the wire
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdUSB = 0x0200;
    uint16_t bcdDevice = 0x0100;
    uint8_t bClass = 0;
    uint8_t bSubClass = 0;
    uint8_t bProtocol = 0;
    std::string manufacturer;
    std::string product;
    uint16_t port = 0; // data port; 0 until defaulted after parsing
    int use_isoc = 0;
    std::string model = "none"; // kind of device model behind the data port
    bool plugged = true;
    std::vector<std::pair<std::string, std::string>> params; // settings for the device model
    std::vector<SimInterface> interfaces;
};

struct SimFaults {
    bool silent_discovery = false; // answer no discover datagram
    bool silent_control = false;   // read control frames, answer nothing, announce nothing
    int refuse_imports = 0;        // non-zero: refuse every import with this code
    int close_after_s = 0;         // non-zero: close each control channel this long after accept
    long long stall_perf = -1;     // >= 0: performance data stops after this many bytes
};

struct SimConfig {
    // Identity, as discovery reports it.
    std::string name = "sim-server";
    std::vector<uint8_t> hwID{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    uint16_t pid = 3000;
    uint16_t vid = 0;
    // Server information.
    std::string protocol = "1.0";
    std::string manufacturer = "sim";
    std::string modelName = "sim";
    std::string deviceName = "sim-server";
    std::string version = "1.0.0";
    std::string date = "2024-01-01";
    // Where it listens. Ports 0 take ephemeral ports (tests).
    std::string bind = "127.0.0.1";
    int discovery_port = 16708;
    int control_port = 21827;
    std::string control_socket;     // runtime command socket (unix stream); none when empty
    int client_idle_timeout_s = 30; // close a control channel silent this long; 0 never
    int tunnel_timeout_ms = 5000;   // granted device whose tunnel never comes up is freed
    // Discovery replies are sent this long after the request (0: at once), so
    // that a lab can decide which of several servers a client hears first.
    int discovery_delay_ms = 0;
    std::vector<SimDeviceConfig> devices;
    SimFaults faults;
};

// Parses a whole file's text over the defaults in out. On failure err is
// "line N: what" and out is unspecified.
bool sim_config_parse(std::string_view text, SimConfig* out, std::string* err);
bool sim_config_load(const std::string& path, SimConfig* out, std::string* err);

// One fault setting, as in the file after "fault", on the command line
// after --fault and on the control socket after "fault":
// "silent_discovery [on|off]", "refuse_imports CODE|off", ...
bool sim_fault_apply(SimFaults& faults, std::string_view setting, std::string* err);
std::string sim_faults_describe(const SimFaults& faults);

// Parses "01020304" into 4 bytes.
bool sim_parse_device_id(std::string_view text, uint8_t id[4]);

extern const char* const SIM_CONFIG_HELP;
