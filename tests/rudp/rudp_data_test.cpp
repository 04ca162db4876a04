// Data transfer on the wire: segmentation, acknowledgement, reordering,
// duplicates, fast retransmission, stop and reset. The connections are
// detached from the transport thread, so every packet on the wire comes from
// the call under test.
#include "tests/rudp/rudp_peer.h"

#include "kolu/rudp/rudp_sock.h"

#include <chrono>
#include <cstring>

using namespace rudptest;
using namespace std::chrono_literals;

namespace {

int free_entries(RUDP_SOCKET* rs)
{
    int n = 0;
    for (dlist* d = rs->rx_q_free.next; d != &rs->rx_q_free; d = d->next)
        ++n;
    return n;
}

int used_slots(RUDP_SOCKET* rs)
{
    int n = 0;
    for (const RUDP_TX_SLOT& s : rs->tx_win)
        n += s.data != nullptr;
    return n;
}

// The peer's datagram, processed by the library's receive path.
void deliver(RawPeer& peer, RUDP_SOCKET* rs, const Bytes& datagram, int expect = 0)
{
    peer.send(datagram);
    EXPECT_EQ(recv_to_rx_q(rs), expect);
}

Bytes read_stream(RUDP_SOCKET* rs, int n)
{
    Bytes b(static_cast<std::size_t>(n));
    EXPECT_EQ(rudp_recv(rs, b.data(), n), n);
    return b;
}

// Fills the whole send window with one message of 64 full segments; the
// peer drains them.
void fill_window(RawPeer& peer, RUDP_SOCKET* rs, const Bytes& msg)
{
    ASSERT_EQ(msg.size(), 64u * RUDP_MAX_PAYLOAD);
    ASSERT_EQ(rudp_send_ex(rs, msg.data(), static_cast<int>(msg.size())), 0);
    for (int i = 0; i < 64; ++i) {
        std::optional<Bytes> d = peer.next();
        ASSERT_TRUE(d);
        EXPECT_EQ((*d)[0], i);
        EXPECT_EQ(d->size(), 1472u);
    }
}

} // namespace

using RudpData = RudpTest;

TEST_F(RudpData, FirstMessageLeavesAsOneDatagramAndAnAckReleasesIt)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    Bytes msg = pattern(20);
    ASSERT_EQ(rudp_send_ex(rs, msg.data(), 20), 0);
    std::optional<Bytes> d = peer.next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), 24u);
    EXPECT_EQ(head(d), "00 00 10 ff");
    EXPECT_EQ(payload_of(d), msg);
    EXPECT_EQ(rs->tx_win[0].owns_buffer, 1);
    EXPECT_NE(rs->tx_win[0].resend_due, 0u);

    deliver(peer, rs, pkt(0, 1, RUDP_CODE_ACK, 0));
    EXPECT_EQ(rs->tx_una, 1);
    EXPECT_EQ(rs->tx_next, 1);
    EXPECT_EQ(rs->tx_win[0].data, nullptr);
    EXPECT_EQ(rs->tx_win[0].resend_due, 0u);
    EXPECT_TRUE(peer.quiet());
}

TEST_F(RudpData, MessagesAreCutIntoSegmentsOfAtMost1468Bytes)
{
    struct Case {
        int len;
        std::vector<std::size_t> datagrams;
    };
    const Case cases[] = {
        {1, {5}},
        {1468, {1472}},
        {1469, {1472, 5}},
        {3000, {1472, 1472, 68}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        RawPeer peer;
        RUDP_SOCKET* rs = open(peer);
        ASSERT_NE(rs, nullptr);
        Bytes msg = pattern(static_cast<std::size_t>(c.len), static_cast<uint8_t>(c.len));
        ASSERT_EQ(rudp_send_ex(rs, msg.data(), c.len), 0);
        Bytes joined;
        for (std::size_t i = 0; i < c.datagrams.size(); ++i) {
            std::optional<Bytes> d = peer.next();
            ASSERT_TRUE(d);
            EXPECT_EQ(d->size(), c.datagrams[i]);
            EXPECT_EQ(head(d), hex(pkt(static_cast<uint8_t>(i), 0, 0x10, 0xFF)));
            Bytes p = payload_of(d);
            joined.insert(joined.end(), p.begin(), p.end());
            // Only the last segment's slot releases the message buffer.
            EXPECT_EQ(rs->tx_win[i].owns_buffer, i + 1 == c.datagrams.size() ? 1 : 0);
            EXPECT_EQ(rs->tx_win[i].seq, i);
        }
        EXPECT_EQ(joined, msg);
        EXPECT_EQ(rs->tx_next, c.datagrams.size());
        EXPECT_TRUE(peer.quiet());
        // One acknowledgement releases the whole message.
        deliver(peer, rs, pkt(0, static_cast<uint8_t>(c.datagrams.size()), 0x10, 0));
        EXPECT_EQ(used_slots(rs), 0);
        release(rs);
    }
}

TEST_F(RudpData, EmptyMessageSendsNothing)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rudp_send_ex(rs, "", 0), 0);
    EXPECT_TRUE(peer.quiet());
    EXPECT_EQ(rs->tx_next, 0);
}

TEST_F(RudpData, AcknowledgementWalkFrom255KeepsSegment63With64InFlight)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    Bytes msg = pattern(64 * RUDP_MAX_PAYLOAD);
    fill_window(peer, rs, msg);
    EXPECT_EQ(used_slots(rs), 64);
    EXPECT_EQ(rs->tx_una, 255);

    // The walk passes 255, whose slot 63 holds segment 63: it stays.
    deliver(peer, rs, pkt(0, 1, 0x10, 0));
    EXPECT_EQ(rs->tx_una, 1);
    EXPECT_EQ(rs->tx_win[0].data, nullptr);
    ASSERT_NE(rs->tx_win[63].data, nullptr);
    EXPECT_EQ(rs->tx_win[63].seq, 63);
    EXPECT_EQ(used_slots(rs), 63);

    deliver(peer, rs, pkt(0, 64, 0x10, 0));
    EXPECT_EQ(rs->tx_una, 64);
    EXPECT_EQ(used_slots(rs), 0);

    // Every slot was given back: a second full window goes out unblocked.
    auto again =
        std::async(std::launch::async, [&] { return rudp_send_ex(rs, msg.data(), (int)msg.size()); });
    ASSERT_TRUE(finishes(again, rs));
    EXPECT_EQ(again.get(), 0);
    EXPECT_EQ(used_slots(rs), 64);
}

TEST_F(RudpData, TimerResendsSegmentZeroBeforeTheFirstAcknowledgement)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    Bytes msg = pattern(64 * RUDP_MAX_PAYLOAD);
    fill_window(peer, rs, msg);
    // tx_una is still 255; segment 0 is the oldest and leaves under its own number.
    rudp_tick(rs, rs->tx_win[0].resend_due);
    std::optional<Bytes> d = peer.next();
    EXPECT_EQ(head(d), "00 00 10 ff");
    EXPECT_EQ(payload_of(d), Bytes(msg.begin(), msg.begin() + RUDP_MAX_PAYLOAD));
    EXPECT_EQ(rs->tx_resent, 0);
    EXPECT_TRUE(peer.quiet());
}

TEST_F(RudpData, AcknowledgementOutsideTheWindowReleasesNothing)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    for (int i = 0; i < 3; ++i) {
        uint8_t b = static_cast<uint8_t>(i);
        ASSERT_EQ(rudp_send_ex(rs, &b, 1), 0);
        ASSERT_TRUE(peer.next());
    }
    deliver(peer, rs, pkt(0, 1, 0x10, 0));
    ASSERT_EQ(rs->tx_una, 1);
    // In flight: 1 and 2 (tx_next 3). An ack must lie in 2..3 to release.
    for (uint8_t ack : {uint8_t(1), uint8_t(0), uint8_t(4), uint8_t(5), uint8_t(200), uint8_t(255)}) {
        SCOPED_TRACE(static_cast<int>(ack));
        deliver(peer, rs, pkt(0, ack, 0x10, 0));
        EXPECT_EQ(rs->tx_una, 1);
        EXPECT_EQ(used_slots(rs), 2);
    }
    deliver(peer, rs, pkt(0, 3, 0x10, 0));
    EXPECT_EQ(rs->tx_una, 3);
    EXPECT_EQ(used_slots(rs), 0);
}

TEST_F(RudpData, ImmediateAcknowledgements)
{
    // Each case: the peer's data packets on a fresh connection, and the
    // acknowledgements that leave at once after each of them.
    struct Case {
        const char* name;
        std::vector<Bytes> in;
        std::vector<std::string> acks; // "" : none
    };
    const Bytes p = pattern(10);
    const Case cases[] = {
        {"in order, owed below 20", {pkt(0, 0, 0x10, 0, p)}, {""}},
        {"gap then fill", {pkt(1, 0, 0x10, 0, p), pkt(0, 0, 0x10, 0, p)}, {"00 00 30 ff", "00 02 10 00"}},
        {"ack-now in order", {pkt(0, 0, 0x50, 0, p)}, {"00 01 10 ff"}},
        {"ack-now out of order", {pkt(1, 0, 0x50, 0, p)}, {"00 00 10 ff"}},
        {"second copy of a held segment",
         {pkt(5, 0, 0x10, 0, p), pkt(5, 0, 0x10, 0, p)},
         {"00 00 30 ff", "00 00 30 00"}},
        {"outside the window", {pkt(64, 0, 0x10, 0, p), pkt(200, 0, 0x50, 0, p)}, {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        RUDP_SOCKET* rs = open(peer);
        ASSERT_NE(rs, nullptr);
        for (std::size_t i = 0; i < c.in.size(); ++i) {
            deliver(peer, rs, c.in[i]);
            if (c.acks[i].empty())
                EXPECT_TRUE(peer.quiet());
            else
                EXPECT_EQ(hex(peer.next()), c.acks[i]);
        }
        release(rs);
    }
}

TEST_F(RudpData, OutOfOrderSegmentIsHeldThenDeliveredInOrder)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    Bytes a = pattern(10, 1), b = pattern(10, 2);
    deliver(peer, rs, pkt(1, 0, 0x10, 0, b));
    EXPECT_EQ(rs->rx_held, 1);
    EXPECT_EQ(rs->rx_next, 0);
    EXPECT_EQ(hex(peer.next()), "00 00 30 ff");
    EXPECT_TRUE(dlist_empty(&rs->rx_q));

    deliver(peer, rs, pkt(0, 0, 0x10, 0, a));
    EXPECT_EQ(hex(peer.next()), "00 02 10 00");
    EXPECT_EQ(rs->rx_held, 0);
    EXPECT_EQ(rs->rx_next, 2);
    EXPECT_EQ(rs->rx_end, 66);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    // Both are queued: the read needs no socket read.
    EXPECT_EQ(read_stream(rs, 20), both);
    EXPECT_EQ(free_entries(rs), 64);
}

TEST_F(RudpData, DuplicatesAreDropped)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    Bytes five = pattern(10, 5), other = pattern(10, 9);
    deliver(peer, rs, pkt(5, 0, 0x10, 0, five));
    ASSERT_TRUE(peer.next());
    deliver(peer, rs, pkt(5, 0, 0x10, 0, other));
    ASSERT_TRUE(peer.next());
    EXPECT_EQ(rs->rx_held, 1);
    EXPECT_EQ(free_entries(rs), 63);
    // The held entry is the first copy.
    ASSERT_NE(rs->rx_win[5], nullptr);
    EXPECT_EQ(Bytes(rs->rx_win[5]->buf + 4, rs->rx_win[5]->buf + 14), five);

    // A copy of a delivered segment is dropped.
    Bytes zero = pattern(10, 0);
    deliver(peer, rs, pkt(0, 0, 0x10, 0, zero));
    ASSERT_TRUE(peer.next());
    EXPECT_EQ(read_stream(rs, 10), zero);
    deliver(peer, rs, pkt(0, 0, 0x10, 0, other));
    EXPECT_EQ(rs->rx_next, 1);
    EXPECT_EQ(rs->rx_held, 1);
    EXPECT_EQ(free_entries(rs), 63);
    EXPECT_TRUE(dlist_empty(&rs->rx_q));
}

TEST_F(RudpData, NakResendsTheOldestSegmentOnce)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    Bytes m0 = pattern(10, 1), m1 = pattern(10, 2);
    ASSERT_EQ(rudp_send_ex(rs, m0.data(), 10), 0);
    ASSERT_EQ(rudp_send_ex(rs, m1.data(), 10), 0);
    ASSERT_TRUE(peer.next());
    ASSERT_TRUE(peer.next());

    deliver(peer, rs, pkt(0, 0, 0x30, 0));
    std::optional<Bytes> d = peer.next();
    EXPECT_EQ(head(d), "00 00 10 00");
    EXPECT_EQ(payload_of(d), m0);
    EXPECT_EQ(rs->tx_resent, 0);

    // A second NAK before tx_una moves changes nothing.
    deliver(peer, rs, pkt(0, 0, 0x30, 0));
    EXPECT_TRUE(peer.quiet());

    // Once segment 0 is acknowledged, a NAK resends segment 1.
    deliver(peer, rs, pkt(0, 1, 0x30, 0));
    d = peer.next();
    EXPECT_EQ(head(d), "01 00 10 01");
    EXPECT_EQ(payload_of(d), m1);
    deliver(peer, rs, pkt(0, 1, 0x30, 0));
    EXPECT_TRUE(peer.quiet());

    // Nothing in flight: a NAK sends nothing.
    deliver(peer, rs, pkt(0, 2, 0x30, 0));
    EXPECT_TRUE(peer.quiet());
    EXPECT_EQ(used_slots(rs), 0);
}

// "Once per oldest segment" is the current oldest: a segment resent by a
// NAK must not hold back the NAK of the segment that carries its number
// 256 segments later (that one would wait for the 200 ms timer).
TEST_F(RudpData, NakAfterALapOf256SegmentsResendsTheOldestAgain)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    const uint32_t now = rs->keepalive_due - RUDP_KEEPALIVE_MS;
    auto input = [&](const Bytes& b) {
        EXPECT_EQ(rudp_input_datagram(rs, b.data(), static_cast<int>(b.size()), now), 0);
    };
    Bytes lap0 = pattern(1, 1), lap1 = pattern(1, 2);
    ASSERT_EQ(rudp_send_ex(rs, lap0.data(), 1), 0);
    ASSERT_TRUE(peer.next());
    input(pkt(0, 0, 0x30, 0));
    EXPECT_EQ(payload_of(peer.next()), lap0);
    EXPECT_EQ(rs->tx_resent, 0);
    // Segments 1 to 256, each acknowledged before the next: 256 is number 0.
    for (int i = 1; i <= 256; ++i) {
        input(pkt(0, static_cast<uint8_t>(i), 0x10, 0));
        ASSERT_EQ(rudp_send_ex(rs, (i == 256 ? lap1 : lap0).data(), 1), 0);
        ASSERT_TRUE(peer.next());
    }
    ASSERT_EQ(rs->tx_una, 0);
    ASSERT_EQ(rs->tx_next, 1);
    input(pkt(0, 0, 0x30, 0));
    std::optional<Bytes> d = peer.next(200);
    EXPECT_EQ(head(d), "00 00 10 00");
    EXPECT_EQ(payload_of(d), lap1);
    // And once only, as before.
    input(pkt(0, 0, 0x30, 0));
    EXPECT_TRUE(peer.quiet());
}

TEST_F(RudpData, PartialReadsComeFromTheQueue)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    Bytes p = pattern(30);
    peer.send(pkt(0, 0, 0x10, 0, p));
    EXPECT_EQ(read_stream(rs, 20), Bytes(p.begin(), p.begin() + 20));
    ASSERT_FALSE(dlist_empty(&rs->rx_q));
    EXPECT_EQ(dlist_entry(rs->rx_q.next, RUDP_RX_ENTRY, link)->off, 24);
    // The rest is queued; were the socket read, this call would block.
    auto rest = std::async(std::launch::async, [rs] {
        Bytes b(10);
        int n = rudp_recv(rs, b.data(), 10);
        return std::make_pair(n, b);
    });
    ASSERT_TRUE(finishes(rest, rs, 5s)) << "the second read waited for the socket";
    auto [n, b] = rest.get();
    EXPECT_EQ(n, 10);
    EXPECT_EQ(b, Bytes(p.begin() + 20, p.end()));
    EXPECT_EQ(free_entries(rs), 64);
}

TEST_F(RudpData, ReadSpansSegments)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    Bytes stream = pattern(3 * 1468 + 100);
    for (int i = 0; i < 4; ++i) {
        auto from = stream.begin() + i * 1468;
        auto to = i == 3 ? stream.end() : from + 1468;
        peer.send(pkt(static_cast<uint8_t>(i), 0, 0x10, 0, Bytes(from, to)));
    }
    EXPECT_EQ(read_stream(rs, static_cast<int>(stream.size())), stream);
}

TEST_F(RudpData, MalformedDatagramsNeverOverrun)
{
    // Short datagrams end the read; longer than a packet are dropped and
    // reading goes on.
    struct Case {
        std::size_t len;
        int result;
        const char* line;
    };
    const Case cases[] = {
        {0, -1, "recv_to_rx_q: recv error! buf_len=0\n"},
        {3, -1, "recv_to_rx_q: recv error! buf_len=3\n"},
        {1473, 10, "recv_to_rx_q: datagram too long!\n"},
        {65507, 10, "recv_to_rx_q: datagram too long!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        testlog::clear();
        RawPeer peer;
        RUDP_SOCKET* rs = open(peer);
        ASSERT_NE(rs, nullptr);
        Bytes bad = pattern(c.len);
        if (c.len >= 4)
            bad[0] = 0, bad[2] = 0x10; // segment 0 by its header
        peer.send(bad);
        Bytes good = pattern(10, 3);
        peer.send(pkt(0, 0, 0x10, 0, good));
        Bytes got(10);
        EXPECT_EQ(rudp_recv(rs, got.data(), 10), c.result);
        EXPECT_TRUE(testlog::contains(c.line));
        if (c.result == 10) {
            EXPECT_EQ(got, good);
        }
        release(rs);
    }
}

TEST_F(RudpData, ResetFromPeerFailsTheReadButSendingGoesOn)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    peer.send(pkt(0, 0, RUDP_CODE_RST, 0));
    uint8_t buf[8];
    EXPECT_EQ(rudp_recv(rs, buf, sizeof buf), -1);
    EXPECT_TRUE(testlog::contains("recv_to_rx_q: receive RUDP_CODE_RST\n"));
    EXPECT_EQ(rs->stopped.load(), 0);
    EXPECT_EQ(free_entries(rs), 64);

    Bytes msg = pattern(12);
    EXPECT_EQ(rudp_send_ex(rs, msg.data(), 12), 0);
    std::optional<Bytes> d = peer.next();
    EXPECT_EQ(head(d), "00 00 10 ff");
    EXPECT_EQ(payload_of(d), msg);
}

TEST_F(RudpData, FullWindowBlocksTheSenderUntilAnAckOrAStop)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    Bytes msg = pattern(64 * RUDP_MAX_PAYLOAD);
    fill_window(peer, rs, msg);

    // An acknowledgement frees one slot and the waiting sender goes on.
    Bytes small = pattern(10, 4);
    auto sender = std::async(std::launch::async, [&] { return rudp_send_ex(rs, small.data(), 10); });
    EXPECT_EQ(sender.wait_for(200ms), std::future_status::timeout);
    deliver(peer, rs, pkt(0, 1, 0x10, 0));
    ASSERT_TRUE(finishes(sender, rs));
    EXPECT_EQ(sender.get(), 0);
    std::optional<Bytes> d = peer.next();
    EXPECT_EQ(head(d), "40 00 10 01");
    EXPECT_EQ(payload_of(d), small);

    // Full again: a stop wakes the waiting sender.
    sender = std::async(std::launch::async, [&] { return rudp_send_ex(rs, small.data(), 10); });
    EXPECT_EQ(sender.wait_for(200ms), std::future_status::timeout);
    rudp_stop(rs);
    ASSERT_TRUE(finishes(sender, rs));
    EXPECT_EQ(sender.get(), -1);
    EXPECT_EQ(testlog::count("rudp_send_ex: stopped!\n"), 1u);
    EXPECT_EQ(hex(peer.next()), "00 00 04 00");
    // Later calls fail at once instead of waiting for a slot for ever.
    auto later = std::async(std::launch::async, [&] { return rudp_send_ex(rs, small.data(), 10); });
    ASSERT_TRUE(finishes(later, rs));
    EXPECT_EQ(later.get(), -1);
    EXPECT_EQ(testlog::count("rudp_send_ex: stopped!\n"), 2u);
}

TEST_F(RudpData, AbandonedMessageStaysReadableUntilAcknowledged)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    Bytes first = pattern(63 * RUDP_MAX_PAYLOAD);
    ASSERT_EQ(rudp_send_ex(rs, first.data(), static_cast<int>(first.size())), 0);
    for (int i = 0; i < 63; ++i)
        ASSERT_TRUE(peer.next());

    // The second message gets one slot, then waits; the stop ends it.
    Bytes second = pattern(3000, 7);
    auto sender = std::async(std::launch::async, [&] { return rudp_send_ex(rs, second.data(), 3000); });
    std::optional<Bytes> d = peer.next();
    EXPECT_EQ(head(d), "3f 00 10 ff");
    EXPECT_EQ(payload_of(d), Bytes(second.begin(), second.begin() + RUDP_MAX_PAYLOAD));
    EXPECT_EQ(sender.wait_for(200ms), std::future_status::timeout);
    rudp_stop(rs);
    ASSERT_TRUE(finishes(sender, rs));
    EXPECT_EQ(sender.get(), -1);

    // Segment 63 still refers to the buffer, so its slot now owns it.
    RUDP_TX_SLOT& slot = rs->tx_win[63];
    ASSERT_NE(slot.data, nullptr);
    EXPECT_EQ(slot.owns_buffer, 1);
    EXPECT_EQ(Bytes(slot.data, slot.data + slot.len),
              Bytes(second.begin(), second.begin() + RUDP_MAX_PAYLOAD));
    uint32_t now = os_tick_ms();
    ASSERT_EQ(rudp_input_datagram(rs, pkt(0, 63, 0x10, 0).data(), 4, now), 0);
    EXPECT_EQ(rs->tx_una, 63);
    os_mutex_lock(rs->lock);
    resend_oldest(rs, now); // reads the segment (the send fails: stopped)
    os_mutex_unlock(rs->lock);
    ASSERT_EQ(rudp_input_datagram(rs, pkt(0, 64, 0x10, 0).data(), 4, now), 0);
    EXPECT_EQ(used_slots(rs), 0);
}

TEST_F(RudpData, FailedSendKeepsTheSegmentAndItsBuffer)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    rsock_shutdown(rs->sock); // every send fails from here on
    Bytes msg = pattern(3000);
    EXPECT_EQ(rudp_send_ex(rs, msg.data(), 3000), -1);
    EXPECT_TRUE(testlog::contains("safe_send: send failed!\n"));
    EXPECT_EQ(rs->sending.load(), 0);
    // The segment took its number; it stays for retransmission and owns the buffer.
    EXPECT_EQ(rs->tx_next, 1);
    ASSERT_NE(rs->tx_win[0].data, nullptr);
    EXPECT_EQ(rs->tx_win[0].owns_buffer, 1);
    EXPECT_EQ(Bytes(rs->tx_win[0].data, rs->tx_win[0].data + rs->tx_win[0].len),
              Bytes(msg.begin(), msg.begin() + RUDP_MAX_PAYLOAD));
    EXPECT_EQ(used_slots(rs), 1);
    // rudp_free releases it (the leak checker would tell otherwise).
}

// Acknowledgements that ride on data: a gap makes the next data packet
// carry 0x30 and settles the debt; the delayed acknowledgement is armed.
TEST_F(RudpData, DataPacketCarriesTheAcknowledgementAndTheNak)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    const uint32_t now = rs->keepalive_due - RUDP_KEEPALIVE_MS;
    const Bytes p = pattern(10);
    // Segment 1 before 0, while a message is being sent: no acknowledgement
    // of its own.
    rs->sending = 1;
    ASSERT_EQ(rudp_input_datagram(rs, pkt(1, 0, 0x10, 0, p).data(), 14, now), 0);
    rs->sending = 0;
    EXPECT_TRUE(peer.quiet());
    EXPECT_EQ(rs->ack_debt, RUDP_ACK_DEBT_GAP + 1);
    EXPECT_EQ(rs->ack_due, 0u);
    Bytes msg = pattern(5, 9);
    ASSERT_EQ(rudp_send_ex(rs, msg.data(), 5), 0);
    std::optional<Bytes> d = peer.next();
    EXPECT_EQ(head(d), "00 00 30 00");
    EXPECT_EQ(payload_of(d), msg);
    EXPECT_EQ(rs->ack_debt, 0);
    EXPECT_NE(rs->ack_due, 0u);
    // Nothing more is owed: neither the end of the call nor the next data
    // packet sends another acknowledgement or NAK.
    EXPECT_TRUE(peer.quiet());
    ASSERT_EQ(rudp_send_ex(rs, msg.data(), 5), 0);
    EXPECT_EQ(head(peer.next()), "01 00 10 00");
}

// A sender waiting for the window holds the acknowledgements of the data
// that arrives meanwhile; its next segment carries them.
TEST_F(RudpData, WaitingSenderHoldsTheAcknowledgementForItsNextSegment)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    Bytes full = pattern(63 * RUDP_MAX_PAYLOAD);
    ASSERT_EQ(rudp_send_ex(rs, full.data(), static_cast<int>(full.size())), 0);
    for (int i = 0; i < 63; ++i)
        ASSERT_TRUE(peer.next());
    Bytes two = pattern(2 * RUDP_MAX_PAYLOAD, 5);
    auto sender =
        std::async(std::launch::async, [&] { return rudp_send_ex(rs, two.data(), (int)two.size()); });
    EXPECT_EQ(head(peer.next()), "3f 00 10 ff");
    ASSERT_EQ(rs->sending.load(), 1);
    // 25 data packets in order: owed 20 and more, but the sender waits.
    const Bytes p = pattern(10);
    for (int i = 0; i < 25; ++i)
        deliver(peer, rs, pkt(static_cast<uint8_t>(i), 0, 0x10, 0, p));
    EXPECT_TRUE(peer.quiet());
    EXPECT_EQ(rs->ack_debt, 25);
    // One slot freed: the last segment goes out with the acknowledgement,
    // and no separate one follows.
    deliver(peer, rs, pkt(0, 1, 0x10, 0));
    ASSERT_TRUE(finishes(sender, rs));
    EXPECT_EQ(sender.get(), 0);
    std::optional<Bytes> d = peer.next();
    EXPECT_EQ(head(d), "40 19 10 01");
    EXPECT_EQ(payload_of(d), Bytes(two.begin() + RUDP_MAX_PAYLOAD, two.end()));
    EXPECT_TRUE(peer.quiet());
    EXPECT_EQ(rs->ack_debt, 0);
}

// Data that arrives while the last segment of a message is on its way
// finds `sending` still set and is not acknowledged by the receive path;
// the end of rudp_send_ex sends that acknowledgement and arms the delayed
// one.
TEST_F(RudpData, EndOfAMessageSendsTheAcknowledgementHeldBack)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    const uint32_t now = rs->keepalive_due - RUDP_KEEPALIVE_MS;
    Bytes msg = pattern(10, 3);
    ASSERT_EQ(rudp_send_ex(rs, msg.data(), 10), 0);
    ASSERT_TRUE(peer.next());
    const Bytes p = pattern(10);
    // 19 packets owed are not enough; one more makes 20.
    struct Case {
        int packets;
        std::string ack; // "" : none
    };
    for (const Case& c : {Case{19, ""}, Case{1, "01 14 10 01"}}) {
        SCOPED_TRACE(c.packets);
        rs->ack_due = 0;
        rs->sending = 1;
        const uint8_t first = rs->rx_next;
        for (int i = 0; i < c.packets; ++i) {
            Bytes d = pkt(static_cast<uint8_t>(first + i), 1, 0x10, 0, p);
            ASSERT_EQ(rudp_input_datagram(rs, d.data(), static_cast<int>(d.size()), now), 0);
            // The data packets of the message would carry it.
            EXPECT_TRUE(peer.quiet(5));
        }
        rudp_send_done(rs, now);
        EXPECT_EQ(rs->sending.load(), 0);
        if (c.ack.empty()) {
            EXPECT_TRUE(peer.quiet());
            EXPECT_EQ(rs->ack_due, 0u);
        } else {
            EXPECT_EQ(hex(peer.next()), c.ack);
            EXPECT_EQ(rs->ack_due, now + RUDP_ACK_DELAY_MS);
            EXPECT_EQ(rs->ack_debt, 0);
        }
    }
}
