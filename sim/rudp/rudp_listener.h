// The simulator's RUDP accepting side: one UDP socket on a port, one
// connection per peer address, each an ordered byte stream in both
// directions (window 64, cumulative acknowledgements, NAK on a gap,
// retransmission of the oldest segment after 200 ms, keep-alive 2.5 s, idle
// time-out 5 s, reset).
//
// Threads. The listener runs one thread that alone reads the socket: it
// hands each datagram to its connection, answers connect requests and runs
// every connection's timers each 10 ms. A connection may be served on that
// thread itself (serve_inline, post): a data port's one tunnel then goes
// from the socket to the device model and back without a thread hand-over. Device models use a connection
// from their own threads: send() and recv() block the calling thread only (a full window or an empty stream),
// never the listener thread, and any number of connections are served at once. One thread at a time sends and
// one receives on a connection.
//
//   auto lis = sim::RudpListener::open({.port = 0});
//   auto conn = lis->accept(5000);          // or a callback in open()
//   conn->recv(buf, 20); conn->send(reply, n);
//
// Datagrams of any length and content are safe: shorter than 4 bytes or
// longer than 1472 they are counted and dropped; a datagram from an unknown
// peer opens a connection only when its code byte is exactly 0x02, any
// other (except a reset) is answered with a reset so that a peer that we
// forgot learns it at once.
#pragma once

#include "sim/rudp/rudp_session.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace sim {

struct RudpCore;

// One accepted connection. Handles stay valid after the connection ended
// and after the listener went away; every call then fails at once.
class RudpConnection {
public:
    ~RudpConnection();
    RudpConnection(const RudpConnection&) = delete;
    RudpConnection& operator=(const RudpConnection&) = delete;

    // Appends len bytes to the outgoing stream; blocks while the window is
    // full. 0 when every byte was handed to the socket (not when
    // acknowledged, see flush), -1 once the connection has ended.
    int send(const void* data, std::size_t len);
    // Exactly len bytes of the incoming stream: len, or -1 when the
    // connection ends before they have all arrived.
    long recv(void* buf, std::size_t len);
    // What is there, up to max bytes, waiting at most timeout_ms (-1: no
    // limit) for the first: the count, 0 on time-out, -1 when the
    // connection has ended and nothing is left to read.
    long recv_some(void* buf, std::size_t max, int timeout_ms);
    // Serving on the listener thread, for a port whose one connection is
    // served by a model that answers at once: fn runs on the listener
    // thread, with no lock held, once soon after this call and then after
    // every batch of datagrams for the connection (data or
    // acknowledgements). It reads with recv_some(..., 0) and answers with
    // post(); it must not block. Set once, from any thread; a connection
    // served so has no other reader.
    using ServeFn = std::function<void(RudpConnection&)>;
    void serve_inline(ServeFn fn);
    // Appends head and body to the outgoing stream without blocking: what
    // does not fit the window waits in a queue that the acknowledgements
    // drain (on the listener thread). 0, or -1 once the connection has
    // ended. Any thread; not mixed with send() on one connection.
    int post(const void* head, std::size_t head_len, const void* body = nullptr, std::size_t body_len = 0);
    // Bytes posted that wait for room in the window.
    std::size_t queued() const;
    // Waits until everything sent or posted has been acknowledged: true,
    // or false on time-out or end.
    bool flush(int timeout_ms);
    // Ends the connection with a reset to the peer (the "reset a tunnel"
    // fault, and the normal way for a device model to close).
    void reset();
    // Waits for the end (peer reset, idle time-out, reset, listener gone).
    bool wait_ended(int timeout_ms);
    bool is_open() const;
    RudpEnd end_reason() const;

    sockaddr_in peer() const;
    std::string peer_text() const; // "a.b.c.d:port"
    RudpSessionStats stats() const;

private:
    friend class RudpListener;
    struct Impl;
    explicit RudpConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

using RudpConnPtr = std::shared_ptr<RudpConnection>;

struct RudpListenerOptions {
    std::string bind_address = "127.0.0.1";
    uint16_t port = 0; // 0: any free port, see RudpListener::port()
    // In-order bytes a connection keeps for its reader; when full, further
    // segments are not acknowledged until the reader makes room.
    std::size_t stream_buffer = 1u << 20;
    // Socket buffers, shared by every connection of the port.
    int rcvbuf = 8 << 20;
    int sndbuf = 4 << 20;
};

// Faults applied to the port's datagrams (every connection), decided by a
// generator seeded with seed, so a run can be repeated.
struct RudpFaults {
    double drop_in = 0;        // probability that a received datagram is ignored
    double drop_out = 0;       // probability that a datagram is not sent
    uint32_t delay_in_ms = 0;  // received datagrams are processed this much later
    uint32_t delay_out_ms = 0; // datagrams leave this much later
    bool silent = false;       // ignore everything and send nothing
    uint32_t seed = 1;
};

struct RudpListenerStats {
    uint64_t datagrams_in = 0;
    uint64_t datagrams_out = 0;
    uint64_t short_in = 0;    // fewer than 4 bytes
    uint64_t oversize_in = 0; // more than 1472 bytes
    uint64_t strays = 0;      // not a connect request, from an unknown peer
    uint64_t accepted = 0;
    uint64_t dropped_in = 0; // by the faults
    uint64_t dropped_out = 0;
    uint64_t send_failed = 0; // the socket refused a datagram
};

class RudpListener {
public:
    // Called on the listener thread for each new connection; it must not
    // block (hand the connection to a thread of its own).
    using AcceptFn = std::function<void(RudpConnPtr)>;

    // Binds the socket and starts the thread; nullptr (with a debug line)
    // when the address cannot be bound. Without on_accept, new connections
    // queue for accept().
    static std::unique_ptr<RudpListener> open(const RudpListenerOptions& opt, AcceptFn on_accept = {});
    // Resets every open connection and stops the thread.
    ~RudpListener();
    RudpListener(const RudpListener&) = delete;
    RudpListener& operator=(const RudpListener&) = delete;

    uint16_t port() const;
    // The next queued connection, waiting at most timeout_ms; nullptr on
    // time-out (or when a callback takes the connections).
    RudpConnPtr accept(int timeout_ms);
    void set_faults(const RudpFaults& f);
    // Test seam: while on, the socket refuses every datagram as a full
    // send buffer does (EAGAIN).
    void refuse_sends(bool on);
    // The open connections, oldest first.
    std::vector<RudpConnPtr> connections() const;
    RudpListenerStats stats() const;
    // CPU seconds used by the listener thread so far.
    double thread_cpu_seconds() const;

private:
    struct Impl;
    explicit RudpListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace sim
