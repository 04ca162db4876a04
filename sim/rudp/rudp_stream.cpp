// Serving a connection to threads of its own (a device model's): send()
// and recv() block the calling thread only, never the listener thread.
#include "sim/rudp/rudp_listener_impl.h"

namespace sim {

int RudpConnection::send(const void* data, std::size_t len)
{
    Impl& c = *impl_;
    const auto* p = static_cast<const uint8_t*>(data);
    std::unique_lock<std::mutex> lk(c.mu);
    std::size_t off = 0;
    while (off < len) {
        c.tx_cv.wait(lk, [&] { return !c.s.is_open() || c.s.window_free() > 0; });
        if (!c.s.is_open())
            return -1;
        const bool was_idle = c.s.all_acked();
        off += c.s.send_segment(p + off, len - off, tick_now());
        if (was_idle) // its retransmission timer is new to the listener thread
            c.core->wake();
        // The socket is full: wait for room outside the lock, so that the
        // listener thread goes on processing this connection meanwhile.
        while (c.s.has_unsent()) {
            lk.unlock();
            c.core->wait_writable(10);
            lk.lock();
            if (!c.s.is_open())
                return -1;
            c.s.send_unsent(tick_now());
        }
    }
    return c.s.is_open() ? 0 : -1;
}

// The copying runs without the connection's lock (the stream buffer has one
// reader); the lock is taken only to wait for data and to move segments on
// that waited for room.
long RudpConnection::recv(void* buf, std::size_t len)
{
    Impl& c = *impl_;
    auto* p = static_cast<uint8_t*>(buf);
    std::size_t got = 0;
    while (got < len) {
        const std::size_t n = c.s.take(p + got, len - got);
        got += n;
        if (n > 0 && !c.s.held_back())
            continue;
        std::unique_lock<std::mutex> lk(c.mu);
        if (c.s.held_back())
            c.s.redeliver(tick_now());
        if (n > 0)
            continue;
        c.rx_cv.wait(lk, [&] { return c.s.readable() > 0 || !c.s.is_open(); });
        if (c.s.readable() == 0)
            return -1;
    }
    return static_cast<long>(len);
}

long RudpConnection::recv_some(void* buf, std::size_t max, int timeout_ms)
{
    Impl& c = *impl_;
    if (c.s.readable() == 0) {
        std::unique_lock<std::mutex> lk(c.mu);
        // The listener may have held a segment back after this thread last
        // looked (the flag is set just after the ring was found full, and
        // this thread may have emptied it in between): the flag is current
        // under the lock, and nothing else would deliver the segment before
        // the peer's 200 ms timer.
        if (c.s.held_back())
            c.s.redeliver(tick_now());
        wait_ms(c.rx_cv, lk, timeout_ms, [&] { return c.s.readable() > 0 || !c.s.is_open(); });
        if (c.s.readable() == 0)
            return c.s.is_open() ? 0 : -1;
    }
    const std::size_t n = c.s.take(static_cast<uint8_t*>(buf), max);
    if (c.s.held_back()) {
        std::lock_guard<std::mutex> lk(c.mu);
        c.s.redeliver(tick_now());
    }
    return static_cast<long>(n);
}

bool RudpConnection::flush(int timeout_ms)
{
    Impl& c = *impl_;
    std::unique_lock<std::mutex> lk(c.mu);
    auto done = [&] { return c.s.all_acked() && c.queued() == 0; };
    wait_ms(c.tx_cv, lk, timeout_ms, [&] { return done() || !c.s.is_open(); });
    return done();
}

} // namespace sim
