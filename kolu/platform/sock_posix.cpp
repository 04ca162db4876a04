#include "kolu/platform/sock.h"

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
