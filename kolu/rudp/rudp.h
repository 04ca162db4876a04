// RUDP: the library's reliable transport over UDP, connecting side.
//
// A connection carries an ordered, loss-free byte stream each way between
// the library and one UDP port of a server. The wire format and the
// protocol's constants are in rudp_wire.h.
//
// Users (the device tunnel) call rudp_connect, rudp_send_ex, rudp_recv,
// rudp_stop and rudp_free, and treat RUDP_SOCKET as opaque. The record and
// the internal operations below are declared here so that tests and the
// fuzz target can drive the protocol logic with their own clock.
#pragma once

#include "kolu/core/dlist.h"
#include "kolu/platform/sock.h"
#include "kolu/rudp/os.h"
#include "kolu/rudp/os_spin.h"
#include "kolu/rudp/rudp_wire.h"

#include <atomic>
#include <cstdint>

// Transport start and end: the socket library, the connection set and the
// transport thread that serves every connection's timers.
int rudp_init();
void rudp_cleanup();

struct RUDP_SOCKET;

// Opens a connection to ip (IPv4, network byte order) and port (host byte
// order): sends the connect request and waits up to 5 s for the reply.
// Returns the connection, or nullptr (also when a connection to the same
// address and port is open already).
RUDP_SOCKET* rudp_connect(uint32_t ip, uint16_t port);
// Hands len bytes to the connection; waits for window slots without
// time-out. 0 once every byte was sent (not acknowledged), -1 on failure.
int rudp_send_ex(RUDP_SOCKET* rs, const void* data, int len);
// Copies exactly len bytes of the stream into buf, reading the socket as
// needed. len, or -1 on failure (stopped, reset by the peer, socket error).
int rudp_recv(RUDP_SOCKET* rs, void* buf, int len);
// Ends the connection: one reset to the peer, wakes a waiting sender and a
// blocked receiver. Any number of calls, from any thread. The socket is shut
// down here and closed by rudp_free.
void rudp_stop(RUDP_SOCKET* rs);
// Releases the connection, after rudp_stop and after its sending and
// receiving threads have left it.
void rudp_free(RUDP_SOCKET* rs);

// ---- Transport internals ----

// One send-window slot.
struct RUDP_TX_SLOT {
    int32_t len;         // payload bytes of the segment
    uint8_t* data;       // the payload inside its message buffer; nullptr: free
    int32_t owns_buffer; // releasing this slot releases the message buffer
    uint32_t resend_due; // next retransmission; 0 when free
    uint8_t* buffer;     // the message buffer (start of the allocation)
    // The segment's sequence number. The acknowledgement walk starts at
    // tx_una 255, one before segment 0, so with 64 segments in flight slot
    // 63 already holds segment 63 when the walk passes 255: a slot is
    // released only when it holds the very number being acknowledged.
    uint8_t seq;
};

// One receive entry: a datagram as received.
struct RUDP_RX_ENTRY {
    dlist link;
    int32_t off; // read position in buf (4, behind the header, when delivered)
    int32_t len; // datagram length including the header
    uint8_t buf[RUDP_MAX_DATAGRAM];
};

struct RUDP_SOCKET {
    dlist link; // membership in rs_list
    int32_t owner;
    std::atomic<int32_t> stopped; // set once by rudp_stop, never cleared
    sock_t sock;
    uint32_t ip;   // network byte order
    uint16_t port; // network byte order
    RUDP_TX_SLOT tx_win[RUDP_WINDOW];
    RUDP_RX_ENTRY* rx_win[RUDP_WINDOW];
    uint8_t tx_una;    // oldest unacknowledged sequence number
    uint8_t tx_next;   // next data segment's number
    uint8_t tx_resent; // the number retransmitted last
    uint8_t rx_next;   // next number expected in order
    uint8_t rx_end;    // rx_next + 64
    int32_t ack_debt;  // data packets received since an acknowledgement left
    int32_t rx_held;   // out-of-order entries held in rx_win
    uint32_t ack_due;  // delayed acknowledgement; 0: not armed
    os_handle lock;    // window fields and every transmission
    os_handle tx_sema; // free tx_win slots
    dlist rx_q;        // delivered entries not yet read (receiving thread only)
    dlist rx_q_free;   // free entries (receiving thread only)
    dlist rx_pending;  // received, not yet processed (receiving thread only)
    SPIN_RULE rx_spin; // its look before sleeping in the socket (receiving thread only)
    RUDP_RX_ENTRY* rx_win_entry_pool;
    std::atomic<int32_t> sending; // a rudp_send_ex call is in progress
    std::atomic<uint32_t> idle_due;
    uint32_t keepalive_due;
};

// The connection set, in order of connection, and its lock.
extern dlist rs_list;
extern os_handle rs_lock;

// Test hook: a step of rudp_connect after the server's reply fails as if
// the system had refused it. 0 (none) outside tests.
inline constexpr int RUDP_FAULT_RX_POOL = 1;    // the receive entries are not allocated
inline constexpr int RUDP_FAULT_RECV_SLICE = 2; // the receive time-out cannot be set
extern std::atomic<int> rudp_connect_fault;

int do_connect(RUDP_SOCKET* rs, uint32_t timeout_ms);
// Sets up a connection whose handshake is done: windows, lock, semaphore,
// receive entries and timers from now.
int rudp_setup(RUDP_SOCKET* rs, uint32_t now);
// Bytes received, 0 on time-out, -1 on error. A datagram longer than size
// is cut to size.
int recv_with_timeout(uint32_t ms, sock_t s, void* buf, int size, sockaddr_in* from);

// Adds rs to the set; -1 (and the set unchanged) when its key is present.
int rs_add(RUDP_SOCKET* rs);
RUDP_SOCKET* rs_find(int32_t owner, uint32_t ip, uint16_t port);
void rs_remove(RUDP_SOCKET* rs);

// Emission routines, called with the connection's lock held.
int send_ack(RUDP_SOCKET* rs, uint32_t now);
int safe_send(const uint8_t* header, uint8_t* payload, int len, RUDP_SOCKET* rs);
int resend_oldest(RUDP_SOCKET* rs, uint32_t now);
void send_rst(RUDP_SOCKET* rs);
// rudp_stop for a caller that holds the connection's lock (the idle
// time-out in rudp_tick).
void rudp_stop_locked(RUDP_SOCKET* rs);

// The end of a successful rudp_send_ex: clears `sending` and sends the
// acknowledgement owed for data that arrived while the message's packets
// were leaving (they carried what was owed before).
void rudp_send_done(RUDP_SOCKET* rs, uint32_t now);

// Receives the datagrams waiting (at least one) and processes them in
// order: 0, or -1 on a receive error, a short datagram or a reset (the
// datagrams behind that one are processed by the next call).
int recv_to_rx_q(RUDP_SOCKET* rs);
// Processes the datagram in e, which the caller took from rx_q_free and
// filled (e->len bytes, at most 1472, or a negative receive result). The
// entry ends up in rx_win, rx_q or back in rx_q_free.
int rudp_input(RUDP_SOCKET* rs, RUDP_RX_ENTRY* e, uint32_t now);
// rudp_input of a datagram held by the caller, as if the socket had
// delivered it (tests and fuzzing). A datagram longer than 1472 bytes is
// dropped, as the socket path drops it.
int rudp_input_datagram(RUDP_SOCKET* rs, const void* data, int len, uint32_t now);
int rx_q_read(RUDP_SOCKET* rs, uint8_t* buf, int wanted);

// One timer round of a connection: retransmission, delayed
// acknowledgement, idle time-out, keep-alive.
void rudp_tick(RUDP_SOCKET* rs, uint32_t now);
void rudp_thread(void* arg);
