// One received frame, as the server thread hands it to the control thread:
// the first 6 bytes are the header, the rest the body as far as its length
// field and the buffer reach. The server is listed with two devices, one of
// them being imported, so that every handler has something to work on.
#include "kolu/control/control.h"
#include "kolu/control/frame.h"
#include "kolu/core/library.h"
#include "kolu/core/registry.h"
#include "kolu/core/tunnel_hook.h"

#include <algorithm>
#include <cstring>

// No tunnel here: an accepted import only marks the entry as running.
int device_thread_start(import_entry*)
{
    return 0;
}

namespace {

const char INFO[] =
    "<getServerInfoResponse><usbDeviceList>"
    "<device><deviceID type=\"hex\">01020304</deviceID><port>6001</port><status>pluged</status>"
    "<bcdUSB type=\"hex\">0200</bcdUSB><bClass type=\"hex\">00</bClass><bSubClass type=\"hex\">00</bSubClass>"
    "<bProtocol type=\"hex\">00</bProtocol><idVendor type=\"hex\">17e9</idVendor>"
    "<idProduct type=\"hex\">0206</idProduct><bcdDevice type=\"hex\">0100</bcdDevice></device>"
    "<device><deviceID type=\"hex\">0a0b0c0d</deviceID><port>6002</port><status>imported</status>"
    "<hostName>PC1</hostName><bcdUSB type=\"hex\">0200</bcdUSB><bClass type=\"hex\">00</bClass>"
    "<bSubClass type=\"hex\">00</bSubClass><bProtocol type=\"hex\">00</bProtocol>"
    "<idVendor type=\"hex\">0781</idVendor><idProduct type=\"hex\">5567</idProduct>"
    "<bcdDevice type=\"hex\">0100</bcdDevice></device></usbDeviceList></getServerInfoResponse>";

void deliver(server_entry* se, uint8_t cmd, const char* body, std::size_t len)
{
    frame_header_pack(se->rx_hdr, cmd, 0, static_cast<uint16_t>(len));
    std::memcpy(se->rx_body, body, len);
    dispatch_kolu_rsp(se);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < FRAME_HEADER_SIZE)
        return 0;
    std::strcpy(computerName, "PC1");
    MIRO_SERVER_ID id{};
    id.ip = 0x0100007f;
    server_entry* se = server_entry_alloc(&id);
    dlist_add_tail(&g_lib.servers, &se->node);
    deliver(se, CMD_GET_SERVER_INFO, INFO, sizeof INFO - 1);
    // The first device is being imported.
    auto* imp = new import_entry();
    imp->server = se;
    imp->device = &se->info.devices[0];
    imp->device_id = imp->device->deviceID;
    imp->port = 6001;
    imp->importing = 1;
    dlist_add_tail(&se->imports, &imp->node);

    std::memcpy(se->rx_hdr, data, FRAME_HEADER_SIZE);
    std::memset(se->rx_body, 0, sizeof se->rx_body);
    std::size_t body = std::min(size - FRAME_HEADER_SIZE, sizeof se->rx_body);
    std::memcpy(se->rx_body, data + FRAME_HEADER_SIZE, body);
    dispatch_kolu_rsp(se);

    remove_all_servers();
    reap_retired_servers(true);
    return 0;
}
