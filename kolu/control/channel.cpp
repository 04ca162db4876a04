// The control channel: connect with time-out, exact receive, the server
// thread that owns the receiving side, the performance-test data and the
// frames the library sends.
#include "kolu/control/control.h"

#include "kolu/control/frame.h"
#include "kolu/control/frames.h"
#include "kolu/core/library.h"
#include "kolu/core/sock_wait.h"
#include "kolu/platform/debug.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace {

// A peer that has gone must not raise SIGPIPE in the caller's process.
#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

constexpr int CONNECT_TIMEOUT_S = 5;
constexpr int PERF_TIMEOUT_S = 3;
constexpr std::size_t PERF_CHUNK = 4096;
constexpr int CANCEL_SLICE_S = 1;

} // namespace

int connect_ex(sock_t s, const sockaddr* addr, socklen_type len, int seconds)
{
    if (sock_set_nonblocking(s, 1) != 0) {
        debug_print("connect_ex: fail to set non-blocking mode! connect with default timeout...\n");
        return connect(s, addr, len) == 0 ? 0 : -1;
    }
    int result = 0;
    if (connect(s, addr, len) != 0) {
        if (sock_wait(s, sock_wait_for::write, seconds) <= 0) {
            result = -1;
        } else {
            int err = 0;
            socklen_type n = sizeof err;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &n) != 0 || err != 0)
                result = -1;
        }
    }
    if (sock_set_nonblocking(s, 0) != 0) {
        debug_print("connect_with_timeout: fail to set blocking mode back!\n");
        return -1;
    }
    return result;
}

int recv_exact(sock_t s, void* buf, int count, int seconds, const std::atomic<int>* cancel)
{
    if (count <= 0)
        return 0;
    int got = 0;
    while (got < count) {
        int r;
        if (seconds < 0 && cancel) {
            // Slices of a second, looking at the cancel flag in between.
            while ((r = sock_wait(s, sock_wait_for::read, CANCEL_SLICE_S)) == 0 && !cancel->load()) {
            }
            if (cancel->load())
                return -1;
        } else {
            r = sock_wait(s, sock_wait_for::read, seconds);
        }
        if (r == 0)
            return 0;
        if (r < 0)
            return -1;
        int n = static_cast<int>(recv(s, static_cast<char*>(buf) + got, count - got, 0));
        if (n <= 0)
            return -1;
        got += n;
    }
    return count;
}

int perf_receive(server_entry* se, uint32_t len)
{
    uint64_t remaining = uint64_t{len} * PERF_UNIT;
    bool failed = false;
    while (remaining != 0 && !failed) {
        std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(remaining, PERF_CHUNK));
        se->missed_pings.store(0);
        for (std::size_t got = 0; got < chunk;) {
            int r = sock_wait(se->fd, sock_wait_for::read, PERF_TIMEOUT_S);
            if (r <= 0) {
                debug_print(">> performance test timeout( or error). ret=%d\n", r);
                failed = true;
                break;
            }
            // The data is discarded: it only lands in the receive buffer.
            int n = static_cast<int>(recv(se->fd, se->rx_body, static_cast<int>(chunk - got), 0));
            if (n <= 0) {
                failed = true;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (!failed)
            remaining -= chunk;
    }
    if (!failed) {
        uint32_t elapsed = os_tick_ms() - se->perf_start.load();
        // Data that arrives within one step of the tick count (about 16 ms
        // on Windows) measures 0 ms. Leaving the result at -1 would report
        // a test that completed as one that never did, and a caller that
        // waits for the rate before it imports would wait for ever: count
        // it as the clock's least step instead.
        if (elapsed == 0)
            elapsed = 1;
        // The division is truncated before the scaling; a rate beyond the
        // int result (a huge test in a millisecond) is capped, never wrapped
        // to a negative "still running".
        uint64_t bps = uint64_t{len * 8192u / elapsed} * 1000u;
        se->perf_result.store(static_cast<int>(std::min<uint64_t>(bps, INT_MAX)));
    }
    se->perf_running.store(0);
    debug_print(">> %d bps\n", se->perf_result.load());
    return failed ? -1 : 0;
}

int server_thread(server_entry* se)
{
    debug_print("server_thread: up (0x%08x)\n", se->info.id.ip);
    sock_t s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == SOCK_INVALID) {
        debug_print("server_thread: socket error!\n");
    } else {
        se->fd = s;
        se->sock.store(s);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(CONTROL_PORT);
        addr.sin_addr.s_addr = se->info.id.ip;
        // The channel may have been closed before the socket was published
        // or while the connect ran; then it must not come up.
        if (se->closed.load() ||
            connect_ex(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr, CONNECT_TIMEOUT_S) != 0) {
            debug_print("server_thread: connect error!\n");
        } else if (!se->closed.load()) {
            se->connected.store(1);
            se->next_ping.store(os_tick_ms() + 3000);
            se->missed_pings.store(0);
            control_send(WM_SERVER_UP, reinterpret_cast<uintptr_t>(se), 0);
            for (;;) {
                if (recv_exact(s, se->rx_hdr, FRAME_HEADER_SIZE, -1, &se->closed) <= 0)
                    break;
                FRAME_HEADER h = frame_header_unpack(se->rx_hdr);
                if (h.cmd == CMD_PERF_TEST) {
                    se->perf_start.store(os_tick_ms());
                    if (perf_receive(se, h.len) == -1)
                        break;
                    continue;
                }
                se->missed_pings.store(0);
                // The reader stores a terminator after the body, so the
                // largest body is one byte short of the buffer. A longer one
                // cannot be parsed nor skipped safely: end the channel.
                if (h.len > FRAME_MAX_BODY) {
                    debug_print("server_thread: frame too long! len=%u\n", h.len);
                    break;
                }
                if (h.len != 0 && recv_exact(s, se->rx_body, h.len, -1, &se->closed) <= 0)
                    break;
                control_send(WM_SERVER_FRAME, reinterpret_cast<uintptr_t>(se), 0);
            }
        }
    }
    control_send(WM_SERVER_DOWN, reinterpret_cast<uintptr_t>(se), 0);
    debug_print("server_thread: down\n");
    // Last act: from here on the control thread may free the entry.
    se->thread_done.store(1);
    return 0;
}

int send_frame(server_entry* se, uint8_t cmd, const char* body, uint16_t len)
{
    sock_t s = se->sock.load();
    if (s == SOCK_INVALID)
        return -1;
    std::vector<char> frame(FRAME_HEADER_SIZE + len);
    frame_header_pack(reinterpret_cast<uint8_t*>(frame.data()), cmd, 0, len);
    if (len)
        std::memcpy(frame.data() + FRAME_HEADER_SIZE, body, len);
    return send(s, frame.data(), static_cast<int>(frame.size()), SEND_FLAGS) > 0 ? 0 : -1;
}

int ping(server_entry* se)
{
    if (send_frame(se, CMD_PING, nullptr, 0) != 0) {
        debug_print("ping: send failed!\n");
        return -1;
    }
    return 0;
}

void send_get_server_info_cmd(server_entry* se)
{
    if (send_frame(se, CMD_GET_SERVER_INFO, GET_SERVER_INFO_BODY, sizeof GET_SERVER_INFO_BODY - 1) != 0)
        debug_print("send_get_server_info_cmd: send failed!\n");
}

// Only shut down here: the descriptor stays open until the entry is freed
// after its thread has ended, so the thread never waits on a number that a
// new socket has taken. The shutdown wakes the thread's receive at once
// where the system does so; the closed flag ends it within a second
// everywhere else.
void channel_close(server_entry* se)
{
    se->closed.store(1);
    sock_t s = se->sock.exchange(SOCK_INVALID);
    if (s != SOCK_INVALID)
        shutdown(s, 2); // both directions (SHUT_RDWR, SD_BOTH)
}
