#include "sim/devices/urb_server.h"

#include "sim/control/sim_log.h"

#include <atomic>
#include <cstring>

namespace sim {

const char* urb_serve_end_text(UrbServeEnd e)
{
    switch (e) {
    case UrbServeEnd::closed:
        return "closed";
    case UrbServeEnd::bad_tag:
        return "bad tag";
    case UrbServeEnd::oversize:
        return "payload too long";
    }
    return "?";
}

bool RudpUrbSink::send(const URB_HEADER& h, const void* payload, uint32_t len)
{
    URB_HEADER hh = h;
    hh.payload_len = len;
    uint8_t head[URB_HEADER_SIZE];
    urb_header_pack(head, hh);
    // One post: header and payload go into the stream together, so a short
    // answer takes one segment.
    return conn_->post(head, sizeof head, payload, len) == 0;
}

namespace {

// While this much of the answers waits for the window, no further request
// is read: the requests stay in the stream buffer and, once it is full,
// unacknowledged, which holds the peer back.
constexpr std::size_t ANSWERS_QUEUED_MAX = 4u << 20;

// Cuts the incoming stream into request messages, on the listener thread,
// as the bytes arrive. The buffer holds any request the library can send.
struct UrbFramer {
    UrbFramer(UsbDevice& d, UrbSinkPtr k) : dev(d), sink(std::move(k)) {}
    UsbDevice& dev;
    UrbSinkPtr sink;
    std::vector<uint8_t> buf = std::vector<uint8_t>(URB_HEADER_SIZE + URB_PAYLOAD_MAX);
    std::size_t have = 0;
    URB_HEADER h{};
    std::atomic<UrbServeEnd> end{UrbServeEnd::closed};

    void feed(RudpConnection& conn)
    {
        while (conn.queued() < ANSWERS_QUEUED_MAX) {
            const std::size_t want =
                have < URB_HEADER_SIZE ? URB_HEADER_SIZE : URB_HEADER_SIZE + h.payload_len;
            const long n = conn.recv_some(buf.data() + have, want - have, 0);
            if (n <= 0)
                return;
            have += static_cast<std::size_t>(n);
            if (have < want)
                continue;
            if (want == URB_HEADER_SIZE) {
                h = urb_header_unpack(buf.data());
                if (h.tag != URB_TAG || h.payload_len > URB_PAYLOAD_MAX) {
                    end = h.tag != URB_TAG ? UrbServeEnd::bad_tag : UrbServeEnd::oversize;
                    conn.reset();
                    return;
                }
                if (h.payload_len > 0)
                    continue;
            }
            UrbRequest r;
            r.h = h;
            r.payload = buf.data() + URB_HEADER_SIZE;
            have = 0;
            dev.submit(sink, r);
        }
    }
};

} // namespace

UrbServeEnd urb_serve(const RudpConnPtr& conn, UsbDevice& dev)
{
    auto framer = std::make_shared<UrbFramer>(dev, std::make_shared<RudpUrbSink>(conn));
    dev.attach(framer->sink);
    // Weak: the framer's sink holds the connection, which holds this.
    conn->serve_inline([weak = std::weak_ptr<UrbFramer>(framer)](RudpConnection& c) {
        if (auto f = weak.lock())
            f->feed(c);
    });
    conn->wait_ended(-1);
    const UrbServeEnd end = framer->end;
    if (end != UrbServeEnd::closed)
        sim_log(1, "%s device: tunnel from %s reset: %s", dev.kind(), conn->peer_text().c_str(),
                urb_serve_end_text(end));
    dev.detach(framer->sink);
    return end;
}

} // namespace sim
