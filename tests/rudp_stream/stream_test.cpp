// Stream integrity between the library's connecting side (rudp_connect,
// rudp_send_ex, rudp_recv) and the simulator's accepting side, directly
// and through the impairment relay: a payload each way at once, in
// messages of 1 byte to 64 KiB, read back in pieces of other sizes; the
// SHA-256 of what arrived must equal that of what was sent, and no
// direction may stand still for as long as the idle time-out.
//
// Built twice: test_rudp_stream (4 MiB each way, in ctest) and, with
// STREAM_LONG, test_rudp_stream_long (64 MiB each way; not in ctest, run
// by hand).
#include "kolu/rudp/rudp.h"
#include "sim/rudp/rudp_listener.h"
#include "tests/common/log_capture.h"
#include "tests/common/sha256.h"
#include "tests/relay/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <random>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct RudpEnvironment : ::testing::Environment {
    void SetUp() override { ASSERT_EQ(rudp_init(), 0); }
    void TearDown() override { rudp_cleanup(); }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new RudpEnvironment);

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The payload: byte i of stream `seed` is a fixed function of (seed, i), so
// neither side keeps the whole payload in memory.
void fill(uint64_t seed, uint64_t off, uint8_t* p, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k) {
        const uint64_t i = off + k;
        uint64_t z = seed * 0x9E3779B97F4A7C15ull + (i >> 3);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        p[k] = static_cast<uint8_t>(z >> (8 * (i & 7)));
    }
}

// Message and read sizes from 1 byte to 64 KiB, small, segment-sized and
// large ones alike.
std::size_t pick_size(std::mt19937& rng)
{
    static const std::size_t bounds[][2] = {{1, 16}, {17, 1468}, {1469, 8192}, {8193, 65536}};
    const auto& b = bounds[rng() % 4];
    return std::uniform_int_distribution<std::size_t>(b[0], b[1])(rng);
}

// One direction's bookkeeping.
struct Direction {
    std::atomic<uint64_t> received{0};
    std::atomic<bool> send_done{false}, recv_done{false}, failed{false};
    std::string sent_hash, recv_hash;
};

template <class SendFn> void sender(Direction& d, uint64_t seed, uint64_t total, SendFn send)
{
    std::mt19937 rng(static_cast<uint32_t>(seed));
    std::vector<uint8_t> buf(65536);
    Sha256 sha;
    for (uint64_t off = 0; off < total;) {
        const std::size_t n = std::min<uint64_t>(pick_size(rng), total - off);
        fill(seed, off, buf.data(), n);
        sha.update(buf.data(), n);
        if (!send(buf.data(), n)) {
            d.failed = true;
            return;
        }
        off += n;
    }
    d.sent_hash = sha.hex();
    d.send_done = true;
}

template <class RecvFn> void receiver(Direction& d, uint64_t seed, uint64_t total, RecvFn recv)
{
    std::mt19937 rng(static_cast<uint32_t>(seed) + 1000);
    std::vector<uint8_t> buf(65536);
    Sha256 sha;
    for (uint64_t got = 0; got < total;) {
        const std::size_t n = std::min<uint64_t>(pick_size(rng), total - got);
        if (!recv(buf.data(), n)) {
            d.failed = true;
            return;
        }
        sha.update(buf.data(), n);
        got += n;
        d.received = got;
    }
    d.recv_hash = sha.hex();
    d.recv_done = true;
}

struct Case {
    const char* name;
    bool relay;
    double loss; // each way
    uint64_t bytes;
};

#ifdef STREAM_LONG
constexpr uint64_t PAYLOAD = 64ull << 20;
constexpr double DEADLINE_S = 1800;
#else
constexpr uint64_t PAYLOAD = 4ull << 20;
constexpr double DEADLINE_S = 240;
#endif

const Case cases[] = {
    {"direct", false, 0, PAYLOAD},         {"relay_loss0", true, 0, PAYLOAD},
    {"relay_loss1", true, 0.01, PAYLOAD},  {"relay_loss5", true, 0.05, PAYLOAD},
    {"relay_loss10", true, 0.10, PAYLOAD},
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class Stream : public ::testing::TestWithParam<Case> {};

TEST_P(Stream, BothWaysArriveIntact)
{
    const Case& c = GetParam();
    auto lis = sim::RudpListener::open({});
    ASSERT_TRUE(lis);
    std::unique_ptr<relay::Relay> rel;
    uint16_t port = lis->port();
    relay::Impairment imp;
    imp.drop = c.loss;
    imp.duplicate = 0.02;
    imp.reorder = 0.02;
    imp.reorder_gap = 3; // overtaken by a few datagrams, never by a quarter of the numbers
    imp.reorder_ms = 5;
    if (c.relay) {
        // Unimpaired until the connection is open: the handshake has no
        // second attempt, and a lost reply would leave an orphan behind.
        relay::Options o;
        o.server_port = lis->port();
        o.seed = 4242;
        o.lifetime_ms = static_cast<uint32_t>(DEADLINE_S * 1000) + 60000;
        rel = relay::Relay::start(o);
        ASSERT_TRUE(rel);
        port = rel->port();
    }
    RUDP_SOCKET* rs = rudp_connect(htonl(INADDR_LOOPBACK), port);
    ASSERT_TRUE(rs);
    sim::RudpConnPtr conn = lis->accept(5000);
    ASSERT_TRUE(conn);
    if (rel)
        rel->set(imp, imp);

    Direction up, down; // up: library to simulator
    const auto t0 = Clock::now();
    std::thread client_tx([&] {
        sender(up, 1, c.bytes, [&](const uint8_t* p, std::size_t n) {
            return rudp_send_ex(rs, p, static_cast<int>(n)) == 0;
        });
    });
    std::thread server_rx([&] {
        receiver(up, 1, c.bytes,
                 [&](uint8_t* p, std::size_t n) { return conn->recv(p, n) == static_cast<long>(n); });
    });
    std::thread server_tx([&] {
        sender(down, 2, c.bytes, [&](const uint8_t* p, std::size_t n) { return conn->send(p, n) == 0; });
    });
    std::atomic<int> extra{0};
    std::thread client_rx([&] {
        receiver(down, 2, c.bytes, [&](uint8_t* p, std::size_t n) {
            return rudp_recv(rs, p, static_cast<int>(n)) == static_cast<int>(n);
        });
        // The library reads acknowledgements only inside rudp_recv, so
        // its sender needs a reader until the end; nothing more may come.
        uint8_t b;
        while (rudp_recv(rs, &b, 1) == 1)
            extra++;
    });

    // Watchdog: both directions complete, none stands still for the idle
    // time-out, all within the deadline. Each direction's stalls of 150 ms
    // or more (no byte received for that long while it was unfinished) are
    // counted and reported: a regression of loss repair shows there.
    uint64_t last[2] = {0, 0};
    auto moved = Clock::now();
    Clock::time_point dir_moved[2] = {moved, moved};
    bool dir_stalled[2] = {false, false};
    int stalls[2] = {0, 0};
    bool stalled = false, late = false;
    while (!(up.recv_done && down.recv_done) && !up.failed && !down.failed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const uint64_t now[2] = {up.received, down.received};
        const bool done[2] = {up.recv_done, down.recv_done};
        for (int d = 0; d < 2; ++d) {
            if (now[d] != last[d] || done[d]) {
                dir_moved[d] = Clock::now();
                dir_stalled[d] = false;
            } else if (!dir_stalled[d] && seconds_since(dir_moved[d]) >= 0.150) {
                dir_stalled[d] = true;
                stalls[d]++;
            }
        }
        if (now[0] != last[0] || now[1] != last[1]) {
            moved = Clock::now();
            last[0] = now[0];
            last[1] = now[1];
        } else if (seconds_since(moved) > RUDP_IDLE_MS / 1000.0) {
            stalled = true;
            break;
        }
        if (seconds_since(t0) > DEADLINE_S) {
            late = true;
            break;
        }
    }
    const double secs = seconds_since(t0);
    const bool conn_open = conn->is_open();
    rudp_stop(rs);
    conn->reset();
    for (auto* t : {&client_tx, &server_rx, &server_tx, &client_rx})
        t->join();
    rudp_free(rs);

    EXPECT_FALSE(stalled) << "no progress for the idle time-out; up " << up.received << ", down "
                          << down.received;
    EXPECT_FALSE(late) << "deadline passed";
    EXPECT_FALSE(up.failed);
    EXPECT_FALSE(down.failed);
    EXPECT_TRUE(conn_open) << sim::rudp_end_text(conn->end_reason());
    ASSERT_TRUE(up.send_done && up.recv_done && down.send_done && down.recv_done);
    EXPECT_EQ(up.recv_hash, up.sent_hash);
    EXPECT_EQ(down.recv_hash, down.sent_hash);
    EXPECT_EQ(extra, 0);

    const auto cs = conn->stats();
    std::printf(
        "[ %-12s ] %.1f MiB each way in %.2f s (%.1f MiB/s both ways); server resent %llu (%llu on NAK), "
        "NAKs sent %llu, copies in %llu\n",
        c.name, double(c.bytes) / (1 << 20), secs, 2 * double(c.bytes) / (1 << 20) / secs,
        (unsigned long long)cs.resent, (unsigned long long)cs.nak_resent, (unsigned long long)cs.naks_out,
        (unsigned long long)cs.dup_in);
    // The accepting side's view of the stalls towards it: a gap that only
    // the library's 200 ms timer filled (its retransmission was lost), a
    // lost acknowledgement (its timer resent what had arrived), segments
    // held back for this test's reader.
    std::printf("[ %-12s ] stalls >= 150 ms: up %d (gaps filled by the sender's timer %llu, of them never "
                "reported by a NAK %llu; lost acknowledgements %llu; held for the reader %llu), down %d\n",
                c.name, stalls[0], (unsigned long long)cs.slow_repairs,
                (unsigned long long)cs.unreported_gaps, (unsigned long long)cs.lost_acks,
                (unsigned long long)cs.held_stalls, stalls[1]);
    // Ours to repair, whatever the timing: every gap is reported at once.
    EXPECT_EQ(cs.unreported_gaps, 0u)
        << "a gap waited for the sender's timer without a NAK from the accepting side";
    if (rel) {
        const auto rs_ = rel->stats();
        std::printf(
            "[ %-12s ] relay to server: %llu in, %llu dropped, %llu copies, %llu held back; to client: %llu "
            "in, %llu dropped, %llu copies, %llu held back\n",
            c.name, (unsigned long long)rs_.to_server.received, (unsigned long long)rs_.to_server.dropped,
            (unsigned long long)rs_.to_server.duplicated, (unsigned long long)rs_.to_server.reordered,
            (unsigned long long)rs_.to_client.received, (unsigned long long)rs_.to_client.dropped,
            (unsigned long long)rs_.to_client.duplicated, (unsigned long long)rs_.to_client.reordered);
    }
}

INSTANTIATE_TEST_SUITE_P(Rudp, Stream, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

#ifndef STREAM_LONG

// The two sides' ends meet: a reset from the simulator fails the library's
// receive; the library's stop ends the simulator's connection.
TEST(StreamEnds, ResetsCrossBothWays)
{
    auto lis = sim::RudpListener::open({});
    ASSERT_TRUE(lis);
    RUDP_SOCKET* rs = rudp_connect(htonl(INADDR_LOOPBACK), lis->port());
    ASSERT_TRUE(rs);
    auto conn = lis->accept(5000);
    ASSERT_TRUE(conn);
    ASSERT_EQ(rudp_send_ex(rs, "ping", 4), 0);
    char buf[4];
    ASSERT_EQ(conn->recv(buf, 4), 4);
    testlog::clear();
    conn->reset();
    EXPECT_EQ(rudp_recv(rs, buf, 4), -1);
    EXPECT_TRUE(testlog::contains("recv_to_rx_q: receive RUDP_CODE_RST\n"));
    rudp_stop(rs);
    rudp_free(rs);

    rs = rudp_connect(htonl(INADDR_LOOPBACK), lis->port());
    ASSERT_TRUE(rs);
    conn = lis->accept(5000);
    ASSERT_TRUE(conn);
    rudp_stop(rs);
    EXPECT_TRUE(conn->wait_ended(5000));
    EXPECT_EQ(conn->end_reason(), sim::RudpEnd::peer_reset);
    rudp_free(rs);
}

// A simulator that falls silent: the library's transport ends the
// connection after its idle time-out and its receiver fails.
TEST(StreamEnds, SilentServerIsLeftByTheLibrary)
{
    auto lis = sim::RudpListener::open({});
    ASSERT_TRUE(lis);
    RUDP_SOCKET* rs = rudp_connect(htonl(INADDR_LOOPBACK), lis->port());
    ASSERT_TRUE(rs);
    auto conn = lis->accept(5000);
    ASSERT_TRUE(conn);
    testlog::clear();
    sim::RudpFaults f;
    f.silent = true;
    lis->set_faults(f);
    const auto t = Clock::now();
    char b;
    EXPECT_EQ(rudp_recv(rs, &b, 1), -1);
    EXPECT_GE(seconds_since(t), 4.0);
    EXPECT_TRUE(testlog::contains("idle timer\n"));
    rudp_free(rs);
}

#endif

} // namespace
