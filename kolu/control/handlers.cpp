// Received frames: dispatch by command, server information, status changes.
#include "kolu/control/control.h"

#include "kolu/control/frame.h"
#include "kolu/control/xml_fields.h"
#include "kolu/core/library.h"
#include "kolu/platform/debug.h"
#include "kolu/xml/mxml.h"

#include <cstring>

void dispatch_kolu_rsp(server_entry* se)
{
    FRAME_HEADER h = frame_header_unpack(se->rx_hdr);
    // The server thread never hands over a longer body; this guards the
    // buffer whoever filled it.
    if (h.len > FRAME_MAX_BODY)
        return;
    char* body = se->rx_body;
    int len = h.len;
    switch (h.cmd) {
    case CMD_GET_SERVER_INFO:
        handle_server_info_rsp(se, body, len);
        break;
    case CMD_DEV_STATUS_CHANGED:
        handle_dev_status_changed(se, body, len);
        break;
    case CMD_IMPORT:
        if (h.code != 0)
            debug_print("dispatch_kolu_rsp: import device failed! code=%d\n", h.code);
        else
            handle_import_dev_rsp(se, body, len);
        break;
    case CMD_UNIMPORT:
        handle_unimport_req(se, body, len);
        break;
    case CMD_PING:
        break;
    default:
        debug_print("handle_kolu_rsp: unknown command!\n");
        break;
    }
}

namespace {

// The hex fields every device entry must carry, and every interface entry.
struct device_hex {
    uint8_t id[4], bcdUSB[2], bClass[1], bSubClass[1], bProtocol[1], idVendor[2], idProduct[2], bcdDevice[2];
};

bool read_device_hex(MXML_NODE* dev, device_hex* out)
{
    return xml_hex(dev, "deviceID", out->id) && xml_hex(dev, "bcdUSB", out->bcdUSB) &&
           xml_hex(dev, "bClass", out->bClass) && xml_hex(dev, "bSubClass", out->bSubClass) &&
           xml_hex(dev, "bProtocol", out->bProtocol) && xml_hex(dev, "idVendor", out->idVendor) &&
           xml_hex(dev, "idProduct", out->idProduct) && xml_hex(dev, "bcdDevice", out->bcdDevice);
}

uint16_t be16(const uint8_t* b)
{
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

void read_interfaces(MXML_NODE* dev, _KOLU_DEVICE* d)
{
    for (MXML_NODE* itf = mxmlFind(dev, "interface"); itf; itf = mxmlFindSibling(itf)) {
        // More interfaces than the record holds are dropped.
        if (d->interfaceCount == KOLU_MAX_INTERFACES)
            break;
        uint8_t cls[1], sub[1], proto[1];
        // An interface without its class triple is left out.
        if (!xml_hex(itf, "bClass", cls) || !xml_hex(itf, "bSubClass", sub) ||
            !xml_hex(itf, "bProtocol", proto))
            continue;
        _KOLU_INTERFACE& i = d->interfaces[d->interfaceCount++];
        i.bInterfaceNumber = static_cast<uint8_t>(mxmlReadInt(itf, "bInterfaceNumber", 0));
        i.bClass = cls[0];
        i.bSubClass = sub[0];
        i.bProtocol = proto[0];
        i.bNumEndpoints = static_cast<uint8_t>(mxmlReadInt(itf, "bNumEndpoints", 0));
    }
}

} // namespace

void handle_server_info_rsp(server_entry* se, char* body, int len)
{
    _KOLU_SERVER& info = se->info;
    info.infoValid = 1;
    MXML_NODE* root = mxmlLoad(nullptr, body, len);
    if (!root)
        return;
    MXML_NODE* rsp = mxmlFind(root, "getServerInfoResponse");
    if (!rsp) {
        mxmlFree(root);
        return;
    }
    // Texts longer than their field are cut.
    xml_text(rsp, "protocol", info.protocol);
    xml_text(rsp, "manufacturer", info.manufacturer);
    xml_text(rsp, "modelName", info.modelName);
    xml_text(rsp, "deviceName", info.deviceName);
    xml_text(rsp, "version", info.version);
    xml_text(rsp, "date", info.date);
    info.deviceCount = 0;
    for (MXML_NODE* dev = mxmlFind(rsp, "usbDeviceList/device"); dev; dev = mxmlFindSibling(dev)) {
        // More devices than the record holds are dropped.
        if (info.deviceCount == KOLU_MAX_DEVICES)
            break;
        // An entry without its id or descriptor fields cannot be shown or
        // imported: it is left out rather than listed with made-up values.
        device_hex hex;
        if (!read_device_hex(dev, &hex)) {
            debug_print("handle_server_info_rsp: device entry incomplete, skipped!\n");
            continue;
        }
        _KOLU_DEVICE& d = info.devices[info.deviceCount];
        d.reserved = 0;
        d.server = &info;
        d.interfaceCount = 0;
        std::memcpy(&d.deviceID, hex.id, sizeof d.deviceID);
        d.port = mxmlReadInt(dev, "port", 0);
        d.use_isoc = mxmlReadInt(dev, "use_isoc", 0);
        d.status = device_status_atoi(mxmlReadText(dev, "status", ""));
        // A plugged device on the port of one of our tunnels means the
        // server no longer counts it as ours. An import still waiting for
        // its importResponse has no port yet (0) and the server may well
        // list the device as plugged until it has handled the request:
        // tearing that one down would lose the import for nothing.
        if (d.status == KOLU_DEV_PLUGED) {
            import_entry* imp = find_import_by_port(se, d.port);
            if (imp && !imp->importing) {
                debug_print("status mismatch!\n");
                unimport_dev(info.id.ip, imp->device_id);
            }
        }
        xml_text(dev, "hostName", d.hostName);
        d.bcdUSB = be16(hex.bcdUSB);
        d.bClass = hex.bClass[0];
        d.bSubClass = hex.bSubClass[0];
        d.bProtocol = hex.bProtocol[0];
        d.idVendor = be16(hex.idVendor);
        d.idProduct = be16(hex.idProduct);
        d.bcdDevice = be16(hex.bcdDevice);
        xml_text(dev, "manufacturer", d.manufacturer);
        xml_text(dev, "product", d.product);
        read_interfaces(dev, &d);
        ++info.deviceCount;
    }
    notify_caller();
    mxmlFree(root);
}

void handle_dev_status_changed(server_entry* se, char* body, int len)
{
    MXML_NODE* root = mxmlLoad(nullptr, body, len);
    MXML_NODE* dev = root ? mxmlFind(root, "devStatusChanged/device") : nullptr;
    if (!dev) {
        mxmlFree(root);
        send_get_server_info_cmd(se);
        return;
    }
    int status = device_status_atoi(mxmlReadText(dev, "status", ""));
    uint8_t id_bytes[4] = {};
    uint32_t id = 0;
    if (xml_hex(dev, "id", id_bytes))
        std::memcpy(&id, id_bytes, sizeof id);
    mxmlFree(root);
    _KOLU_DEVICE* slot = find_kolu_device(se, id);
    if (slot && slot->status != status) {
        debug_print("deviceID 0x%08x -> status changed: from [%s] to [%s]\n", id, status_name(slot->status),
                    status_name(status));
        if (find_import(se, id) && (status == KOLU_DEV_UNPLUGED || status == KOLU_DEV_PLUGED)) {
            unimport_dev(se->info.id.ip, id);
            return;
        }
    }
    send_get_server_info_cmd(se);
}
