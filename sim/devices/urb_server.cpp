#include "sim/devices/urb_server.h"

#include "sim/control/sim_log.h"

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
    std::lock_guard<std::mutex> lk(mu_);
    if (len <= JOIN_MAX) {
        buf_.resize(URB_HEADER_SIZE + len);
        urb_header_pack(buf_.data(), hh);
        if (len)
            std::memcpy(buf_.data() + URB_HEADER_SIZE, payload, len);
        return conn_->send(buf_.data(), buf_.size()) == 0;
    }
    uint8_t head[URB_HEADER_SIZE];
    urb_header_pack(head, hh);
    return conn_->send(head, sizeof head) == 0 && conn_->send(payload, len) == 0;
}

UrbServeEnd urb_serve(const RudpConnPtr& conn, UsbDevice& dev)
{
    auto sink = std::make_shared<RudpUrbSink>(conn);
    dev.attach(sink);
    // One buffer for the tunnel's life: any request the library can send
    // fits, and nothing is allocated per message.
    std::vector<uint8_t> buf(URB_HEADER_SIZE + URB_PAYLOAD_MAX);
    UrbServeEnd end = UrbServeEnd::closed;
    for (;;) {
        if (conn->recv(buf.data(), URB_HEADER_SIZE) != long(URB_HEADER_SIZE))
            break;
        UrbRequest r;
        r.h = urb_header_unpack(buf.data());
        r.payload = buf.data() + URB_HEADER_SIZE;
        if (r.h.tag != URB_TAG) {
            end = UrbServeEnd::bad_tag;
            break;
        }
        if (r.h.payload_len > URB_PAYLOAD_MAX) {
            end = UrbServeEnd::oversize;
            break;
        }
        if (r.h.payload_len &&
            conn->recv(buf.data() + URB_HEADER_SIZE, r.h.payload_len) != long(r.h.payload_len))
            break;
        dev.submit(sink, r);
    }
    if (end != UrbServeEnd::closed) {
        sim_log(1, "%s device: tunnel from %s reset: %s", dev.kind(), conn->peer_text().c_str(),
                urb_serve_end_text(end));
        conn->reset();
    }
    dev.detach(sink);
    return end;
}

} // namespace sim
