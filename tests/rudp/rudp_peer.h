// Test helpers for the RUDP transport: a raw UDP socket on 127.0.0.1 that
// plays the server, packet builders, and the handshake.
#pragma once

#include "kolu/platform/sock.h"
#include "kolu/rudp/rudp.h"
#include "tests/common/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace rudptest {

using Bytes = std::vector<uint8_t>;

inline Bytes pkt(uint8_t seq, uint8_t ack, uint8_t code, uint8_t una, const Bytes& payload = {})
{
    // Sized once: growing a 4-byte vector here makes gcc 12 (mingw, -O2)
    // warn of an overflow that cannot happen.
    Bytes b(4 + payload.size());
    b[0] = seq;
    b[1] = ack;
    b[2] = code;
    b[3] = una;
    std::copy(payload.begin(), payload.end(), b.begin() + 4);
    return b;
}

inline Bytes pattern(std::size_t n, uint8_t salt = 0)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + i / 251 + salt);
    return b;
}

inline std::string hex(const Bytes& b)
{
    std::string s;
    char two[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(two, sizeof two, i ? " %02x" : "%02x", b[i]);
        s += two;
    }
    return s;
}

inline std::string hex(const std::optional<Bytes>& b)
{
    return b ? hex(*b) : "(none)";
}

// The first 4 bytes of a datagram, as hex.
inline std::string head(const std::optional<Bytes>& b)
{
    if (!b)
        return "(none)";
    return hex(Bytes(b->begin(), b->begin() + std::min<std::size_t>(4, b->size())));
}

inline Bytes payload_of(const std::optional<Bytes>& b)
{
    return b && b->size() > 4 ? Bytes(b->begin() + 4, b->end()) : Bytes{};
}

// The server's end: a UDP socket bound to 127.0.0.1 on a free port. It
// answers the address of the last datagram it received.
class RawPeer {
public:
    RawPeer()
    {
        s_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        EXPECT_EQ(bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_type len = sizeof a;
        EXPECT_EQ(getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
        int big = 1 << 20;
        setsockopt(s_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
    }
    ~RawPeer() { sock_close(s_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    uint16_t port() const { return port_; }
    const sockaddr_in& client() const { return client_; }

    // The next datagram within ms, or none.
    std::optional<Bytes> next(uint32_t ms = 2000)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s_, &set);
        timeval tv{};
        tv.tv_sec = static_cast<long>(ms / 1000);
        tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
        if (select(static_cast<int>(s_) + 1, &set, nullptr, nullptr, &tv) <= 0)
            return std::nullopt;
        Bytes b(65536);
        sockaddr_in from{};
        socklen_type len = sizeof from;
        int n = static_cast<int>(recvfrom(s_, reinterpret_cast<char*>(b.data()), static_cast<int>(b.size()),
                                          0, reinterpret_cast<sockaddr*>(&from), &len));
        if (n < 0)
            return std::nullopt;
        client_ = from;
        b.resize(static_cast<std::size_t>(n));
        return b;
    }

    // True when nothing arrives within ms. Sends on loopback are delivered
    // by the time the send call returns, so a short wait suffices.
    bool quiet(uint32_t ms = 50) { return !next(ms).has_value(); }

    void send(const Bytes& b) { send_to(client_, b); }
    void send_to(const sockaddr_in& to, const Bytes& b)
    {
        int n =
            static_cast<int>(sendto(s_, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()),
                                    0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
        EXPECT_EQ(n, static_cast<int>(b.size()));
    }

private:
    sock_t s_ = SOCK_INVALID;
    uint16_t port_ = 0;
    sockaddr_in client_{};
};

inline uint32_t loopback()
{
    return htonl(INADDR_LOOPBACK);
}

// rudp_connect to the peer, which answers the connect request with reply
// (none: stays silent). The request the peer saw goes to *request.
inline RUDP_SOCKET* connect_with_reply(RawPeer& peer, const std::optional<Bytes>& reply,
                                       std::optional<Bytes>* request = nullptr)
{
    auto done = std::async(std::launch::async, [&] { return rudp_connect(loopback(), peer.port()); });
    std::optional<Bytes> syn = peer.next(3000);
    if (request)
        *request = syn;
    if (syn && reply)
        peer.send(*reply);
    return done.get();
}

// Waits for a call that should return. When it does not, the connection is
// stopped and a window slot given back, which wakes a waiting sender or
// receiver, so the test fails instead of hanging.
template <class T>
bool finishes(std::future<T>& f, RUDP_SOCKET* rs, std::chrono::milliseconds ms = std::chrono::seconds(10))
{
    if (f.wait_for(ms) == std::future_status::ready)
        return true;
    rudp_stop(rs);
    os_sema_release(rs->tx_sema);
    f.wait();
    return false;
}

// Transport started and stopped around each test; the log starts empty.
class RudpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(rudp_init(), 0);
        testlog::clear();
    }
    void TearDown() override
    {
        for (RUDP_SOCKET* rs : open_)
            rudp_free(rs);
        rudp_cleanup();
    }

    // A connection whose handshake succeeded. Detached connections are
    // taken out of the set, so the transport thread leaves their timers to
    // the test (rudp_tick with a clock of the test's choosing).
    RUDP_SOCKET* open(RawPeer& peer, bool detached = true)
    {
        RUDP_SOCKET* rs = connect_with_reply(peer, pkt(0, 0, RUDP_CODE_SYN_ACK, 0));
        EXPECT_NE(rs, nullptr);
        if (rs) {
            open_.push_back(rs);
            if (detached)
                rs_remove(rs);
        }
        return rs;
    }
    // Releases a connection before the end of the test.
    void release(RUDP_SOCKET* rs)
    {
        std::erase(open_, rs);
        rudp_free(rs);
    }

private:
    std::vector<RUDP_SOCKET*> open_;
};

} // namespace rudptest
