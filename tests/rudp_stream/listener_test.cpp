// The accepting side on a real socket, against a client of the test's own
// that writes every datagram by hand. Timer checks use generous bounds.
#include "sim/rudp/rudp_listener.h"
#include "tests/rudp_stream/raw_udp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace {

using rawudp::Bytes;
using rawudp::Client;
using rawudp::eventually;
using rawudp::packet;
using Clock = std::chrono::steady_clock;

const Bytes SYN = {0, 0, 0x02, 0};
const Bytes RST = {0, 0, 0x04, 0};

long ms_since(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

bool is_data(const Bytes& b)
{
    return b.size() > 4;
}

struct ListenerTest : ::testing::Test {
    std::unique_ptr<sim::RudpListener> lis = sim::RudpListener::open({});

    void SetUp() override { ASSERT_TRUE(lis); }

    // Handshake from c; the server's connection for it.
    sim::RudpConnPtr connect(const Client& c)
    {
        EXPECT_TRUE(c.send(SYN));
        auto reply = c.recv(3000);
        EXPECT_TRUE(reply && reply->size() == 4 && (*reply)[2] == 0x12);
        // Skips connections that other traffic of the test opened.
        for (;;) {
            auto conn = lis->accept(3000);
            EXPECT_TRUE(conn);
            if (!conn || ntohs(conn->peer().sin_port) == c.local_port())
                return conn;
        }
    }

    std::string read(const sim::RudpConnPtr& conn, std::size_t n)
    {
        std::string s(n, '\0');
        EXPECT_EQ(conn->recv(s.data(), n), static_cast<long>(n));
        return s;
    }
};

TEST_F(ListenerTest, ConnectRequestIsAnsweredAndAccepted)
{
    Client c(lis->port());
    auto conn = connect(c);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->is_open());
    EXPECT_EQ(lis->connections().size(), 1u);
    EXPECT_EQ(lis->stats().accepted, 1u);
}

TEST_F(ListenerTest, OnlyAConnectRequestOpensAConnection)
{
    struct Case {
        const char* what;
        Bytes first;
        bool reset_back;
    };
    const Case cases[] = {
        {"data", packet(0, 0, 0x10, text("hello")), true}, {"acknowledgement", packet(0, 0, 0x10), true},
        {"connect reply", packet(0, 0, 0x12), true},       {"SYN with another bit", packet(0, 0, 0x03), true},
        {"SYN with ACK_NOW", packet(0, 0, 0x42), true},    {"reset", RST, false},
        {"short SYN", Bytes{0, 0, 0x02}, false},           {"empty", Bytes{}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Client c(lis->port());
        ASSERT_TRUE(c.send(k.first));
        auto reply = c.recv(k.reset_back ? 3000 : 200);
        if (k.reset_back)
            EXPECT_EQ(reply, RST);
        else
            EXPECT_FALSE(reply);
        // What follows is not taken for data of a connection either.
        ASSERT_TRUE(c.send(packet(0, 0, 0x10, text("x"))));
        EXPECT_TRUE(c.wait_for([](const Bytes& b) { return b == RST; }, 3000));
    }
    EXPECT_FALSE(lis->accept(100));
    EXPECT_EQ(lis->stats().accepted, 0u);
    EXPECT_TRUE(lis->connections().empty());
    // The address is not spoiled: a proper request still opens one.
    Client c(lis->port());
    EXPECT_TRUE(connect(c));
}

TEST_F(ListenerTest, DeliversInOrderAndAcknowledgesCumulatively)
{
    Client c(lis->port());
    auto conn = connect(c);
    ASSERT_TRUE(conn);
    std::string sent;
    for (uint8_t seq = 0; seq < 30; ++seq) {
        const std::string piece(100, static_cast<char>('A' + seq % 26));
        ASSERT_TRUE(c.send(packet(seq, 0, 0x10, text(piece))));
        sent += piece;
    }
    EXPECT_EQ(read(conn, sent.size()), sent);
    // The acknowledgement names the next expected segment; the server has
    // sent nothing, so its seq and una are 0.
    auto ack = c.wait_for([](const Bytes& b) { return b.size() == 4 && b[1] == 30; }, 3000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Bytes{0, 30, 0x10, 0}));

    // The other way: 3000 bytes leave as 1468 + 1468 + 64 with consecutive
    // numbers, each carrying the acknowledgement.
    const std::string reply(3000, 'r');
    ASSERT_EQ(conn->send(reply.data(), reply.size()), 0);
    const std::size_t sizes[] = {1472, 1472, 68};
    for (uint8_t i = 0; i < 3; ++i) {
        auto d = c.wait_for(is_data, 3000);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->size(), sizes[i]);
        EXPECT_EQ((*d)[0], i);
        EXPECT_EQ((*d)[1], 30);
        EXPECT_EQ((*d)[2] & 0x30, 0x10);
        EXPECT_EQ((*d)[3], 0);
    }
    EXPECT_FALSE(conn->flush(0));
    ASSERT_TRUE(c.send(packet(0, 3, 0x10)));
    EXPECT_TRUE(conn->flush(3000));
}

TEST_F(ListenerTest, ConnectionsAreKeptApart)
{
    constexpr int N = 8;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<sim::RudpConnPtr> conns;
    for (int i = 0; i < N; ++i) {
        clients.push_back(std::make_unique<Client>(lis->port()));
        conns.push_back(connect(*clients.back()));
        ASSERT_TRUE(conns.back());
    }
    // Interleaved: segment s of every client, then s + 1.
    for (uint8_t seq = 0; seq < 5; ++seq)
        for (int i = 0; i < N; ++i)
            ASSERT_TRUE(clients[i]->send(packet(seq, 0, 0x10, Bytes(50, static_cast<uint8_t>('a' + i)))));
    for (int i = 0; i < N; ++i) {
        EXPECT_EQ(read(conns[i], 250), std::string(250, static_cast<char>('a' + i)));
        const std::string back = "to " + std::to_string(i);
        ASSERT_EQ(conns[i]->send(back.data(), back.size()), 0);
    }
    for (int i = 0; i < N; ++i) {
        auto d = clients[i]->wait_for(is_data, 3000);
        ASSERT_TRUE(d);
        EXPECT_EQ(std::string(d->begin() + 4, d->end()), "to " + std::to_string(i));
    }
    EXPECT_EQ(lis->connections().size(), static_cast<std::size_t>(N));
}

TEST_F(ListenerTest, GapIsReportedWithNakAndFilled)
{
    Client c(lis->port());
    auto conn = connect(c);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(c.send(packet(0, 0, 0x10, text("zero "))));
    ASSERT_TRUE(c.send(packet(2, 0, 0x10, text("two"))));
    auto nak = c.wait_for([](const Bytes& b) { return b.size() == 4 && (b[2] & 0x20); }, 3000);
    ASSERT_TRUE(nak);
    EXPECT_EQ(*nak, (Bytes{0, 1, 0x30, 0}));
    ASSERT_TRUE(c.send(packet(1, 0, 0x10, text("one "))));
    auto ack = c.wait_for([](const Bytes& b) { return b.size() == 4 && b[1] == 3; }, 3000);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)[2], 0x10);
    EXPECT_EQ(read(conn, 12), "zero one two");
}

TEST_F(ListenerTest, AckNowIsHonouredWithoutNak)
{
    Client c(lis->port());
    ASSERT_TRUE(connect(c));
    // Out of order, with ACK_NOW: acknowledged at once, as a plain ack.
    ASSERT_TRUE(c.send(packet(1, 0, 0x50, text("later"))));
    auto ack = c.recv(3000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Bytes{0, 0, 0x10, 0}));
}

TEST_F(ListenerTest, OldestIsResentAfterItsTimerAndOnNak)
{
    Client c(lis->port());
    auto conn = connect(c);
    ASSERT_TRUE(conn);
    ASSERT_EQ(conn->send("hello", 5), 0);
    auto first = c.wait_for(is_data, 3000);
    ASSERT_TRUE(first);
    const auto t = Clock::now();
    auto again = c.wait_for(is_data, 3000);
    ASSERT_TRUE(again);
    EXPECT_GE(ms_since(t), 150);
    EXPECT_EQ(*again, *first);
    ASSERT_TRUE(c.send(packet(0, 1, 0x10)));
    EXPECT_TRUE(conn->flush(3000));
    EXPECT_FALSE(c.wait_for(is_data, 700)) << "acknowledged: not resent";

    // Three in flight; a NAK that acknowledges the first brings the second
    // again at once, a second NAK for the same oldest does not.
    const std::string three(3 * 1468, 'n');
    ASSERT_EQ(conn->send(three.data(), three.size()), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(c.wait_for(is_data, 3000));
    const uint64_t in_before = lis->stats().datagrams_in;
    ASSERT_TRUE(c.send(packet(0, 2, 0x30)));
    EXPECT_TRUE(c.wait_for([](const Bytes& b) { return is_data(b) && b[0] == 2; }, 3000));
    ASSERT_TRUE(c.send(packet(0, 2, 0x30)));
    ASSERT_TRUE(eventually([&] { return lis->stats().datagrams_in >= in_before + 2; }, 3000));
    EXPECT_EQ(conn->stats().nak_resent, 1u);
    ASSERT_TRUE(c.send(packet(0, 4, 0x10)));
    EXPECT_TRUE(conn->flush(3000));
}

TEST_F(ListenerTest, ResetFromThePeerEndsTheConnection)
{
    Client c(lis->port());
    auto conn = connect(c);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(c.send(packet(0, 0, 0x10, text("abc"))));
    ASSERT_TRUE(eventually([&] { return conn->stats().bytes_in == 3; }, 3000));
    ASSERT_TRUE(c.send(RST));
    ASSERT_TRUE(conn->wait_ended(3000));
    EXPECT_EQ(conn->end_reason(), sim::RudpEnd::peer_reset);
    char buf[8];
    EXPECT_EQ(conn->recv_some(buf, sizeof buf, 0), 3) << "what arrived before the reset is kept";
    EXPECT_EQ(conn->recv_some(buf, sizeof buf, 1000), -1);
    EXPECT_EQ(conn->recv(buf, 1), -1);
    EXPECT_EQ(conn->send("x", 1), -1);
    EXPECT_FALSE(c.recv(200)) << "a reset is not answered";
    EXPECT_TRUE(lis->connections().empty());
    // The same address may connect again, and gets a fresh connection.
    auto again = connect(c);
    ASSERT_TRUE(again);
    EXPECT_NE(again, conn);
    ASSERT_TRUE(c.send(packet(0, 0, 0x10, text("new"))));
    EXPECT_EQ(read(again, 3), "new");
}

TEST_F(ListenerTest, ResetFromTheServerReachesThePeer)
{
    Client c(lis->port());
    auto conn = connect(c);
    ASSERT_TRUE(conn);
    conn->reset();
    EXPECT_EQ(c.recv(3000), RST);
    EXPECT_EQ(conn->end_reason(), sim::RudpEnd::local_reset);
    EXPECT_EQ(conn->send("x", 1), -1);
    // The peer that keeps talking is told again.
    ASSERT_TRUE(c.send(packet(0, 0, 0x10, text("still"))));
    EXPECT_EQ(c.recv(3000), RST);
}

TEST_F(ListenerTest, KeepAliveAndIdleTimeOut)
{
    Client c(lis->port());
    auto conn = connect(c);
    ASSERT_TRUE(conn);
    // Our keep-alives every second keep it open well past 5 s; the
    // server's own keep-alive arrives meanwhile.
    bool keepalive = false;
    const auto t0 = Clock::now();
    auto last_sent = t0;
    while (ms_since(t0) < 6500) {
        ASSERT_TRUE(c.send(packet(0, 0, 0x10)));
        last_sent = Clock::now();
        if (auto b = c.recv(1000); b && *b == Bytes{0, 0, 0x10, 0})
            keepalive = true;
    }
    EXPECT_TRUE(keepalive);
    EXPECT_TRUE(conn->is_open());
    // Then silence: reset and end after about 5 s.
    auto rst = c.wait_for([](const Bytes& b) { return b == RST; }, 10000);
    ASSERT_TRUE(rst);
    EXPECT_GE(ms_since(last_sent), 4500);
    ASSERT_TRUE(conn->wait_ended(3000));
    EXPECT_EQ(conn->end_reason(), sim::RudpEnd::idle);
    EXPECT_TRUE(lis->connections().empty());
}

// A stream buffer of one segment, and rounds of two segments sent back to
// back: the second is held back until the reader takes the first, and a
// reader that polls without waiting takes it while the listener delivers,
// so the reader's check for held segments races the listener all the time
// (the reader starts after a spin of random length).
// Each pair is sent once and never again (this client has no timer): a
// segment left behind after the reader emptied the buffer would never be
// delivered, and the round would run into its deadline.
TEST(ListenerStream, HeldBackSegmentsAreNeverLeftBehind)
{
    sim::RudpListenerOptions opt;
    opt.stream_buffer = RUDP_MAX_PAYLOAD;
    auto lis = sim::RudpListener::open(opt);
    ASSERT_TRUE(lis);
    Client c(lis->port());
    ASSERT_TRUE(c.send(SYN));
    ASSERT_TRUE(c.recv(3000));
    auto conn = lis->accept(3000);
    ASSERT_TRUE(conn);
    constexpr int ROUNDS = 3000;
    std::mt19937 rng(7);
    uint8_t seq = 0;
    std::vector<uint8_t> buf(RUDP_MAX_PAYLOAD);
    for (int round = 0; round < ROUNDS; ++round) {
        for (int i = 0; i < 2; ++i, ++seq)
            ASSERT_TRUE(c.send(packet(seq, 0, 0x10, Bytes(RUDP_MAX_PAYLOAD, seq))));
        // The first read lands anywhere around the listener's delivery of
        // the second segment.
        std::atomic<int> spin{int(rng() % 4000)};
        while (spin.fetch_sub(1, std::memory_order_relaxed) > 0) {
        }
        std::size_t got = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (got < 2u * RUDP_MAX_PAYLOAD && Clock::now() < deadline) {
            const long n = conn->recv_some(buf.data(), buf.size(), 0);
            ASSERT_GE(n, 0);
            got += std::size_t(n);
        }
        ASSERT_EQ(got, 2u * RUDP_MAX_PAYLOAD) << "round " << round << ": a held segment was left behind";
    }
    EXPECT_EQ(conn->stats().bytes_in, uint64_t(ROUNDS) * 2 * RUDP_MAX_PAYLOAD);
}

// Posted bytes beyond the window wait in the queue; each acknowledgement
// moves as many into the window as it freed, on the listener thread.
TEST_F(ListenerTest, PostedBytesBeyondTheWindowLeaveAsAcknowledgementsCome)
{
    Client c(lis->port());
    auto conn = connect(c);
    ASSERT_TRUE(conn);
    const std::size_t total = 100 * RUDP_MAX_PAYLOAD + 100;
    const Bytes head(20, 'h'), body(total - 20, 'b');
    ASSERT_EQ(conn->post(head.data(), head.size(), body.data(), body.size()), 0);
    EXPECT_EQ(conn->queued(), total - std::size_t(RUDP_WINDOW) * RUDP_MAX_PAYLOAD);
    uint8_t next = 0; // the next segment number expected
    std::size_t got = 0;
    while (got < total) {
        auto d = c.wait_for([&](const Bytes& b) { return is_data(b) && b[0] == next; }, 3000);
        ASSERT_TRUE(d) << "segment " << int(next) << " after " << got << " bytes";
        got += d->size() - 4;
        ++next;
        if (next % 16 == 0 || got == total) { // acknowledge now and then
            ASSERT_TRUE(c.send(packet(0, next, 0x10)));
        }
    }
    EXPECT_EQ(got, total);
    EXPECT_TRUE(conn->flush(3000));
    EXPECT_EQ(conn->queued(), 0u);
}

// Segments that the socket refused leave again as soon as it takes them,
// in order, without the retransmission timer or a NAK, whether written
// with send() or posted (which goes out in bursts); and the
// acknowledgement that rode on them leaves with them.
TEST_F(ListenerTest, RefusedSegmentsLeaveAgainOnceTheSocketTakesThem)
{
    for (const bool posted : {false, true}) {
        SCOPED_TRACE(posted ? "posted" : "sent");
        Client c(lis->port());
        auto conn = connect(c);
        ASSERT_TRUE(conn);
        lis->refuse_sends(true);
        const uint64_t failed = lis->stats().send_failed;
        ASSERT_TRUE(c.send(packet(0, 0, 0x10, text("owed"))));
        ASSERT_TRUE(eventually([&] { return conn->stats().bytes_in == 4; }, 3000));
        // send() waits while the socket refuses; post() does not.
        const std::string three(3 * RUDP_MAX_PAYLOAD, 'r');
        int rc = 1;
        std::thread writer([&] {
            rc = posted ? conn->post(three.data(), three.size()) : conn->send(three.data(), three.size());
        });
        EXPECT_TRUE(eventually([&] { return lis->stats().send_failed >= failed + 3; }, 3000));
        lis->refuse_sends(false);
        writer.join();
        ASSERT_EQ(rc, 0);
        for (uint8_t seq = 0; seq < 3; ++seq) {
            // The client acknowledges nothing: only the server's own retry
            // brings the later segments.
            auto d = c.wait_for([&](const Bytes& b) { return is_data(b) && b[0] == seq; }, 3000);
            ASSERT_TRUE(d) << "segment " << int(seq);
            EXPECT_EQ((*d)[1], 1) << "it carries the acknowledgement of the client's segment";
        }
        conn->reset();
    }
}

// A connection served on the listener thread: the function sees what
// arrived (also what came before it was set) and answers without blocking.
TEST_F(ListenerTest, ServedOnTheListenerThread)
{
    Client c(lis->port());
    auto conn = connect(c);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(c.send(packet(0, 0, 0x10, text("early "))));
    ASSERT_TRUE(eventually([&] { return conn->stats().bytes_in == 6; }, 3000));
    std::atomic<int> calls{0};
    conn->serve_inline([&calls](sim::RudpConnection& k) {
        calls++;
        char b[64];
        for (long n; (n = k.recv_some(b, sizeof b, 0)) > 0;)
            k.post(b, std::size_t(n));
    });
    auto echo = c.wait_for(is_data, 3000);
    ASSERT_TRUE(echo);
    EXPECT_EQ(std::string(echo->begin() + 4, echo->end()), "early ");
    ASSERT_TRUE(c.send(packet(1, 1, 0x10, text("late"))));
    echo = c.wait_for(is_data, 3000);
    ASSERT_TRUE(echo);
    EXPECT_EQ(std::string(echo->begin() + 4, echo->end()), "late");
    EXPECT_EQ((*echo)[1], 2) << "the answer carries the acknowledgement";
    EXPECT_GE(calls.load(), 2);
}

TEST_F(ListenerTest, GarbageOfEveryLengthIsSurvived)
{
    std::mt19937 rng(20240601);
    auto garbage = [&](std::size_t n, bool keep_open) {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<uint8_t>(rng());
        if (keep_open && n >= 3 && b[2] == 0x04)
            b[2] = 0x14;
        return b;
    };
    Client stranger(lis->port());
    Client member(lis->port());
    auto conn = connect(member);
    ASSERT_TRUE(conn);
    uint64_t expected = lis->stats().datagrams_in;
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 2000; ++n)
        lengths.push_back(n);
    lengths.push_back(65507);
    for (std::size_t n : lengths) {
        ASSERT_TRUE(stranger.send(garbage(n, false)));
        ASSERT_TRUE(member.send(garbage(n, true)));
        expected += 2;
        if (n % 100 == 0) { // paced, so the socket buffer never drops any
            ASSERT_TRUE(eventually([&] { return lis->stats().datagrams_in >= expected; }, 5000));
        }
    }
    ASSERT_TRUE(eventually([&] { return lis->stats().datagrams_in >= expected; }, 5000));
    const auto st = lis->stats();
    EXPECT_EQ(st.short_in, 8u);
    EXPECT_EQ(st.oversize_in, 2u * (2000 - 1472 + 1));
    // The member's connection still works both ways.
    ASSERT_TRUE(conn->is_open());
    ASSERT_EQ(conn->send("ok", 2), 0);
    EXPECT_TRUE(member.wait_for([](const Bytes& b) { return b.size() == 6 && b[4] == 'o'; }, 3000));
    // And a newcomer gets a clean connection.
    Client fresh(lis->port());
    auto fc = connect(fresh);
    ASSERT_TRUE(fc);
    ASSERT_TRUE(fresh.send(packet(0, 0, 0x10, text("clean"))));
    EXPECT_EQ(read(fc, 5), "clean");
}

} // namespace
