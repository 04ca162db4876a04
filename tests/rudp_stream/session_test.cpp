// The accepting side's protocol state, driven with its own clock: every
// timer is checked at the tick before and at the tick it is due.
#include "sim/rudp/rudp_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Recorder : sim::RudpEmitter {
    std::vector<Bytes> sent;
    bool refuse = false;
    bool refuse_data = false; // headers only go out
    bool emit(const uint8_t* d, std::size_t n) override
    {
        if (refuse || (refuse_data && n > 4))
            return false;
        sent.emplace_back(d, d + n);
        return true;
    }
    Bytes take()
    {
        EXPECT_FALSE(sent.empty());
        if (sent.empty())
            return {};
        Bytes b = sent.front();
        sent.erase(sent.begin());
        return b;
    }
};

// Here payload is a count of bytes, each with the value fill: packet(0, 0, 0x10, 3, 'a') is 7
// bytes long.
Bytes packet(uint8_t seq, uint8_t ack, uint8_t code, std::size_t payload = 0, uint8_t fill = 0)
{
    Bytes b = {seq, ack, code, 0};
    b.insert(b.end(), payload, fill);
    return b;
}

// Needs at least four bytes in b.
Bytes header(const Bytes& b)
{
    return Bytes(b.begin(), b.begin() + 4);
}

// 4096 ms before the 32-bit clock wraps: T0 + 4499 is 403. Tests that run past T0 + 4095 therefore
// also check that the timers compare times correctly across the wrap.
constexpr uint32_t T0 = 0xFFFFF000u; // close to the wrap, on purpose

struct SessionTest : ::testing::Test {
    // Declared before s because members are built in order and the session is constructed with it.
    Recorder out;
    sim::RudpSession s{out, T0, 1 << 20};
    void in(const Bytes& b, uint32_t now) { s.on_datagram(b.data(), b.size(), now); }
};

TEST_F(SessionTest, KeepAliveAfter2500ThenEvery2000)
{
    s.on_tick(T0 + 2499);
    EXPECT_TRUE(out.sent.empty());
    s.on_tick(T0 + 2500);
    EXPECT_EQ(out.take(), (Bytes{0, 0, 0x10, 0}));
    in(packet(0, 0, 0x10), T0 + 4000); // keeps it from going idle
    s.on_tick(T0 + 4499);
    EXPECT_TRUE(out.sent.empty());
    s.on_tick(T0 + 4500);
    EXPECT_EQ(out.sent.size(), 1u);
    EXPECT_TRUE(s.is_open());
}

TEST_F(SessionTest, NextDueNamesTheEarliestTimer)
{
    EXPECT_EQ(s.next_due(T0), T0 + 2500); // keep-alive
    in(packet(0, 0, 0x10, 10), T0 + 100);
    EXPECT_EQ(s.next_due(T0 + 100), T0 + 110); // delayed acknowledgement
    s.on_tick(T0 + 110);
    // 110 + 2500: the keep-alive counts from the last datagram sent, not from the start.
    EXPECT_EQ(s.next_due(T0 + 110), T0 + 2610); // the acknowledgement pushed the keep-alive
    const uint8_t d[1] = {1};
    // Sent at 120, so its retransmission is due at 120 + 200 = 320, well ahead of the keep-alive.
    s.send_segment(d, 1, T0 + 120);
    EXPECT_EQ(s.next_due(T0 + 120), T0 + 320); // retransmission
    EXPECT_EQ(s.next_due(T0 + 400), T0 + 400); // overdue: now
    s.end(sim::RudpEnd::local_reset);
    // An ended session has no timer left to name and answers one second after the time passed in,
    // 400 + 1000.
    EXPECT_EQ(s.next_due(T0 + 400), T0 + 1400);
}

TEST_F(SessionTest, IdleAfter5000WithoutReception)
{
    in(packet(0, 0, 0x10), T0 + 1000);
    s.on_tick(T0 + 5999);
    EXPECT_TRUE(s.is_open());
    // The previous tick was past the keep-alive time, so its output is dropped to leave the reset
    // as the first datagram.
    out.sent.clear();
    s.on_tick(T0 + 6000);
    EXPECT_EQ(s.ended(), sim::RudpEnd::idle);
    EXPECT_EQ(out.take(), (Bytes{0, 0, 0x04, 0}));
    // Nothing more once ended.
    s.on_tick(T0 + 9000);
    in(packet(0, 0, 0x10, 10), T0 + 9000);
    EXPECT_TRUE(out.sent.empty());
}

TEST_F(SessionTest, OldestResentAfter200UntilAcknowledged)
{
    const uint8_t data[3000] = {7};
    // One call takes at most one segment and returns the bytes it took: 1468 of the 3000 offered.
    // With the 4-byte header that makes the 1472 checked below.
    EXPECT_EQ(s.send_segment(data, sizeof data, T0), 1468u);
    EXPECT_EQ(s.send_segment(data, 5, T0 + 50), 5u);
    Bytes first = out.take();
    EXPECT_EQ(first.size(), 1472u);
    EXPECT_EQ(header(first), (Bytes{0, 0, 0x10, 0}));
    EXPECT_EQ(header(out.take()), (Bytes{1, 0, 0x10, 0}));
    s.on_tick(T0 + 199);
    EXPECT_TRUE(out.sent.empty());
    s.on_tick(T0 + 200);
    EXPECT_EQ(out.take(), first); // only the oldest
    EXPECT_TRUE(out.sent.empty());
    s.on_tick(T0 + 400);
    EXPECT_EQ(out.take(), first);
    in(packet(0, 1, 0x10), T0 + 450); // segment 0 acknowledged
    EXPECT_EQ(s.tx_una(), 1);
    EXPECT_TRUE(out.sent.empty());
    // Segment 1, overdue since +250, is the oldest now.
    s.on_tick(T0 + 460);
    // The last header byte is the oldest unacknowledged number. It is 1 here although segment 1
    // first left with 0, so a resend carries the current state. The three resends counted below
    // are those at 200, 400 and 460.
    EXPECT_EQ(header(out.take()), (Bytes{1, 0, 0x10, 1}));
    EXPECT_EQ(s.stats().resent, 3u);
}

TEST_F(SessionTest, AcknowledgementOutsideTheFlightChangesNothing)
{
    const uint8_t d[1] = {1};
    for (int i = 0; i < RUDP_WINDOW; ++i)
        ASSERT_EQ(s.send_segment(d, 1, T0), 1u);
    EXPECT_EQ(s.window_free(), 0);
    EXPECT_EQ(s.send_segment(d, 1, T0), 0u);
    // Segments 0 to 63 are in flight, so only 1 to 64 acknowledge something. 0 frees nothing, 65
    // names a segment never sent, and 200 and 255 lie far outside.
    for (uint8_t ack : {uint8_t{0}, uint8_t{65}, uint8_t{200}, uint8_t{255}}) {
        in(packet(0, ack, 0x10), T0 + 1);
        EXPECT_EQ(s.window_free(), 0) << int(ack);
    }
    in(packet(0, 10, 0x10), T0 + 1);
    EXPECT_EQ(s.window_free(), 10);
    in(packet(0, 5, 0x10), T0 + 1); // older than tx_una now
    EXPECT_EQ(s.tx_una(), 10);
    in(packet(0, 64, 0x10), T0 + 1);
    EXPECT_TRUE(s.all_acked());
}

TEST_F(SessionTest, NakResendsTheOldestOncePerOldest)
{
    const uint8_t d[4] = {1, 2, 3, 4};
    for (int i = 0; i < 3; ++i)
        s.send_segment(d, 4, T0);
    out.sent.clear();
    // A NAK acknowledges as well: number 1 with code 0x30 confirms segment 0 and reports segment 1
    // missing.
    in(packet(0, 1, 0x30), T0 + 5);
    EXPECT_EQ(header(out.take()), (Bytes{1, 0, 0x10, 1}));
    in(packet(0, 1, 0x30), T0 + 6);
    EXPECT_TRUE(out.sent.empty());
    in(packet(0, 2, 0x30), T0 + 7); // the oldest moved on
    EXPECT_EQ(header(out.take()), (Bytes{2, 0, 0x10, 2}));
    EXPECT_EQ(s.stats().nak_resent, 2u);
}

// "Once per oldest" is the current oldest: a number retransmitted on a NAK
// a lap of 256 segments ago does not keep a new segment of the same number
// from being resent on the next NAK.
TEST_F(SessionTest, NakAfterALapOf256ResendsTheSameNumberAgain)
{
    const uint8_t d[1] = {1};
    s.send_segment(d, 1, T0);
    s.send_segment(d, 1, T0);
    out.sent.clear();
    in(packet(0, 0, 0x30), T0 + 1); // segment 0 resent on the NAK
    EXPECT_EQ(header(out.take()), (Bytes{0, 0, 0x10, 0}));
    // A lap: segments up to 256 sent and acknowledged, one at a time.
    uint32_t t = T0 + 2;
    // Two segments stay in flight throughout. Step n acknowledges everything below n - 1 and sends
    // segment n, so the last step leaves 255 and 256 open. As 256 wraps to number 0, it shares its
    // number with the segment resent at the start.
    for (int n = 2; n <= 256; ++n, ++t) {
        in(packet(0, static_cast<uint8_t>(n - 1), 0x10), t);
        s.send_segment(d, 1, t);
    }
    out.sent.clear();
    EXPECT_EQ(s.tx_una(), 255);
    // Acknowledgement 0 is one past 255 here, so it confirms segment 255 and makes number 0 the
    // oldest.
    in(packet(0, 0, 0x30), t); // segment 256 (number 0) is the oldest now, and missing
    ASSERT_EQ(s.tx_una(), 0);
    ASSERT_FALSE(out.sent.empty()) << "the NAK was ignored: the stale retransmission of a lap ago";
    EXPECT_EQ(header(out.take()), (Bytes{0, 0, 0x10, 0}));
    EXPECT_EQ(s.stats().nak_resent, 2u);
}

TEST_F(SessionTest, LonePacketAcknowledgedByTheDelayTimer)
{
    in(packet(0, 0, 0x10, 30, 'a'), T0 + 100);
    EXPECT_TRUE(out.sent.empty());
    s.on_tick(T0 + 109);
    EXPECT_TRUE(out.sent.empty());
    s.on_tick(T0 + 110);
    EXPECT_EQ(out.take(), (Bytes{0, 1, 0x10, 0}));
    EXPECT_EQ(s.readable(), 30u);
}

// A segment emitted as sent that the socket refused afterwards (a burst)
// is owed again, and so is the acknowledgement it carried: while data
// cannot leave, a bare acknowledgement goes by the delay timer.
TEST_F(SessionTest, ARefusedSegmentAndItsAcknowledgementAreOwedAgain)
{
    in(packet(0, 0, 0x10, 30, 'a'), T0 + 100);
    const uint8_t d[3] = {7, 8, 9};
    s.send_segment(d, 3, T0 + 101);
    const Bytes seg = out.take();
    ASSERT_EQ(header(seg), (Bytes{0, 1, 0x10, 0})) << "it carries the acknowledgement";
    s.refused(seg.data(), seg.size(), T0 + 101);
    EXPECT_TRUE(s.has_unsent());
    EXPECT_EQ(s.next_due(T0 + 101), T0 + 101);
    out.refuse_data = true;
    s.on_tick(T0 + 110);
    EXPECT_TRUE(out.sent.empty());
    s.on_tick(T0 + 111);
    EXPECT_EQ(out.take(), (Bytes{1, 1, 0x10, 0}));
    out.refuse_data = false;
    s.on_tick(T0 + 112);
    EXPECT_EQ(out.take(), seg);
    EXPECT_FALSE(s.has_unsent());
}

// Likewise a NAK that rode on a refused segment: it is not on record, and
// leaves again at the next tick.
TEST_F(SessionTest, ANakThatRodeOnARefusedSegmentLeavesAgain)
{
    s.begin_batch();
    in(packet(1, 0, 0x10, 10), T0); // 0 missing
    const uint8_t d[3] = {7, 8, 9};
    s.send_segment(d, 3, T0);
    const Bytes seg = out.take();
    ASSERT_EQ(header(seg), (Bytes{0, 0, 0x30, 0})) << "it carries the NAK";
    s.end_batch(T0);
    EXPECT_TRUE(out.sent.empty());
    s.refused(seg.data(), seg.size(), T0);
    EXPECT_EQ(s.stats().naks_out, 0u);
    out.refuse_data = true;
    s.on_tick(T0 + 1);
    EXPECT_EQ(out.take(), (Bytes{1, 0, 0x30, 0}));
    EXPECT_EQ(s.stats().naks_out, 1u);
}

TEST_F(SessionTest, TwentyPacketsAcknowledgedAtOnce)
{
    // The clock stands still and no tick runs, so only the count of packets can trigger the
    // acknowledgement.
    for (uint8_t i = 0; i < 19; ++i)
        in(packet(i, 0, 0x10, 10), T0);
    EXPECT_TRUE(out.sent.empty());
    in(packet(19, 0, 0x10, 10), T0);
    EXPECT_EQ(out.take(), (Bytes{0, 20, 0x10, 0}));
}

TEST_F(SessionTest, GapNakedAndFilledGapAcknowledgedAtOnce)
{
    in(packet(0, 0, 0x10, 10, 'a'), T0);
    in(packet(2, 0, 0x10, 10, 'c'), T0 + 1);
    EXPECT_EQ(out.take(), (Bytes{0, 1, 0x30, 0}));
    in(packet(1, 0, 0x10, 10, 'b'), T0 + 2);
    // Segment 2 was held behind the gap, so filling in 1 releases both and the acknowledgement
    // jumps from 1 to 3.
    EXPECT_EQ(out.take(), (Bytes{0, 3, 0x10, 0}));
    uint8_t buf[30];
    ASSERT_EQ(s.read(buf, sizeof buf, T0 + 3), 30u);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[10], 'b');
    EXPECT_EQ(buf[20], 'c');
}

TEST_F(SessionTest, GapsAndSlowRepairsAreCounted)
{
    in(packet(1, 0, 0x10, 10), T0);       // gap at 0
    in(packet(0, 0, 0x10, 10), T0 + 5);   // filled quickly
    in(packet(3, 0, 0x10, 10), T0 + 10);  // gap at 2
    in(packet(4, 0, 0x10, 10), T0 + 11);  // same gap
    in(packet(2, 0, 0x10, 10), T0 + 220); // filled by the peer's timer
    // Segments 3 and 4 arrive behind the same hole, which counts once. The first gap closed after
    // 5 ms; the second took 220 - 10 = 210 ms, longer than the 200 ms retransmission time, and is
    // the one slow repair.
    EXPECT_EQ(s.stats().gaps, 2u);
    EXPECT_EQ(s.stats().slow_repairs, 1u);
    EXPECT_EQ(s.rx_next(), 5);
}

TEST_F(SessionTest, AGapIsNakedOnceThenEvery16ArrivalsOrByTheTick)
{
    in(packet(1, 0, 0x10, 10), T0); // 0 is missing
    EXPECT_EQ(out.take(), (Bytes{0, 0, 0x30, 0}));
    for (uint8_t seq = 2; seq <= 16; ++seq) // 15 more behind the gap
        in(packet(seq, 0, 0x10, 10), T0 + 1);
    // Plain acknowledgements are allowed in between; only the NAK bit, 0x20, must be absent.
    for (const Bytes& b : out.sent)
        EXPECT_EQ(b[2], 0x10) << "no NAK for every packet out of order";
    out.sent.clear();
    in(packet(17, 0, 0x10, 10), T0 + 1); // the 16th
    EXPECT_EQ(out.take(), (Bytes{0, 0, 0x30, 0}));
    EXPECT_TRUE(out.sent.empty());
    // The last NAK left at T0 + 1, so this is 9 ms later and the next tick, at T0 + 11, is the
    // full 10 ms.
    s.on_tick(T0 + 10);
    EXPECT_TRUE(out.sent.empty()) << "a tick after the NAK";
    s.on_tick(T0 + 11);
    EXPECT_EQ(out.take(), (Bytes{0, 0, 0x30, 0})) << "the gap is still open a tick later";
    // Counts the NAK repeated by the tick, not the one brought on by the 16th arrival.
    EXPECT_EQ(s.stats().nak_repeats, 1u);
    in(packet(0, 0, 0x10, 10), T0 + 12);
    EXPECT_EQ(out.take(), (Bytes{0, 18, 0x10, 0}));
    s.on_tick(T0 + 40);
    EXPECT_EQ(s.stats().nak_repeats, 1u) << "no NAK once the gap is filled";
}

TEST_F(SessionTest, FillingOneGapWithAnotherBehindItAsksForTheNext)
{
    in(packet(1, 0, 0x10, 10), T0); // 0 and 2 missing
    in(packet(3, 0, 0x10, 10), T0);
    out.sent.clear();
    in(packet(0, 0, 0x10, 10), T0 + 1);
    EXPECT_EQ(out.take(), (Bytes{0, 2, 0x30, 0})) << "acknowledges 0 and 1, NAK for 2";
    in(packet(2, 0, 0x10, 10), T0 + 2);
    EXPECT_EQ(out.take(), (Bytes{0, 4, 0x10, 0}));
}

TEST_F(SessionTest, ABatchIsAcknowledgedOnceAtItsEnd)
{
    s.begin_batch();
    // Outside a batch, the 20th packet would have been acknowledged at once and the hole at 30
    // reported as soon as 31 came. Here a single NAK at the end stands for both.
    for (uint8_t seq = 0; seq < 50; ++seq)
        if (seq != 30)
            in(packet(seq, 0, 0x10, 10), T0);
    EXPECT_TRUE(out.sent.empty());
    s.end_batch(T0);
    EXPECT_EQ(out.take(), (Bytes{0, 30, 0x30, 0}));
    EXPECT_TRUE(out.sent.empty());
    // Data sent inside a batch carries the acknowledgement instead.
    s.begin_batch();
    in(packet(30, 0, 0x10, 10), T0 + 1);
    const uint8_t d[1] = {1};
    s.send_segment(d, 1, T0 + 1);
    s.end_batch(T0 + 1);
    // Segment 30 releases 31 to 49, which were held, so the data segment already carries 50 and
    // end_batch has nothing to add.
    EXPECT_EQ(header(out.take()), (Bytes{0, 50, 0x10, 0}));
    EXPECT_TRUE(out.sent.empty());
}

TEST_F(SessionTest, AnAcknowledgementSentAtOnceIsRepeatedWhenNoDataFollows)
{
    for (uint8_t seq = 0; seq < 20; ++seq)
        in(packet(seq, 0, 0x10, 10), T0);
    const Bytes ack = {0, 20, 0x10, 0};
    EXPECT_EQ(out.take(), ack);
    EXPECT_EQ(s.next_due(T0), T0 + 3);
    s.on_tick(T0 + 2);
    EXPECT_TRUE(out.sent.empty());
    s.on_tick(T0 + 3);
    EXPECT_EQ(out.take(), ack);
    s.on_tick(T0 + 100);
    EXPECT_TRUE(out.sent.empty()) << "repeated once";
    // More data before the repeat is due: its own acknowledgement follows.
    for (uint8_t seq = 20; seq < 40; ++seq)
        in(packet(seq, 0, 0x10, 10), T0 + 200);
    EXPECT_EQ(out.take(), (Bytes{0, 40, 0x10, 0}));
    // This packet arrives before the repeat due at T0 + 203 and cancels it. Its own delayed
    // acknowledgement is not due until T0 + 211, so the tick at 205 sends nothing.
    in(packet(40, 0, 0x10, 10), T0 + 201);
    s.on_tick(T0 + 205);
    EXPECT_TRUE(out.sent.empty());
    EXPECT_EQ(s.stats().ack_repeats, 1u);
}

TEST_F(SessionTest, StallsAreCountedByCause)
{
    in(packet(0, 0, 0x10, 10), T0);
    in(packet(0, 0, 0x10, 10), T0 + 100); // a copy soon after: not the peer's timer
    EXPECT_EQ(s.stats().lost_acks, 0u);
    // The wait is measured from the last new packet at T0; the copy at T0 + 100 does not restart
    // it.
    in(packet(0, 0, 0x10, 10), T0 + 200); // 200 ms after the last new one
    in(packet(0, 0, 0x10, 10), T0 + 400); // the same wait, once
    EXPECT_EQ(s.stats().lost_acks, 1u);
    EXPECT_EQ(s.stats().slow_repairs, 0u);
    EXPECT_EQ(s.stats().held_stalls, 0u);
}

TEST(SessionStream, HeldDataStallsAreCounted)
{
    Recorder out;
    // Room for exactly one full segment, so the second is held back from its arrival at 10 until a
    // read makes room.
    sim::RudpSession s(out, 0, 1468);
    for (uint8_t i = 0; i < 2; ++i)
        s.on_datagram(packet(i, 0, 0x10, 1468).data(), 1472, 10);
    std::vector<uint8_t> buf(1468);
    // This read also moves segment 1 into the stream. The buffer is full again when segment 2
    // arrives at 110, and that one waits until the read at 300.
    ASSERT_EQ(s.read(buf.data(), buf.size(), 100), 1468u); // held for 90 ms
    EXPECT_EQ(s.stats().held_stalls, 0u);
    s.on_datagram(packet(2, 0, 0x10, 1468).data(), 1472, 110);
    ASSERT_EQ(s.read(buf.data(), buf.size(), 300), 1468u); // held for 190 ms
    EXPECT_EQ(s.stats().held_stalls, 1u);
}

TEST_F(SessionTest, AckNowOutOfOrderIsAPlainAcknowledgement)
{
    // 0x50 is the acknowledgement bit 0x10 with ACK_NOW, 0x40. Segment 0 is missing, and without
    // ACK_NOW this arrival would draw a NAK, 0x30.
    in(packet(1, 0, 0x50, 10), T0);
    EXPECT_EQ(out.take(), (Bytes{0, 0, 0x10, 0}));
}

TEST_F(SessionTest, CopiesAreDroppedAndOldOnesHurryTheAcknowledgement)
{
    in(packet(0, 0, 0x10, 10, 'a'), T0);
    s.on_tick(T0 + 10);
    out.sent.clear();
    in(packet(3, 0, 0x10, 10, 'x'), T0 + 20); // gap: NAK at once
    out.sent.clear();
    in(packet(3, 0, 0x10, 10, 'y'), T0 + 21); // copy of a held one: dropped, still a gap
    EXPECT_TRUE(out.sent.empty()) << "the gap was reported already";
    // The peer resending a delivered segment suggests that it missed the acknowledgement. The
    // answer is therefore due 3 ms later, at T0 + 25, instead of after the usual 10 ms.
    in(packet(0, 0, 0x10, 10, 'z'), T0 + 22); // copy of a delivered one
    s.on_tick(T0 + 24);
    EXPECT_TRUE(out.sent.empty());
    s.on_tick(T0 + 25);
    EXPECT_EQ(out.take(), (Bytes{0, 1, 0x10, 0}));
    EXPECT_EQ(s.readable(), 10u);
    EXPECT_EQ(s.stats().dup_in, 2u);
    in(packet(1, 0, 0x10, 10, 'b'), T0 + 30);
    in(packet(2, 0, 0x10, 10, 'c'), T0 + 30);
    uint8_t buf[40];
    // Segments 1 and 2 close the gap and release the held 3, giving 4 * 10 bytes. The text must
    // end in x, not y: the first copy received is the one kept.
    ASSERT_EQ(s.read(buf, sizeof buf, T0 + 31), 40u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 40),
              std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c') + std::string(10, 'x'));
}

TEST(SessionStream, FullStreamHoldsSegmentsBackUntilRead)
{
    Recorder out;
    sim::RudpSession s(out, 0, 3000); // room for two full segments
    for (uint8_t i = 0; i < 3; ++i)
        s.on_datagram(packet(i, 0, 0x10, 1468, uint8_t('a' + i)).data(), 1472, 1);
    // Two segments of 1468 bytes fit and leave 64 free. The third is not split to fill them but
    // held back whole.
    EXPECT_EQ(s.readable(), 2936u);
    EXPECT_EQ(s.rx_next(), 2);
    s.on_tick(20);
    EXPECT_EQ(out.take(), (Bytes{0, 2, 0x10, 0})); // the third is not acknowledged
    std::vector<uint8_t> buf(1468);
    ASSERT_EQ(s.read(buf.data(), buf.size(), 30), 1468u);
    // The read frees 1468 bytes, the held segment moves into the stream, and the peer learns of it
    // without waiting for a tick.
    EXPECT_EQ(out.take(), (Bytes{0, 3, 0x10, 0})); // room made: acknowledged at once
    ASSERT_EQ(s.read(buf.data(), buf.size(), 30), 1468u);
    EXPECT_EQ(buf[0], 'b');
    ASSERT_EQ(s.read(buf.data(), buf.size(), 30), 1468u);
    EXPECT_EQ(buf[0], 'c');
}

TEST(SessionStream, RefusedSendIsRepeatedInOrder)
{
    Recorder out;
    sim::RudpSession s(out, 0, 1 << 16);
    const uint8_t d[2] = {1, 2};
    out.refuse = true;
    // Refused segments are still accepted from the caller and keep their numbers 0 and 1, so the
    // later attempt must send them in that order.
    s.send_segment(d, 2, 0);
    s.send_segment(d, 2, 0);
    EXPECT_TRUE(s.has_unsent());
    out.refuse = false;
    EXPECT_TRUE(s.send_unsent(1));
    EXPECT_FALSE(s.has_unsent());
    ASSERT_EQ(out.sent.size(), 2u);
    EXPECT_EQ(out.sent[0][0], 0);
    EXPECT_EQ(out.sent[1][0], 1);
}

TEST(SessionStream, ResetAndSynAndShortDatagrams)
{
    Recorder out;
    sim::RudpSession s(out, 0, 1 << 16);
    const uint8_t d[1] = {9};
    s.send_segment(d, 1, 0);
    s.on_datagram(packet(0, 0, 0x10, 1).data(), 5, 1);
    out.sent.clear();
    // A copy of the connect request is answered with the real state.
    s.on_datagram(packet(0, 0, 0x02).data(), 4, 2);
    // One segment was sent and one received, so the reply carries 1 and 1 instead of the zeros of
    // a new connection. The last byte stays 0 because the sent segment is unacknowledged.
    EXPECT_EQ(out.take(), (Bytes{1, 1, 0x12, 0}));
    for (std::size_t n = 0; n < 4; ++n)
        s.on_datagram(d, n, 3);
    EXPECT_TRUE(out.sent.empty());
    s.on_datagram(packet(0, 0, 0x04).data(), 4, 4);
    EXPECT_EQ(s.ended(), sim::RudpEnd::peer_reset);
    EXPECT_TRUE(out.sent.empty()) << "a reset is not answered";
    EXPECT_EQ(s.readable(), 1u) << "what arrived before the reset stays readable";
}

} // namespace
