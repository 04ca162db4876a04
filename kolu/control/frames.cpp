/*
 * Builds the XML bodies of the library's import, release and performance-test requests, puts a
 * frame header before a body, and composes the line-by-line text that describes a release request.
 * It keeps no state; each result is a new string.
 */
#include "kolu/control/frames.h"

#include "kolu/control/frame.h"

#include <cstdio>
#include <cstring>

namespace {

std::string device_id_hex(uint32_t device_id)
{
    // Copied in memory order, so the hex digits repeat the server's own bytes on any host: 01 02
    // 0a ff gives "01020aff".
    uint8_t b[4];
    std::memcpy(b, &device_id, sizeof b);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    return hex;
}

std::string format(const char* fmt, const char* text)
{
    // Holds 127 characters; with the hostName tags taking 21, a host of up to 106 keeps its
    // closing tag.
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, text);
    return buf;
}

} // namespace

std::string import_request_body(const char* host, uint32_t device_id, uint16_t vid, uint16_t pid)
{
    char ids[96];
    std::snprintf(ids, sizeof ids,
                  "<idVendor type=\"hex\">%04x</idVendor><idProduct type=\"hex\">%04x</idProduct>", vid, pid);
    return "<import>" + format("<hostName>%s</hostName>", host) + "<deviceID type=\"hex\">" +
           device_id_hex(device_id) + "</deviceID>" + ids + "</import>";
}

std::string unimport_request_body(const char* host, uint32_t device_id)
{
    return "<unimport>" + format("<hostName>%s</hostName>", host) + "<deviceID type=\"hex\">" +
           device_id_hex(device_id) + "</deviceID></unimport>";
}

std::string perf_test_body(uint32_t size)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "<perf_test><size>%u</size></perf_test>", size);
    return buf;
}

std::string frame_bytes(uint8_t cmd, const std::string& body)
{
    std::string out(FRAME_HEADER_SIZE, '\0');
    // The length field has 16 bits, so the body must not exceed FRAME_MAX_LEN.
    frame_header_pack(reinterpret_cast<uint8_t*>(out.data()), cmd, 0, static_cast<uint16_t>(body.size()));
    return out + body;
}

std::string unimport_request_text(const char* requester, const char* server_name, uint32_t ip,
                                  const char* product, uint32_t device_id)
{
    // Dotted decimal as inet_ntoa writes it, without its shared buffer.
    uint8_t b[4];
    std::memcpy(b, &ip, sizeof b);
    // Fits the longest address, 15 characters, and its terminator.
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    char buf[512];
    // The id is decimal here, unlike the hex of the request bodies.
    std::snprintf(buf, sizeof buf, "%s\n%s\n%s\n%s\n%u\n", requester, server_name, dotted,
                  product[0] ? product : "Generic Device", device_id);
    return buf;
}
