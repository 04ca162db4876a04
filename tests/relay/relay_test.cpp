// The impairment relay between two plain UDP sockets of the test.
#include "tests/relay/relay.h"
#include "tests/rudp_stream/raw_udp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

namespace {

using rawudp::Bytes;
using Clock = std::chrono::steady_clock;

// The server end: a socket on 127.0.0.1 that answers whoever wrote last.
struct Server {
    int fd;
    uint16_t port;
    sockaddr_in last{};
    Server()
    {
        // No port is set before the bind, so the kernel picks a free one and getsockname below
        // reads it back.
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = rawudp::loopback();
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int buf = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Server() { ::close(fd); }
    // An empty optional means that nothing arrived in time; a zero-length datagram gives an empty
    // Bytes instead, which the forwarding test relies on. Each call also records the sender in
    // last, where reply() sends its answer.
    std::optional<Bytes> recv(int timeout_ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return std::nullopt;
        Bytes b(65536);
        socklen_t len = sizeof last;
        const ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&last), &len);
        b.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        return b;
    }
    void reply(const Bytes& b)
    {
        ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&last), sizeof last);
    }
    // Everything that arrives until the line has been quiet for quiet_ms.
    std::vector<Bytes> collect(int quiet_ms)
    {
        // The quiet period starts anew after each datagram, so this returns only once the traffic
        // has paused for quiet_ms.
        std::vector<Bytes> v;
        while (auto b = recv(quiet_ms))
            v.push_back(*b);
        return v;
    }
};

// Puts the number in the first four bytes and fills the rest with its low byte: 300 is followed by
// bytes of 0x2C. size must be at least 4.
Bytes numbered(uint32_t i, std::size_t size = 100)
{
    Bytes b(size, static_cast<uint8_t>(i));
    std::memcpy(b.data(), &i, sizeof i);
    return b;
}

// Reads back what numbered() stored, in the same host byte order; b must hold at least four bytes.
uint32_t number(const Bytes& b)
{
    uint32_t i;
    std::memcpy(&i, b.data(), sizeof i);
    return i;
}

// Sends n numbered datagrams from c, a few at a time so no buffer fills.
void send_numbered(const rawudp::Client& c, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        ASSERT_TRUE(c.send(numbered(i)));
        // Pauses after each 50 datagrams, so 2000 of them are spread over at least 40 pauses of 2
        // ms.
        if (i % 50 == 49)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Leaves the listen port at 0 so that tests running side by side do not collide; callers ask the
// relay for its port.
std::unique_ptr<relay::Relay> start(uint16_t server_port, relay::Impairment to_server = {},
                                    relay::Impairment to_client = {}, uint32_t seed = 7)
{
    relay::Options o;
    o.server_port = server_port;
    o.to_server = to_server;
    o.to_client = to_client;
    o.seed = seed;
    o.lifetime_ms = 60000;
    return relay::Relay::start(o);
}

TEST(Relay, ForwardsBothWaysUnchanged)
{
    Server srv;
    auto r = start(srv.port);
    ASSERT_TRUE(r);
    rawudp::Client a(r->port()), b(r->port());
    // The empty datagram, a single byte, the most that fits a 1500-byte packet after 28 bytes of
    // IP and UDP headers, and the UDP maximum over IPv4.
    const std::size_t sizes[] = {0, 1, 1472, 65507};
    for (std::size_t n : sizes) {
        SCOPED_TRACE(n);
        Bytes msg(n, 0x5A);
        ASSERT_TRUE(a.send(msg));
        auto got = srv.recv(3000);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, msg);
        srv.reply(Bytes{1, 2, 3});
        EXPECT_EQ(a.recv(3000), (Bytes{1, 2, 3}));
    }
    // Each client has its own address towards the server.
    ASSERT_TRUE(a.send(Bytes{'a'}));
    ASSERT_TRUE(srv.recv(3000));
    const sockaddr_in from_a = srv.last;
    ASSERT_TRUE(b.send(Bytes{'b'}));
    ASSERT_TRUE(srv.recv(3000));
    EXPECT_NE(srv.last.sin_port, from_a.sin_port);
    srv.reply(Bytes{'B'});
    EXPECT_EQ(b.recv(3000), Bytes{'B'});
    // The answer meant for b must not reach a, so a has to stay silent.
    EXPECT_FALSE(a.recv(100));
    // Four sizes plus one datagram each from a and b make 6 towards the server; four replies plus
    // the one to b make 5 back.
    const auto st = r->stats();
    EXPECT_EQ(st.clients, 2u);
    EXPECT_EQ(st.to_server.received, 6u);
    EXPECT_EQ(st.to_server.sent, 6u);
    EXPECT_EQ(st.to_client.sent, 5u);
}

TEST(Relay, DropsAndDuplicatesBySeededChance)
{
    // Each run builds its own server and relay, so the generators start afresh from the seed and
    // two runs can be compared.
    auto run = [](uint32_t seed) {
        Server srv;
        relay::Impairment imp;
        imp.drop = 0.2;
        imp.duplicate = 0.1;
        auto r = start(srv.port, imp, {}, seed);
        rawudp::Client c(r->port());
        send_numbered(c, 2000);
        auto got = srv.collect(300);
        const auto st = r->stats().to_server;
        EXPECT_EQ(st.received, 2000u);
        // Also shows that the server's socket lost nothing, without which the checks on single
        // numbers below would mean little.
        EXPECT_EQ(got.size(), st.sent);
        EXPECT_EQ(st.sent, st.received - st.dropped + st.duplicated);
        // About 2000 x 0.2 = 400 drops are expected. Duplication is decided only for the 1600 or
        // so that survive, which gives about 160. The bounds leave wide room around both.
        EXPECT_GT(st.dropped, 300u);
        EXPECT_LT(st.dropped, 500u);
        EXPECT_GT(st.duplicated, 100u);
        EXPECT_LT(st.duplicated, 250u);
        std::multiset<uint32_t> seen;
        for (auto& b : got)
            seen.insert(number(b));
        uint64_t twice = 0;
        for (uint32_t i = 0; i < 2000; ++i) {
            EXPECT_LE(seen.count(i), 2u);
            twice += seen.count(i) == 2;
        }
        EXPECT_LE(twice, st.duplicated) << "a dropped datagram has no copy";
        return std::make_pair(st.dropped, st.duplicated);
    };
    const auto first = run(11);
    EXPECT_EQ(run(11), first) << "the same seed makes the same decisions";
    EXPECT_NE(run(12), first);
}

TEST(Relay, ReordersWithoutLosing)
{
    Server srv;
    relay::Impairment imp;
    imp.reorder = 0.1;
    imp.reorder_gap = 3;
    imp.reorder_ms = 20;
    auto r = start(srv.port, imp);
    rawudp::Client c(r->port());
    send_numbered(c, 1000);
    auto got = srv.collect(300);
    ASSERT_EQ(got.size(), 1000u);
    std::vector<uint32_t> order;
    for (auto& b : got)
        order.push_back(number(b));
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
    // No datagram is overtaken by more than reorder_gap others.
    std::size_t worst = 0;
    // Counts for each datagram the higher numbers that arrived before it. In the order 1, 2, 3, 0
    // the last has been overtaken by three, exactly the gap configured above.
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::size_t overtaken = 0;
        for (std::size_t j = 0; j < i; ++j)
            overtaken += order[j] > order[i];
        worst = std::max(worst, overtaken);
    }
    EXPECT_LE(worst, 3u);
    EXPECT_GE(worst, 1u);
    // Sorted, the numbers must be exactly 0 to 999, which rules out both a loss and a duplicate.
    std::sort(order.begin(), order.end());
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_EQ(order[i], i);
    // About 1000 x 0.1 = 100 are expected to be held back, so 50 is a cautious lower bound.
    EXPECT_GT(r->stats().to_server.reordered, 50u);
}

TEST(Relay, DirectionsAreConfiguredApartAndDelayed)
{
    Server srv;
    relay::Impairment lose_all;
    lose_all.drop = 1.0;
    relay::Impairment slow;
    slow.delay_ms = 100;
    {
        auto r = start(srv.port, slow, lose_all);
        rawudp::Client c(r->port());
        const auto t = Clock::now();
        ASSERT_TRUE(c.send(Bytes{'x'}));
        ASSERT_TRUE(srv.recv(3000));
        // The relay works in whole milliseconds, so the measured delay can fall a little short of
        // 100; 90 allows for that.
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count(), 90);
        srv.reply(Bytes{'y'});
        EXPECT_FALSE(c.recv(300));
        EXPECT_EQ(r->stats().to_client.dropped, 1u);
    }
}

TEST(Relay, StopsByItselfAfterItsLifetime)
{
    Server srv;
    relay::Options o;
    o.server_port = srv.port;
    o.lifetime_ms = 200;
    auto r = relay::Relay::start(o);
    ASSERT_TRUE(r);
    // Waits for the relay's loop to have ended, not merely for the 200 ms to pass, so the datagram
    // below cannot slip through.
    ASSERT_TRUE(rawudp::eventually([&] { return !r->running(); }, 5000));
    // The front socket stays open until the Relay is destroyed, so the send still succeeds, but no
    // thread is left to forward the datagram.
    rawudp::Client c(r->port());
    ASSERT_TRUE(c.send(Bytes{'z'}));
    EXPECT_FALSE(srv.recv(200));
}

} // namespace
