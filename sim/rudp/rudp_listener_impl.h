// Inside the simulator's RUDP accepting side: what the listener thread and
// the connections share (the socket, the faults and counters), the state of
// a connection and of the listener. rudp_listener.cpp runs the socket's
// thread and the connection table, rudp_stream.cpp serves a connection to
// a reader and writer of its own (a device model's thread), rudp_inline.cpp
// serves it on the listener thread itself (a data tunnel: posted answers,
// sent in bursts). The protocol state of a connection is its RudpSession.
#pragma once

#include "sim/rudp/rudp_listener.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace sim {

// The protocol's millisecond clock (wraps; compare with rudp_tick_reached).
inline uint32_t tick_now()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A peer's key in the connection table: its address and port.
inline uint64_t peer_key(const sockaddr_in& a)
{
    return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

// "a.b.c.d:port", for the log.
inline std::string addr_text(const sockaddr_in& a)
{
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// A datagram that the faults hold back until due.
struct DelayedDatagram {
    uint32_t due;
    sockaddr_in peer;
    std::vector<uint8_t> bytes;
};

// What the listener thread and every connection share: the socket, the
// faults and the counters. Owned jointly, so a connection handle that
// outlives its listener still refers to a valid (closed-off) socket.
struct RudpCore {
    int fd = -1;
    // Written when a timer starts that the sleeping listener thread does
    // not know of yet (the first segment in flight, a delayed datagram).
    int wake_fd = -1;

    std::atomic<bool> faults_on{false};
    std::mutex fault_mu;
    RudpFaults faults;
    std::mt19937 rng;

    std::mutex delay_mu;
    std::deque<DelayedDatagram> delayed_in;
    std::deque<DelayedDatagram> delayed_out;

    struct {
        std::atomic<uint64_t> datagrams_in{0}, datagrams_out{0}, short_in{0}, oversize_in{0}, strays{0},
            accepted{0}, dropped_in{0}, dropped_out{0}, send_failed{0};
    } st;

    ~RudpCore()
    {
        if (fd >= 0)
            ::close(fd);
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    void wake()
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t r = ::write(wake_fd, &one, sizeof one);
    }

    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }

    // Test seam: while set, every send fails as on a full send buffer.
    std::atomic<bool> refuse_sends{false};
    bool refused_by_test()
    {
        if (!refuse_sends.load(std::memory_order_relaxed))
            return false;
        errno = EAGAIN;
        return true;
    }

    bool raw_send(const sockaddr_in& to, const uint8_t* p, std::size_t n)
    {
        const ssize_t r = refused_by_test() ? -1
                                            : ::sendto(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL,
                                                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (r == static_cast<ssize_t>(n)) {
            st.datagrams_out++;
            return true;
        }
        st.send_failed++;
        return false;
    }

    // Any thread. A datagram that a fault drops or delays counts as sent:
    // the simulated network took it.
    bool send_out(const sockaddr_in& to, const uint8_t* p, std::size_t n)
    {
        if (faults_on.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lk(fault_mu);
            if (faults.silent || chance(faults.drop_out)) {
                st.dropped_out++;
                return true;
            }
            if (faults.delay_out_ms > 0) {
                std::lock_guard<std::mutex> dl(delay_mu);
                delayed_out.push_back({tick_now() + faults.delay_out_ms, to, std::vector<uint8_t>(p, p + n)});
                if (delayed_out.size() == 1)
                    wake();
                return true;
            }
        }
        return raw_send(to, p, n);
    }

    // Listener thread: true when the datagram is to be processed now.
    bool take_in(const sockaddr_in& from, const uint8_t* p, std::size_t n)
    {
        if (!faults_on.load(std::memory_order_acquire))
            return true;
        std::lock_guard<std::mutex> lk(fault_mu);
        if (faults.silent || chance(faults.drop_in)) {
            st.dropped_in++;
            return false;
        }
        if (faults.delay_in_ms > 0) {
            std::lock_guard<std::mutex> dl(delay_mu);
            delayed_in.push_back({tick_now() + faults.delay_in_ms, from, std::vector<uint8_t>(p, p + n)});
            return false;
        }
        return true;
    }

    // Datagrams of one size (the last may be shorter) that lie back to back
    // in buf, with one send call: the kernel cuts them apart (UDP
    // segmentation offload), so a burst of segments costs one trip through
    // the stack instead of one per datagram. The peer receives the same
    // datagrams. Without the kernel's support, or when the socket refuses
    // the whole burst, they go one by one; refused(offset, length) is
    // called for each that the socket refused then.
    // Defined with the inline serving (rudp_inline.cpp), its one user.
    template <class Refused>
    void send_burst(const sockaddr_in& to, const uint8_t* buf, std::size_t len, std::size_t seg,
                    Refused refused);
    std::atomic<bool> gso{true};

    // Lets a sender whose datagram the socket refused wait a little.
    void wait_writable(int ms)
    {
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, ms);
    }
};

struct RudpConnection::Impl final : RudpEmitter {
    Impl(std::shared_ptr<RudpCore> c, const sockaddr_in& p, uint32_t now, std::size_t stream_buffer)
        : core(std::move(c)), peer(p), s(*this, now, stream_buffer)
    {
    }

    // While pump() runs, full datagrams are gathered into one burst (see
    // RudpCore::send_burst) and handed to the socket at its end. emit()
    // cannot know then whether the socket takes them: the session learns
    // afterwards of each one refused (RudpSession::refused), so it is sent
    // again at the next tick as on the plain path.
    bool emit(const uint8_t* data, std::size_t len) override;
    void flush_burst();
    // The kernel takes at most 64 KiB in one send.
    static constexpr std::size_t BURST_MAX = 44 * RUDP_MAX_DATAGRAM;
    bool bursting = false;
    bool burst_short = false; // the burst ends with a short datagram
    uint32_t burst_now = 0;   // the time of the pump() that gathers it
    std::vector<uint8_t> burst;

    // Moves queued bytes into the window while it has room; lock held.
    void pump(uint32_t now);
    std::size_t queued() const { return outq.size() - outq_off; }

    void notify_end()
    {
        tx_cv.notify_all();
        rx_cv.notify_all();
        end_cv.notify_all();
    }

    std::shared_ptr<RudpCore> core;
    const sockaddr_in peer;
    mutable std::mutex mu;
    std::condition_variable tx_cv;  // window room, everything acknowledged
    std::condition_variable rx_cv;  // stream bytes
    std::condition_variable end_cv; // the end
    RudpSession s;                  // guarded by mu

    // Bytes posted that did not fit the window yet; guarded by mu.
    std::vector<uint8_t> outq;
    std::size_t outq_off = 0;

    // Serving on the listener thread: set once, then only read.
    RudpConnection::ServeFn serve;
    std::atomic<bool> serving{false};
    std::atomic<bool> serve_kick{false}; // run it at the listener's next turn

    // Listener thread only: marks the connection touched in this batch;
    // counted among the listener's served connections.
    uint64_t batch = 0;
    bool counted = false;
};

// Waits on cv for pred at most ms (0: one look, -1: no limit).
template <class Pred>
bool wait_ms(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, int ms, Pred pred)
{
    if (ms == 0) // a look, without a timed wait's system call
        return pred();
    if (ms < 0) {
        cv.wait(lk, pred);
        return true;
    }
    return cv.wait_for(lk, std::chrono::milliseconds(ms), pred);
}

struct RudpListener::Impl {
    std::shared_ptr<RudpCore> core = std::make_shared<RudpCore>();
    RudpListenerOptions opt;
    AcceptFn on_accept;
    uint16_t port = 0;

    std::thread thread;
    std::atomic<bool> stop{false};
    clockid_t cpu_clock{};

    // Changed only by the listener thread, always under map_mu; that
    // thread alone also reads it without the lock.
    mutable std::mutex map_mu;
    std::unordered_map<uint64_t, RudpConnPtr> conns;
    std::unordered_map<RudpConnection*, uint64_t> age; // accept order
    uint64_t next_age = 0;

    std::mutex acc_mu;
    std::condition_variable acc_cv;
    std::deque<RudpConnPtr> acc_q;

    // Listener thread only.
    uint64_t batch = 0;
    std::vector<RudpConnPtr> touched;
    int served = 0; // open connections served on this thread (serve_inline)

    void run();
    void dispatch(const sockaddr_in& from, const uint8_t* p, std::size_t n, uint32_t now);
    void accept_new(const sockaddr_in& from, uint32_t now);
    void forget(uint64_t key);
    void notify_touched();
    void kick_served();
    void run_delayed(uint32_t now);
    uint32_t tick(uint32_t now);
    int poll_timeout(uint32_t now, uint32_t next_tick);
    void close_all();
};

} // namespace sim
