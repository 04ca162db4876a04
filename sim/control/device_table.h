// The server's USB devices and who holds them: import arbitration between
// hosts, one holder per device. Pure bookkeeping: no sockets; times are
// passed in (milliseconds of a steady clock).
#pragma once

#include "sim/control/sim_config.h"

#include <cstdint>
#include <string>
#include <vector>

// Device status codes and their wire texts (spelling as the clients expect).
enum SimDevStatus { SIM_DEV_UNPLUGED = 0, SIM_DEV_PLUGED = 1, SIM_DEV_IMPORTING = 2, SIM_DEV_IMPORTED = 3 };
const char* sim_status_text(int status);

// Non-zero codes of a refused importResponse.
inline constexpr int SIM_REFUSE_BUSY = 1;        // another channel holds the device
inline constexpr int SIM_REFUSE_NO_DEVICE = 2;   // unknown deviceID, or ids that do not match it
inline constexpr int SIM_REFUSE_UNPLUGGED = 3;   // listed but not plugged
inline constexpr int SIM_REFUSE_BAD_REQUEST = 4; // unreadable request or host name

inline constexpr long SIM_NO_CONN = -1;

struct SimDevice {
    SimDeviceConfig cfg;
    bool plugged = true;
    bool data_side = false;  // a tunnel must come up before the device counts as imported
    long conn = SIM_NO_CONN; // control channel of the holder
    std::string holder;      // the holder's host name
    bool imported = false;   // the holder's tunnel is up
    uint64_t deadline = 0;   // while importing with a data side: freed at this time
    uint64_t grant = 0;      // id of the current grant, 0 when free
};

struct DeviceTable {
    std::vector<SimDevice> devices;
    uint64_t tunnel_timeout_ms = 5000;
    uint64_t last_grant = 0;
};

void table_init(DeviceTable& t, const SimConfig& cfg);
// Index of the device with this deviceID, or -1.
int table_find(const DeviceTable& t, const uint8_t id[4]);
int table_status(const SimDevice& d);

// An import request from channel conn on behalf of host. vid and pid are
// the ids the request names, -1 when absent. Returns 0 when the device is
// granted (now importing; a repeated request from the holder's own channel
// is granted again without change) or a refusal code. refuse_code non-zero
// refuses every import with that code (a fault).
int table_import(DeviceTable& t, long conn, const std::string& host, const uint8_t id[4], int vid, int pid,
                 uint64_t now, int refuse_code, int* dev);

enum SimUnimportAction {
    SIM_UNIMPORT_NONE,     // unknown or free device: nothing to do
    SIM_UNIMPORT_RELEASED, // the holder's own channel asked: the device is free
    SIM_UNIMPORT_FORWARD,  // another channel asked: forward to the holder's channel
};
// A release request naming device id, from channel conn.
SimUnimportAction table_unimport(DeviceTable& t, long conn, const uint8_t id[4], int* dev, long* holder_conn);

// The device becomes free. Returns false when it already was.
bool table_release(DeviceTable& t, int dev);
// The devices held by a channel that closed become free; returns them.
std::vector<int> table_drop_conn(DeviceTable& t, long conn);
// The holder's tunnel came up: importing becomes imported. grant 0 stands
// for the current grant; another grant's report is stale and ignored.
// Returns true on change.
bool table_tunnel_up(DeviceTable& t, int dev, uint64_t grant = 0);
// The tunnel of that grant ended: the device becomes free. Returns true on change.
bool table_tunnel_down(DeviceTable& t, int dev, uint64_t grant);
// Devices whose tunnel did not come up in time become free; returns them.
std::vector<int> table_expire(DeviceTable& t, uint64_t now);
// Earliest pending deadline, or UINT64_MAX.
uint64_t table_next_deadline(const DeviceTable& t);
// Plug or unplug; unplugging frees the device. Returns true on change.
bool table_set_plugged(DeviceTable& t, int dev, bool plugged);
