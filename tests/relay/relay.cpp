#include "tests/relay/relay.h"
#include "tests/common/loopback.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <queue>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace relay {

namespace {

using common::loopback;

// The steady clock keeps due times and the lifetime unaffected when the wall clock is set.
int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Port 0 lets the kernel choose a port. On failure the result is -1 and no descriptor stays open.
int udp_socket(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Room for a full window of every connection behind the relay.
    const int buf = 4 << 20;
    // The FORCE options may exceed the system-wide buffer limit but need a privilege, so an
    // ordinary process falls back to the plain options, whose size the kernel caps.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    const sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

constexpr int TO_SERVER = 0;
constexpr int TO_CLIENT = 1;
constexpr int BATCH = 64;
// Above the largest UDP payload over IPv4, 65507 bytes, so a received datagram is not truncated.
constexpr std::size_t DGRAM_MAX = 65536;
constexpr std::size_t MAX_CLIENTS = 512;
// With batches of 64, one socket gives way after at most 512 datagrams.
constexpr int ROUNDS = 8; // batches per socket before the others get a turn

} // namespace

struct Relay::Impl {
    Options opt;
    int front = -1;
    uint16_t port = 0;
    std::thread thread;
    clockid_t cpu_clock{};
    std::atomic<bool> stop_flag{false};
    std::atomic<bool> alive{true};

    // Guards imp, which set() writes from other threads while the relay thread copies it in
    // drain().
    std::mutex imp_mu;
    Impairment imp[2];

    // Atomic because stats() reads them while the relay thread counts. They are loaded one by one,
    // so a snapshot taken under traffic need not add up.
    struct Counters {
        std::atomic<uint64_t> received{0}, sent{0}, dropped{0}, duplicated{0}, reordered{0}, overflow{0};
    } count[2];
    std::atomic<uint64_t> nclients{0};

    // Relay thread only.
    std::mt19937 rng[2];
    struct Client {
        sockaddr_in addr;
        int back; // connected to the server
    };
    // Entries are not removed while the relay lives, so the indexes stored in by_addr, pending and
    // held stay valid. The socket of client i is polled in pfds[i + 1], because slot 0 is the
    // front socket.
    std::vector<Client> clients;
    std::unordered_map<uint64_t, std::size_t> by_addr;
    std::vector<pollfd> pfds;

    struct Pending {
        int64_t due;
        uint64_t order; // keeps datagrams of the same due time in arrival order
        int dir;
        std::size_t client;
        std::vector<uint8_t> bytes;
        // Used through std::greater, this puts the earliest datagram on top of the queue: due 105
        // with order 9 leaves before due 110 with order 2.
        bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
    };
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending;
    uint64_t order = 0;

    // Datagrams held back for reordering, per direction, until `left`
    // more have passed or `due`.
    struct Held {
        uint32_t left;
        int64_t due;
        std::size_t client;
        std::vector<uint8_t> bytes;
    };
    std::vector<Held> held[2];
    // Released ones waiting in the outbox; their bytes live here until it
    // is flushed.
    std::vector<std::vector<uint8_t>> released;

    // Datagrams to send now, pointing into the receive buffers; sent in
    // one call per run of the same socket.
    struct Out {
        int fd;
        bool to_client;
        sockaddr_in addr;
        iovec iov;
    };
    std::vector<Out> outbox;

    ~Impl()
    {
        for (auto& c : clients)
            ::close(c.back);
        if (front >= 0)
            ::close(front);
    }

    bool chance(int dir, double p)
    {
        // A probability of zero returns before drawing, so switching an effect on or off shifts
        // which random numbers the later decisions get.
        return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng[dir]) < p;
    }

    // Sends at once, past the outbox, so the caller may free the bytes on return. A refused
    // datagram counts as overflow and is not retried.
    void send_one(int dir, std::size_t client, const uint8_t* p, std::size_t n)
    {
        const Client& c = clients[client];
        const ssize_t r = dir == TO_SERVER
                              ? ::send(c.back, p, n, MSG_DONTWAIT)
                              : ::sendto(front, p, n, MSG_DONTWAIT,
                                         reinterpret_cast<const sockaddr*>(&c.addr), sizeof c.addr);
        (r == static_cast<ssize_t>(n) ? count[dir].sent : count[dir].overflow)++;
    }

    void flush()
    {
        // Neighbours in the outbox with the same socket share one sendmmsg call, which keeps the
        // sending order. Sockets 5, 5, 7, 5 therefore take three calls, not two.
        std::size_t i = 0;
        while (i < outbox.size()) {
            std::size_t j = i;
            mmsghdr m[BATCH * 2];
            while (j < outbox.size() && j - i < std::size(m) && outbox[j].fd == outbox[i].fd) {
                m[j - i] = {};
                if (outbox[j].to_client) {
                    // Points into the outbox itself, so nothing may be added to it until this run
                    // is sent.
                    m[j - i].msg_hdr.msg_name = &outbox[j].addr;
                    m[j - i].msg_hdr.msg_namelen = sizeof outbox[j].addr;
                }
                m[j - i].msg_hdr.msg_iov = &outbox[j].iov;
                m[j - i].msg_hdr.msg_iovlen = 1;
                ++j;
            }
            const int dir = outbox[i].to_client ? TO_CLIENT : TO_SERVER;
            std::size_t done = 0;
            while (done < j - i) {
                const int r =
                    ::sendmmsg(outbox[i].fd, m + done, static_cast<unsigned>(j - i - done), MSG_DONTWAIT);
                // A refusal gives up the rest of the run. If 10 are queued, the first call takes 6
                // and the next fails, sent grows by 6 and overflow by 4.
                if (r <= 0) {
                    count[dir].overflow += j - i - done;
                    break;
                }
                count[dir].sent += static_cast<uint64_t>(r);
                done += static_cast<std::size_t>(r);
            }
            i = j;
        }
        // Cleared only after the sends, because outbox entries may point into released.
        outbox.clear();
        released.clear();
    }

    // Stores the pointer, not the bytes, so p must stay valid and unchanged until flush().
    void queue_now(int dir, std::size_t client, uint8_t* p, std::size_t n)
    {
        const Client& c = clients[client];
        outbox.push_back({dir == TO_SERVER ? c.back : front, dir == TO_CLIENT, c.addr, {p, n}});
    }

    // One datagram of dir went out: the held ones it overtook count it.
    void passed(int dir)
    {
        auto& h = held[dir];
        for (std::size_t i = 0; i < h.size();) {
            // With a gap of 3 the counter goes 2, 1, 0 and the third passing datagram releases
            // this one. The counter must start above zero or the unsigned value would wrap; take()
            // holds nothing when the gap is 0.
            if (--h[i].left > 0) {
                ++i;
                continue;
            }
            // When released grows, the inner vectors are moved but their heap buffers stay put, so
            // pointers already in the outbox remain valid.
            released.push_back(std::move(h[i].bytes));
            queue_now(dir, h[i].client, released.back().data(), released.back().size());
            // The next element slides into position i, so i is not advanced here.
            h.erase(h.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    // Lets go of held datagrams whose time ran out before enough others passed, as happens at the
    // end of a burst. It may send directly because run() calls it after drain() has flushed the
    // outbox.
    void release_due(int64_t now)
    {
        for (int dir = 0; dir < 2; ++dir) {
            auto& h = held[dir];
            for (std::size_t i = 0; i < h.size();) {
                if (h[i].due > now) {
                    ++i;
                    continue;
                }
                send_one(dir, h[i].client, h[i].bytes.data(), h[i].bytes.size());
                h.erase(h.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    // One datagram in direction dir for client: decide its fate.
    void take(int dir, std::size_t client, uint8_t* p, std::size_t n, const Impairment& im, int64_t now)
    {
        count[dir].received++;
        // The draws come in a fixed order (drop, duplicate, jitter, reorder), so the same seed and
        // settings treat the same sequence of datagrams alike. A dropped datagram leaves here and
        // uses up no further draws.
        if (chance(dir, im.drop)) {
            count[dir].dropped++;
            return;
        }
        const int copies = chance(dir, im.duplicate) ? 2 : 1;
        if (copies == 2)
            count[dir].duplicated++;
        int64_t delay = im.delay_ms;
        if (im.jitter_ms > 0)
            delay += std::uniform_int_distribution<uint32_t>(0, im.jitter_ms)(rng[dir]);
        const bool hold = chance(dir, im.reorder) && im.reorder_gap > 0;
        if (hold)
            count[dir].reordered++;
        // Both copies share one decision: they are held, sent or delayed together with the same
        // due time.
        for (int k = 0; k < copies; ++k) {
            if (hold) {
                held[dir].push_back(
                    {im.reorder_gap, now + delay + im.reorder_ms, client, std::vector<uint8_t>(p, p + n)});
            } else if (delay == 0) {
                queue_now(dir, client, p, n);
                // Called after the datagram is queued, so that a held one released by it lands
                // behind it.
                passed(dir);
            } else {
                pending.push({now + delay, order++, dir, client, std::vector<uint8_t>(p, p + n)});
            }
        }
    }

    // The client of a datagram that came in on the front socket.
    std::size_t client_of(const sockaddr_in& a, bool& ok)
    {
        // Packs the 32-bit address above the 16-bit port, which gives each peer a distinct key.
        // Both stay in network byte order, since the key is only compared.
        const uint64_t key = (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
        auto it = by_addr.find(key);
        if (it != by_addr.end()) {
            ok = true;
            return it->second;
        }
        ok = false;
        // Once the table is full, a datagram from an unknown address is ignored by drain() and
        // appears in no counter; known clients carry on.
        if (clients.size() >= MAX_CLIENTS)
            return 0;
        const int back = udp_socket(0);
        if (back < 0)
            return 0;
        const sockaddr_in server = loopback(opt.server_port);
        ::connect(back, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        // clients and pfds must grow together, or the slot numbers in drain() would no longer
        // match the client indexes.
        clients.push_back({a, back});
        pfds.push_back({back, POLLIN, 0});
        by_addr[key] = clients.size() - 1;
        nclients = clients.size();
        ok = true;
        return clients.size() - 1;
    }

    // True when datagrams came.
    bool drain(std::size_t slot, std::vector<uint8_t>& bufs, int64_t now)
    {
        bool any = false;
        const bool from_front = slot == 0;
        const int fd = pfds[slot].fd;
        // Copied once per call, so the lock is not held during socket calls.
        Impairment im[2];
        {
            std::lock_guard<std::mutex> lk(imp_mu);
            im[0] = imp[0];
            im[1] = imp[1];
        }
        sockaddr_in from[BATCH];
        iovec iov[BATCH];
        mmsghdr m[BATCH];
        for (int round = 0; round < ROUNDS; ++round) {
            // The headers are rebuilt each round because recvmmsg overwrites the address lengths
            // and the received sizes.
            for (int i = 0; i < BATCH; ++i) {
                iov[i] = {bufs.data() + i * DGRAM_MAX, DGRAM_MAX};
                m[i] = {};
                m[i].msg_hdr.msg_name = &from[i];
                m[i].msg_hdr.msg_namelen = sizeof from[i];
                m[i].msg_hdr.msg_iov = &iov[i];
                m[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = ::recvmmsg(fd, m, BATCH, MSG_DONTWAIT, nullptr);
            if (got <= 0)
                break; // nothing more, or an ICMP error of a connected socket
            any = true;
            for (int i = 0; i < got; ++i) {
                uint8_t* p = bufs.data() + i * DGRAM_MAX;
                if (from_front) {
                    bool ok;
                    const std::size_t c = client_of(from[i], ok);
                    if (ok)
                        take(TO_SERVER, c, p, m[i].msg_len, im[TO_SERVER], now);
                } else {
                    take(TO_CLIENT, slot - 1, p, m[i].msg_len, im[TO_CLIENT], now);
                }
            }
            // Must run before the next round, which receives into the same buffers the outbox
            // points to.
            flush();
            // A batch that is not full means the socket had nothing more waiting.
            if (got < BATCH)
                break;
        }
        return any;
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "udp-relay");
        std::vector<uint8_t> bufs(BATCH * DGRAM_MAX);
        const int64_t end = now_ms() + opt.lifetime_ms;
        // The front socket has to be entry 0; drain() recognises it by that slot.
        pfds.push_back({front, POLLIN, 0});
        auto spin_until = std::chrono::steady_clock::time_point{};
        while (!stop_flag.load(std::memory_order_relaxed)) {
            int64_t now = now_ms();
            if (now >= end)
                break;
            // Nothing interrupts the poll when stop_flag is set, so the wait is capped at 50 ms
            // and stop() is noticed within about that time.
            int64_t wait = std::min<int64_t>(50, end - now);
            // A datagram due in 12 ms shortens the wait to 12. Overdue ones are clamped to 0,
            // because a negative timeout would make poll block without limit.
            if (!pending.empty())
                wait = std::max<int64_t>(0, std::min(wait, pending.top().due - now));
            for (const auto& h : held)
                for (const Held& x : h)
                    wait = std::max<int64_t>(0, std::min(wait, x.due - now));
            // While datagrams keep coming, look again at once: a sleeping
            // relay adds a wake-up to every hop, paid by the senders.
            if (std::chrono::steady_clock::now() < spin_until)
                wait = 0;
            if (::poll(pfds.data(), pfds.size(), static_cast<int>(wait)) > 0) {
                now = now_ms();
                const std::size_t n = pfds.size(); // drain() may add clients
                bool any = false;
                // Sockets with only an error pending are read too: the read collects the error,
                // which would otherwise make every later poll return at once.
                for (std::size_t i = 0; i < n; ++i)
                    if (pfds[i].revents & (POLLIN | POLLERR))
                        any |= drain(i, bufs, now);
                if (any)
                    spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
            }
            // The time is read again because draining may have taken long enough for more
            // datagrams to fall due.
            now = now_ms();
            release_due(now);
            while (!pending.empty() && pending.top().due <= now) {
                // d refers into the queue, so the entry is popped only after it has been sent.
                const Pending& d = pending.top();
                send_one(d.dir, d.client, d.bytes.data(), d.bytes.size());
                pending.pop();
            }
        }
        alive = false;
    }
};

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Relay> Relay::start(const Options& opt)
{
    auto impl = std::make_unique<Impl>();
    impl->opt = opt;
    impl->imp[TO_SERVER] = opt.to_server;
    impl->imp[TO_CLIENT] = opt.to_client;
    // Independent generators, so one direction's settings do not change
    // the other's decisions.
    impl->rng[TO_SERVER].seed(opt.seed);
    impl->rng[TO_CLIENT].seed(opt.seed ^ 0x9E3779B9u);
    impl->front = udp_socket(opt.listen_port);
    if (impl->front < 0)
        return nullptr;
    // Reads the bound port back, which is the only way to learn it when listen_port is 0.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(impl->front, reinterpret_cast<sockaddr*>(&a), &len);
    impl->port = ntohs(a.sin_port);
    // The thread keeps this raw pointer. Moving the unique_ptr into the Relay does not move the
    // Impl, so it stays valid until the destructor has joined the thread.
    Impl* raw = impl.get();
    raw->thread = std::thread([raw] { raw->run(); });
    pthread_getcpuclockid(raw->thread.native_handle(), &raw->cpu_clock);
    return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

Relay::~Relay()
{
    stop();
}

void Relay::stop()
{
    // May be called repeatedly: after the first join the thread is no longer joinable. A relay
    // that ended by its lifetime still needs this join.
    impl_->stop_flag = true;
    if (impl_->thread.joinable())
        impl_->thread.join();
}

uint16_t Relay::port() const
{
    return impl_->port;
}

double Relay::thread_cpu_seconds() const
{
    // The thread's clock is gone once it has been joined.
    timespec ts{};
    if (!impl_->thread.joinable() || clock_gettime(impl_->cpu_clock, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool Relay::running() const
{
    return impl_->alive;
}

void Relay::set(const Impairment& to_server, const Impairment& to_client)
{
    // Both directions change under one lock, so drain() cannot pick up one new setting beside one
    // old one.
    std::lock_guard<std::mutex> lk(impl_->imp_mu);
    impl_->imp[TO_SERVER] = to_server;
    impl_->imp[TO_CLIENT] = to_client;
}

Stats Relay::stats() const
{
    Stats s;
    DirectionStats* out[2] = {&s.to_server, &s.to_client};
    for (int d = 0; d < 2; ++d) {
        const auto& c = impl_->count[d];
        *out[d] = {c.received, c.sent, c.dropped, c.duplicated, c.reordered, c.overflow};
    }
    s.clients = impl_->nclients;
    return s;
}

} // namespace relay
