// The accepting side's socket and its one thread: reading the datagrams,
// the connection table, connect requests, every connection's timers, the
// faults' delayed datagrams; and what every connection offers whichever way
// it is served (its end, its peer, its counters).
#include "sim/rudp/rudp_listener_impl.h"

#include "kolu/platform/debug.h"

#include <algorithm>
#include <ctime>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>

namespace sim {

namespace {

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

} // namespace

// ---- connection, whichever way it is served -----------------------------

RudpConnection::RudpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RudpConnection::~RudpConnection() = default;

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

void RudpListener::Impl::run_delayed(uint32_t now)
{
    std::vector<DelayedDatagram> in, out;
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
