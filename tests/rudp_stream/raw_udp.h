// A bare UDP socket on loopback for tests that speak the RUDP wire format
// by hand, byte by byte.
#pragma once

#include "tests/common/wait.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace rawudp {

using Bytes = std::vector<uint8_t>;

inline uint32_t loopback()
{
    return htonl(INADDR_LOOPBACK);
}

// A socket on 127.0.0.1 (any port) whose peer is 127.0.0.1:port.
class Client {
public:
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads it back. The
    // same address struct is then reused with the server's port. Connecting fixes the peer, so
    // send needs no address and recv gets only what that peer sends.
    explicit Client(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = loopback();
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        local_port_ = ntohs(a.sin_port);
        int buf = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        a.sin_port = htons(port);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The object owns the descriptor. A copy would close it a second time, so copying is deleted.
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    uint16_t local_port() const { return local_port_; }

    // An empty b goes out as a datagram of length zero and counts as sent, since 0 == 0.
    bool send(const Bytes& b) const
    {
        return ::send(fd_, b.data(), b.size(), 0) == static_cast<ssize_t>(b.size());
    }

    // The next datagram, or nothing within timeout_ms.
    std::optional<Bytes> recv(int timeout_ms) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return std::nullopt;
        // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is never cut short.
        Bytes b(65536);
        const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        // Zero is not a failure: an empty datagram comes back as an empty Bytes, distinct from
        // nothing.
        if (n < 0)
            return std::nullopt;
        b.resize(static_cast<std::size_t>(n));
        return b;
    }

    // The first datagram that satisfies pred, skipping others, within
    // timeout_ms in all.
    std::optional<Bytes> wait_for(const std::function<bool(const Bytes&)>& pred, int timeout_ms) const
    {
        // Fixed once, so skipped datagrams do not extend the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // Must come before recv, because poll takes a negative timeout as waiting forever. The
            // cast drops fractions, so less than 1 ms left counts as expired.
            if (left.count() <= 0)
                return std::nullopt;
            auto b = recv(static_cast<int>(left.count()));
            if (!b)
                return std::nullopt;
            if (pred(*b))
                return b;
        }
    }

private:
    int fd_ = -1;
    uint16_t local_port_ = 0;
};

inline Bytes packet(uint8_t seq, uint8_t ack, uint8_t code, const Bytes& payload = {})
{
    Bytes b = {seq, ack, code, 0};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Polls pred every few milliseconds, at most timeout_ms.
inline bool eventually(const std::function<bool()>& pred, int timeout_ms)
{
    return common::wait_until(pred, static_cast<uint32_t>(timeout_ms), 2);
}

} // namespace rawudp
