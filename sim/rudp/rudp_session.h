// The accepting side's protocol state of one RUDP connection, without
// sockets, threads or clocks: datagrams go in through on_datagram, the
// datagrams to send come out through an RudpEmitter, and the time is passed
// in as a wrapping millisecond tick. The owner serialises every call (the
// listener holds the connection's mutex) and runs on_tick every 10 ms or so.
//
// Send side: segments of at most 1468 bytes in a window of 64, the oldest
// resent 200 ms after it last left or at once on a NAK (once per oldest).
// Receive side: a window of 64 from rx_next, out-of-order segments held,
// in-order bytes appended to a bounded stream buffer; a full buffer holds
// segments back (so they are not acknowledged) until the reader makes room.
#pragma once

#include "kolu/rudp/rudp_wire.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// True when tick t is reached at now, surviving the counter's wrap.
inline bool rudp_tick_reached(uint32_t now, uint32_t t)
{
    return static_cast<uint32_t>(now - t) < 0x7FFFFFFFu;
}

// Puts one datagram on the wire; false when it could not be handed to the
// socket (it counts as lost: the timers resend what matters).
class RudpEmitter {
public:
    virtual bool emit(const uint8_t* data, std::size_t len) = 0;

protected:
    ~RudpEmitter() = default;
};

enum class RudpEnd {
    open,            // still carrying data
    peer_reset,      // the peer sent a reset
    idle,            // nothing received for 5 s (a reset was sent)
    local_reset,     // our side ended it (a reset was sent)
    listener_closed, // the listener went away (a reset was sent)
};
const char* rudp_end_text(RudpEnd e);

struct RudpSessionStats {
    uint64_t data_in = 0;     // data datagrams received (including copies)
    uint64_t dup_in = 0;      // data outside the window or already held
    uint64_t bytes_in = 0;    // stream bytes delivered in order
    uint64_t data_out = 0;    // data datagrams sent for the first time
    uint64_t resent = 0;      // retransmissions (timer and NAK)
    uint64_t nak_resent = 0;  // of which on a NAK
    uint64_t acks_out = 0;    // header-only acknowledgements and keep-alives
    uint64_t naks_out = 0;    // packets sent with the NAK bit
    uint64_t nak_repeats = 0; // of which repeated by the tick while a gap stayed open
    uint64_t ack_repeats = 0; // acknowledgements repeated when no data followed
    uint64_t bytes_out = 0;   // stream bytes handed to the window
    uint64_t gaps = 0;        // times an in-order segment was missing
    // Waits of 150 ms or more, by cause:
    uint64_t slow_repairs = 0; // a gap filled only then: the peer's timer resent it (its retransmission on
                               // our NAK was lost, or it did not resend)
    uint64_t lost_acks = 0;    // a copy of delivered data, that long after the last new segment: the peer's
                               // timer, our acknowledgement lost
    uint64_t unreported_gaps = 0; // of the slow repairs, gaps that no NAK of ours had reported (our fault)
    uint64_t held_stalls = 0;     // segments held back that long for the reader
};

// In-order bytes waiting for the reader: a ring with one producer (the
// session's delivery, always under the owner's lock) and one consumer (the
// reading thread, which copies out without that lock, so a large read
// never holds up the processing of datagrams).
class RudpByteRing {
public:
    explicit RudpByteRing(std::size_t capacity) : buf_(capacity) {}
    std::size_t size() const
    {
        return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
    }
    bool put(const uint8_t* p, std::size_t n);
    std::size_t get(uint8_t* out, std::size_t n);

private:
    std::vector<uint8_t> buf_;
    std::atomic<std::size_t> head_{0}; // bytes taken out, ever
    std::atomic<std::size_t> tail_{0}; // bytes put in, ever
};

class RudpSession {
public:
    RudpSession(RudpEmitter& out, uint32_t now, std::size_t stream_buffer);

    // One datagram from the peer, after the handshake (any length, any
    // bytes). A connect request is answered again: it is a copy of the one
    // that opened the connection.
    void on_datagram(const uint8_t* p, std::size_t n, uint32_t now);
    // A batch of datagrams read together: the acknowledgement owed at once
    // leaves at end_batch, once, rather than from on_datagram (outside a
    // batch on_datagram sends it itself). Data sent in between carries it.
    void begin_batch() { batch_ = true; }
    void end_batch(uint32_t now);
    // Timers: retransmission, delayed and repeated acknowledgements, the
    // NAK of a gap that stays open, idle, keep-alive.
    void on_tick(uint32_t now);
    // The earliest time at which on_tick has something to do (now when it
    // is overdue); an ended session has nothing, and says now + 1000.
    uint32_t next_due(uint32_t now) const;

    // Send side. window_free() is the number of free slots; send_segment
    // takes up to 1468 bytes into one slot and sends it (requires a free
    // slot and an open session) and returns the bytes taken.
    int window_free() const { return RUDP_WINDOW - in_flight(); }
    std::size_t send_segment(const uint8_t* p, std::size_t n, uint32_t now);
    // Sends again the segments whose first transmission did not reach the
    // socket; false while some still do not.
    bool send_unsent(uint32_t now);
    bool has_unsent() const { return unsent_ > 0; }
    // For an emitter that sends later than emit() returned (in bursts): the
    // datagram d, emitted as sent, was refused by the socket after all. It
    // counts as unsent, as if emit() had failed, and so do the
    // acknowledgement and the NAK it carried.
    void refused(const uint8_t* d, std::size_t len, uint32_t now);
    bool all_acked() const { return in_flight() == 0; }

    // Receive side: bytes waiting in the stream buffer, and reading them.
    // Reading makes room for held segments; when that moves rx_next the
    // acknowledgement leaves at once so that the stalled sender resumes.
    std::size_t readable() const { return stream_.size(); }
    std::size_t read(uint8_t* buf, std::size_t n, uint32_t now);
    // The same in two steps for a reader that does not hold the owner's
    // lock: take() copies out (the one reading thread only; safe beside
    // every other call), and when held_back() says segments wait for room,
    // redeliver() under the lock moves them on.
    std::size_t take(uint8_t* buf, std::size_t n) { return stream_.get(buf, n); }
    bool held_back() const { return held_back_.load(std::memory_order_acquire); }
    void redeliver(uint32_t now);

    // Ends the session from our side with a reset (no effect once ended).
    void end(RudpEnd why);
    RudpEnd ended() const { return end_; }
    bool is_open() const { return end_ == RudpEnd::open; }

    const RudpSessionStats& stats() const { return st_; }
    // Window fields, for tests and diagnostics.
    uint8_t tx_una() const { return tx_una_; }
    uint8_t tx_next() const { return tx_next_; }
    uint8_t rx_next() const { return rx_next_; }

private:
    struct TxSlot {
        bool used = false;
        bool unsent = false;
        uint16_t len = 0;        // payload bytes
        uint32_t resend_due = 0; // when it leaves again
        uint8_t dgram[RUDP_MAX_DATAGRAM];
    };
    struct RxSlot {
        bool held = false;
        uint16_t len = 0;
        uint8_t data[RUDP_MAX_PAYLOAD];
    };

    static constexpr uint32_t SLOW_MS = 150;       // a wait this long is a stall
    static constexpr uint32_t ACK_REPEAT_MS = 3;   // an acknowledgement sent at once is repeated after
    static constexpr int NAK_REPEAT_ARRIVALS = 16; // arrivals behind a gap before its NAK is repeated

    int in_flight() const { return static_cast<uint8_t>(tx_next_ - tx_una_); }
    uint8_t code_byte() const;
    bool gap() const; // segments wait behind a missing one
    void acked(uint8_t code, uint32_t now);
    void on_data(const RUDP_HEADER& h, const uint8_t* payload, std::size_t len, uint32_t now);
    void send_ack(uint32_t now);
    void resend_oldest(uint32_t now);
    void transmit(TxSlot& s, uint8_t seq, uint32_t now);
    void take_ack(uint8_t ack);
    bool deliver();
    void arm_ack(uint32_t due);

    RudpEmitter& out_;
    RudpEnd end_ = RudpEnd::open;

    uint8_t tx_una_ = 0;  // oldest unacknowledged; == tx_next_ when none
    uint8_t tx_next_ = 0; // next new segment
    int tx_resent_ = -1;  // sequence number resent on the last NAK, -1 none
    int unsent_ = 0;      // slots whose first send failed
    uint8_t rx_next_ = 0;
    int rx_held_ = 0;
    bool gap_open_ = false;  // segments wait behind a missing one
    uint32_t gap_since_ = 0; // since when
    int ack_debt_ = 0;       // data packets received since the last ack left
    bool ack_now_ = false;   // an acknowledgement is owed at once
    bool nak_ = false;       // the next packet carries NAK
    bool batch_ = false;     // inside begin_batch .. end_batch
    int nak_rx_ = -1;        // rx_next when a NAK last left
    uint32_t nak_at_ = 0;    // and when
    int since_nak_ = 0;      // arrivals behind the gap since
    bool repeat_armed_ = false;
    uint32_t repeat_due_ = 0;
    int acked_rx_ = 0;              // rx_next named by the last acknowledgement sent
    uint32_t last_tick_ = 0;        // time of the last datagram or read
    uint32_t last_new_ = 0;         // when a new segment last arrived
    bool lost_ack_counted_ = false; // this wait for new data counted as a lost acknowledgement
    uint32_t held_since_ = 0;       // when segments began to wait for room
    uint32_t ack_due_ = 0;          // delayed ack deadline, valid when ack_armed_
    bool ack_armed_ = false;
    uint32_t keepalive_due_;
    uint32_t idle_due_;

    TxSlot tx_[RUDP_WINDOW];
    RxSlot rx_[RUDP_WINDOW];

    RudpByteRing stream_;
    // An in-order segment waits in rx_ for room in stream_.
    std::atomic<bool> held_back_{false};

    RudpSessionStats st_;
};

} // namespace sim
