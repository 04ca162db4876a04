// Serves one data tunnel: reads URB request messages from an accepted RUDP
// connection, hands them to a device model and writes its completions
// back. A message that cannot be framed (a wrong tag, a payload longer than
// any request the library can carry) ends the tunnel with a reset: nothing
// after it could be trusted to start where a message starts.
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

// Runs until the connection ends; the device is attached to it for that
// time. Thread: the caller's; the connection's one reader.
UrbServeEnd urb_serve(const RudpConnPtr& conn, UsbDevice& dev);

// The sink of a connection: one message per send call, header and a small
// payload in one piece so that a short answer takes one segment.
class RudpUrbSink final : public UrbSink {
public:
    explicit RudpUrbSink(RudpConnPtr conn) : conn_(std::move(conn)) {}
    bool send(const URB_HEADER& h, const void* payload, uint32_t len) override;

private:
    static constexpr uint32_t JOIN_MAX = 16384; // payloads up to this are copied behind the header
    RudpConnPtr conn_;
    std::mutex mu_;
    std::vector<uint8_t> buf_;
};

} // namespace sim
