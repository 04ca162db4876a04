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
    return ack_debt_ >= RUDP_ACK_DEBT_NAK ? (RUDP_CODE_ACK | RUDP_CODE_NAK) : RUDP_CODE_ACK;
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
    if (code & RUDP_CODE_NAK)
        st_.naks_out++;
    ack_debt_ = 0;
    ack_armed_ = false;
    keepalive_due_ = now + RUDP_KEEPALIVE_MS;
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
    if (!sent)
        return;
    if (code & RUDP_CODE_NAK)
        st_.naks_out++;
    ack_debt_ = 0;
    ack_armed_ = false;
    keepalive_due_ = now + RUDP_KEEPALIVE_MS;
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
            held_back_.store(true, std::memory_order_release);
            return moved;
        }
        st_.bytes_in += s.len;
        s.held = false;
        rx_held_--;
        rx_next_++;
        moved = true;
    }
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
    if (deliver() && is_open())
        send_ack(now);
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

    if (n > RUDP_HEADER_SIZE) {
        st_.data_in++;
        const bool in_win = rudp_in_window(h.seq, rx_next_, RUDP_WINDOW);
        if (h.seq != rx_next_) {
            if (in_win)
                ack_debt_ = RUDP_ACK_DEBT_GAP; // a gap: the next packet carries NAK
        } else if (rx_held_ > 0 && ack_debt_ < RUDP_ACK_DEBT_NOW) {
            ack_debt_ = RUDP_ACK_DEBT_NOW; // fills a gap: acknowledge at once
        }
        ack_debt_++;
        if (in_win) {
            RxSlot& s = rx_[h.seq % RUDP_WINDOW];
            if (!s.held) {
                s.len = static_cast<uint16_t>(n - RUDP_HEADER_SIZE);
                std::memcpy(s.data, p + RUDP_HEADER_SIZE, s.len);
                s.held = true;
                rx_held_++;
            } else {
                st_.dup_in++;
            }
            if (h.code & RUDP_CODE_ACK_NOW)
                ack_debt_ = RUDP_ACK_DEBT_NOW;
            const bool had_gap = gap_open_;
            const bool moved = deliver();
            // Diagnostics of loss repair: a gap is open while segments wait
            // behind a missing one.
            gap_open_ = rx_held_ > 0 && !held_back();
            if (had_gap && moved && rudp_tick_reached(now, gap_since_ + 150))
                st_.slow_repairs++;
            if (gap_open_ && (!had_gap || moved)) {
                gap_since_ = now;
                st_.gaps++;
            }
        } else {
            // Already delivered: our acknowledgement was probably lost.
            st_.dup_in++;
            arm_ack(now + RUDP_ACK_DUP_MS);
        }
    }

    take_ack(h.ack);
    if ((h.code & RUDP_CODE_NAK) && in_flight() > 0 && tx_resent_ != tx_una_) {
        resend_oldest(now);
        st_.nak_resent++;
    }
    // Delayed acknowledgement: a lone packet is acknowledged within 10 ms,
    // not only by the next keep-alive.
    if (ack_debt_ >= RUDP_ACK_DEBT_NOW)
        send_ack(now);
    else if (ack_debt_ > 0)
        arm_ack(now + RUDP_ACK_DELAY_MS);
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
