#include "kolu/platform/sock.h"

#include <cstring>
#include <mutex>

int sock_startup()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(1, 1), &data);
}

void sock_cleanup()
{
    WSACleanup();
}

int sock_close(sock_t s)
{
    return closesocket(s);
}

int sock_set_nonblocking(sock_t s, int on)
{
    u_long mode = on ? 1 : 0;
    return ioctlsocket(s, FIONBIO, &mode) == 0 ? 0 : -1;
}

int sock_last_error()
{
    return WSAGetLastError();
}

bool sock_would_block(int err)
{
    return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}

// The addresses of the host name. gethostbyname's result is shared by the
// process: one lookup at a time.
static int host_name_addresses(std::vector<uint32_t>* out)
{
    char name[256] = {};
    if (gethostname(name, 255) != 0)
        return SOCK_ADDR_NO_NAME;
    static std::mutex lookup_mu;
    std::lock_guard<std::mutex> lock(lookup_mu);
    hostent* h = gethostbyname(name);
    if (!h)
        return SOCK_ADDR_NO_LOOKUP;
    if (h->h_addrtype == AF_INET && h->h_length == 4)
        for (char** a = h->h_addr_list; *a; ++a) {
            uint32_t ip;
            std::memcpy(&ip, *a, sizeof ip);
            out->push_back(ip);
        }
    return 0;
}

int sock_host_addresses(std::vector<uint32_t>* out)
{
    return host_name_addresses(out);
}
