// Handshake, connection set, stop and release, against a raw UDP peer.
#include "tests/rudp/rudp_peer.h"

#include "kolu/rudp/rudp_sock.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace rudptest;
using namespace std::chrono_literals;

namespace {

// Builds the exact line that do_connect logs, so tests can match it whole. The port is taken in
// host order, unlike `rs->port`, which holds it in network order. With 8 hex digits and at most 5
// port digits the line has 50 characters, well within the buffer.
std::string success_line(uint16_t port)
{
    char line[96];
    std::snprintf(line, sizeof line, ">> do_connect: success. ip=0x%08x, port=%d\n",
                  static_cast<unsigned>(loopback()), port);
    return line;
}

// Counts the connections in the library's global set. The list is circular with `rs_list` as its
// head, so the walk ends on coming back to the head and an empty set gives 0. The lock is held
// throughout because other threads may link or unlink entries.
int set_size()
{
    int n = 0;
    os_mutex_lock(rs_lock);
    for (dlist* d = rs_list.next; d != &rs_list; d = d->next)
        ++n;
    os_mutex_unlock(rs_lock);
    return n;
}

} // namespace

using RudpConnect = RudpTest;

TEST_F(RudpConnect, RequestIsFourBytesAndAnyReplyWithSynAckSucceeds)
{
    struct Case {
        const char* name;
        Bytes reply;
    };
    // 4 header bytes and 1996 of payload make 2000, more than the 1472 of a full packet.
    Bytes long_reply = pkt(0, 0, RUDP_CODE_SYN_ACK, 0, pattern(1996));
    // What the replies share is the third byte, 0x12, which is SYN and ACK together. The second
    // case shows that the other three header bytes are not looked at.
    const Case cases[] = {
        {"plain", pkt(0, 0, 0x12, 0)},
        {"other bytes random", {0xA7, 0x3C, 0x12, 0xE9}},
        {"longer than a packet", long_reply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testlog::clear();
        RawPeer peer;
        std::optional<Bytes> request;
        RUDP_SOCKET* rs = connect_with_reply(peer, c.reply, &request);
        EXPECT_EQ(hex(request), "00 00 02 00");
        ASSERT_NE(rs, nullptr);
        EXPECT_TRUE(testlog::contains(success_line(peer.port())));
        EXPECT_EQ(rs->owner, 0);
        EXPECT_EQ(rs->ip, loopback());
        EXPECT_EQ(rs->port, htons(peer.port()));
        // Sequence numbers are 8 bits wide, so 255 is the one just before 0: nothing is
        // acknowledged or resent yet, and the first segment will be number 0.
        EXPECT_EQ(rs->tx_una, 255);
        EXPECT_EQ(rs->tx_next, 0);
        EXPECT_EQ(rs->tx_resent, 255);
        EXPECT_EQ(rs->rx_next, 0);
        // The end is exclusive: the receive window of 64 starts out as segments 0 to 63.
        EXPECT_EQ(rs->rx_end, 64);
        EXPECT_EQ(rs->ack_due, 0u);
        // The difference of the two deadlines does not depend on the tick at which the connection
        // was made, and unsigned arithmetic keeps it right across a wrap.
        EXPECT_EQ(rs->idle_due - rs->keepalive_due, 2500u);
        EXPECT_EQ(rs->stopped.load(), 0);
        EXPECT_EQ(set_size(), 1);
        // The set outlives the loop pass, so a connection left here would make the next case count
        // 2.
        rudp_free(rs);
        EXPECT_EQ(set_size(), 0);
    }
}

TEST_F(RudpConnect, FailedHandshakesReturnNothing)
{
    struct Case {
        const char* name;
        std::optional<Bytes> reply;
        const char* line;
    };
    const Case cases[] = {
        {"3-byte reply", Bytes{0x00, 0x00, 0x12}, "do_connect: recvfrom_with_timeout failed! len=3\n"},
        {"code 0x02", pkt(0, 0, 0x02, 0), "do_connect: error code = 0x00000002!\n"},
        {"reset", pkt(0, 0, 0x04, 0), "do_connect: error code = 0x00000004!\n"},
        {"silent server", std::nullopt, "do_connect: recvfrom_with_timeout failed! len=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testlog::clear();
        RawPeer peer;
        auto t0 = std::chrono::steady_clock::now();
        std::optional<Bytes> request;
        EXPECT_EQ(connect_with_reply(peer, c.reply, &request), nullptr);
        auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(hex(request), "00 00 02 00");
        EXPECT_TRUE(testlog::contains(c.line));
        EXPECT_TRUE(testlog::contains("rudp_connect: do_connect failed!\n"));
        EXPECT_EQ(testlog::count_prefix(">> do_connect: success."), 0u);
        if (!c.reply) {
            // The handshake waits 5 s for the reply.
            EXPECT_GE(waited, 4500ms);
            EXPECT_LT(waited, 15s);
        }
        EXPECT_EQ(set_size(), 0);
    }
}

// What a server sends before its reply, or instead of it when the reply was
// lost on the way: the server's first acknowledgement or data of the
// connection says it has accepted; an acknowledgement of our data (`ack`
// not 0) cannot belong to a connection that has carried none, and is
// passed over.
TEST_F(RudpConnect, AnAcceptedConnectionOpensWhateverCameFirst)
{
    struct Case {
        const char* name;
        std::vector<Bytes> answers;
        const char* line;
        bool by_ack; // opened by the server's acknowledgement, not by the reply
    };
    Bytes first_data = pkt(0, 0, 0x10, 0, pattern(20));
    const Case cases[] = {
        {"reply lost, the server's keep-alive",
         {pkt(0, 0, 0x10, 0)},
         "do_connect: no connect reply but an acknowledgement (code 0x10): the server has accepted\n",
         true},
        {"reply lost, the server's first data",
         {first_data},
         "do_connect: no connect reply but an acknowledgement (code 0x10): the server has accepted\n",
         true},
        {"reply lost, a NAK",
         {pkt(0, 0, 0x30, 255)},
         "do_connect: no connect reply but an acknowledgement (code 0x30): the server has accepted\n",
         true},
        {"an older connection's acknowledgement, then the reply",
         {pkt(9, 7, 0x10, 8), pkt(0, 0, 0x12, 0)},
         "do_connect: not for this connection (code 0x10, ack 7): ignored\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testlog::clear();
        RawPeer peer;
        auto done = std::async(std::launch::async, [&] { return rudp_connect(loopback(), peer.port()); });
        EXPECT_EQ(hex(peer.next(3000)), "00 00 02 00");
        for (const Bytes& b : c.answers)
            peer.send(b);
        RUDP_SOCKET* rs = done.get();
        ASSERT_NE(rs, nullptr);
        EXPECT_TRUE(testlog::contains(c.line));
        EXPECT_TRUE(testlog::contains(success_line(peer.port())));
        // A fresh connection: nothing taken from what came before it (the
        // server's data is resent, as nothing acknowledged it).
        EXPECT_EQ(rs->tx_una, 255);
        EXPECT_EQ(rs->tx_next, 0);
        EXPECT_EQ(rs->rx_next, 0);
        EXPECT_TRUE(dlist_empty(&rs->rx_q));
        // The server, which has heard nothing since the request, hears at
        // once that we are there (its idle time-out runs from the request).
        if (c.by_ack) {
            EXPECT_EQ(hex(peer.next(1000)), "00 00 10 ff");
        }
        EXPECT_TRUE(peer.quiet());
        EXPECT_EQ(set_size(), 1);
        rudp_free(rs);
    }
}

// Datagrams passed over do not stretch the wait for the reply.
TEST_F(RudpConnect, PassedOverDatagramsKeepTheTimeOut)
{
    RawPeer peer;
    RUDP_SOCKET rs{};
    rs.ip = loopback();
    rs.port = htons(peer.port());
    rs.sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(rs.sock, SOCK_INVALID);
    auto t0 = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [&] { return do_connect(&rs, 600); });
    EXPECT_EQ(hex(peer.next(3000)), "00 00 02 00");
    for (int i = 0; i < 5; ++i) {
        peer.send(pkt(3, static_cast<uint8_t>(1 + i), 0x10, 3));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(done.get(), -1);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 500ms);
    EXPECT_LT(waited, 3s);
    EXPECT_EQ(testlog::count_prefix("do_connect: not for this connection (code 0x10, ack "), 5u);
    EXPECT_TRUE(testlog::contains("do_connect: recvfrom_with_timeout failed! len=0\n"));
    EXPECT_EQ(testlog::count_prefix(">> do_connect: success."), 0u);
    sock_close(rs.sock);
}

// A connect that fails after the server's reply resets the connection the
// server has just accepted, so that it keeps no orphan.
TEST_F(RudpConnect, FailureAfterTheReplySendsAReset)
{
    struct Case {
        const char* name;
        int fault;
        const char* line;
    };
    const Case cases[] = {
        {"receive entries not allocated", RUDP_FAULT_RX_POOL,
         "do_accept: Malloc rx_win_entry_pool failed!\n"},
        {"receive time-out not set", RUDP_FAULT_RECV_SLICE,
         "rudp_connect: setsockopt(SO_RCVTIMEO) failed!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testlog::clear();
        RawPeer peer;
        // The fault is a global that stays set until cleared, so it is reset right after the call,
        // before any check can leave the test.
        rudp_connect_fault = c.fault;
        std::optional<Bytes> request;
        RUDP_SOCKET* rs = connect_with_reply(peer, pkt(0, 0, 0x12, 0), &request);
        rudp_connect_fault = 0;
        EXPECT_EQ(rs, nullptr);
        EXPECT_EQ(hex(request), "00 00 02 00");
        EXPECT_TRUE(testlog::contains(c.line));
        // Taken before the next datagram is read, so that the comparison below shows the reset
        // coming from the same port as the request.
        sockaddr_in from = peer.client();
        EXPECT_EQ(hex(peer.next()), "00 00 04 00");
        EXPECT_EQ(peer.client().sin_port, from.sin_port);
        EXPECT_TRUE(peer.quiet());
        EXPECT_EQ(set_size(), 0);
    }
}

TEST_F(RudpConnect, SecondConnectionWithTheSameKeyIsRefused)
{
    RawPeer peer;
    RUDP_SOCKET* first = open(peer, false);
    ASSERT_NE(first, nullptr);
    std::optional<Bytes> request;
    // The reply is a valid one, so the handshake itself succeeds and the refusal comes from adding
    // the connection to the set.
    RUDP_SOCKET* second = connect_with_reply(peer, pkt(0, 0, 0x12, 0), &request);
    EXPECT_EQ(hex(request), "00 00 02 00");
    sockaddr_in second_addr = peer.client();
    EXPECT_TRUE(testlog::contains("rs_add: present already!\n"));
    EXPECT_EQ(second, nullptr);
    // The refused connection resets what the server has just accepted.
    EXPECT_EQ(hex(peer.next()), "00 00 04 00");
    // The reset must leave from the second socket; one from the first would end the connection
    // that is to survive.
    EXPECT_EQ(peer.client().sin_port, second_addr.sin_port);
    EXPECT_EQ(set_size(), 1);
    EXPECT_EQ(rs_find(0, loopback(), htons(peer.port())), first);
}

TEST_F(RudpConnect, StopTwiceLogsTwiceAndSendsOneReset)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer, false);
    ASSERT_NE(rs, nullptr);
    rudp_stop(rs);
    rudp_stop(rs);
    EXPECT_EQ(testlog::count("rudp_stop\n"), 2u);
    EXPECT_EQ(hex(peer.next()), "00 00 04 00");
    EXPECT_TRUE(peer.quiet(200));
    EXPECT_EQ(rs->stopped.load(), 1);
    // Stopped connections stay in the set until released.
    EXPECT_EQ(set_size(), 1);
}

TEST_F(RudpConnect, ConcurrentStopsSendOneReset)
{
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        testlog::clear();
        RawPeer peer;
        RUDP_SOCKET* rs = open(peer, false);
        ASSERT_NE(rs, nullptr);
        std::atomic<int> ready{0};
        // Each thread reports in and spins until both have, so that the two rudp_stop calls
        // overlap as closely as possible. Whichever comes first, the peer may see one reset only,
        // while both calls log.
        auto stopper = [&] {
            ready++;
            while (ready < 2) {
            }
            rudp_stop(rs);
        };
        std::thread a(stopper), b(stopper);
        a.join();
        b.join();
        EXPECT_EQ(testlog::count("rudp_stop\n"), 2u);
        EXPECT_EQ(hex(peer.next()), "00 00 04 00");
        EXPECT_TRUE(peer.quiet(100));
        release(rs);
    }
}

TEST_F(RudpConnect, StopWakesBlockedReceiver)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer, false);
    ASSERT_NE(rs, nullptr);
    auto reader = std::async(std::launch::async, [rs] {
        uint8_t buf[16];
        return rudp_recv(rs, buf, sizeof buf);
    });
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    rudp_stop(rs);
    ASSERT_TRUE(finishes(reader, rs, 5s));
    EXPECT_EQ(reader.get(), -1);
    EXPECT_EQ(hex(peer.next()), "00 00 04 00");
    // Later calls fail at once.
    uint8_t buf[4];
    EXPECT_EQ(rudp_recv(rs, buf, sizeof buf), -1);
    EXPECT_TRUE(testlog::contains("rudp_recv: stopped!\n"));
}

#ifndef _WIN32
// A receiver whose datagrams come fast looks before it sleeps (the POSIX
// backend; the Windows one blocks at once, and StopWakesBlockedReceiver
// covers it). A stop must end that look at once: a non-blocking receive on
// a shut-down socket reports nothing, so only the stop flag ends it; without
// the flag the look runs out its budget and then sleeps for the whole
// receive slice (5 s here, on a socket that is not shut down).
TEST_F(RudpConnect, LookBeforeSleepingEndsOnTheStopFlag)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer);
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rsock_set_recv_slice(rs->sock, 5000), 0);
    auto recv = std::async(std::launch::async, [rs] {
        SPIN_RULE spin;
        spin.caught[0] = SPIN_ONE; // a place whose waits were all short: it looks
        std::atomic<int32_t> stopped{1};
        uint8_t buf[RUDP_MAX_DATAGRAM];
        uint8_t* bufs[1] = {buf};
        int len = 0;
        return rsock_recv_batch(rs->sock, bufs, sizeof buf, &len, 1, &spin, stopped);
    });
    ASSERT_EQ(recv.wait_for(2s), std::future_status::ready) << "slept for the slice";
    EXPECT_EQ(recv.get(), RSOCK_TIMEOUT);
}
#endif

TEST_F(RudpConnect, InitAndCleanupStartAndEndTheTransportThread)
{
    // SetUp ran rudp_init; a second pair of calls shows both log lines.
    rudp_cleanup();
    // Looked up without waiting: the thread must have logged its end by the time rudp_cleanup
    // returns. The "up" line below may come after rudp_init returns, so that one is waited for.
    EXPECT_TRUE(testlog::contains("rudp_thread: down\n"));
    // Drops the lines so far, so that an "up" line found below can only come from the second
    // rudp_init.
    testlog::clear();
    ASSERT_EQ(rudp_init(), 0);
    EXPECT_TRUE(testlog::wait_for("rudp_thread: up\n", 5000));
}
