// RUDP data transfer: sending inside the window, receiving in order,
// acknowledgements, retransmission, and the transport thread's timers.
//
// The protocol logic (rudp_input, rudp_tick) takes the time as an argument
// and makes no call besides the socket sends, so tests and the fuzz target
// drive it with a clock of their own.
#include "kolu/platform/debug.h"
#include "kolu/rudp/rudp.h"
#include "kolu/rudp/rudp_sock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Datagrams taken from the socket by one receive call and processed under
// one acquisition of the lock.
constexpr int RUDP_RECV_BATCH = 16;

// Deadline ms after now for a timer whose 0 means "not armed": a deadline
// that falls on tick 0 when the counter wraps moves to tick 1.
uint32_t armed_at(uint32_t now, uint32_t ms)
{
    uint32_t t = now + ms;
    return t ? t : 1;
}

uint8_t ack_code(const RUDP_SOCKET* rs)
{
    return rs->ack_debt >= RUDP_ACK_DEBT_NAK ? (RUDP_CODE_ACK | RUDP_CODE_NAK) : RUDP_CODE_ACK;
}

RUDP_TX_SLOT* slot_holding(RUDP_SOCKET* rs, uint8_t seq)
{
    RUDP_TX_SLOT* slot = &rs->tx_win[seq % RUDP_WINDOW];
    return slot->data && slot->seq == seq ? slot : nullptr;
}

// The oldest segment in flight and its number, or nullptr. Normally that is
// tx_una. Until the first acknowledgement arrives tx_una is 255, one before
// segment 0, and no slot holds it; the oldest is then the segment after it,
// so a lost first segment is retransmitted without waiting for the peer to
// speak.
RUDP_TX_SLOT* oldest_slot(RUDP_SOCKET* rs, uint8_t* seq)
{
    const int in_flight = static_cast<uint8_t>(rs->tx_next - rs->tx_una);
    for (int i = 0; i < 2; ++i) {
        uint8_t s = static_cast<uint8_t>(rs->tx_una + i);
        if (!rudp_in_window(s, rs->tx_una, in_flight))
            break;
        if (RUDP_TX_SLOT* slot = slot_holding(rs, s)) {
            *seq = s;
            return slot;
        }
    }
    return nullptr;
}

// Empties a slot; the caller gives it back to the sender through tx_sema.
void release_slot(RUDP_TX_SLOT* slot)
{
    if (slot->owns_buffer)
        std::free(slot->buffer);
    slot->data = nullptr;
    slot->owns_buffer = 0;
    slot->resend_due = 0;
}

// rudp_send_ex gives up on a message. Segments of it that are already in
// the window still refer to its buffer, and retransmission may read them
// until they are acknowledged; the latest of them is acknowledged last, so
// it takes the buffer over. Only a buffer that no slot refers to any more is
// released here.
int give_up(RUDP_SOCKET* rs, uint8_t* buf, RUDP_TX_SLOT* last)
{
    os_mutex_lock(rs->lock);
    bool referred = last && last->data && last->buffer == buf;
    if (referred)
        last->owns_buffer = 1;
    os_mutex_unlock(rs->lock);
    if (!referred)
        std::free(buf);
    rs->sending = 0;
    return -1;
}

RUDP_RX_ENTRY* take_free_entry(RUDP_SOCKET* rs)
{
    dlist* n = dlist_first(&rs->rx_q_free);
    if (!n) {
        debug_print("recv_to_rx_q: rx_q_free is empty!\n");
        return nullptr;
    }
    dlist_remove(n);
    return dlist_entry(n, RUDP_RX_ENTRY, link);
}

// Datagrams longer than the largest packet are not packets of this protocol:
// truncated, they would put the wrong bytes into the stream. They are
// dropped and reception goes on.
void drop_too_long()
{
    debug_print("recv_to_rx_q: datagram too long!\n");
}

// A datagram that ends the read: shorter than a header (or a receive
// error), or a reset. Logged and its entry given back; 0 for any other.
int refuse_datagram(RUDP_SOCKET* rs, RUDP_RX_ENTRY* e)
{
    if (e->len < static_cast<int>(RUDP_HEADER_SIZE)) {
        debug_print("recv_to_rx_q: recv error! buf_len=%d\n", e->len);
    } else if (e->buf[2] == RUDP_CODE_RST) {
        // The owner decides what a reset means; the connection stays open.
        debug_print("recv_to_rx_q: receive RUDP_CODE_RST\n");
    } else {
        return 0;
    }
    dlist_add_tail(&rs->rx_q_free, &e->link);
    return -1;
}

// The datagram in e (a packet, not a reset), with the connection's lock
// held: data into the receive window, the acknowledgement owed, the peer's
// acknowledgement and NAK. Slots freed go to *freed, for the caller to give
// back after the unlock. True when e is now held in rx_win or rx_q.
bool input_locked(RUDP_SOCKET* rs, RUDP_RX_ENTRY* e, uint32_t now, int32_t* freed)
{
    const RUDP_HEADER h = rudp_header_read(e->buf);
    bool held = false;
    if (e->len > static_cast<int>(RUDP_HEADER_SIZE)) {
        const bool in_window = rudp_in_window(h.seq, rs->rx_next, RUDP_WINDOW);
        if (h.seq != rs->rx_next) {
            if (in_window) {
                // A gap: an earlier segment is missing. The next packet
                // carries the NAK.
                rs->ack_debt = RUDP_ACK_DEBT_GAP;
            } else if (rs->ack_due != 0 && static_cast<int32_t>(rs->ack_due - (now + RUDP_ACK_DUP_MS)) > 0) {
                // A duplicate: the peer may have missed our acknowledgement.
                rs->ack_due = armed_at(now, RUDP_ACK_DUP_MS);
            }
        } else if (rs->rx_held != 0 && rs->ack_debt < RUDP_ACK_DEBT_NOW) {
            // The segment fills a gap: acknowledge at once.
            rs->ack_debt = RUDP_ACK_DEBT_NOW;
        }
        rs->ack_debt++;
        if (in_window) {
            RUDP_RX_ENTRY*& slot = rs->rx_win[h.seq % RUDP_WINDOW];
            if (!slot) {
                slot = e;
                rs->rx_held++;
                held = true;
            }
            if (h.code & RUDP_CODE_ACK_NOW)
                rs->ack_debt = RUDP_ACK_DEBT_NOW;
            while (RUDP_RX_ENTRY* next = rs->rx_win[rs->rx_next % RUDP_WINDOW]) {
                next->off = RUDP_HEADER_SIZE;
                dlist_add_tail(&rs->rx_q, &next->link);
                rs->rx_win[rs->rx_next % RUDP_WINDOW] = nullptr;
                rs->rx_next++;
                rs->rx_end++;
                rs->rx_held--;
            }
        }
    }
    // While a message is being sent its data packets carry the
    // acknowledgement instead.
    if (rs->ack_debt >= RUDP_ACK_DEBT_NOW && !rs->sending)
        send_ack(rs, now);

    // Cumulative acknowledgement: every segment before h.ack was received.
    // The slots freed by one acknowledgement go back in one release: a
    // sender waiting for the window is woken once, not once per slot.
    const uint8_t a = static_cast<uint8_t>(h.ack - 1);
    const int32_t freed_before = *freed;
    while (rudp_in_window(a, rs->tx_una, static_cast<uint8_t>(rs->tx_next - rs->tx_una))) {
        if (RUDP_TX_SLOT* slot = slot_holding(rs, rs->tx_una)) {
            release_slot(slot);
            ++*freed;
        }
        rs->tx_una++;
    }
    // Once the oldest segment is acknowledged, the new oldest has not been
    // resent yet, even when it carries the number resent last (256 segments
    // ago): a number that is no oldest candidate (the oldest is tx_una, or
    // tx_una + 1 before the first acknowledgement) lets its NAK through.
    if (*freed != freed_before)
        rs->tx_resent = static_cast<uint8_t>(rs->tx_una - 1);

    // Fast retransmission, once per oldest segment.
    uint8_t oldest;
    if ((h.code & RUDP_CODE_NAK) && oldest_slot(rs, &oldest) && rs->tx_resent != oldest)
        resend_oldest(rs, now);
    return held;
}

// Receives what the socket has for the connection, at least one datagram,
// into free entries, which go to rx_pending in order of arrival. -1 when no
// entry is free.
int receive_batch(RUDP_SOCKET* rs)
{
    RUDP_RX_ENTRY* es[RUDP_RECV_BATCH];
    uint8_t* bufs[RUDP_RECV_BATCH];
    int lens[RUDP_RECV_BATCH];
    int n = 0;
    for (dlist* d = rs->rx_q_free.next; d != &rs->rx_q_free && n < RUDP_RECV_BATCH; d = d->next) {
        es[n] = dlist_entry(d, RUDP_RX_ENTRY, link);
        bufs[n] = es[n]->buf;
        ++n;
    }
    if (n == 0) {
        debug_print("recv_to_rx_q: rx_q_free is empty!\n");
        return -1;
    }
    for (;;) {
        int got = rsock_recv_batch(rs->sock, bufs, RUDP_MAX_DATAGRAM, lens, n, &rs->rx_spin, rs->stopped);
        if (got == RSOCK_TIMEOUT) {
            // The receive slice ran out: wait on unless the connection
            // was stopped meanwhile.
            if (!rs->stopped)
                continue;
            got = RSOCK_ERROR;
        }
        if (got < 0) {
            lens[0] = got;
            got = 1;
        }
        bool kept = false;
        for (int i = 0; i < got; ++i) {
            int len = lens[i];
            if (len > RUDP_MAX_DATAGRAM) {
                drop_too_long(); // its entry stays free
                continue;
            }
            // A shut-down socket reports 0 bytes on some platforms: after a
            // stop that is the end of the socket, not a datagram.
            if (len < static_cast<int>(RUDP_HEADER_SIZE) && rs->stopped)
                len = RSOCK_ERROR;
            es[i]->len = len;
            dlist_remove(&es[i]->link);
            dlist_add_tail(&rs->rx_pending, &es[i]->link);
            kept = true;
        }
        if (kept)
            return 0;
    }
}

// Processes the received datagrams in order under one acquisition of the
// lock, up to the first that ends the read; those behind it stay pending
// for the next call, as if they had not been received yet.
int input_pending(RUDP_SOCKET* rs, uint32_t now)
{
    bool locked = false;
    int32_t freed = 0;
    RUDP_RX_ENTRY* refused = nullptr;
    while (dlist* d = dlist_first(&rs->rx_pending)) {
        RUDP_RX_ENTRY* e = dlist_entry(d, RUDP_RX_ENTRY, link);
        dlist_remove(d);
        if (e->len < static_cast<int>(RUDP_HEADER_SIZE) || e->buf[2] == RUDP_CODE_RST) {
            refused = e;
            break;
        }
        rs->idle_due = now + RUDP_IDLE_MS;
        if (!locked) {
            os_mutex_lock(rs->lock);
            locked = true;
        }
        if (!input_locked(rs, e, now, &freed))
            dlist_add_tail(&rs->rx_q_free, &e->link);
    }
    if (locked)
        os_mutex_unlock(rs->lock);
    if (freed != 0)
        os_sema_release_n(rs->tx_sema, freed);
    return refused ? refuse_datagram(rs, refused) : 0;
}

} // namespace

int rudp_send_ex(RUDP_SOCKET* rs, const void* data, int len)
{
    if (len <= 0)
        return len == 0 ? 0 : -1;
    // Tested before the wait as well: on a stopped connection whose window
    // is full nothing would ever free a slot.
    if (rs->stopped) {
        debug_print("rudp_send_ex: stopped!\n");
        return -1;
    }
    auto* buf = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(len) + RUDP_HEADER_SIZE));
    if (!buf) {
        debug_print("rudp_send_ex: malloc failed!\n");
        return -1;
    }
    std::memcpy(buf + RUDP_HEADER_SIZE, data, static_cast<std::size_t>(len));
    rs->sending = 1;

    RUDP_TX_SLOT* last = nullptr; // slot of this message's latest segment
    int off = 0;
    while (off < len) {
        if (os_sema_wait(rs->tx_sema) != 0) {
            debug_print("rudp_send_ex: timeout!\n");
            return give_up(rs, buf, last);
        }
        if (rs->stopped) {
            debug_print("rudp_send_ex: stopped!\n");
            return give_up(rs, buf, last);
        }
        os_mutex_lock(rs->lock);
        uint32_t now = os_tick_ms();
        int remain = len - off;
        int seg = std::min(remain, RUDP_MAX_PAYLOAD);
        RUDP_TX_SLOT* slot = &rs->tx_win[rs->tx_next % RUDP_WINDOW];
        slot->len = seg;
        slot->data = buf + RUDP_HEADER_SIZE + off;
        slot->owns_buffer = remain <= RUDP_MAX_PAYLOAD ? 1 : 0;
        slot->resend_due = armed_at(now, RUDP_RESEND_MS);
        slot->buffer = buf;
        slot->seq = rs->tx_next;
        last = slot;

        uint8_t h[RUDP_HEADER_SIZE];
        rudp_header_write(h, rs->tx_next, rs->rx_next, ack_code(rs), rs->tx_una);
        rs->tx_next++;
        rs->keepalive_due = now + RUDP_KEEPALIVE_MS;
        if (safe_send(h, slot->data, seg, rs) != 0) {
            // The segment keeps its number and its slot (the timer sends it
            // again), so it is now the message's latest segment in the
            // window and owns the buffer.
            slot->owns_buffer = 1;
            os_mutex_unlock(rs->lock);
            rs->sending = 0;
            return -1;
        }
        if (rs->ack_debt != 0) {
            // This packet carried the acknowledgement.
            rs->ack_debt = 0;
            rs->ack_due = armed_at(now, RUDP_ACK_DELAY_MS);
        }
        os_mutex_unlock(rs->lock);
        off += seg;
    }

    rudp_send_done(rs, os_tick_ms());
    return 0;
}

void rudp_send_done(RUDP_SOCKET* rs, uint32_t now)
{
    rs->sending = 0;
    // Data that arrived meanwhile had its acknowledgement held back for
    // this message's packets.
    os_mutex_lock(rs->lock);
    if (rs->ack_debt >= RUDP_ACK_DEBT_NOW) {
        send_ack(rs, now);
        rs->ack_due = armed_at(now, RUDP_ACK_DELAY_MS);
    }
    os_mutex_unlock(rs->lock);
}

int rudp_recv(RUDP_SOCKET* rs, void* buf, int len)
{
    if (rs->stopped) {
        debug_print("rudp_recv: stopped!\n");
        return -1;
    }
    if (len < 0)
        return -1;
    auto* out = static_cast<uint8_t*>(buf);
    int got = 0;
    for (;;) {
        got += rx_q_read(rs, out + got, len - got);
        if (got == len)
            return len;
        if (recv_to_rx_q(rs) != 0)
            return -1;
        if (rs->stopped) {
            debug_print("rudp_recv: stopped!\n");
            return -1;
        }
    }
}

int rx_q_read(RUDP_SOCKET* rs, uint8_t* buf, int wanted)
{
    int copied = 0;
    while (wanted > 0 && !dlist_empty(&rs->rx_q)) {
        RUDP_RX_ENTRY* e = dlist_entry(rs->rx_q.next, RUDP_RX_ENTRY, link);
        int avail = e->len - e->off;
        if (wanted < avail) {
            std::memcpy(buf + copied, e->buf + e->off, static_cast<std::size_t>(wanted));
            e->off += wanted;
            copied += wanted;
            wanted = 0;
        } else {
            std::memcpy(buf + copied, e->buf + e->off, static_cast<std::size_t>(avail));
            dlist_remove(&e->link);
            dlist_add_tail(&rs->rx_q_free, &e->link);
            copied += avail;
            wanted -= avail;
        }
    }
    return copied;
}

int recv_to_rx_q(RUDP_SOCKET* rs)
{
    if (dlist_empty(&rs->rx_pending) && receive_batch(rs) != 0)
        return -1;
    return input_pending(rs, os_tick_ms());
}

int rudp_input_datagram(RUDP_SOCKET* rs, const void* data, int len, uint32_t now)
{
    RUDP_RX_ENTRY* e = take_free_entry(rs);
    if (!e)
        return -1;
    if (len > RUDP_MAX_DATAGRAM) {
        drop_too_long();
        dlist_add_tail(&rs->rx_q_free, &e->link);
        return 0;
    }
    if (len > 0)
        std::memcpy(e->buf, data, static_cast<std::size_t>(len));
    e->len = len;
    return rudp_input(rs, e, now);
}

int rudp_input(RUDP_SOCKET* rs, RUDP_RX_ENTRY* e, uint32_t now)
{
    if (refuse_datagram(rs, e) != 0)
        return -1;
    rs->idle_due = now + RUDP_IDLE_MS;
    os_mutex_lock(rs->lock);
    int32_t freed = 0;
    bool held = input_locked(rs, e, now, &freed);
    os_mutex_unlock(rs->lock);
    // After the unlock: a sender woken here takes the lock next and must
    // not find it still held.
    if (freed != 0)
        os_sema_release_n(rs->tx_sema, freed);
    if (!held)
        dlist_add_tail(&rs->rx_q_free, &e->link);
    return 0;
}

int resend_oldest(RUDP_SOCKET* rs, uint32_t now)
{
    uint8_t seq;
    RUDP_TX_SLOT* slot = oldest_slot(rs, &seq);
    if (!slot)
        return 0;
    uint8_t h[RUDP_HEADER_SIZE];
    rudp_header_write(h, seq, rs->rx_next, ack_code(rs), rs->tx_una);
    rs->tx_resent = seq;
    rs->ack_debt = 0;
    slot->resend_due = armed_at(now, RUDP_RESEND_MS);
    rs->keepalive_due = now + RUDP_KEEPALIVE_MS;
    return safe_send(h, slot->data, slot->len, rs);
}

void rudp_tick(RUDP_SOCKET* rs, uint32_t now)
{
    os_mutex_lock(rs->lock);
    // A stop may come between the transport thread's look at `stopped` and
    // this lock; nothing may follow the reset.
    if (rs->stopped) {
        os_mutex_unlock(rs->lock);
        return;
    }
    // Only the oldest segment is retransmitted by the timer, without retry
    // limit: the idle time-out ends a connection whose peer went silent.
    uint8_t seq;
    RUDP_TX_SLOT* oldest = oldest_slot(rs, &seq);
    if (oldest && oldest->resend_due != 0 && os_tick_reached(now, oldest->resend_due) &&
        resend_oldest(rs, now) != 0) {
        os_mutex_unlock(rs->lock);
        return;
    }
    bool acked = false;
    if (rs->ack_due != 0 && os_tick_reached(now, rs->ack_due) && rs->ack_debt != 0) {
        if (send_ack(rs, now) < 0) {
            os_mutex_unlock(rs->lock);
            return;
        }
        acked = true;
    }
    if (os_tick_reached(now, rs->idle_due)) {
        debug_print("idle timer\n");
        rudp_stop_locked(rs);
        os_mutex_unlock(rs->lock);
        return;
    }
    if (os_tick_reached(now, rs->keepalive_due)) {
        if (send_ack(rs, now) < 0) {
            os_mutex_unlock(rs->lock);
            return;
        }
        rs->keepalive_due = now + RUDP_KEEPALIVE_NEXT_MS;
        acked = true;
    }
    if (acked) {
        rs->ack_debt = 0;
        rs->ack_due = armed_at(now, RUDP_ACK_DELAY_MS);
    }
    os_mutex_unlock(rs->lock);
}

void rudp_thread(void*)
{
    OS_THREAD* self = os_thread_self();
    debug_print("rudp_thread: up\n");
    for (;;) {
        os_sleep_ms(RUDP_TICK_MS);
        if (os_thread_stop_requested(self))
            break;
        os_mutex_lock(rs_lock);
        for (dlist* n = rs_list.next; n != &rs_list; n = n->next) {
            RUDP_SOCKET* rs = dlist_entry(n, RUDP_SOCKET, link);
            if (!rs->stopped)
                rudp_tick(rs, os_tick_ms());
        }
        os_mutex_unlock(rs_lock);
    }
    debug_print("rudp_thread: down\n");
    os_thread_exited(self);
}
