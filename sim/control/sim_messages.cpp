/*
 * Builds the XML bodies, frames and discovery reply the simulator sends and reads the requests it
 * receives, keeping no state of its own. Builders append elements to a string, and a control body
 * becomes a frame once sim_frame puts the header in front. Parsers check the root name and the
 * required leaves, and report unreadable input as an empty optional or as 0. sim_config_fits runs
 * the real builders on a worst-case device table, so its verdict follows changes made to them.
 */
#include "sim/control/sim_messages.h"

#include "kolu/control/frame.h"
#include "kolu/discovery/discovery_wire.h"
#include "sim/control/sim_xml.h"

#include <algorithm>

// The header's length field has 16 bits, so the body must not exceed 65535 bytes. The string
// starts out header-sized to let the header be packed in place.
std::string sim_frame(uint8_t cmd, uint8_t code, std::string_view body)
{
    std::string f(FRAME_HEADER_SIZE, '\0');
    frame_header_pack(reinterpret_cast<uint8_t*>(f.data()), cmd, code, static_cast<uint16_t>(body.size()));
    f += body;
    return f;
}

std::string sim_server_info_body(const SimConfig& cfg, const DeviceTable& t)
{
    std::string b = "<getServerInfoResponse>";
    xml_str(b, "protocol", cfg.protocol);
    xml_str(b, "manufacturer", cfg.manufacturer);
    xml_str(b, "modelName", cfg.modelName);
    xml_str(b, "deviceName", cfg.deviceName);
    xml_str(b, "version", cfg.version);
    xml_str(b, "date", cfg.date);
    b += "<usbDeviceList>";
    for (const SimDevice& d : t.devices) {
        const SimDeviceConfig& c = d.cfg;
        b += "<device>";
        xml_hex(b, "deviceID", c.id, 4);
        xml_int(b, "port", c.port);
        xml_int(b, "use_isoc", c.use_isoc);
        xml_str(b, "status", sim_status_text(table_status(d)));
        xml_str(b, "hostName", d.holder);
        xml_hex16(b, "bcdUSB", c.bcdUSB);
        xml_hex8(b, "bClass", c.bClass);
        xml_hex8(b, "bSubClass", c.bSubClass);
        xml_hex8(b, "bProtocol", c.bProtocol);
        xml_hex16(b, "idVendor", c.idVendor);
        xml_hex16(b, "idProduct", c.idProduct);
        xml_hex16(b, "bcdDevice", c.bcdDevice);
        xml_str(b, "manufacturer", c.manufacturer);
        xml_str(b, "product", c.product);
        for (const SimInterface& i : c.interfaces) {
            b += "<interface>";
            xml_int(b, "bInterfaceNumber", i.bInterfaceNumber);
            xml_hex8(b, "bClass", i.bClass);
            xml_hex8(b, "bSubClass", i.bSubClass);
            xml_hex8(b, "bProtocol", i.bProtocol);
            xml_int(b, "bNumEndpoints", i.bNumEndpoints);
            b += "</interface>";
        }
        b += "</device>";
    }
    b += "</usbDeviceList></getServerInfoResponse>";
    return b;
}

std::string sim_status_changed_body(const SimDevice& d)
{
    std::string b = "<devStatusChanged><device>";
    xml_hex(b, "id", d.cfg.id, 4);
    xml_str(b, "status", sim_status_text(table_status(d)));
    xml_str(b, "hostName", d.holder);
    b += "</device></devStatusChanged>";
    return b;
}

std::string sim_import_response_body(const uint8_t id[4], int port)
{
    std::string b = "<importResponse>";
    xml_hex(b, "deviceID", id, 4);
    xml_int(b, "port", port);
    b += "</importResponse>";
    return b;
}

std::string sim_import_refused_body(const uint8_t id[4])
{
    std::string b = "<importResponse>";
    xml_hex(b, "deviceID", id, 4);
    b += "</importResponse>";
    return b;
}

std::string sim_unimport_forward_body(const std::string& requester, const uint8_t id[4])
{
    std::string b = "<unimport>";
    xml_str(b, "hostName", requester);
    xml_hex(b, "deviceID", id, 4);
    b += "</unimport>";
    return b;
}

bool sim_config_fits(const SimConfig& cfg, std::string* err)
{
    DeviceTable t;
    table_init(t, cfg);
    // Worst case: every device importing (the longest status text) under a
    // host name whose every character needs a reference.
    for (auto& d : t.devices) {
        d.conn = 0;
        // An XML reference for an ampersand takes five bytes, so 31 of them make each holder's
        // name 155 bytes long.
        d.holder.assign(SIM_MAX_HOSTNAME, '&');
    }
    std::size_t info = sim_server_info_body(cfg, t).size();
    if (info > FRAME_MAX_BODY) {
        *err = "the server information can reach " + std::to_string(info) + " bytes; clients read at most " +
               std::to_string(FRAME_MAX_BODY) + " (fewer devices, interfaces or shorter texts)";
        return false;
    }
    // The sequence number goes only into the fixed-size header, so the reply to 0 is as long as
    // the reply to any other.
    std::size_t reply = sim_discover_reply(cfg, 0).size();
    if (reply > DISCOVER_REPLY_MAX) {
        *err = "the discovery reply is " + std::to_string(reply) + " bytes; clients read at most " +
               std::to_string(DISCOVER_REPLY_MAX);
        return false;
    }
    return true;
}

namespace {
// Insists on exactly four bytes, so the copy fills id and cannot run past it. On failure id is
// left untouched.
bool device_id(std::string_view body, uint8_t id[4])
{
    auto bytes = xml_leaf_hex(body, "deviceID");
    if (!bytes || bytes->size() != 4)
        return false;
    std::copy(bytes->begin(), bytes->end(), id);
    return true;
}

// Takes the high byte first: bytes 12 34 give 0x1234. The int result leaves room for -1, which
// stands for a leaf that is absent, unreadable or not two bytes long.
int hex16(std::string_view body, std::string_view name)
{
    auto bytes = xml_leaf_hex(body, name);
    if (!bytes || bytes->size() != 2)
        return -1;
    return (*bytes)[0] << 8 | (*bytes)[1];
}
} // namespace

// Host name and device ID are required. Vendor and product are not: a bad or absent one becomes -1
// and the request still stands.
std::optional<SimImportReq> sim_parse_import(std::string_view body)
{
    SimImportReq r;
    auto host = xml_leaf_str(body, "hostName");
    if (xml_root_name(body) != "import" || !host || !device_id(body, r.id))
        return std::nullopt;
    r.host = *host;
    r.vid = hex16(body, "idVendor");
    r.pid = hex16(body, "idProduct");
    return r;
}

std::optional<SimUnimportReq> sim_parse_unimport(std::string_view body)
{
    SimUnimportReq r;
    auto host = xml_leaf_str(body, "hostName");
    if (xml_root_name(body) != "unimport" || !device_id(body, r.id))
        return std::nullopt;
    // A request without a host name is accepted with an empty one; the server then uses the name
    // it already has for that channel.
    r.host = host.value_or("");
    return r;
}

uint16_t sim_parse_perf_units(std::string_view body)
{
    auto size = xml_leaf_int(body, "size");
    if (xml_root_name(body) != "perf_test" || !size || *size < 0)
        return 0;
    // The cap is applied before narrowing, since a size of 65537 cast directly to 16 bits would
    // come out as 1.
    return static_cast<uint16_t>(std::min<long long>(*size, FRAME_MAX_LEN));
}

std::optional<uint16_t> sim_discover_request(const uint8_t* data, std::size_t len)
{
    // Must come before the unpacking, which needs a whole header; the text after it may be empty
    // at this point and then has to pass the root name test.
    if (len < DISCOVER_REQ_HEADER_SIZE)
        return std::nullopt;
    DISCOVER_REQ_HEADER h = discover_req_header_unpack(data);
    std::string_view text(reinterpret_cast<const char*>(data) + DISCOVER_REQ_HEADER_SIZE,
                          len - DISCOVER_REQ_HEADER_SIZE);
    if (h.magic != DISCOVER_MAGIC || xml_root_name(text) != "discover")
        return std::nullopt;
    return h.seq;
}

std::string sim_discover_reply(const SimConfig& cfg, uint16_t seq)
{
    std::string d(DISCOVER_REPLY_HEADER_SIZE, '\0');
    discover_reply_header_pack(reinterpret_cast<uint8_t*>(d.data()), seq);
    d += "<discoverResponse>";
    xml_str(d, "name", cfg.name);
    xml_hex(d, "hwID", cfg.hwID.data(), cfg.hwID.size());
    xml_int(d, "pid", cfg.pid);
    xml_int(d, "vid", cfg.vid);
    d += "</discoverResponse>";
    return d;
}
