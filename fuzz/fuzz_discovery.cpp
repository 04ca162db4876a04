// One datagram that answers a broadcast, as the scan's listening loop hands
// it over (with the byte for the reader's terminator after it).
#include "kolu/core/tunnel_hook.h"
#include "kolu/discovery/discovery.h"

#include <vector>

// Nothing here imports; the library's control path wants the symbol.
int device_thread_start(import_entry*)
{
    return -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size > 65536)
        return 0;
    static scan_ctx* any = scan_ctx_new(0, 0, nullptr, 0);
    static scan_ctx* filtered = scan_ctx_new(3000, 6121, nullptr, 0);
    std::vector<uint8_t> buf(data, data + size);
    buf.push_back(0);
    handle_discover_response(any, buf.data(), static_cast<int>(size), 0x0100007f);
    buf.assign(data, data + size);
    buf.push_back(0);
    handle_discover_response(filtered, buf.data(), static_cast<int>(size), 0x0100007f);
    return 0;
}
