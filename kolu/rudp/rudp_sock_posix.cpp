#include "kolu/rudp/rudp_sock.h"

#include <cerrno>
#include <poll.h>
#include <sys/uio.h>

namespace {

int recv_error()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? RSOCK_TIMEOUT : RSOCK_ERROR;
}

bool nothing_yet(int n)
{
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

} // namespace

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
    return recv_error();
}

int rsock_recv_batch(sock_t s, uint8_t* const* bufs, int size, int* lens, int max, SPIN_RULE* spin,
                     const std::atomic<int32_t>& stopped)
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
    const unsigned count = static_cast<unsigned>(max);
    const bool spinning = spin && spin_decide(spin);
    const uint64_t start = spin ? spin_clock_us() : 0;
    int n = -1;
    bool waiting = true; // neither a datagram nor an error yet
    if (spinning) {
        // Non-blocking looks until a datagram is there, the budget is
        // spent or the connection is stopped (a non-blocking receive on a
        // shut-down socket reports nothing, not the end, so the flag is
        // what ends the look at once).
        spin_until(
            [&] {
                n = recvmmsg(s, msgs, count, MSG_DONTWAIT | MSG_TRUNC, nullptr);
                waiting = nothing_yet(n);
                return !waiting || stopped.load(std::memory_order_relaxed);
            },
            start);
        if (waiting && stopped.load(std::memory_order_relaxed)) {
            spin_record(spin, SPIN_LONG_US, false); // stopped, not missed
            return RSOCK_TIMEOUT;
        }
    }
    // One call: MSG_WAITFORONE blocks for the first datagram only; MSG_TRUNC
    // makes each length the datagram's real one. A sampled blocking call
    // tells the rule what sleeping costs here.
    const uint64_t cpu = waiting && spin ? spin_sleep_begin(spin) : 0;
    if (waiting)
        n = recvmmsg(s, msgs, count, MSG_WAITFORONE | MSG_TRUNC, nullptr);
    const int failed = n < 0 ? recv_error() : 0;
    if (spin) {
        const uint32_t us = failed ? SPIN_LONG_US : spin_since(start);
        if (cpu)
            spin_record_sleep(spin, spin_cpu_since(cpu), us);
        spin_record(spin, us, spinning);
    }
    if (failed)
        return failed;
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
