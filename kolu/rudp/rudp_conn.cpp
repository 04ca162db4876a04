// RUDP connections: the transport's start and end, the handshake, the set
// of open connections, stopping and releasing, and the routines that put
// packets on the wire.
#include "kolu/platform/debug.h"
#include "kolu/rudp/rudp.h"
#include "kolu/rudp/rudp_sock.h"

#include <cstdlib>
#include <cstring>
#include <new>

dlist rs_list;
os_handle rs_lock;
std::atomic<int> rudp_connect_fault{0};

namespace {

// The transport thread's record; the thread itself polls os_thread_self().
OS_THREAD* g_thread;

// How long one blocking receive of the receiving thread lasts before it
// looks at `stopped` again (shutting the socket down wakes it at once where
// the platform supports that).
constexpr uint32_t RECV_SLICE_MS = 100;

void release_handshake(RUDP_SOCKET* rs)
{
    os_handle_close(rs->lock);
    os_handle_close(rs->tx_sema);
    std::free(rs->rx_win_entry_pool);
    rs->lock = nullptr;
    rs->tx_sema = nullptr;
    rs->rx_win_entry_pool = nullptr;
}

// Sends the reset, wakes a sender waiting for a slot and a receiver blocked
// in the socket. The socket is shut down here but closed only by rudp_free:
// a descriptor closed while the receiving or transport thread may still use
// it could be reused by another socket, and their next call would go there.
void stop_once(RUDP_SOCKET* rs)
{
    send_rst(rs);
    os_sema_release(rs->tx_sema);
    rsock_shutdown(rs->sock);
}

// What the first datagrams after the connect request mean. The peer is
// fixed by connect(), so each one comes from the server's port.
enum class connect_answer {
    accepted,        // the connect reply
    accepted_by_ack, // the server's own acknowledgement or data of the connection: it was accepted
    refused,         // a reset, or a code that no server sends to a connect request
    not_ours,        // acknowledges data that this connection never sent: an older one's
};

connect_answer classify_connect_answer(const uint8_t* h)
{
    const uint8_t code = h[2];
    if (code == RUDP_CODE_SYN_ACK)
        return connect_answer::accepted;
    if (!(code & RUDP_CODE_ACK))
        return connect_answer::refused;
    // A connection just accepted has received none of our data: its `ack`
    // is 0. Any other value belongs to an earlier connection from this
    // address, whose datagrams may still be on the way.
    return h[1] == 0 ? connect_answer::accepted_by_ack : connect_answer::not_ours;
}

} // namespace

int rudp_init()
{
    sock_startup();
    dlist_init(&rs_list);
    os_mutex_init(&rs_lock);
    g_thread = os_thread_create(rudp_thread, nullptr);
    if (!g_thread) {
        debug_print("rudp_init: os_thread_create failed!\n");
        return -1;
    }
    return 0;
}

void rudp_cleanup()
{
    if (g_thread) {
        os_thread_destroy(g_thread);
        g_thread = nullptr;
    }
    os_handle_close(rs_lock);
    rs_lock = nullptr;
    sock_cleanup();
}

RUDP_SOCKET* rudp_connect(uint32_t ip, uint16_t port)
{
    auto* rs = new (std::nothrow) RUDP_SOCKET{};
    if (!rs) {
        debug_print("rudp_connect: malloc failed!\n");
        return nullptr;
    }
    dlist_init(&rs->link);
    rs->owner = 0;
    rs->ip = ip;
    rs->port = htons(port);
    // Whether its peer is on this machine decides how every look of the
    // process is weighed (os_spin.h).
    spin_peer_open(&rs->rx_spin, (ntohl(ip) >> 24) == 127);
    rs->sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (rs->sock == SOCK_INVALID) {
        debug_print("rudp_connect: socket failed!\n");
        spin_peer_close(&rs->rx_spin);
        delete rs;
        return nullptr;
    }

    bool ok = true;
    int rcvbuf = RUDP_SOCK_RCVBUF;
    int sndbuf = RUDP_SOCK_SNDBUF;
    if (setsockopt(rs->sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf) !=
        0) {
        debug_print("rudp_connect: setsockopt(SO_RCVBUF) failed!\n");
        ok = false;
    } else if (setsockopt(rs->sock, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sndbuf),
                          sizeof sndbuf) != 0) {
        debug_print("rudp_connect: setsockopt(SO_SNDBUF) failed!\n");
        ok = false;
    } else if (do_connect(rs, RUDP_CONNECT_TIMEOUT_MS) != 0) {
        debug_print("rudp_connect: do_connect failed!\n");
        ok = false;
    } else if (rudp_connect_fault == RUDP_FAULT_RECV_SLICE ||
               rsock_set_recv_slice(rs->sock, RECV_SLICE_MS) != 0) {
        debug_print("rudp_connect: setsockopt(SO_RCVTIMEO) failed!\n");
        // The server has accepted: the reset lets it drop the connection.
        send_rst(rs);
        ok = false;
    } else if (rs_add(rs) != 0) {
        // A second connection with the same key would get no timer service
        // (no retransmission, no keep-alive, no idle time-out) and stall on
        // the first loss, so it is refused; the reset lets the server drop
        // the connection it has just accepted.
        send_rst(rs);
        ok = false;
    }
    if (!ok) {
        sock_close(rs->sock);
        release_handshake(rs);
        spin_peer_close(&rs->rx_spin);
        delete rs;
        return nullptr;
    }
    return rs;
}

int do_connect(RUDP_SOCKET* rs, uint32_t timeout_ms)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = rs->ip;
    peer.sin_port = rs->port;
    // Fixes the peer: from now on only its datagrams are received.
    (void)connect(rs->sock, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);

    const uint8_t request[RUDP_HEADER_SIZE] = {0, 0, RUDP_CODE_SYN, 0};
    if (rsock_send(rs->sock, request, sizeof request) < static_cast<int>(sizeof request)) {
        debug_print("do_connect: send failed!\n");
        return -1;
    }

    // One request, and the first datagram that settles it within the
    // time-out. On a lossy link the reply can be lost while the server
    // holds the connection: the server's first keep-alive or data is then
    // the only sign of it, as the request is not repeated.
    const uint32_t start = os_tick_ms();
    uint8_t reply[RUDP_MAX_DATAGRAM];
    sockaddr_in from{};
    connect_answer answer;
    for (;;) {
        const uint32_t waited = os_tick_ms() - start;
        int len = waited < timeout_ms
                      ? recv_with_timeout(timeout_ms - waited, rs->sock, reply, sizeof reply, &from)
                      : 0;
        if (len < static_cast<int>(RUDP_HEADER_SIZE)) {
            debug_print("do_connect: recvfrom_with_timeout failed! len=%d\n", len);
            return -1;
        }
        answer = classify_connect_answer(reply);
        if (answer == connect_answer::accepted)
            break;
        if (answer == connect_answer::accepted_by_ack) {
            debug_print("do_connect: no connect reply but an acknowledgement (code 0x%02x): the server has "
                        "accepted\n",
                        static_cast<unsigned>(reply[2]));
            break;
        }
        if (answer == connect_answer::refused) {
            debug_print("do_connect: error code = 0x%08x!\n", static_cast<unsigned>(reply[2]));
            return -1;
        }
        debug_print("do_connect: not for this connection (code 0x%02x, ack %u): ignored\n",
                    static_cast<unsigned>(reply[2]), static_cast<unsigned>(reply[1]));
    }
    const uint32_t now = os_tick_ms();
    if (rudp_setup(rs, now) != 0) {
        // The server has accepted: the reset lets it drop the connection
        // instead of keeping it until its own idle time-out.
        send_rst(rs);
        return -1;
    }
    // The server has heard nothing from us since the request, which may be
    // most of its idle time-out ago; our first keep-alive would come 2.5 s
    // from now. An acknowledgement at once (nothing received: ack 0) tells
    // it we are there. No other thread knows the connection yet.
    if (answer == connect_answer::accepted_by_ack)
        (void)send_ack(rs, now);
    debug_print(">> do_connect: success. ip=0x%08x, port=%d\n", static_cast<unsigned>(rs->ip),
                static_cast<int>(ntohs(rs->port)));
    return 0;
}

int rudp_setup(RUDP_SOCKET* rs, uint32_t now)
{
    rs->tx_una = 255;
    rs->tx_next = 0;
    rs->tx_resent = 255;
    rs->rx_next = 0;
    rs->rx_end = RUDP_WINDOW;
    dlist_init(&rs->rx_q);
    dlist_init(&rs->rx_q_free);
    dlist_init(&rs->rx_pending);
    if (os_mutex_init(&rs->lock) != 0 || os_sema_init(&rs->tx_sema, RUDP_WINDOW) != 0) {
        release_handshake(rs);
        return -1;
    }
    rs->rx_win_entry_pool =
        rudp_connect_fault == RUDP_FAULT_RX_POOL
            ? nullptr
            : static_cast<RUDP_RX_ENTRY*>(std::calloc(RUDP_WINDOW, sizeof(RUDP_RX_ENTRY)));
    if (!rs->rx_win_entry_pool) {
        debug_print("do_accept: Malloc rx_win_entry_pool failed!\n");
        release_handshake(rs);
        return -1;
    }
    for (int i = 0; i < RUDP_WINDOW; ++i)
        dlist_add_tail(&rs->rx_q_free, &rs->rx_win_entry_pool[i].link);
    rs->keepalive_due = now + RUDP_KEEPALIVE_MS;
    rs->idle_due = now + RUDP_IDLE_MS;
    rs->ack_due = 0;
    return 0;
}

int recv_with_timeout(uint32_t ms, sock_t s, void* buf, int size, sockaddr_in* from)
{
    int r = rsock_wait_readable(s, ms);
    if (r < 0) {
        debug_print("recv_with_timeout: select error!\n");
        return -1;
    }
    if (r == 0)
        return 0;
    int n = rsock_recvfrom(s, buf, size, from);
    if (n < 0) {
        debug_print("recv_with_timeout: recvfrom error!\n");
        return -1;
    }
    return n;
}

RUDP_SOCKET* rs_find(int32_t owner, uint32_t ip, uint16_t port)
{
    for (dlist* n = rs_list.next; n != &rs_list; n = n->next) {
        RUDP_SOCKET* rs = dlist_entry(n, RUDP_SOCKET, link);
        if (rs->owner == owner && rs->ip == ip && rs->port == port)
            return rs;
    }
    return nullptr;
}

int rs_add(RUDP_SOCKET* rs)
{
    os_mutex_lock(rs_lock);
    bool present = rs_find(rs->owner, rs->ip, rs->port) != nullptr;
    if (present)
        debug_print("rs_add: present already!\n");
    else
        dlist_add_tail(&rs_list, &rs->link);
    os_mutex_unlock(rs_lock);
    return present ? -1 : 0;
}

void rs_remove(RUDP_SOCKET* rs)
{
    // A record that is not in the set points at itself; unlinking it again
    // changes nothing.
    os_mutex_lock(rs_lock);
    dlist_remove(&rs->link);
    os_mutex_unlock(rs_lock);
}

void rudp_stop(RUDP_SOCKET* rs)
{
    debug_print("rudp_stop\n");
    // The owner and the transport thread (idle time-out) may both get here;
    // the exchange lets exactly one of them stop the connection.
    if (rs->stopped.exchange(1))
        return;
    // Under the lock: a transmission of the transport thread or the receive
    // path is either complete before the reset or fails on the shut-down
    // socket, so nothing follows the reset on the wire.
    os_mutex_lock(rs->lock);
    stop_once(rs);
    os_mutex_unlock(rs->lock);
}

// The idle time-out, from rudp_tick, which holds the connection's lock.
void rudp_stop_locked(RUDP_SOCKET* rs)
{
    debug_print("rudp_stop\n");
    if (rs->stopped.exchange(1))
        return;
    stop_once(rs);
}

void rudp_free(RUDP_SOCKET* rs)
{
    if (!rs)
        return;
    rs_remove(rs);
    spin_peer_close(&rs->rx_spin);
    for (RUDP_TX_SLOT& slot : rs->tx_win) {
        if (slot.data && slot.owns_buffer)
            std::free(slot.buffer);
    }
    sock_close(rs->sock);
    release_handshake(rs);
    delete rs;
}

int send_ack(RUDP_SOCKET* rs, uint32_t now)
{
    uint8_t h[RUDP_HEADER_SIZE];
    uint8_t code = rs->ack_debt >= RUDP_ACK_DEBT_NAK ? (RUDP_CODE_ACK | RUDP_CODE_NAK) : RUDP_CODE_ACK;
    rudp_header_write(h, rs->tx_next, rs->rx_next, code, rs->tx_una);
    rs->ack_debt = 0;
    rs->keepalive_due = now + RUDP_KEEPALIVE_MS;
    return rsock_send(rs->sock, h, sizeof h);
}

int safe_send(const uint8_t* header, uint8_t* payload, int len, RUDP_SOCKET* rs)
{
    // The header goes into the 4 bytes before the payload, so header and
    // payload leave in one send without copying the segment.
    uint8_t* p = payload - RUDP_HEADER_SIZE;
    uint8_t saved[RUDP_HEADER_SIZE];
    std::memcpy(saved, p, sizeof saved);
    std::memcpy(p, header, RUDP_HEADER_SIZE);
    int n = rsock_send(rs->sock, p, static_cast<int>(RUDP_HEADER_SIZE) + len);
    std::memcpy(p, saved, sizeof saved);
    if (n < 0) {
        debug_print("safe_send: send failed!\n");
        return -1;
    }
    return 0;
}

void send_rst(RUDP_SOCKET* rs)
{
    const uint8_t h[RUDP_HEADER_SIZE] = {0, 0, RUDP_CODE_RST, 0};
    (void)rsock_send(rs->sock, h, sizeof h);
}
