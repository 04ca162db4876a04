// What the simulator says on the wire, and how it reads what clients send:
// frame bodies of the control channel and the discovery reply.
#pragma once

#include "sim/control/device_table.h"
#include "sim/control/sim_config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Header and body as one buffer, ready to send.
std::string sim_frame(uint8_t cmd, uint8_t code, std::string_view body);

// getServerInfoResponse with every configured device and its state.
std::string sim_server_info_body(const SimConfig& cfg, const DeviceTable& t);
// devStatusChanged for one device (its id element is "id", as clients read it).
std::string sim_status_changed_body(const SimDevice& d);
// importResponse naming the data port; a refusal names only the device.
std::string sim_import_response_body(const uint8_t id[4], int port);
std::string sim_import_refused_body(const uint8_t id[4]);
// The release request as the holder receives it: who wants which device.
std::string sim_unimport_forward_body(const std::string& requester, const uint8_t id[4]);

// Whether every message fits the clients' buffers whatever the state: the
// server information with every device importing under the longest host
// name, and the discovery reply.
bool sim_config_fits(const SimConfig& cfg, std::string* err);

struct SimImportReq {
    std::string host;
    uint8_t id[4] = {};
    int vid = -1; // -1: not in the request
    int pid = -1;
};
struct SimUnimportReq {
    std::string host; // the host that wants the device
    uint8_t id[4] = {};
};
std::optional<SimImportReq> sim_parse_import(std::string_view body);
std::optional<SimUnimportReq> sim_parse_unimport(std::string_view body);
// Units of test data to send for a perf_test request: its size, capped to
// what the 16-bit length holds; 0 when unreadable.
uint16_t sim_parse_perf_units(std::string_view body);

// A discover datagram: its sequence number when it is a valid request.
std::optional<uint16_t> sim_discover_request(const uint8_t* data, std::size_t len);
// The whole reply datagram for a request with this sequence number.
std::string sim_discover_reply(const SimConfig& cfg, uint16_t seq);
