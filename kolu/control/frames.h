// The bodies of the library's requests, built from fixed templates joined
// without separators; inserted text is not escaped. The device id's four
// bytes are written in memory order, two lower-case hex digits each.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char GET_SERVER_INFO_BODY[] = "<getServerInfo/>";

std::string import_request_body(const char* host, uint32_t device_id, uint16_t vid, uint16_t pid);
std::string unimport_request_body(const char* host, uint32_t device_id);
std::string perf_test_body(uint32_t size);
// The whole frame: header (cmd, code 0, big-endian length) and body.
std::string frame_bytes(uint8_t cmd, const std::string& body);
// The text of a forwarded release request for the caller.
std::string unimport_request_text(const char* requester, const char* server_name, uint32_t ip,
                                  const char* product, uint32_t device_id);
