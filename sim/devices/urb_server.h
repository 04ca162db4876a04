// Serves one data tunnel: URB request messages from an accepted RUDP
// connection go to a device model and its completions go back. The
// requests are framed and handed to the model on the connection's listener
// thread as their bytes arrive, and the answers are posted from there
// without blocking (RudpConnection::serve_inline, post): no thread hand-over
// between the socket and the model. A message that cannot be framed (a
// wrong tag, a payload longer than any request the library can carry) ends
// the tunnel with a reset: nothing after it could be trusted to start where
// a message starts.
//
//   std::thread([conn, dev] { sim::urb_serve(conn, *dev); });
#pragma once

#include "sim/devices/usb_device.h"
#include "sim/rudp/rudp_listener.h"

namespace sim {

enum class UrbServeEnd {
    closed,   // the connection ended (peer reset, idle time-out, release)
    bad_tag,  // a header without 0x55 0x55
    oversize, // payload_len above URB_PAYLOAD_MAX
};
const char* urb_serve_end_text(UrbServeEnd e);

// Serves the connection until it ends; the device is attached to it for
// that time. The calling thread only waits for the end.
UrbServeEnd urb_serve(const RudpConnPtr& conn, UsbDevice& dev);

// The sink of a connection: one message per post, from any thread (the
// listener's, or a model's own timer), never blocking.
class RudpUrbSink final : public UrbSink {
public:
    explicit RudpUrbSink(RudpConnPtr conn) : conn_(std::move(conn)) {}
    bool send(const URB_HEADER& h, const void* payload, uint32_t len) override;

private:
    RudpConnPtr conn_;
};

} // namespace sim
