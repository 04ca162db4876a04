// RUDP throughput on loopback against baselines measured in the same run:
// the raw ceiling of one 1472-byte datagram per send call, TCP with 64 KiB
// writes and ENet reliable with 64 KiB messages; RUDP and ENet also through
// the impairment relay at 0 % and 1 % loss. Then the CPU of the transport
// threads with 8 idle connections.
//
//   rudp_bench [--mib N] [--loss-mib N] [--runs N] [--idle-s N] [--only rudp|rudp-relay|raw|enet]
//
// The library sends (rudp_send_ex of 64 KiB messages) and the simulator's
// accepting side receives. MB is 10^6 bytes. CPU is the process's, less
// the relay's thread, per GiB carried.
#include "bench/common/machine.h"
#include "bench/common/rudp_ends.h"
#include "bench/common/thread_cpu.h"
#include "kolu/rudp/rudp.h"
#include "sim/rudp/rudp_listener.h"
#include "tests/common/loopback.h"
#include "tests/relay/relay.h"

#include <enet/enet.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using bench::cpu_clock;
using bench::process_cpu;
using common::loopback;
// Size of one send in the TCP, RUDP and ENet runs. The last one is cut to what remains of the
// payload. The raw run sends single datagrams instead.
constexpr std::size_t MSG = 65536;
constexpr double GIB = 1024.0 * 1024 * 1024;

// Seconds from a to b, negative if b is the earlier one. The clock is steady, so a change of the
// system time cannot distort a measurement.
double secs(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Counts the calling thread alone, so a sender has to read it inside its own lambda, before and
// after its loop. Read from the main thread it would give the main thread's time.
double thread_cpu()
{
    return cpu_clock(CLOCK_THREAD_CPUTIME_ID);
}

// Figures of one run. The time goes from just before the first send to the arrival of the last
// data, so tear-down is not in the rate. bench_raw also fills sender_us_per_segment, there per
// datagram.
struct Result {
    explicit Result(std::string n, double l = 0) : name(std::move(n)), loss(l) {}
    std::string name;
    double loss;
    uint64_t bytes = 0;
    double seconds = 0;
    double cpu = 0; // process CPU seconds, relay excluded
    std::string note;
    bool ok = true;
    // Set by median() alone. With --only the runs are printed singly, and the range shows as
    // 0.0-0.0.
    double lo = 0, hi = 0; // range of MB/s over the runs
    // RUDP only.
    double sender_us_per_segment = 0;
    int stalls = 0;
    double stalled_s = 0;
    uint64_t gaps = 0, slow_repairs = 0, lost_acks = 0, held_stalls = 0, naks = 0, nak_repeats = 0,
             ack_repeats = 0, segments = 0;
    double listener_busy = 0; // share of the run the accepting side's thread was on a CPU
    // A failed run counts as 0 MB/s whatever it carried, which puts it first in the sort of
    // median() and makes ratio() return 0 when it is the divisor. Example: 268435456 bytes in 0.5
    // s are 536.9 MB/s.
    double mbps() const { return ok && seconds > 0 ? double(bytes) / seconds / 1e6 : 0; }
    // Example: 256 MiB are 0.25 GiB, so 0.5 s of CPU gives 2.0. A run that carried nothing gives 0
    // instead of dividing by zero.
    double cpu_per_gib() const { return bytes ? cpu / (double(bytes) / GIB) : 0; }
};

// Relay in front of server_port with the same drop rate both ways. The callers pass 0 here and,
// for a lossy run, raise the rate with set() once the connection stands, so that the handshake is
// not subject to the loss.
std::unique_ptr<relay::Relay> make_relay(uint16_t server_port, double loss)
{
    relay::Options o;
    o.server_port = server_port;
    o.to_server.drop = loss;
    o.to_client.drop = loss;
    o.seed = 1234;
    o.lifetime_ms = 600000;
    return relay::Relay::start(o);
}

// ---- raw datagram ceiling ----------------------------------------------

Result bench_raw(uint64_t bytes)
{
    Result r("raw UDP, 1472 B per send");
    constexpr int DG = RUDP_MAX_DATAGRAM;
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    int buf = 8 << 20;
    // SO_RCVBUFFORCE may go beyond the system's limit on receive buffers but needs privilege.
    // Without it the plain option is used, which the kernel caps at that limit, so the loss at the
    // reader can differ between a privileged and an ordinary run.
    if (::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
        ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in a = loopback(0);
    ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind asked for port 0, so the kernel chose one. Reading it back into a gives the connect
    // below its destination.
    socklen_t len = sizeof a;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    ::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Whole datagrams only. With 1472 bytes each, 268435456 bytes make 182361 datagrams and the
    // remaining 64 bytes are not sent, which is why the loss below is taken against count * DG and
    // not against bytes.
    const uint64_t count = bytes / DG;

    // Only this flag is shared while both threads run. got and last belong to the reader, and tcpu
    // to the sender, until they are joined, so they need no atomics.
    std::atomic<bool> sending{true};
    uint64_t got = 0;
    Clock::time_point last;
    // The reader never sleeps while datagrams come (as the simulator's
    // listener), so the sender pays no wake-up per datagram: what is left
    // is the cost of the send calls themselves.
    std::thread reader([&] {
        // Up to 64 datagrams per system call keep the reader's cost per datagram low. A slot of
        // 2048 bytes holds a whole 1472-byte datagram, so none is cut short and msg_len is its
        // full size.
        constexpr int B = 64;
        std::vector<uint8_t> b(B * 2048);
        iovec iov[B];
        mmsghdr m[B];
        auto quiet_since = Clock::now();
        for (;;) {
            // recvmmsg writes its results into the headers, so they are set up afresh before the
            // next call.
            for (int i = 0; i < B; ++i) {
                iov[i] = {b.data() + i * 2048, 2048};
                m[i] = {};
                m[i].msg_hdr.msg_iov = &iov[i];
                m[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(rx, m, B, MSG_DONTWAIT, nullptr);
            if (n > 0) {
                for (int i = 0; i < n; ++i)
                    got += m[i].msg_len;
                // Time of the latest batch. The rate is taken up to here, so the 0.2 s of silence
                // that the reader waits for after the sender has finished does not lengthen the
                // run.
                last = quiet_since = Clock::now();
            } else if (!sending && secs(quiet_since, Clock::now()) > 0.2) {
                break;
            }
        }
    });
    std::vector<uint8_t> d(DG, 0x33);
    const double cpu0 = process_cpu();
    const auto t0 = Clock::now();
    double tcpu = 0;
    std::thread sender([&] {
        const double c0 = thread_cpu();
        for (uint64_t i = 0; i < count; ++i)
            ::send(tx, d.data(), DG, 0);
        tcpu = thread_cpu() - c0;
        // Cleared after the last send. The reader may stop only when this is false and 0.2 s have
        // passed without data, which leaves it time to empty the socket buffer.
        sending = false;
    });
    sender.join();
    reader.join();
    r.cpu = process_cpu() - cpu0;
    r.bytes = got;
    r.seconds = secs(t0, last);
    // CPU time of the sending thread spread over the send calls. Example: 0.25 s for 182361
    // datagrams is 1.37 us each.
    r.sender_us_per_segment = tcpu / double(count) * 1e6;
    char note[128];
    std::snprintf(note, sizeof note, "%.1f %% lost at the reader; send %.2f us/datagram",
                  100.0 * (1.0 - double(got) / double(count * DG)), r.sender_us_per_segment);
    r.note = note;
    ::close(rx);
    ::close(tx);
    return r;
}

// ---- TCP -------------------------------------------------------------

Result bench_tcp(uint64_t bytes)
{
    Result r("TCP, 64 KiB writes");
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(ls, 1);
    socklen_t len = sizeof a;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    // Connecting before accept() in the same thread does not block for good: the kernel completes
    // the handshake for a listening socket and queues the connection until accept() takes it.
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int s = ::accept(ls, nullptr, nullptr);
    // Written by the reader alone and read here after its join, as is end.
    uint64_t got = 0;
    Clock::time_point end;
    std::thread reader([&] {
        std::vector<uint8_t> b(1 << 20);
        // The reader stops at the byte count and not at end of stream, so the sockets can stay
        // open until both ends are finished and closing them is not part of the time.
        while (got < bytes) {
            const ssize_t n = ::recv(s, b.data(), b.size(), 0);
            if (n <= 0)
                break;
            got += static_cast<uint64_t>(n);
        }
        end = Clock::now();
    });
    std::vector<uint8_t> d(MSG, 0x44);
    const double cpu0 = process_cpu();
    const auto t0 = Clock::now();
    for (uint64_t off = 0; off < bytes;) {
        // A send may take fewer bytes than offered. off therefore advances by what was taken, and
        // the next call offers the rest.
        const ssize_t n = ::send(c, d.data(), std::min<uint64_t>(MSG, bytes - off), 0);
        if (n <= 0)
            break;
        off += static_cast<uint64_t>(n);
    }
    reader.join();
    r.cpu = process_cpu() - cpu0;
    r.bytes = got;
    r.seconds = secs(t0, end);
    // A transfer that broke off on either side leaves got short and marks the run as failed.
    r.ok = got == bytes;
    ::close(c);
    ::close(s);
    ::close(ls);
    return r;
}

// ---- RUDP --------------------------------------------------------------

Result bench_rudp(uint64_t bytes, double loss, bool via_relay)
{
    Result r(via_relay ? "RUDP via relay" : "RUDP direct", loss);
    auto lis = sim::RudpListener::open({});
    std::unique_ptr<relay::Relay> rel;
    uint16_t port = lis->port();
    if (via_relay) {
        rel = make_relay(lis->port(), 0);
        port = rel->port();
    }
    RUDP_SOCKET* rs = rudp_connect(htonl(INADDR_LOOPBACK), port);
    auto conn = rs ? lis->accept(5000) : nullptr;
    if (!conn) {
        r.ok = false;
        r.note = "no connection";
        return r;
    }
    // The loss starts only now that the connection is accepted. It applies in both directions, so
    // acknowledgements are dropped as well as data.
    if (rel) {
        relay::Impairment imp;
        imp.drop = loss;
        rel->set(imp, imp);
    }
    std::thread acks = bench::read_acks(rs);
    bench::StreamReader reader(conn, bytes);
    // The reader's own counter, watched by the monitor below while the transfer runs.
    std::atomic<uint64_t>& got = reader.got;
    // Periods of 150 ms or more in which no byte arrived: with a 200 ms
    // retransmission timer and only the oldest segment resent, these are
    // the losses that fast retransmission did not repair.
    std::atomic<bool> done{false};
    // Both are written by the monitor thread and read after its join.
    int stalls = 0;
    double stalled_s = 0;
    std::thread monitor([&] {
        uint64_t last = 0;
        // Time at which the count was last seen to change. It is polled every 5 ms, so the length
        // of a stall is known to about that much.
        auto moved = Clock::now();
        bool in_stall = false;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const uint64_t now = got;
            const auto t = Clock::now();
            // Bytes have moved again. If a stall was open, its whole silence is added, including
            // the first 150 ms. Example: nothing from 1.000 s to 1.200 s is counted at about 1.150
            // s and adds about 0.200 s here.
            if (now != last) {
                if (in_stall)
                    stalled_s += secs(moved, t);
                in_stall = false;
                last = now;
                moved = t;
            } else if (!in_stall && secs(moved, t) >= 0.150) {
                // Keeps one silence from being counted again at the next polls. It is cleared when
                // bytes arrive.
                in_stall = true;
                stalls++;
            }
        }
    });
    std::vector<uint8_t> d(MSG, 0x55);
    // Starting values are taken after the connection is up and just before the clock starts, so
    // the set-up is not charged to the transfer.
    const double relay0 = rel ? rel->thread_cpu_seconds() : 0;
    const double lis0 = lis->thread_cpu_seconds();
    const double cpu0 = process_cpu();
    const auto t0 = Clock::now();
    double scpu = 0;
    std::thread sender([&] {
        const double c0 = thread_cpu();
        // Whole messages, then the rest: 100000 bytes go as 65536 and 34464. A send that fails
        // ends the loop.
        for (uint64_t off = 0; off < bytes; off += MSG)
            if (rudp_send_ex(rs, d.data(), static_cast<int>(std::min<uint64_t>(MSG, bytes - off))) != 0)
                break;
        scpu = thread_cpu() - c0;
    });
    sender.join();
    reader.join();
    // Set only after the reader has finished, so the monitor watches the transfer up to its last
    // byte.
    done = true;
    monitor.join();
    // The relay runs inside this process, so its thread's time is in process_cpu() too and is
    // taken out of the total below.
    const double relay_cpu = rel ? rel->thread_cpu_seconds() - relay0 : 0;
    r.cpu = process_cpu() - cpu0 - relay_cpu;
    const double listener_cpu = lis->thread_cpu_seconds() - lis0;
    // The segment count is derived from the bytes as if all segments were full: 268435456 bytes at
    // 1468 each are about 182858.
    r.sender_us_per_segment = scpu / (double(bytes) / RUDP_MAX_PAYLOAD) * 1e6;
    r.bytes = got;
    r.seconds = secs(t0, reader.end);
    r.ok = got == bytes;
    char note[256];
    std::snprintf(note, sizeof note,
                  "sender %.2f us/segment, busy %.0f %%; listener busy %.0f %%; %d stalls >= 150 ms (%.2f s)",
                  r.sender_us_per_segment, 100 * scpu / r.seconds, 100 * listener_cpu / r.seconds, stalls,
                  stalled_s);
    r.note = note;
    if (rel) {
        // The buffer can be used again because r.note already holds its own copy of the first
        // part.
        std::snprintf(note, sizeof note, "; relay busy %.0f %%", 100 * relay_cpu / r.seconds);
        r.note += note;
    }
    r.stalls = stalls;
    r.stalled_s = stalled_s;
    // Read before rudp_stop(), so the counters describe the transfer and not the closing.
    const sim::RudpSessionStats st = conn->stats();
    r.gaps = st.gaps;
    r.slow_repairs = st.slow_repairs;
    r.lost_acks = st.lost_acks;
    r.held_stalls = st.held_stalls;
    r.naks = st.naks_out;
    r.nak_repeats = st.nak_repeats;
    r.ack_repeats = st.ack_repeats;
    // Distinct segments: those received less the duplicates. main() multiplies this by p^2 for its
    // second estimate of lost retransmissions.
    r.segments = st.data_in - st.dup_in;
    r.listener_busy = r.seconds > 0 ? listener_cpu / r.seconds : 0;
    // The order matters: the stop comes first so that the thread working on rs can end, then the
    // join, and the socket is freed only when no thread uses it any more.
    rudp_stop(rs);
    acks.join();
    rudp_free(rs);
    return r;
}

// Median round trip of a 1-byte message and its 1-byte answer.
double rudp_rtt_us(bool via_relay)
{
    auto lis = sim::RudpListener::open({});
    std::unique_ptr<relay::Relay> rel = via_relay ? make_relay(lis->port(), 0) : nullptr;
    RUDP_SOCKET* rs = rudp_connect(htonl(INADDR_LOOPBACK), rel ? rel->port() : lis->port());
    auto conn = rs ? lis->accept(5000) : nullptr;
    // 0 stands for no figure. main() checks for it before dividing by the round trip.
    if (!conn)
        return 0;
    std::thread echo([&] {
        uint8_t b;
        while (conn->recv(&b, 1) == 1)
            conn->send(&b, 1);
    });
    std::vector<double> t;
    // The first 200 round trips are warm-up and are not recorded, which leaves 2000 samples.
    for (int i = 0; i < 2200; ++i) {
        uint8_t b = static_cast<uint8_t>(i);
        const auto a = Clock::now();
        rudp_send_ex(rs, &b, 1);
        // A failed receive ends the loop early, and the median is then taken from the samples
        // collected so far.
        if (rudp_recv(rs, &b, 1) != 1)
            break;
        if (i >= 200)
            t.push_back(secs(a, Clock::now()) * 1e6);
    }
    rudp_stop(rs);
    // Ends the connection under the echo thread, which may be blocked in recv(), so that the join
    // below can return.
    conn->reset();
    echo.join();
    rudp_free(rs);
    if (t.empty())
        return 0;
    std::sort(t.begin(), t.end());
    // The upper middle value when the count is even: index 1000 of 2000 samples.
    return t[t.size() / 2];
}

// ---- ENet ------------------------------------------------------------

Result bench_enet(uint64_t bytes, double loss, bool via_relay)
{
    Result r(via_relay ? "ENet via relay" : "ENet direct", loss);
    ENetAddress sa{};
    sa.host = htonl(INADDR_LOOPBACK);
    sa.port = 0;
    // One peer, two channels and no bandwidth limits. Channel 0 carries the payload and channel 1
    // the credit that flows back.
    ENetHost* server = enet_host_create(&sa, 1, 2, 0, 0);
    if (!server) {
        r.ok = false;
        r.note = "enet_host_create failed";
        return r;
    }
    // Port 0 was asked for, so the address is read back to learn which port the client or the
    // relay has to use.
    enet_socket_get_address(server->socket, &sa);
    std::unique_ptr<relay::Relay> rel;
    ENetAddress ca = sa;
    if (via_relay) {
        rel = make_relay(sa.port, 0);
        ca.port = rel->port();
    }

    // The receiver grants credit every MiB so that the sender keeps at most
    // 4 MiB queued (ENet's own queue has no bound).
    constexpr uint64_t CREDIT_STEP = 1 << 20, WINDOW = 4 << 20;
    std::atomic<uint64_t> got{0};
    std::atomic<bool> stop{false};
    Clock::time_point end;
    // An ENetHost may be used by one thread at a time. This thread alone services the server host,
    // and the main thread alone the client host. The main thread touches the server again only
    // after the join.
    std::thread srv([&] {
        uint64_t credited = 0;
        ENetEvent ev;
        while (!stop) {
            // Waits at most 1 ms for an event, so a change of stop is noticed soon even when
            // nothing arrives.
            if (enet_host_service(server, &ev, 1) <= 0)
                continue;
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                if (ev.channelID == 0) {
                    got += ev.packet->dataLength;
                    if (got == bytes)
                        end = Clock::now();
                    // With 64 KiB messages this is true at every 16th one, and at the last byte
                    // whatever the step. The value sent is the running total and not an increment,
                    // so the client just overwrites its old figure.
                    if (got - credited >= CREDIT_STEP || got == bytes) {
                        credited = got;
                        // A local copy is enough: without the no-allocate flag, enet_packet_create
                        // copies the data into the packet.
                        const uint64_t v = got;
                        enet_peer_send(ev.peer, 1,
                                       enet_packet_create(&v, sizeof v, ENET_PACKET_FLAG_RELIABLE));
                    }
                }
                // A received packet belongs to the receiver, on either channel, and has to be
                // destroyed here.
                enet_packet_destroy(ev.packet);
            }
        }
    });

    ENetHost* client = enet_host_create(nullptr, 1, 2, 0, 0);
    ENetPeer* peer = enet_host_connect(client, &ca, 2, 0);
    ENetEvent ev;
    bool connected = false;
    // Up to 5000 waits of 1 ms, so roughly 5 s before the run is given up as not connected.
    for (int i = 0; i < 5000 && !connected; ++i)
        if (enet_host_service(client, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT)
            connected = true;
    if (!connected) {
        // The service thread has to be gone before its host is destroyed below.
        stop = true;
        srv.join();
        r.ok = false;
        r.note = "no connection";
        enet_host_destroy(client);
        enet_host_destroy(server);
        return r;
    }
    // As in bench_rudp, the loss begins after the handshake.
    if (rel) {
        relay::Impairment imp;
        imp.drop = loss;
        rel->set(imp, imp);
    }
    std::vector<uint8_t> d(MSG, 0x66);
    const double relay0 = rel ? rel->thread_cpu_seconds() : 0;
    const double cpu0 = process_cpu();
    const auto t0 = Clock::now();
    uint64_t sent = 0, credit = 0;
    const auto give_up = t0 + std::chrono::seconds(300);
    while (got < bytes && Clock::now() < give_up) {
        // Before the first credit this queues 64 messages, 4194304 bytes, and stops. A credit of
        // 1048576 then lets 16 more go, up to 5242880.
        while (sent < bytes && sent - credit < WINDOW) {
            const std::size_t n = std::min<uint64_t>(MSG, bytes - sent);
            enet_peer_send(peer, 0, enet_packet_create(d.data(), n, ENET_PACKET_FLAG_RELIABLE));
            sent += n;
        }
        // This call also puts the queued packets on the wire and handles acknowledgements and
        // resends, so the loop has to keep making it even while the window is full.
        if (enet_host_service(client, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
            // The length is checked before the copy. Both ends are in this process, so the number
            // needs no byte-order conversion.
            if (ev.channelID == 1 && ev.packet->dataLength == sizeof credit)
                std::memcpy(&credit, ev.packet->data, sizeof credit);
            enet_packet_destroy(ev.packet);
        }
    }
    r.ok = got == bytes;
    r.cpu = process_cpu() - cpu0 - (rel ? rel->thread_cpu_seconds() - relay0 : 0);
    stop = true;
    srv.join();
    r.bytes = got;
    // end is set only when the last byte arrives. A run that gave up is timed to now instead.
    // Reading end is in order here because its writer has been joined.
    r.seconds = r.ok ? secs(t0, end) : secs(t0, Clock::now());
    enet_peer_reset(peer);
    enet_host_destroy(client);
    enet_host_destroy(server);
    return r;
}

// ---- idle connections ------------------------------------------------

using bench::threads_now;

// Opens N connections, lets them rest, then compares two snapshots of the CPU clocks per thread
// and sorts the differences by thread name.
void bench_idle(int seconds)
{
    // One port per connection, as a server gives each device its own data
    // port (the library takes one connection per address and port).
    constexpr int N = 8;
    std::vector<std::unique_ptr<sim::RudpListener>> lis;
    std::vector<RUDP_SOCKET*> socks;
    std::vector<sim::RudpConnPtr> conns;
    std::vector<std::thread> readers;
    for (int i = 0; i < N; ++i) {
        lis.push_back(sim::RudpListener::open({}));
        RUDP_SOCKET* rs = rudp_connect(htonl(INADDR_LOOPBACK), lis.back()->port());
        if (!rs)
            break;
        socks.push_back(rs);
        conns.push_back(lis.back()->accept(5000));
        // rs is captured by value, as the loop variable is gone when the thread runs. Nothing is
        // sent to these sockets, so the reader stays in rudp_recv until rudp_stop.
        readers.emplace_back([rs] {
            pthread_setname_np(pthread_self(), "idle-reader");
            uint8_t b;
            while (rudp_recv(rs, &b, 1) == 1) {
            }
        });
    }
    // Time for the connections to settle and for the new threads to set their names, on which the
    // sorting below depends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto a = threads_now();
    const double pa = process_cpu();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto b = threads_now();
    const double pb = process_cpu();
    int open = 0;
    // accept() may have timed out and left a null entry, which counts as not open.
    for (auto& c : conns)
        open += c && c->is_open();

    double transport = 0, listener = 0, readers_cpu = 0;
    const int pid = getpid();
    for (const auto& [tid, t] : b) {
        // A thread without a first reading has no difference to take and is skipped. On Linux the
        // main thread's id equals the process id, so the second test leaves out this thread.
        auto it = a.find(tid);
        if (it == a.end() || tid == pid)
            continue;
        const double d = t.cpu - it->second.cpu;
        if (t.name == "rudp-listen")
            listener += d;
        else if (t.name == "idle-reader")
            readers_cpu += d;
        else
            transport += d; // the library's transport thread: the only other one
    }
    std::printf("\nIdle: %d connections, %d s, %d still open at the end\n", static_cast<int>(socks.size()),
                seconds, open);
    // CPU seconds over elapsed seconds: 0.05 s used in 10 s is 0.5 % of a core.
    std::printf("  library transport thread   %6.3f %% of a core\n", 100 * transport / seconds);
    std::printf("  8 simulator listeners      %6.3f %% of a core\n", 100 * listener / seconds);
    std::printf("  8 reader threads           %6.3f %% of a core\n", 100 * readers_cpu / seconds);
    std::printf("  whole process              %6.3f %% of a core\n", 100 * (pb - pa) / seconds);
    for (auto* rs : socks)
        rudp_stop(rs);
    // The stops above release the readers. They are joined before the sockets are freed, since
    // they may still be inside rudp_recv.
    for (auto& t : readers)
        t.join();
    for (auto* rs : socks)
        rudp_free(rs);
}

void print(const Result& r)
{
    std::printf("%-24s %4.0f %% %7.1f MB/s (%5.1f-%5.1f) %6.2f CPU s/GiB  %s%s\n", r.name.c_str(),
                100 * r.loss, r.mbps(), r.lo, r.hi, r.cpu_per_gib(), r.ok ? "" : "FAILED ", r.note.c_str());
}

// The run with the median rate, with the range of all runs.
Result median(std::vector<Result> v)
{
    // Failed runs rate 0 and sort to the front. v must not be empty, which main() ensures by
    // running at least one round. Of three runs index 1 is taken, and of two the faster.
    std::sort(v.begin(), v.end(), [](const Result& a, const Result& b) { return a.mbps() < b.mbps(); });
    Result m = v[v.size() / 2];
    m.lo = v.front().mbps();
    m.hi = v.back().mbps();
    // One failed run marks the whole result as failed. mbps() of the result is then 0, and so are
    // the ratios built on it, while lo and hi keep the range measured.
    for (const Result& r : v)
        m.ok = m.ok && r.ok;
    return m;
}

} // namespace

int main(int argc, char** argv)
{
    uint64_t mib = 256, loss_mib = 64;
    int idle_s = 10, runs = 3;
    std::string only; // one scenario, for profiling: rudp, rudp-relay, raw, enet
    // Options come in pairs of name and value. A last name without a value is ignored, and an
    // unknown name is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const long v = std::atol(argv[i + 1]);
        if (k == "--mib")
            mib = static_cast<uint64_t>(v);
        else if (k == "--loss-mib")
            loss_mib = static_cast<uint64_t>(v);
        else if (k == "--idle-s")
            idle_s = static_cast<int>(v);
        else if (k == "--runs")
            runs = std::max(1, static_cast<int>(v));
        else if (k == "--only")
            only = argv[i + 1];
    }
    const uint64_t bytes = mib << 20, lbytes = loss_mib << 20;
    if (rudp_init() != 0 || enet_initialize() != 0) {
        std::fprintf(stderr, "rudp_bench: start-up failed\n");
        return 1;
    }
    bench::print_machine();
    std::printf("payload %llu MiB (%llu MiB at 1 %% loss), loopback, median of %d runs\n\n",
                (unsigned long long)mib, (unsigned long long)loss_mib, runs);

    // Prints the runs one by one, without medians, ratios or the idle part. A name that matches
    // none of the four prints no result.
    if (!only.empty()) {
        for (int run = 0; run < runs; ++run) {
            if (only == "rudp")
                print(bench_rudp(bytes, 0, false));
            else if (only == "rudp-relay")
                print(bench_rudp(bytes, 0, true));
            else if (only == "raw")
                print(bench_raw(bytes));
            else if (only == "enet")
                print(bench_enet(bytes, 0, false));
        }
        rudp_cleanup();
        enet_deinitialize();
        return 0;
    }
    // Rounds of every scenario in turn, so that the load of the machine
    // spreads over all of them alike; the median of each is shown.
    enum { RAW, TCP, RUDP0, RUDP0R, RUDP1, ENET0, ENET0R, ENET1, N };
    std::vector<Result> all[N];
    for (int run = 0; run < runs; ++run) {
        all[RAW].push_back(bench_raw(bytes));
        // TCP carries four times the payload, 1 GiB by default. Rates and CPU per GiB are relative
        // to the bytes, so they still compare with the other rows.
        all[TCP].push_back(bench_tcp(bytes * 4));
        all[RUDP0].push_back(bench_rudp(bytes, 0, false));
        all[RUDP0R].push_back(bench_rudp(bytes, 0, true));
        all[RUDP1].push_back(bench_rudp(lbytes, 0.01, true));
        all[ENET0].push_back(bench_enet(bytes, 0, false));
        all[ENET0R].push_back(bench_enet(bytes, 0, true));
        all[ENET1].push_back(bench_enet(lbytes, 0.01, true));
        // Progress goes to stderr, so the tables on stdout stay whole when they are redirected.
        std::fprintf(stderr, "rudp_bench: round %d of %d done\n", run + 1, runs);
    }
    // The order has to be that of the enum, whose values index this array below.
    Result med[N] = {median(all[RAW]),   median(all[TCP]),   median(all[RUDP0]),  median(all[RUDP0R]),
                     median(all[RUDP1]), median(all[ENET0]), median(all[ENET0R]), median(all[ENET1])};
    std::printf("%-24s %6s %12s %13s %15s\n", "", "loss", "median", "(min-max)", "CPU");
    for (const Result& r : med)
        print(r);
    const Result &raw = med[RAW], &rudp0 = med[RUDP0], &rudp0r = med[RUDP0R], &rudp1 = med[RUDP1];
    const Result &enet0 = med[ENET0], &enet0r = med[ENET0R], &enet1 = med[ENET1];
    const double send_us = raw.sender_us_per_segment;

    // 0 when the divisor has no rate, for example because one of its runs failed.
    auto ratio = [](const Result& a, const Result& b) { return b.mbps() > 0 ? a.mbps() / b.mbps() : 0; };
    std::printf("\nRatios (goal):\n");
    std::printf("  RUDP / raw datagram ceiling      %5.2f (>= 0.70)\n", ratio(rudp0, raw));
    std::printf("  RUDP / ENet, 0 %%, direct         %5.2f (>= 1.20)\n", ratio(rudp0, enet0));
    std::printf("  RUDP / ENet, 0 %%, via relay      %5.2f\n", ratio(rudp0r, enet0r));
    std::printf("  RUDP / ENet, 1 %%, via relay      %5.2f (>= 1.00)\n", ratio(rudp1, enet1));
    std::printf("  accepting side busy, 0 %%, direct %4.0f %% of the run (< 70 %%); via relay %.0f %%, at 1 "
                "%% %.0f %%\n",
                100 * rudp0.listener_busy, 100 * rudp0r.listener_busy, 100 * rudp1.listener_busy);

    const double rtt = rudp_rtt_us(false), rtt_r = rudp_rtt_us(true);
    // 64 segments of 1468 bytes are 93952 bytes. Bytes per microsecond equal MB/s, so dividing by
    // a round trip in us gives the rate directly: 100 us would allow about 940 MB/s.
    const double window = 64.0 * RUDP_MAX_PAYLOAD;
    std::printf("\nCaps of the protocol:\n");
    std::printf(
        "  window 64 x 1468 B = %.0f B per round trip; median 1-byte round trip %.1f us direct -> %.0f MB/s, "
        "%.1f us via relay -> %.0f MB/s\n",
        window, rtt, rtt > 0 ? window / rtt : 0, rtt_r, rtt_r > 0 ? window / rtt_r : 0);
    // The same relation turned round: window over rate gives microseconds. At 500 MB/s the window
    // lasts 188 us, and a longer round trip would hold the sender back.
    std::printf(
        "  round trip that the window allows at the measured rates: direct %.0f us, via relay %.0f us, "
        "via relay at 1 %% %.0f us\n",
        rudp0.mbps() > 0 ? window / rudp0.mbps() : 0, rudp0r.mbps() > 0 ? window / rudp0r.mbps() : 0,
        rudp1.mbps() > 0 ? window / rudp1.mbps() : 0);
    // The specified sender resends its oldest segment once per NAK and
    // otherwise 200 ms after it last left; the accepting side NAKs each gap
    // at once and again every tick, so a lost NAK costs a tick. What only
    // the 200 ms timer repairs is a lost retransmission: with loss p each
    // way, p of the gaps, and gaps are about p of the segments.
    const double p = rudp1.loss;
    // The two estimates should lie close together when gaps are about p of the segments. Example:
    // 64 MiB are about 45700 segments, with p = 0.01 some 457 gaps, and both products come to
    // about 4.6.
    std::printf(
        "  at 1 %% loss: %llu gaps, %llu NAKs (%llu repeated by the tick), %llu acknowledgements repeated;\n"
        "    %d stalls >= 150 ms took %.2f s of %.2f s (without them %.0f MB/s), by cause:\n"
        "    %llu lost retransmissions (a gap filled only by the sender's 200 ms timer; the bound of\n"
        "      the specified sender: p x gaps = %.1f, p^2 x segments = %.1f),\n"
        "    %llu lost acknowledgements (the sender's timer resent delivered data), %llu held data (the\n"
        "      reader fell behind): %llu caused by the accepting side\n",
        (unsigned long long)rudp1.gaps, (unsigned long long)rudp1.naks, (unsigned long long)rudp1.nak_repeats,
        (unsigned long long)rudp1.ack_repeats, rudp1.stalls, rudp1.stalled_s, rudp1.seconds,
        rudp1.seconds > rudp1.stalled_s ? double(rudp1.bytes) / (rudp1.seconds - rudp1.stalled_s) / 1e6 : 0,
        (unsigned long long)rudp1.slow_repairs, p * double(rudp1.gaps), p * p * double(rudp1.segments),
        (unsigned long long)rudp1.lost_acks, (unsigned long long)rudp1.held_stalls,
        (unsigned long long)(rudp1.lost_acks + rudp1.held_stalls));
    // The rate that allows: the payload at the unimpaired rate through the
    // relay, plus 200 ms for each expected lost retransmission.
    const double expected_stalls = p * double(rudp1.gaps);
    // Example with 67108864 bytes, 500 MB/s at 0 % and 4.6 expected losses: 0.134 s + 0.92 s =
    // 1.054 s, which is about 64 MB/s. Without a rate through the relay the bound is 0 and is
    // printed as 0.
    const double bound_s =
        rudp0r.mbps() > 0 ? double(rudp1.bytes) / (rudp0r.mbps() * 1e6) + expected_stalls * 0.2 : 0;
    std::printf(
        "    rate the specified sender allows at 1 %%: %.0f MB/s (the payload at the 0 %% rate via relay,\n"
        "      plus 200 ms for each of the %.1f expected lost retransmissions); measured %.1f MB/s\n",
        bound_s > 0 ? double(rudp1.bytes) / bound_s / 1e6 : 0, expected_stalls, rudp1.mbps());
    // Single runs are listed too, because a few stalls more or less change the rate of a lossy run
    // a good deal and the median alone would hide that.
    for (std::size_t i = 0; i < all[RUDP1].size(); ++i) {
        const Result& r = all[RUDP1][i];
        std::printf("    run %zu: %5.1f MB/s, %d stalls: %llu lost retransmissions (bound %.1f), %llu lost "
                    "acknowledgements, %llu held data\n",
                    i + 1, r.mbps(), r.stalls, (unsigned long long)r.slow_repairs, p * double(r.gaps),
                    (unsigned long long)r.lost_acks, (unsigned long long)r.held_stalls);
    }
    // Both rates count 1468 payload bytes per call, also for the raw datagrams, so they compare
    // directly: 2 us per call would be 734 MB/s.
    std::printf(
        "  one datagram per send call: %.2f us/datagram raw -> %.0f MB/s; library sender %.2f us/segment "
        "-> %.0f MB/s\n",
        send_us, send_us > 0 ? RUDP_MAX_PAYLOAD / send_us : 0, rudp0.sender_us_per_segment,
        rudp0.sender_us_per_segment > 0 ? RUDP_MAX_PAYLOAD / rudp0.sender_us_per_segment : 0);

    // Comes after the throughput runs, whose sockets and threads are finished by then, and before
    // rudp_cleanup(), because it opens connections of its own.
    bench_idle(idle_s);
    rudp_cleanup();
    enet_deinitialize();
    return 0;
}
