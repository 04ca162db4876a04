#include "kolu/platform/sock.h"

#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>

int sock_startup()
{
    return 0;
}

void sock_cleanup() {}

int sock_close(sock_t s)
{
    return close(s);
}

int sock_set_nonblocking(sock_t s, int on)
{
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0)
        return -1;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, flags) < 0 ? -1 : 0;
}

int sock_last_error()
{
    return errno;
}

bool sock_would_block(int err)
{
    return err == EWOULDBLOCK || err == EAGAIN || err == EINPROGRESS;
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
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
                continue;
            if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
                continue;
            sockaddr_in a;
            std::memcpy(&a, i->ifa_addr, sizeof a);
            out->push_back(a.sin_addr.s_addr);
        }
        freeifaddrs(list);
        if (!out->empty())
            return 0;
    }
    return host_name_addresses(out);
}
