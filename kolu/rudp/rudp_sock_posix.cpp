#include "kolu/rudp/rudp_sock.h"

#include <poll.h>
#include <sys/uio.h>

int rsock_wait_readable(sock_t s, uint32_t ms)
{
    // poll, not select: a descriptor above FD_SETSIZE must not overrun an fd_set.
    pollfd p{s, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(ms));
    if (r < 0)
        return -1;
    return r > 0 ? 1 : 0;
}

int rsock_recv(sock_t s, void* buf, int size)
{
    // MSG_TRUNC makes the result the datagram's real length.
    ssize_t n = recv(s, buf, static_cast<size_t>(size), MSG_TRUNC);
    if (n >= 0)
        return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return RSOCK_TIMEOUT;
    return RSOCK_ERROR;
}

int rsock_recv_batch(sock_t s, uint8_t* const* bufs, int size, int* lens, int max)
{
    constexpr int MAX_BATCH = 64;
    mmsghdr msgs[MAX_BATCH];
    iovec iov[MAX_BATCH];
    max = max < MAX_BATCH ? max : MAX_BATCH;
    for (int i = 0; i < max; ++i) {
        iov[i] = iovec{bufs[i], static_cast<size_t>(size)};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // One call: MSG_WAITFORONE blocks for the first datagram only; MSG_TRUNC
    // makes each length the datagram's real one.
    int n = recvmmsg(s, msgs, static_cast<unsigned>(max), MSG_WAITFORONE | MSG_TRUNC, nullptr);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? RSOCK_TIMEOUT : RSOCK_ERROR;
    if (n == 0) {
        lens[0] = 0;
        return 1;
    }
    for (int i = 0; i < n; ++i)
        lens[i] = msgs[i].msg_len > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(msgs[i].msg_len);
    return n;
}

int rsock_recvfrom(sock_t s, void* buf, int size, sockaddr_in* from)
{
    socklen_t fromlen = sizeof *from;
    ssize_t n = recvfrom(s, buf, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(from), &fromlen);
    return n < 0 ? -1 : static_cast<int>(n);
}

int rsock_send(sock_t s, const void* buf, int len)
{
    ssize_t n = send(s, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int>(n);
}

int rsock_set_recv_slice(sock_t s, uint32_t ms)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

void rsock_shutdown(sock_t s)
{
    shutdown(s, SHUT_RDWR);
}
