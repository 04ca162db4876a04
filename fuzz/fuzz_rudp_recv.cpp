// Feeds arbitrary datagrams from the peer into an open connection's receive
// path, with timer rounds, reads and sends in between, on a clock of the
// input's choosing. The connection is set up as after a handshake; what it
// sends goes to a local socket that never reads (the kernel drops the rest).
//
// Input: a sequence of operations, each one byte op and its arguments:
//   op % 4 == 0, 1  datagram: 2-byte big-endian length (cut to what is
//                   left), then its bytes
//   op % 4 == 2     advance the clock by (op >> 2) * 16 ms and run a tick
//   op % 4 == 3     odd op >> 2: read (op >> 3) * 97 + 1 bytes from the
//                   stream; even: send (op >> 3) * 211 + 1 bytes if the
//                   window has room for all their segments
#include "kolu/rudp/rudp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

sockaddr_in g_sink{};

int count(const dlist* head)
{
    int n = 0;
    for (const dlist* d = head->next; d != head; d = d->next)
        ++n;
    return n;
}

int used_slots(const RUDP_SOCKET* rs)
{
    int n = 0;
    for (const RUDP_TX_SLOT& s : rs->tx_win)
        n += s.data != nullptr;
    return n;
}

// Every receive entry is in exactly one place, every used send slot holds a
// segment in flight.
void check(const RUDP_SOCKET* rs)
{
    int held = 0;
    for (const RUDP_RX_ENTRY* e : rs->rx_win)
        held += e != nullptr;
    if (held != rs->rx_held || held + count(&rs->rx_q) + count(&rs->rx_q_free) != RUDP_WINDOW)
        std::abort();
    if (static_cast<uint8_t>(rs->rx_end - rs->rx_next) != RUDP_WINDOW)
        std::abort();
    int in_flight = static_cast<uint8_t>(rs->tx_next - rs->tx_una);
    for (const RUDP_TX_SLOT& s : rs->tx_win) {
        if (s.data && !rudp_in_window(s.seq, rs->tx_una, in_flight))
            std::abort();
        if (s.data && (s.len < 1 || s.len > RUDP_MAX_PAYLOAD))
            std::abort();
    }
}

RUDP_SOCKET* open_connection(uint32_t now)
{
    auto* rs = new RUDP_SOCKET{};
    dlist_init(&rs->link);
    rs->ip = g_sink.sin_addr.s_addr;
    rs->port = g_sink.sin_port;
    rs->sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (rs->sock == SOCK_INVALID ||
        connect(rs->sock, reinterpret_cast<const sockaddr*>(&g_sink), sizeof g_sink) != 0 ||
        rudp_setup(rs, now) != 0)
        std::abort();
    return rs;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The connection set and its lock (rudp_free takes it).
    rudp_init();
    sock_t sink = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    g_sink.sin_family = AF_INET;
    g_sink.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_type len = sizeof g_sink;
    if (sink == SOCK_INVALID || bind(sink, reinterpret_cast<const sockaddr*>(&g_sink), sizeof g_sink) != 0 ||
        getsockname(sink, reinterpret_cast<sockaddr*>(&g_sink), &len) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Start close to the tick counter's wrap.
    uint32_t now = 0xFFFFF000u;
    RUDP_SOCKET* rs = open_connection(now);
    static std::vector<uint8_t> out(1 << 16);
    static std::vector<uint8_t> msg(1 << 16, 0x5A);

    // A message in flight, so that acknowledgements have segments to release.
    rudp_send_ex(rs, msg.data(), 3 * RUDP_MAX_PAYLOAD + 17);
    check(rs);

    size_t off = 0;
    while (off < size) {
        uint8_t op = data[off++];
        switch (op % 4) {
        case 0:
        case 1: {
            size_t len = 0;
            if (off + 2 <= size)
                len = (size_t{data[off]} << 8) | data[off + 1];
            off = off + 2 <= size ? off + 2 : size;
            len = len < size - off ? len : size - off;
            rudp_input_datagram(rs, data + off, static_cast<int>(len), now);
            off += len;
            break;
        }
        case 2:
            now += static_cast<uint32_t>(op >> 2) * 16;
            rudp_tick(rs, now);
            break;
        case 3:
            if ((op >> 2) & 1) {
                rx_q_read(rs, out.data(), (op >> 3) * 97 + 1);
            } else {
                int n = (op >> 3) * 211 + 1;
                int segments = (n + RUDP_MAX_PAYLOAD - 1) / RUDP_MAX_PAYLOAD;
                if (used_slots(rs) + segments <= RUDP_WINDOW && !rs->stopped)
                    rudp_send_ex(rs, msg.data(), n);
            }
            break;
        }
        check(rs);
    }
    // Whatever was delivered can be read out.
    while (rx_q_read(rs, out.data(), static_cast<int>(out.size())) > 0) {
    }
    check(rs);
    rudp_stop(rs);
    rudp_free(rs);
    return 0;
}
