// Feeds an arbitrary byte stream from a server into the receiving thread's
// message parsing, message after message until the stream fails, as the
// receiving thread reads its data connection. Every message that parses is
// also taken as a request for the early-completion rule.
//
// Input: byte 0 chooses the receive buffer: even, the tunnel's own
// (DEV_URB_MESSAGE_MAX bytes); odd, a small one of 20 + byte 1 bytes, so
// that payloads beyond the buffer come up often. The stream follows from
// byte 2.
#include "kolu/tunnel/hub_records.h"
#include "kolu/tunnel/urb_stream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Stream {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

// rudp_recv's contract: exactly len bytes, or -1.
int read_exact(void* ctx, void* buf, int len)
{
    auto* s = static_cast<Stream*>(ctx);
    if (len < 0 || s->size - s->pos < size_t(len))
        return -1;
    std::memcpy(buf, s->data + s->pos, size_t(len));
    s->pos += size_t(len);
    return len;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // Exactly the buffer's size, so that ASan sees any byte written past it.
    static uint8_t* tunnel_buffer = new uint8_t[DEV_URB_MESSAGE_MAX];
    std::vector<uint8_t> small;
    uint8_t* buf = tunnel_buffer;
    uint32_t cap = DEV_URB_MESSAGE_MAX;
    if (data[0] & 1) {
        cap = URB_HEADER_SIZE + data[1];
        small.resize(cap);
        buf = small.data();
    }
    Stream s{data + 2, size - 2, 0};
    for (;;) {
        const size_t before = s.pos;
        URB_HEADER h{};
        const urb_rx r = urb_rx_message(read_exact, &s, buf, cap, &h);
        if (r != urb_rx::ok) {
            // A failed message never leaves the header in a buffer too small
            // for it, and never reads a payload that would not fit.
            if (r == urb_rx::too_long && URB_HEADER_SIZE + uint64_t(h.payload_len) <= cap)
                std::abort();
            break;
        }
        if (URB_HEADER_SIZE + uint64_t(h.payload_len) > cap ||
            s.pos - before != URB_HEADER_SIZE + h.payload_len)
            std::abort();
        if (h.tag != URB_TAG)
            std::abort();
        uint8_t record[URB_HEADER_SIZE] = {0x55, 0x55};
        if (urb_early_complete(buf, URB_HEADER_SIZE + h.payload_len, record)) {
            if (urb_get_le32(buf + URB_OFF_URB_ID) != 0 ||
                urb_get_le32(record + URB_OFF_URB_ID) != h.urb_id ||
                urb_get_be32(record + URB_OFF_XFER_LEN) != h.payload_len)
                std::abort();
        }
    }
    return 0;
}
