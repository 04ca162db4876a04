#include "sim/rudp/rudp_listener.h"

#include "kolu/platform/debug.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace sim {

namespace {

uint32_t tick_now()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t peer_key(const sockaddr_in& a)
{
    return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

std::string addr_text(const sockaddr_in& a)
{
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Largest datagram read in full: anything longer than a segment is bad,
// MSG_TRUNC tells us it was longer.
constexpr std::size_t RECV_BUF = 2048;
constexpr int RECV_BATCH = 64;
// Datagrams read before the timers get their turn again.
constexpr int RECV_ROUNDS = 16;
// Longest sleep of an idle listener (its timers are due later still).
constexpr uint32_t IDLE_TICK_MS = 1000;
// How long the receive loop keeps looking after the last datagram: longer
// than a URB round trip through the PC's side (40-150 us here), so that the
// next request of a tunnel finds the thread awake, and the peer's send does
// not pay for waking it (25-40 us when it sleeps on another CPU).
constexpr auto RECV_SPIN = std::chrono::microseconds(200);
// A stream: this many datagrams within the window; it is read in pauses.
// Every pause is a sleep and a timer wake-up of this thread (several us of
// CPU each on a virtual machine); at 50 us a look takes 12-16 datagrams of
// a fast sender (3-4 us per segment), a quarter of the peer's 64-segment
// window, so the acknowledgement of each batch still reaches it long before
// its window runs out. 30 us kept this thread 66-71 % busy, 50 us 55-60 %.
constexpr int STREAM_DATAGRAMS = 8;
constexpr auto STREAM_WINDOW = std::chrono::microseconds(100);
constexpr auto RECV_PACE = std::chrono::microseconds(50);

struct Delayed {
    uint32_t due;
    sockaddr_in peer;
    std::vector<uint8_t> bytes;
};

} // namespace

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
    std::deque<Delayed> delayed_in;
    std::deque<Delayed> delayed_out;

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
    template <class Refused>
    void send_burst(const sockaddr_in& to, const uint8_t* buf, std::size_t len, std::size_t seg,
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
    std::atomic<bool> gso{true};

    // Lets a sender whose datagram the socket refused wait a little.
    void wait_writable(int ms)
    {
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, ms);
    }
};

// ---- connection ---------------------------------------------------------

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
    bool emit(const uint8_t* data, std::size_t len) override
    {
        if (!bursting || core->faults_on.load(std::memory_order_acquire))
            return core->send_out(peer, data, len);
        if (burst_short || burst.size() + len > BURST_MAX)
            flush_burst(); // only the last datagram of a burst may be short
        burst.insert(burst.end(), data, data + len);
        burst_short = len < RUDP_MAX_DATAGRAM;
        return true;
    }
    void flush_burst()
    {
        if (!burst.empty())
            core->send_burst(
                peer, burst.data(), burst.size(), std::min<std::size_t>(burst.size(), RUDP_MAX_DATAGRAM),
                [this](std::size_t off, std::size_t n) { s.refused(burst.data() + off, n, burst_now); });
        burst.clear();
        burst_short = false;
    }
    // The kernel takes at most 64 KiB in one send.
    static constexpr std::size_t BURST_MAX = 44 * RUDP_MAX_DATAGRAM;
    bool bursting = false;
    bool burst_short = false; // the burst ends with a short datagram
    uint32_t burst_now = 0;   // the time of the pump() that gathers it
    std::vector<uint8_t> burst;

    // Moves queued bytes into the window while it has room; lock held.
    void pump(uint32_t now)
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

RudpConnection::RudpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RudpConnection::~RudpConnection() = default;

namespace {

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

} // namespace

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

bool RudpConnection::flush(int timeout_ms)
{
    Impl& c = *impl_;
    std::unique_lock<std::mutex> lk(c.mu);
    auto done = [&] { return c.s.all_acked() && c.queued() == 0; };
    wait_ms(c.tx_cv, lk, timeout_ms, [&] { return done() || !c.s.is_open(); });
    return done();
}

void RudpConnection::reset()
{
    Impl& c = *impl_;
    {
        std::lock_guard<std::mutex> lk(c.mu);
        c.s.end(RudpEnd::local_reset);
    }
    c.notify_end();
}

bool RudpConnection::wait_ended(int timeout_ms)
{
    Impl& c = *impl_;
    std::unique_lock<std::mutex> lk(c.mu);
    return wait_ms(c.end_cv, lk, timeout_ms, [&] { return !c.s.is_open(); });
}

bool RudpConnection::is_open() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->s.is_open();
}

RudpEnd RudpConnection::end_reason() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->s.ended();
}

sockaddr_in RudpConnection::peer() const
{
    return impl_->peer;
}

std::string RudpConnection::peer_text() const
{
    return addr_text(impl_->peer);
}

RudpSessionStats RudpConnection::stats() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->s.stats();
}

// ---- listener -----------------------------------------------------------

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

RudpListener::RudpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<RudpListener> RudpListener::open(const RudpListenerOptions& opt, AcceptFn on_accept)
{
    auto impl = std::make_unique<Impl>();
    impl->opt = opt;
    impl->on_accept = std::move(on_accept);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        debug_print("rudp_listener: socket failed!\n");
        return nullptr;
    }
    impl->core->fd = fd;
    impl->core->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->core->wake_fd < 0) {
        debug_print("rudp_listener: eventfd failed!\n");
        return nullptr;
    }
    // Many connections share the buffers; FORCE needs privileges, so fall
    // back to what the system allows.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &opt.rcvbuf, sizeof opt.rcvbuf) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &opt.rcvbuf, sizeof opt.rcvbuf);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &opt.sndbuf, sizeof opt.sndbuf) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &opt.sndbuf, sizeof opt.sndbuf);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(opt.port);
    if (inet_pton(AF_INET, opt.bind_address.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        debug_print("rudp_listener: bind %s:%u failed!\n", opt.bind_address.c_str(), opt.port);
        return nullptr;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    impl->port = ntohs(a.sin_port);

    Impl* raw = impl.get();
    raw->thread = std::thread([raw] { raw->run(); });
    pthread_getcpuclockid(raw->thread.native_handle(), &raw->cpu_clock);
    return std::unique_ptr<RudpListener>(new RudpListener(std::move(impl)));
}

RudpListener::~RudpListener()
{
    impl_->stop = true;
    impl_->core->wake();
    impl_->thread.join();
    impl_->close_all();
}

uint16_t RudpListener::port() const
{
    return impl_->port;
}

RudpConnPtr RudpListener::accept(int timeout_ms)
{
    Impl& l = *impl_;
    std::unique_lock<std::mutex> lk(l.acc_mu);
    if (!wait_ms(l.acc_cv, lk, timeout_ms, [&] { return !l.acc_q.empty(); }))
        return nullptr;
    RudpConnPtr c = std::move(l.acc_q.front());
    l.acc_q.pop_front();
    return c;
}

void RudpListener::set_faults(const RudpFaults& f)
{
    RudpCore& core = *impl_->core;
    std::lock_guard<std::mutex> lk(core.fault_mu);
    core.faults = f;
    core.rng.seed(f.seed);
    core.faults_on = f.silent || f.drop_in > 0 || f.drop_out > 0 || f.delay_in_ms > 0 || f.delay_out_ms > 0;
}

std::vector<RudpConnPtr> RudpListener::connections() const
{
    std::vector<std::pair<uint64_t, RudpConnPtr>> v;
    {
        std::lock_guard<std::mutex> lk(impl_->map_mu);
        for (const auto& [key, c] : impl_->conns)
            v.emplace_back(impl_->age.at(c.get()), c);
    }
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<RudpConnPtr> out;
    for (auto& [age, c] : v)
        if (c->is_open())
            out.push_back(std::move(c));
    return out;
}

void RudpListener::refuse_sends(bool on)
{
    impl_->core->refuse_sends = on;
}

RudpListenerStats RudpListener::stats() const
{
    const auto& s = impl_->core->st;
    RudpListenerStats r;
    r.datagrams_in = s.datagrams_in;
    r.datagrams_out = s.datagrams_out;
    r.short_in = s.short_in;
    r.oversize_in = s.oversize_in;
    r.strays = s.strays;
    r.accepted = s.accepted;
    r.dropped_in = s.dropped_in;
    r.dropped_out = s.dropped_out;
    r.send_failed = s.send_failed;
    return r;
}

double RudpListener::thread_cpu_seconds() const
{
    timespec ts{};
    if (clock_gettime(impl_->cpu_clock, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void RudpListener::Impl::forget(uint64_t key)
{
    std::lock_guard<std::mutex> lk(map_mu);
    auto it = conns.find(key);
    if (it == conns.end())
        return;
    age.erase(it->second.get());
    if (it->second->impl_->counted)
        served--;
    conns.erase(it);
}

void RudpListener::Impl::accept_new(const sockaddr_in& from, uint32_t now)
{
    RudpConnPtr conn(
        new RudpConnection(std::make_unique<RudpConnection::Impl>(core, from, now, opt.stream_buffer)));
    {
        std::lock_guard<std::mutex> lk(map_mu);
        conns[peer_key(from)] = conn;
        age[conn.get()] = next_age++;
    }
    const uint8_t reply[RUDP_HEADER_SIZE] = {0, 0, RUDP_CODE_SYN_ACK, 0};
    core->send_out(from, reply, sizeof reply);
    core->st.accepted++;
    debug_print("rudp_listener: connection from %s\n", addr_text(from).c_str());
    if (on_accept) {
        on_accept(conn);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(acc_mu);
        acc_q.push_back(conn);
    }
    acc_cv.notify_one();
}

void RudpListener::Impl::dispatch(const sockaddr_in& from, const uint8_t* p, std::size_t n, uint32_t now)
{
    if (n > RUDP_MAX_DATAGRAM) {
        core->st.oversize_in++;
        return;
    }
    if (n < RUDP_HEADER_SIZE) {
        core->st.short_in++;
        return;
    }
    const uint64_t key = peer_key(from);
    auto it = conns.find(key);
    RudpConnPtr conn = it != conns.end() ? it->second : nullptr;
    enum { stale, ended, open } state = stale;
    if (conn) {
        RudpConnection::Impl& c = *conn->impl_;
        std::lock_guard<std::mutex> lk(c.mu);
        if (c.s.is_open()) {
            if (c.batch != batch)
                c.s.begin_batch();
            c.s.on_datagram(p, n, now);
            if (c.queued() > 0)
                c.pump(now);                      // room that the acknowledgement made
            state = c.s.is_open() ? open : ended; // only a reset from the peer ends it here
        }
    }
    if (state == open) {
        // Waiters are woken once per batch rather than once per datagram.
        if (conn->impl_->batch != batch) {
            conn->impl_->batch = batch;
            touched.push_back(std::move(conn));
        }
        return;
    }
    if (state == ended) {
        conn->impl_->notify_end();
        debug_print("rudp_listener: %s ended: %s\n", addr_text(from).c_str(), "peer reset");
        forget(key);
        return;
    }
    // No connection, or one that its owner ended since the last tick: a new
    // request may reuse the address.
    if (conn)
        forget(key);
    const uint8_t code = p[2];
    if (code == RUDP_CODE_SYN) {
        accept_new(from, now);
    } else if (code != RUDP_CODE_RST) {
        core->st.strays++;
        const uint8_t rst[RUDP_HEADER_SIZE] = {0, 0, RUDP_CODE_RST, 0};
        core->send_out(from, rst, sizeof rst);
    }
}

// After a batch: the connections served here read what came and answer
// (their answers carry the acknowledgement), then what is still owed at
// once leaves, one acknowledgement per connection and batch.
void RudpListener::Impl::notify_touched()
{
    const uint32_t now = tick_now();
    for (auto& conn : touched) {
        RudpConnection::Impl& c = *conn->impl_;
        if (c.serving.load(std::memory_order_acquire)) {
            c.serve_kick.store(false, std::memory_order_relaxed);
            c.serve(*conn);
        }
        {
            std::lock_guard<std::mutex> lk(c.mu);
            c.s.end_batch(now);
        }
        c.tx_cv.notify_all();
        c.rx_cv.notify_all();
    }
    touched.clear();
    batch++;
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

void RudpListener::Impl::run_delayed(uint32_t now)
{
    std::vector<Delayed> in, out;
    {
        std::lock_guard<std::mutex> lk(core->delay_mu);
        while (!core->delayed_in.empty() && rudp_tick_reached(now, core->delayed_in.front().due)) {
            in.push_back(std::move(core->delayed_in.front()));
            core->delayed_in.pop_front();
        }
        while (!core->delayed_out.empty() && rudp_tick_reached(now, core->delayed_out.front().due)) {
            out.push_back(std::move(core->delayed_out.front()));
            core->delayed_out.pop_front();
        }
    }
    for (auto& d : in)
        dispatch(d.peer, d.bytes.data(), d.bytes.size(), now);
    notify_touched();
    for (auto& d : out)
        core->raw_send(d.peer, d.bytes.data(), d.bytes.size());
}

// Runs every connection's timers; returns when the next one is due.
uint32_t RudpListener::Impl::tick(uint32_t now)
{
    std::vector<std::pair<uint64_t, RudpConnPtr>> ended;
    uint32_t next = now + IDLE_TICK_MS;
    for (const auto& [key, conn] : conns) {
        RudpConnection::Impl& c = *conn->impl_;
        std::lock_guard<std::mutex> lk(c.mu);
        c.s.on_tick(now);
        if (!c.s.is_open()) {
            ended.emplace_back(key, conn);
            continue;
        }
        const uint32_t due = c.s.next_due(now);
        if (static_cast<int32_t>(due - next) < 0)
            next = due;
    }
    for (auto& [key, conn] : ended) {
        conn->impl_->notify_end();
        debug_print("rudp_listener: %s ended: %s\n", conn->peer_text().c_str(),
                    rudp_end_text(conn->end_reason()));
        forget(key);
    }
    // Timers run at the transport's tick at the finest.
    return rudp_tick_reached(now + RUDP_TICK_MS, next) ? now + RUDP_TICK_MS : next;
}

int RudpListener::Impl::poll_timeout(uint32_t now, uint32_t next_tick)
{
    int32_t ms = static_cast<int32_t>(next_tick - now);
    std::lock_guard<std::mutex> lk(core->delay_mu);
    for (auto* q : {&core->delayed_in, &core->delayed_out})
        if (!q->empty())
            ms = std::min(ms, static_cast<int32_t>(q->front().due - now));
    return std::max(ms, 0);
}

void RudpListener::Impl::run()
{
    pthread_setname_np(pthread_self(), "rudp-listen");
    std::vector<uint8_t> bufs(RECV_BATCH * RECV_BUF);
    sockaddr_in from[RECV_BATCH];
    iovec iov[RECV_BATCH];
    mmsghdr msgs[RECV_BATCH];
    uint32_t next_tick = tick_now() + RUDP_TICK_MS;
    auto spin_until = std::chrono::steady_clock::time_point{};
    // Datagrams of the current rate window, and whether they come as a
    // stream (STREAM_DATAGRAMS or more per STREAM_WINDOW).
    auto window_start = std::chrono::steady_clock::now();
    int window_count = 0;
    bool streaming = false;
    prctl(PR_SET_TIMERSLACK, 5000UL, 0, 0, 0); // the pauses below are short

    while (!stop.load(std::memory_order_relaxed)) {
        uint32_t now = tick_now();
        pollfd pfd[2] = {{core->fd, POLLIN, 0}, {core->wake_fd, POLLIN, 0}};
        // While datagrams keep coming, look again soon instead of sleeping
        // on the socket: every wake-up of this thread is paid by the peer's
        // send call on loopback, and a steady stream would pay it per
        // datagram. A stream to a reading thread is read in pauses of
        // RECV_PACE (a timer wakes this thread, not the peer's send, and each
        // look finds a batch); a port that serves its connection here looks
        // at once, as every datagram may be a request whose answer is awaited.
        // Otherwise sleep until the next timer is due or a wake-up comes.
        const auto t = std::chrono::steady_clock::now();
        const bool spin = t < spin_until;
        if (t - window_start >= STREAM_WINDOW) {
            streaming = window_count >= STREAM_DATAGRAMS;
            window_count = 0;
            window_start = t;
        }
        const bool paced = spin && streaming && served == 0;
        if (paced)
            std::this_thread::sleep_for(RECV_PACE);
        const int timeout = spin ? 0 : poll_timeout(now, next_tick);
        bool traffic = false;
        if (::poll(pfd, 2, timeout) > 0) {
            if (pfd[1].revents & POLLIN) {
                uint64_t n;
                [[maybe_unused]] const ssize_t r = ::read(core->wake_fd, &n, sizeof n);
                traffic = true;
                kick_served();
            }
            for (int round = 0; round < RECV_ROUNDS && (pfd[0].revents & POLLIN); ++round) {
                for (int i = 0; i < RECV_BATCH; ++i) {
                    iov[i] = {bufs.data() + i * RECV_BUF, RECV_BUF};
                    msgs[i] = {};
                    msgs[i].msg_hdr.msg_name = &from[i];
                    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                }
                const int got = ::recvmmsg(core->fd, msgs, RECV_BATCH, MSG_DONTWAIT, nullptr);
                if (got <= 0)
                    break;
                window_count += got;
                traffic = true;
                spin_until = std::chrono::steady_clock::now() + RECV_SPIN;
                now = tick_now();
                for (int i = 0; i < got; ++i) {
                    core->st.datagrams_in++;
                    const uint8_t* p = bufs.data() + i * RECV_BUF;
                    // A truncated datagram was longer than any valid one.
                    const std::size_t n =
                        (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? RECV_BUF + 1 : msgs[i].msg_len;
                    if (msgs[i].msg_hdr.msg_namelen != sizeof(sockaddr_in) || from[i].sin_family != AF_INET)
                        continue;
                    if (core->take_in(from[i], p, std::min(n, RECV_BUF)))
                        dispatch(from[i], p, n, now);
                }
                notify_touched();
                if (got < RECV_BATCH)
                    break;
            }
        }
        if (paced && !traffic) {
            // The stream paused: the next datagram may be a request whose
            // answer is awaited, so look at once again.
            streaming = false;
            window_count = 0;
            window_start = std::chrono::steady_clock::now();
        }
        now = tick_now();
        run_delayed(now);
        // A datagram or a wake-up may have started a timer of 10 ms or more
        // (a delayed acknowledgement, a first segment in flight): look at
        // the connections again within a tick.
        if (traffic && static_cast<int32_t>(next_tick - (now + RUDP_TICK_MS)) > 0)
            next_tick = now + RUDP_TICK_MS;
        if (rudp_tick_reached(now, next_tick))
            next_tick = tick(now);
    }
}

void RudpListener::Impl::close_all()
{
    std::unordered_map<uint64_t, RudpConnPtr> all;
    {
        std::lock_guard<std::mutex> lk(map_mu);
        all.swap(conns);
        age.clear();
    }
    for (auto& [key, conn] : all) {
        {
            std::lock_guard<std::mutex> lk(conn->impl_->mu);
            conn->impl_->s.end(RudpEnd::listener_closed);
        }
        conn->impl_->notify_end();
    }
}

} // namespace sim
