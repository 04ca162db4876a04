// Serving a connection on the listener thread (serve_inline, post): a data
// port's one tunnel goes from the socket to the device model and back
// without a thread hand-over. Posted answers leave in bursts, one send
// call for many datagrams.
#include "sim/rudp/rudp_listener_impl.h"

#include <algorithm>
#include <netinet/udp.h>

namespace sim {

template <class Refused>
void RudpCore::send_burst(const sockaddr_in& to, const uint8_t* buf, std::size_t len, std::size_t seg,
                          Refused refused)
{
    const std::size_t count = (len + seg - 1) / seg;
    if (count > 1 && gso.load(std::memory_order_relaxed)) {
        iovec iov{const_cast<uint8_t*>(buf), len};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr m{};
        m.msg_name = const_cast<sockaddr_in*>(&to);
        m.msg_namelen = sizeof to;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t size = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
        const ssize_t r = refused_by_test() ? -1 : ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r == static_cast<ssize_t>(len)) {
            st.datagrams_out += count;
            return;
        }
        if (errno == EINVAL || errno == EIO || errno == EOPNOTSUPP || errno == ENOPROTOOPT)
            gso = false; // not offered here: one by one from now on
    }
    for (std::size_t off = 0; off < len; off += seg) {
        const std::size_t n = std::min(seg, len - off);
        if (!raw_send(to, buf + off, n))
            refused(off, n);
    }
}

bool RudpConnection::Impl::emit(const uint8_t* data, std::size_t len)
{
    if (!bursting || core->faults_on.load(std::memory_order_acquire))
        return core->send_out(peer, data, len);
    if (burst_short || burst.size() + len > BURST_MAX)
        flush_burst(); // only the last datagram of a burst may be short
    burst.insert(burst.end(), data, data + len);
    burst_short = len < RUDP_MAX_DATAGRAM;
    return true;
}

void RudpConnection::Impl::flush_burst()
{
    if (!burst.empty())
        core->send_burst(
            peer, burst.data(), burst.size(), std::min<std::size_t>(burst.size(), RUDP_MAX_DATAGRAM),
            [this](std::size_t off, std::size_t n) { s.refused(burst.data() + off, n, burst_now); });
    burst.clear();
    burst_short = false;
}

void RudpConnection::Impl::pump(uint32_t now)
{
    bursting = true;
    burst_now = now;
    while (outq_off < outq.size() && s.window_free() > 0) {
        const std::size_t n = s.send_segment(outq.data() + outq_off, outq.size() - outq_off, now);
        if (n == 0)
            break;
        outq_off += n;
    }
    bursting = false;
    flush_burst();
    if (outq_off == outq.size()) {
        outq.clear(); // keeps its capacity for the next answers
        outq_off = 0;
    } else if (outq_off >= (1u << 20)) {
        outq.erase(outq.begin(), outq.begin() + static_cast<std::ptrdiff_t>(outq_off));
        outq_off = 0;
    }
}

void RudpConnection::serve_inline(ServeFn fn)
{
    Impl& c = *impl_;
    if (c.serving.load(std::memory_order_acquire) || !fn)
        return;
    c.serve = std::move(fn);
    c.serving.store(true, std::memory_order_release);
    // Bytes may have arrived before: the listener runs it once at once.
    c.serve_kick.store(true, std::memory_order_release);
    c.core->wake();
}

int RudpConnection::post(const void* head, std::size_t head_len, const void* body, std::size_t body_len)
{
    Impl& c = *impl_;
    std::lock_guard<std::mutex> lk(c.mu);
    if (!c.s.is_open())
        return -1;
    const bool was_idle = c.s.all_acked();
    const auto* h = static_cast<const uint8_t*>(head);
    const auto* b = static_cast<const uint8_t*>(body);
    c.outq.insert(c.outq.end(), h, h + head_len);
    if (body_len)
        c.outq.insert(c.outq.end(), b, b + body_len);
    c.pump(tick_now());
    if (was_idle && !c.s.all_acked()) // a retransmission timer the listener does not know of yet
        c.core->wake();
    return 0;
}

std::size_t RudpConnection::queued() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->queued();
}

// A connection that was given its serving function since the last look.
void RudpListener::Impl::kick_served()
{
    for (auto& [key, conn] : conns) {
        RudpConnection::Impl& c = *conn->impl_;
        if (c.serve_kick.load(std::memory_order_acquire) && c.batch != batch) {
            if (!c.counted) {
                c.counted = true;
                served++;
            }
            {
                std::lock_guard<std::mutex> lk(c.mu);
                c.s.begin_batch();
            }
            c.batch = batch;
            touched.push_back(conn);
        }
    }
    notify_touched();
}

} // namespace sim
