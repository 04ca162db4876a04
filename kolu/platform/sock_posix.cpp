/*
 * Maps the socket calls onto BSD sockets and gathers the host's addresses from its interfaces
 * before trying its name.
 */
#include "kolu/platform/sock.h"

#include <cstring>
#include <ifaddrs.h>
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
    // Only O_NONBLOCK changes; the other status flags are written back as read.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, flags) < 0 ? -1 : 0;
}

int sock_last_error()
{
    return errno;
}

bool sock_would_block(int err)
{
    // A non-blocking connect still under way reports EINPROGRESS.
    return err == EWOULDBLOCK || err == EAGAIN || err == EINPROGRESS;
}

int sock_host_addresses(std::vector<uint32_t>* out)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            // An interface without an address has a null ifa_addr, so that is tested before the
            // family.
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
                continue;
            if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
                continue;
            sockaddr_in a;
            std::memcpy(&a, i->ifa_addr, sizeof a);
            out->push_back(a.sin_addr.s_addr);
        }
        freeifaddrs(list);
        // Entries the caller passed in count too, and also skip the name lookup.
        if (!out->empty())
            return 0;
    }
    return sock_host_name_addresses(out);
}
