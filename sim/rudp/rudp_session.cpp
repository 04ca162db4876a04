#include "sim/rudp/rudp_session.h"

#include <algorithm>
#include <cstring>

namespace sim {

const char* rudp_end_text(RudpEnd e)
{
    switch (e) {
    case RudpEnd::open:
        return "open";
    case RudpEnd::peer_reset:
        return "peer reset";
    case RudpEnd::idle:
        return "idle";
    case RudpEnd::local_reset:
        return "local reset";
    case RudpEnd::listener_closed:
        return "listener closed";
    }
    return "?";
}

RudpSession::RudpSession(RudpEmitter& out, uint32_t now, std::size_t stream_buffer)
    : out_(out), keepalive_due_(now + RUDP_KEEPALIVE_MS), idle_due_(now + RUDP_IDLE_MS),
      // A segment must always fit, or the stream could never move on.
      stream_(std::max<std::size_t>(stream_buffer, RUDP_MAX_PAYLOAD))
{
}

uint8_t RudpSession::code_byte() const
{
    return nak_ ? (RUDP_CODE_ACK | RUDP_CODE_NAK) : RUDP_CODE_ACK;
}

bool RudpSession::gap() const
{
    return rx_held_ > 0 && !rx_[rx_next_ % RUDP_WINDOW].held;
}

// A packet that carries our acknowledgement left: the debt is settled, a
// NAK is on record for this gap, and an acknowledgement sent at once is
// repeated shortly unless more data comes (with a full window a lost one
// would otherwise cost the sender's 200 ms timer).
void RudpSession::acked(uint8_t code, uint32_t now)
{
    if (code & RUDP_CODE_NAK) {
        st_.naks_out++;
        nak_rx_ = rx_next_;
        nak_at_ = now;
        since_nak_ = 0;
    }
    if (ack_now_ && rx_next_ != acked_rx_) {
        repeat_due_ = now + ACK_REPEAT_MS;
        repeat_armed_ = true;
    }
    acked_rx_ = rx_next_;
    nak_ = false;
    ack_now_ = false;
    ack_debt_ = 0;
    ack_armed_ = false;
    keepalive_due_ = now + RUDP_KEEPALIVE_MS;
}

void RudpSession::arm_ack(uint32_t due)
{
    if (!ack_armed_ || static_cast<int32_t>(due - ack_due_) < 0) {
        ack_due_ = due;
        ack_armed_ = true;
    }
}

void RudpSession::send_ack(uint32_t now)
{
    uint8_t h[RUDP_HEADER_SIZE];
    const uint8_t code = code_byte();
    rudp_header_write(h, tx_next_, rx_next_, code, tx_una_);
    if (!out_.emit(h, sizeof h)) {
        // Not on the wire: keep the debt and try again on a later tick.
        arm_ack(now + RUDP_ACK_DELAY_MS);
        return;
    }
    st_.acks_out++;
    acked(code, now);
}

// Every data packet carries the acknowledgement, so it settles the debt.
void RudpSession::transmit(TxSlot& s, uint8_t seq, uint32_t now)
{
    const uint8_t code = code_byte();
    rudp_header_write(s.dgram, seq, rx_next_, code, tx_una_);
    s.resend_due = now + RUDP_RESEND_MS;
    const bool sent = out_.emit(s.dgram, RUDP_HEADER_SIZE + s.len);
    if (!sent && !s.unsent) {
        s.unsent = true;
        unsent_++;
    } else if (sent && s.unsent) {
        s.unsent = false;
        unsent_--;
    }
    if (sent)
        acked(code, now);
}

void RudpSession::refused(const uint8_t* d, std::size_t len, uint32_t now)
{
    if (!is_open() || len < RUDP_HEADER_SIZE)
        return;
    // Its acknowledgement did not leave: owe one again (a data segment sent
    // before the delay is up carries it and settles it).
    ack_debt_ = std::max(ack_debt_, 1);
    arm_ack(now + RUDP_ACK_DELAY_MS);
    const RUDP_HEADER h = rudp_header_read(d);
    if (h.code & RUDP_CODE_NAK) {
        // Nor did its NAK: off the record, so the next tick sends it.
        st_.naks_out--;
        nak_rx_ = -1;
        nak_ = gap();
    }
    const uint8_t seq = h.seq;
    if (len == RUDP_HEADER_SIZE || static_cast<uint8_t>(seq - tx_una_) >= in_flight())
        return; // header only, or no longer in flight
    TxSlot& s = tx_[seq % RUDP_WINDOW];
    if (s.used && !s.unsent) {
        s.unsent = true;
        unsent_++;
    }
}

std::size_t RudpSession::send_segment(const uint8_t* p, std::size_t n, uint32_t now)
{
    if (!is_open() || window_free() == 0 || n == 0)
        return 0;
    const std::size_t len = std::min<std::size_t>(n, RUDP_MAX_PAYLOAD);
    const uint8_t seq = tx_next_++;
    TxSlot& s = tx_[seq % RUDP_WINDOW];
    s.used = true;
    s.unsent = false;
    s.len = static_cast<uint16_t>(len);
    std::memcpy(s.dgram + RUDP_HEADER_SIZE, p, len);
    transmit(s, seq, now);
    st_.data_out++;
    st_.bytes_out += len;
    return len;
}

bool RudpSession::send_unsent(uint32_t now)
{
    // In sequence order, stopping at the first that still fails, so the
    // peer does not see a gap that we made ourselves.
    for (uint8_t seq = tx_una_; seq != tx_next_; ++seq) {
        TxSlot& s = tx_[seq % RUDP_WINDOW];
        if (!s.unsent)
            continue;
        transmit(s, seq, now);
        if (s.unsent)
            return false;
    }
    return true;
}

void RudpSession::resend_oldest(uint32_t now)
{
    if (in_flight() == 0)
        return;
    tx_resent_ = tx_una_;
    transmit(tx_[tx_una_ % RUDP_WINDOW], tx_una_, now);
    st_.resent++;
}

// Cumulative: every segment before ack was received. An ack outside
// tx_una + 1 .. tx_next names nothing in flight and changes nothing.
void RudpSession::take_ack(uint8_t ack)
{
    const int d = static_cast<uint8_t>(ack - tx_una_);
    if (d == 0 || d > in_flight())
        return;
    // "Once per oldest" means the current oldest: a number resent a lap of
    // 256 ago must not make the next NAK for that number be ignored.
    tx_resent_ = -1;
    for (int i = 0; i < d; ++i) {
        TxSlot& s = tx_[tx_una_ % RUDP_WINDOW];
        if (s.unsent)
            unsent_--;
        s.used = false;
        s.unsent = false;
        ++tx_una_;
    }
}

bool RudpByteRing::put(const uint8_t* p, std::size_t n)
{
    const std::size_t cap = buf_.size();
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (cap - (tail - head_.load(std::memory_order_acquire)) < n)
        return false;
    const std::size_t at = tail % cap;
    const std::size_t first = std::min(n, cap - at);
    std::memcpy(buf_.data() + at, p, first);
    std::memcpy(buf_.data(), p + first, n - first);
    tail_.store(tail + n, std::memory_order_release);
    return true;
}

std::size_t RudpByteRing::get(uint8_t* out, std::size_t n)
{
    const std::size_t cap = buf_.size();
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t got = std::min(n, tail_.load(std::memory_order_acquire) - head);
    const std::size_t at = head % cap;
    const std::size_t first = std::min(got, cap - at);
    std::memcpy(out, buf_.data() + at, first);
    std::memcpy(out + first, buf_.data(), got - first);
    head_.store(head + got, std::memory_order_release);
    return got;
}

// Moves held segments from rx_next on into the stream while they fit.
bool RudpSession::deliver()
{
    bool moved = false;
    for (;;) {
        RxSlot& s = rx_[rx_next_ % RUDP_WINDOW];
        if (!s.held)
            break;
        if (!stream_.put(s.data, s.len)) {
            if (!held_back())
                held_since_ = last_tick_;
            held_back_.store(true, std::memory_order_release);
            return moved;
        }
        st_.bytes_in += s.len;
        s.held = false;
        rx_held_--;
        rx_next_++;
        moved = true;
    }
    if (held_back() && rudp_tick_reached(last_tick_, held_since_ + SLOW_MS))
        st_.held_stalls++;
    held_back_.store(false, std::memory_order_release);
    return moved;
}

std::size_t RudpSession::read(uint8_t* buf, std::size_t n, uint32_t now)
{
    const std::size_t got = take(buf, n);
    if (got > 0 && held_back())
        redeliver(now);
    return got;
}

// Segments held back for lack of room were not acknowledged; tell the
// sender at once instead of letting it wait for its 200 ms timer.
void RudpSession::redeliver(uint32_t now)
{
    last_tick_ = now;
    if (deliver() && is_open()) {
        ack_now_ = true;
        send_ack(now);
    }
}

void RudpSession::on_datagram(const uint8_t* p, std::size_t n, uint32_t now)
{
    if (!is_open() || n < RUDP_HEADER_SIZE || n > RUDP_MAX_DATAGRAM)
        return;
    const RUDP_HEADER h = rudp_header_read(p);
    if (h.code == RUDP_CODE_RST) {
        end_ = RudpEnd::peer_reset;
        return;
    }
    if (h.code == RUDP_CODE_SYN) {
        // A copy of the request that opened the connection: answer again,
        // with the window's real state so that the reply, which the peer
        // takes as an acknowledgement, is a true one.
        uint8_t reply[RUDP_HEADER_SIZE];
        rudp_header_write(reply, tx_next_, rx_next_, RUDP_CODE_SYN_ACK, tx_una_);
        out_.emit(reply, sizeof reply);
        return;
    }
    idle_due_ = now + RUDP_IDLE_MS;

    if (n > RUDP_HEADER_SIZE)
        on_data(h, p + RUDP_HEADER_SIZE, n - RUDP_HEADER_SIZE, now);

    take_ack(h.ack);
    if ((h.code & RUDP_CODE_NAK) && in_flight() > 0 && tx_resent_ != tx_una_) {
        resend_oldest(now);
        st_.nak_resent++;
    }
    // Outside a batch the acknowledgement owed at once leaves now; inside
    // one it leaves once, at its end (end_batch).
    if (ack_now_ && !batch_)
        send_ack(now);
    else if (ack_debt_ > 0)
        arm_ack(now + RUDP_ACK_DELAY_MS);
}

// Acknowledgements owed at once: 20 packets, a gap seen, a gap filled, the
// peer's ACK_NOW. A gap is reported with one NAK, repeated only after 16
// more arrivals behind it or by the tick (on_tick), not on every packet
// out of order: the peer resends once per oldest segment anyway.
void RudpSession::on_data(const RUDP_HEADER& h, const uint8_t* payload, std::size_t len, uint32_t now)
{
    st_.data_in++;
    last_tick_ = now;
    const bool in_win = rudp_in_window(h.seq, rx_next_, RUDP_WINDOW);
    if (!in_win) {
        // Already delivered: our acknowledgement was probably lost. Long
        // after the last new segment it is the peer's timer that sent it.
        st_.dup_in++;
        if (rudp_tick_reached(now, last_new_ + SLOW_MS) && !lost_ack_counted_) {
            st_.lost_acks++;
            lost_ack_counted_ = true; // once per wait
        }
        ack_debt_++;
        arm_ack(now + RUDP_ACK_DUP_MS);
        return;
    }
    if (h.seq != rx_next_) {
        if (nak_rx_ != rx_next_ || ++since_nak_ >= NAK_REPEAT_ARRIVALS)
            nak_ = ack_now_ = true; // a gap: reported once, then now and then
    } else if (rx_held_ > 0) {
        ack_now_ = true; // fills a gap
    }
    if (++ack_debt_ >= RUDP_ACK_DEBT_NOW)
        ack_now_ = true;
    if (h.seq == rx_next_ && rx_held_ == 0 && !held_back() && !(h.code & RUDP_CODE_ACK_NOW) &&
        stream_.put(payload, len)) {
        // The common case, in order with nothing held: straight into the
        // stream, without the copy into the window.
        st_.bytes_in += len;
        rx_next_++;
        last_new_ = now;
        lost_ack_counted_ = false;
        repeat_armed_ = false;
        return;
    }
    RxSlot& s = rx_[h.seq % RUDP_WINDOW];
    if (!s.held) {
        s.len = static_cast<uint16_t>(len);
        std::memcpy(s.data, payload, s.len);
        s.held = true;
        rx_held_++;
        last_new_ = now;
        lost_ack_counted_ = false;
        repeat_armed_ = false; // the acknowledgement of this one supersedes it
    } else {
        st_.dup_in++;
    }
    if (h.code & RUDP_CODE_ACK_NOW) {
        // Acknowledged at once as a plain acknowledgement; a gap it shows
        // is reported by the next tick.
        ack_now_ = true;
        nak_ = false;
    }
    const bool had_gap = gap_open_;
    const bool naked = nak_rx_ == rx_next_;
    const bool moved = deliver();
    // A filled gap with another behind it: the same acknowledgement asks
    // for the next missing segment, which is the peer's oldest once it
    // has taken this acknowledgement.
    if (moved && gap())
        nak_ = true;
    // Diagnostics of loss repair: a gap is open while segments wait
    // behind a missing one.
    gap_open_ = gap();
    if (had_gap && moved && rudp_tick_reached(now, gap_since_ + SLOW_MS)) {
        st_.slow_repairs++;
        if (!naked)
            st_.unreported_gaps++;
    }
    if (gap_open_ && (!had_gap || moved)) {
        gap_since_ = now;
        st_.gaps++;
    }
}

void RudpSession::end_batch(uint32_t now)
{
    batch_ = false;
    if (ack_now_ && is_open())
        send_ack(now);
}

void RudpSession::on_tick(uint32_t now)
{
    if (!is_open())
        return;
    if (in_flight() > 0 && rudp_tick_reached(now, tx_[tx_una_ % RUDP_WINDOW].resend_due))
        resend_oldest(now);
    if (unsent_ > 0)
        send_unsent(now);
    if (ack_armed_ && rudp_tick_reached(now, ack_due_)) {
        if (ack_debt_ > 0)
            send_ack(now);
        else
            ack_armed_ = false;
    }
    if (gap() && (nak_rx_ != rx_next_ || rudp_tick_reached(now, nak_at_ + RUDP_TICK_MS))) {
        // The NAK again: it, or the peer's retransmission, may have been lost.
        nak_ = true;
        send_ack(now);
        st_.nak_repeats++;
    }
    if (repeat_armed_ && rudp_tick_reached(now, repeat_due_)) {
        repeat_armed_ = false;
        nak_ = gap();
        send_ack(now);
        st_.ack_repeats++;
    }
    if (rudp_tick_reached(now, idle_due_)) {
        end(RudpEnd::idle);
        return;
    }
    if (rudp_tick_reached(now, keepalive_due_)) {
        send_ack(now);
        keepalive_due_ = now + RUDP_KEEPALIVE_NEXT_MS;
    }
}

namespace {

uint32_t earlier(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) < 0 ? a : b;
}

} // namespace

uint32_t RudpSession::next_due(uint32_t now) const
{
    if (!is_open())
        return now + 1000;
    if (unsent_ > 0)
        return now;
    uint32_t due = earlier(idle_due_, keepalive_due_);
    if (in_flight() > 0)
        due = earlier(due, tx_[tx_una_ % RUDP_WINDOW].resend_due);
    if (ack_armed_ && ack_debt_ > 0)
        due = earlier(due, ack_due_);
    if (gap())
        due = nak_rx_ != rx_next_ ? now : earlier(due, nak_at_ + RUDP_TICK_MS);
    if (repeat_armed_)
        due = earlier(due, repeat_due_);
    return rudp_tick_reached(now, due) ? now : due;
}

void RudpSession::end(RudpEnd why)
{
    if (!is_open())
        return;
    const uint8_t rst[RUDP_HEADER_SIZE] = {0, 0, RUDP_CODE_RST, 0};
    out_.emit(rst, sizeof rst);
    end_ = why;
}

} // namespace sim
