// The Windows backend's batched receive when a receive inside a batch fails.
#include "tests/rudp/rudp_peer.h"

#include "kolu/rudp/rudp_sock.h"

#include <atomic>

using namespace rudptest;

namespace {

// Fails the second receive call from now on with WSAECONNRESET, as Windows
// does when the peer's port became unreachable behind its first datagram.
std::atomic<int> g_calls{0};
int reset_on_second_call(sock_t s, char* buf, int len, int flags)
{
    if (g_calls.fetch_add(1) == 1) {
        WSASetLastError(WSAECONNRESET);
        return SOCKET_ERROR;
    }
    return recv(s, buf, len, flags);
}

} // namespace

using RsockWin32 = RudpTest;

// Two segments wait in the socket, so one batch takes both; the receive for
// the second one reports the reset instead. The read ends with the error
// (as with a reset datagram in a batch, what came before it stays queued
// for the next read), not with the second segment as if nothing had
// happened: the failed receive consumed the reset.
TEST_F(RsockWin32, AResetInsideABatchEndsTheRead)
{
    RawPeer peer;
    RUDP_SOCKET* rs = open(peer, false);
    ASSERT_NE(rs, nullptr);
    const Bytes first = pattern(10, 1), second = pattern(10, 2);
    peer.send(pkt(0, 0, RUDP_CODE_ACK, 0, first));
    peer.send(pkt(1, 0, RUDP_CODE_ACK, 0, second));
    g_calls = 0;
    rsock_set_recv_call(reset_on_second_call);
    Bytes got(20);
    const int n = rudp_recv(rs, got.data(), 20);
    rsock_set_recv_call(nullptr);
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(testlog::contains("recv_to_rx_q: recv error! buf_len=-1\n"));
    EXPECT_EQ(rudp_recv(rs, got.data(), 10), 10);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 10), first);
}
