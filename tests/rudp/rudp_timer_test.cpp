// Timers: retransmission, delayed acknowledgement, keep-alive and idle
// time-out, driven by a clock of the test's own (rudp_tick and
// rudp_input_datagram take the time), plus a few end-to-end runs with the
// transport thread in real time and generous bounds.
#include "tests/rudp/rudp_peer.h"

#include "kolu/rudp/rudp_sock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace rudptest;
using namespace std::chrono_literals;

namespace {

// One step of a timer script: at h + at (h: the handshake's tick), either a
// tick or a datagram from the peer; then the one packet expected on the
// wire ("" : none).
struct Step {
    enum Kind { Tick, Input } kind;
    uint32_t at;
    Bytes in;
    std::string out;
};

Step tick(uint32_t at, std::string out = "")
{
    return {Step::Tick, at, {}, std::move(out)};
}

Step input(uint32_t at, Bytes in, std::string out = "")
{
    return {Step::Input, at, std::move(in), std::move(out)};
}

const Bytes seg0 = pkt(0, 0, 0x10, 0, pattern(10));
const Bytes seg1 = pkt(1, 0, 0x10, 0, pattern(10, 1));

struct Script {
    const char* name;
    std::vector<Step> steps;
};

std::vector<Script> scripts()
{
    std::vector<Script> s = {
        {"keep-alive 2500 ms after the handshake, then every 2000 ms",
         {tick(2499), tick(2500, "00 00 10 ff"), tick(2510), tick(4499), tick(4500, "00 00 10 ff")}},
        {"a lone packet is acknowledged by the keep-alive, later ones 10 ms after the last acknowledgement",
         {input(1, seg0), tick(100), tick(2499), tick(2500, "00 01 10 00"), input(2501, seg1), tick(2509),
          tick(2510, "00 02 10 00"), tick(2600)}},
        {"a duplicate brings the delayed acknowledgement forward to 3 ms",
         {input(1, seg0), tick(2500, "00 01 10 00"), input(2501, seg0), tick(2503), tick(2504, "00 01 10 00"),
          tick(2520)}},
        {"idle 5000 ms after the last datagram received",
         {tick(4999, "00 00 10 ff"), tick(5000, "00 00 04 00"), tick(9000)}},
        {"every datagram received pushes the idle time-out",
         {input(3000, pkt(0, 0, 0x10, 0)), tick(3001, "00 00 10 00"), tick(7999, "00 00 10 00"),
          tick(8000, "00 00 04 00")}},
    };
    // Copies of a delivered packet change nothing until 20 have arrived.
    Script copies{"twenty packets owed are acknowledged at once", {input(1, seg0)}};
    for (uint32_t i = 2; i < 20; ++i)
        copies.steps.push_back(input(i, seg0));
    copies.steps.push_back(input(20, seg0, "00 01 10 00"));
    copies.steps.push_back(tick(30));
    s.push_back(copies);
    return s;
}

} // namespace

using RudpTimer = RudpTest;

TEST_F(RudpTimer, ScriptsWithInjectedClock)
{
    for (const Script& script : scripts()) {
        SCOPED_TRACE(script.name);
        testlog::clear();
        RawPeer peer;
        RUDP_SOCKET* rs = open(peer);
        ASSERT_NE(rs, nullptr);
        const uint32_t h = rs->keepalive_due - RUDP_KEEPALIVE_MS;
        for (const Step& step : script.steps) {
            SCOPED_TRACE(step.at);
            if (step.kind == Step::Tick)
                rudp_tick(rs, h + step.at);
            else
                EXPECT_EQ(
                    rudp_input_datagram(rs, step.in.data(), static_cast<int>(step.in.size()), h + step.at),
                    0);
            if (step.out.empty())
                EXPECT_TRUE(peer.quiet(20));
            else
                EXPECT_EQ(hex(peer.next()), step.out);
        }
        release(rs);
    }
}

TEST_F(RudpTimer, IdleTimeOutStopsTheConnection)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    rudp_tick(rs, rs->idle_due);
    EXPECT_EQ(hex(peer.next()), "00 00 04 00");
    EXPECT_EQ(rs->stopped.load(), 1);
    std::vector<std::string> lines = testlog::lines();
    auto idle = std::find(lines.begin(), lines.end(), "idle timer\n");
    ASSERT_NE(idle, lines.end());
    ASSERT_NE(idle + 1, lines.end());
    EXPECT_EQ(idle[1], "rudp_stop\n");

    uint8_t b[4] = {};
    EXPECT_EQ(rudp_recv(rs, b, 4), -1);
    EXPECT_TRUE(testlog::contains("rudp_recv: stopped!\n"));
    EXPECT_EQ(rudp_send_ex(rs, b, 4), -1);
    EXPECT_TRUE(testlog::contains("rudp_send_ex: stopped!\n"));
    // A stopped connection gets no more timer service, and a second stop
    // sends no second reset.
    rudp_tick(rs, rs->idle_due + 10000);
    rudp_stop(rs);
    EXPECT_TRUE(peer.quiet(100));
}

TEST_F(RudpTimer, OldestSegmentIsResentEvery200Ms)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    Bytes m0 = pattern(10, 1), m1 = pattern(10, 2);
    ASSERT_EQ(rudp_send_ex(rs, m0.data(), 10), 0);
    ASSERT_EQ(rudp_send_ex(rs, m1.data(), 10), 0);
    ASSERT_TRUE(peer.next());
    ASSERT_TRUE(peer.next());
    // The peer's first packet acknowledges nothing but moves tx_una to 0.
    const uint32_t r = rs->tx_win[0].resend_due;
    ASSERT_EQ(rudp_input_datagram(rs, pkt(0, 0, 0x10, 0).data(), 4, r - 100), 0);
    EXPECT_EQ(rs->tx_una, 0);

    rudp_tick(rs, r - 1);
    EXPECT_TRUE(peer.quiet(20));
    rudp_tick(rs, r);
    std::optional<Bytes> d = peer.next();
    EXPECT_EQ(head(d), "00 00 10 00");
    EXPECT_EQ(payload_of(d), m0);
    // Only the oldest segment, again 200 ms after it was last sent.
    EXPECT_TRUE(peer.quiet(20));
    rudp_tick(rs, r + 199);
    EXPECT_TRUE(peer.quiet(20));
    rudp_tick(rs, r + 200);
    EXPECT_EQ(payload_of(peer.next()), m0);

    // Once 0 is acknowledged, 1 is the oldest; its own deadline is long past.
    ASSERT_EQ(rudp_input_datagram(rs, pkt(0, 1, 0x10, 0).data(), 4, r + 201), 0);
    rudp_tick(rs, r + 1000);
    d = peer.next();
    EXPECT_EQ(head(d), "01 00 10 01");
    EXPECT_EQ(payload_of(d), m1);
}

TEST_F(RudpTimer, TickCountWrapIsHandled)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    // Timers across the counter's wrap from 0xFFFFFFFF to 0.
    const uint32_t h = 0xFFFFFFFFu - 1000;
    os_mutex_lock(rs->lock);
    rs->keepalive_due = h + RUDP_KEEPALIVE_MS;
    rs->idle_due = h + RUDP_IDLE_MS;
    os_mutex_unlock(rs->lock);
    rudp_tick(rs, h + 2499);
    EXPECT_TRUE(peer.quiet(20));
    rudp_tick(rs, h + 2500);
    EXPECT_EQ(hex(peer.next()), "00 00 10 ff");
    rudp_tick(rs, h + 4499);
    EXPECT_TRUE(peer.quiet(20));
    rudp_tick(rs, h + 4500);
    EXPECT_EQ(hex(peer.next()), "00 00 10 ff");
    rudp_tick(rs, h + 4999);
    EXPECT_TRUE(peer.quiet(20));
    rudp_tick(rs, h + 5000);
    EXPECT_EQ(hex(peer.next()), "00 00 04 00");
}

// The retransmission and delayed-acknowledgement deadlines across the
// counter's wrap, including deadlines that fall on tick 0 (0 means "not
// armed", so they move to tick 1).
TEST_F(RudpTimer, ResendAndDelayedAckAcrossTheWrap)
{
    {
        SCOPED_TRACE("delayed acknowledgement");
        RawPeer peer;
        RUDP_SOCKET* rs = open(peer);
        ASSERT_NE(rs, nullptr);
        os_mutex_lock(rs->lock);
        rs->keepalive_due = 0u - 10;
        rs->idle_due = 4000;
        os_mutex_unlock(rs->lock);
        // The keep-alive at -10 arms the delayed acknowledgement for 0,
        // taken as 1.
        rudp_tick(rs, 0u - 10);
        EXPECT_EQ(hex(peer.next()), "00 00 10 ff");
        EXPECT_EQ(rs->ack_due, 1u);
        ASSERT_EQ(rudp_input_datagram(rs, seg0.data(), static_cast<int>(seg0.size()), 0u - 9), 0);
        EXPECT_TRUE(peer.quiet(20));
        rudp_tick(rs, 0);
        EXPECT_TRUE(peer.quiet(20));
        rudp_tick(rs, 1);
        EXPECT_EQ(hex(peer.next()), "00 01 10 00");
        EXPECT_EQ(rs->ack_due, 11u);
        release(rs);
    }
    {
        SCOPED_TRACE("retransmission");
        RawPeer peer;
        RUDP_SOCKET* rs = open(peer);
        ASSERT_NE(rs, nullptr);
        Bytes m = pattern(10, 4);
        ASSERT_EQ(rudp_send_ex(rs, m.data(), 10), 0);
        ASSERT_TRUE(peer.next());
        os_mutex_lock(rs->lock);
        rs->tx_win[0].resend_due = 0u - 300;
        rs->keepalive_due = 3000;
        rs->idle_due = 4000;
        os_mutex_unlock(rs->lock);
        // Resent at -200: the next deadline, -200 + 200, is tick 0, taken as 1.
        rudp_tick(rs, 0u - 200);
        EXPECT_EQ(payload_of(peer.next()), m);
        EXPECT_EQ(rs->tx_win[0].resend_due, 1u);
        rudp_tick(rs, 0);
        EXPECT_TRUE(peer.quiet(20));
        rudp_tick(rs, 1);
        std::optional<Bytes> d = peer.next();
        EXPECT_EQ(head(d), "00 00 10 ff");
        EXPECT_EQ(payload_of(d), m);
        EXPECT_EQ(rs->tx_win[0].resend_due, 201u);
    }
}

// A retransmission by the timer that cannot be sent ends that tick: the
// delayed acknowledgement, the idle time-out and the keep-alive wait for
// the next tick.
TEST_F(RudpTimer, FailedResendEndsTheTickEarly)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    Bytes m = pattern(10, 4);
    ASSERT_EQ(rudp_send_ex(rs, m.data(), 10), 0);
    ASSERT_TRUE(peer.next());
    const uint32_t now = rs->idle_due + 1; // every timer is due
    ASSERT_EQ(rudp_input_datagram(rs, seg0.data(), static_cast<int>(seg0.size()), now - RUDP_IDLE_MS - 1), 0);
    os_mutex_lock(rs->lock);
    rs->ack_due = now - 1;
    const uint32_t keepalive = rs->keepalive_due;
    os_mutex_unlock(rs->lock);
    ASSERT_NE(rs->ack_debt, 0);
    rsock_shutdown(rs->sock); // every send fails from here on
    testlog::clear();
    rudp_tick(rs, now);
    EXPECT_EQ(testlog::count("safe_send: send failed!\n"), 1u);
    EXPECT_FALSE(testlog::contains("idle timer\n"));
    EXPECT_EQ(rs->stopped.load(), 0);
    EXPECT_EQ(rs->ack_due, now - 1) << "not re-armed by an acknowledgement";
    EXPECT_NE(rs->keepalive_due, keepalive) << "the resend itself pushed it";
    // The next tick, with the segment not due again, goes on to the idle
    // time-out.
    rudp_tick(rs, now + 10);
    EXPECT_EQ(testlog::count("safe_send: send failed!\n"), 1u);
    EXPECT_TRUE(testlog::contains("idle timer\n"));
    EXPECT_EQ(rs->stopped.load(), 1);
}

// ---- Real time, with the transport thread ----

TEST_F(RudpTimer, KeepAliveInRealTimeAndStoppedConnectionsDoNotHoldUpOthers)
{
    RawPeer stopped_peer, live_peer;
    RUDP_SOCKET* stopped = open(stopped_peer, false);
    auto t0 = std::chrono::steady_clock::now();
    RUDP_SOCKET* live = open(live_peer, false);
    ASSERT_NE(stopped, nullptr);
    ASSERT_NE(live, nullptr);
    rudp_stop(stopped);
    EXPECT_EQ(hex(stopped_peer.next()), "00 00 04 00");

    std::optional<Bytes> ka = live_peer.next(8000);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(hex(ka), "00 00 10 ff");
    EXPECT_GE(waited, 2000ms);
    EXPECT_LT(waited, 6000ms);
    EXPECT_TRUE(stopped_peer.quiet(100));
}

TEST_F(RudpTimer, SilentPeerIsStoppedAfterAboutFiveSeconds)
{
    RawPeer peer;
    auto t0 = std::chrono::steady_clock::now();
    RUDP_SOCKET* rs = open(peer, false);
    ASSERT_NE(rs, nullptr);
    auto reader = std::async(std::launch::async, [rs] {
        uint8_t b[8];
        return rudp_recv(rs, b, sizeof b);
    });
    ASSERT_TRUE(finishes(reader, rs, 20s));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(reader.get(), -1);
    EXPECT_GE(waited, 4000ms);
    EXPECT_LT(waited, 12000ms);
    EXPECT_TRUE(testlog::contains("idle timer\n"));
    EXPECT_TRUE(testlog::contains("rudp_stop\n"));

    // Keep-alives, then exactly one reset, then nothing.
    int keepalives = 0, resets = 0;
    while (std::optional<Bytes> d = peer.next(300)) {
        std::string h = hex(*d);
        if (h == "00 00 04 00")
            ++resets;
        else if (h == "00 00 10 ff" && resets == 0)
            ++keepalives;
        else
            ADD_FAILURE() << "unexpected " << h;
    }
    EXPECT_GE(keepalives, 1);
    EXPECT_EQ(resets, 1);
}

// A stream through a peer that acknowledges every segment: the sender, the
// receiver and the transport thread all work on one connection at once.
TEST_F(RudpTimer, StreamWithSenderReceiverAndTransportThread)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer, false);
    ASSERT_NE(rs, nullptr);
    const Bytes stream = pattern(1 << 20, 11);
    const Bytes done = {'D', 'O', 'N', 'E'};

    std::atomic<bool> finish{false};
    Bytes got;
    std::thread server([&] {
        uint8_t expect = 0;
        bool sent_done = false;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!finish && std::chrono::steady_clock::now() < deadline) {
            std::optional<Bytes> d = peer.next(50);
            if (!d || d->size() < 4)
                continue;
            if (d->size() > 4 && (*d)[0] == expect) {
                got.insert(got.end(), d->begin() + 4, d->end());
                ++expect;
            }
            if (d->size() > 4)
                peer.send(pkt(sent_done ? 1 : 0, expect, 0x10, 0));
            if (!sent_done && got.size() == stream.size()) {
                peer.send(pkt(0, expect, 0x10, 0, done));
                sent_done = true;
            }
        }
    });
    std::thread receiver([&] {
        Bytes b(4);
        EXPECT_EQ(rudp_recv(rs, b.data(), 4), 4);
        EXPECT_EQ(b, done);
    });
    std::size_t off = 0, chunk = 1;
    while (off < stream.size()) {
        std::size_t n = std::min(chunk, stream.size() - off);
        ASSERT_EQ(rudp_send_ex(rs, stream.data() + off, static_cast<int>(n)), 0);
        off += n;
        chunk = chunk * 3 % 9001 + 1;
    }
    receiver.join();
    finish = true;
    server.join();
    EXPECT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream);
    rudp_stop(rs);
}
