/*
 * Resolves the machine's own name to IPv4 addresses; Windows relies on this alone, POSIX falls
 * back to it.
 */
#include "kolu/platform/sock.h"

#include <cstring>
#include <mutex>

int sock_host_name_addresses(std::vector<uint32_t>* out)
{
    char name[256] = {};
    if (gethostname(name, 255) != 0)
        return SOCK_ADDR_NO_NAME;
    // gethostbyname's result is shared by the process: one lookup at a time.
    static std::mutex lookup_mu;
    std::lock_guard<std::mutex> lock(lookup_mu);
    hostent* h = gethostbyname(name);
    if (!h)
        return SOCK_ADDR_NO_LOOKUP;
    if (h->h_addrtype == AF_INET && h->h_length == 4)
        for (char** a = h->h_addr_list; *a; ++a) {
            uint32_t ip;
            // The list entries are plain char pointers with no promised alignment, so the four
            // bytes are copied out.
            std::memcpy(&ip, *a, sizeof ip);
            out->push_back(ip);
        }
    return 0;
}
