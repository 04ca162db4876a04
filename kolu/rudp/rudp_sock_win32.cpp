#include "kolu/rudp/rudp_sock.h"

namespace {

std::atomic<rsock_recv_call> g_recv{nullptr};

int do_recv(sock_t s, char* buf, int len)
{
    rsock_recv_call call = g_recv.load(std::memory_order_relaxed);
    return call ? call(s, buf, len, 0) : recv(s, buf, len, 0);
}

} // namespace

void rsock_set_recv_call(rsock_recv_call call)
{
    g_recv.store(call);
}

int rsock_wait_readable(sock_t s, uint32_t ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{};
    tv.tv_sec = static_cast<long>(ms / 1000);
    tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
    int r = select(0, &set, nullptr, nullptr, &tv);
    if (r == SOCKET_ERROR)
        return -1;
    return r > 0 ? 1 : 0;
}

int rsock_recv(sock_t s, void* buf, int size)
{
    int n = do_recv(s, static_cast<char*>(buf), size);
    if (n != SOCKET_ERROR)
        return n;
    int err = WSAGetLastError();
    // The datagram did not fit; its real length is not reported.
    if (err == WSAEMSGSIZE)
        return size + 1;
    if (err == WSAETIMEDOUT || err == WSAEINTR)
        return RSOCK_TIMEOUT;
    return RSOCK_ERROR;
}

// Blocks at once, without a look before sleeping: under Wine every
// non-blocking receive (and every zero time-out wait) is a round trip to the
// wine server, so a spin of such calls costs more than the wake-up it saves.
int rsock_recv_batch(sock_t s, uint8_t* const* bufs, int size, int* lens, int max, SPIN_RULE*,
                     const std::atomic<int32_t>&)
{
    int n = rsock_recv(s, bufs[0], size);
    if (n < 0)
        return n;
    lens[0] = n;
    int count = 1;
    // Further datagrams only while one is waiting, so these receives never
    // block. One that fails ends the batch as its last entry: the failed
    // receive has consumed what caused it (a reset from the peer), so the
    // next call would not see it again.
    while (count < max) {
        u_long waiting = 0;
        if (ioctlsocket(s, FIONREAD, &waiting) != 0 || waiting == 0)
            break;
        n = rsock_recv(s, bufs[count], size);
        if (n == RSOCK_TIMEOUT)
            break; // nothing taken
        lens[count++] = n;
        if (n == RSOCK_ERROR)
            break;
    }
    return count;
}

int rsock_recvfrom(sock_t s, void* buf, int size, sockaddr_in* from)
{
    int fromlen = sizeof *from;
    int n = recvfrom(s, static_cast<char*>(buf), size, 0, reinterpret_cast<sockaddr*>(from), &fromlen);
    if (n != SOCKET_ERROR)
        return n;
    // Cut to size, as BSD sockets do; the buffer holds the first bytes.
    return WSAGetLastError() == WSAEMSGSIZE ? size : -1;
}

int rsock_send(sock_t s, const void* buf, int len)
{
    int n = send(s, static_cast<const char*>(buf), len, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int rsock_set_recv_slice(sock_t s, uint32_t ms)
{
    DWORD v = ms;
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&v), sizeof v) == 0 ? 0 : -1;
}

void rsock_shutdown(sock_t s)
{
    shutdown(s, SD_BOTH);
}
