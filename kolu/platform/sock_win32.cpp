/*
 * Maps the socket calls onto Winsock, which needs a successful sock_startup before the rest can
 * work.
 */
#include "kolu/platform/sock.h"

#include <cstring>

int sock_startup()
{
    WSADATA data;
    // A failure returns WSAStartup's own error code, so test for non-zero, not -1.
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

int sock_host_addresses(std::vector<uint32_t>* out)
{
    return sock_host_name_addresses(out);
}
