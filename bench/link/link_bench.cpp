// The whole chain over an impaired link of the lab (bench/link/run.sh makes
// it): the simulator on the server host, this program on the PC host with
// the library and the in-process hub, and this program's serving role on
// the server host for the baselines of the same run.
//
//   link_bench serve --bind ADDR --port P --seconds N
//       on the server host: a UDP echo on port P (the link's round trip)
//       and the simulator's RUDP accepting side on port P + 1 (plain RUDP
//       streams); ends by itself after N seconds
//   link_bench pc --server ADDR --port P [--mib N] [--samples N]
//                 [--rate-mbit R] [--loss-pct L] [--only tput]
//       on the PC host: finds the simulator by discovery, imports its
//       mass-storage device and measures the chain; R and L are the link's
//       (for the bound the protocol allows)
//
// Figures of the PC side only (this process): throughput in MB (10^6 bytes)
// per second, CPU seconds of this process per GiB carried, round trips.
// Lines "RESULT key value" are for run.sh.
#include "bench/common/disk_host.h"
#include "bench/common/lat.h"
#include "bench/common/thread_cpu.h"
#include "kolu.h"
#include "kolu/platform/msgwin.h"
#include "kolu/rudp/os_spin.h"
#include "kolu/rudp/rudp.h"
#include "kolu/tunnel/urb.h"
#include "sim/rudp/rudp_listener.h"
#include "softhub/host/softhub_host.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace softhub;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t NOTIFY_MSG = 32868;
constexpr uint32_t XFER_MS = 60000; // one transfer; only a dead tunnel takes this long
constexpr uint32_t BLOCK = 512;
constexpr uint32_t XFER = 64 << 10; // bytes per READ(10) / WRITE(10)
constexpr uint32_t DEEP = 16;       // 64 KiB data phases per command when every URB is queued at once
constexpr double GIB = 1024.0 * 1024 * 1024;
const uint8_t DEVICE_ID[4] = {0x01, 0x02, 0x03, 0x04};

// The protocol's constants, as the bound uses them.
constexpr double SEGMENT = 1468;             // payload of one datagram
constexpr double WINDOW = 64;                // segments in flight
constexpr double FRAME = 1472 + 8 + 20 + 14; // one full datagram on the wire (UDP, IPv4, Ethernet)
constexpr double RETRANSMIT_S = 0.2;         // the oldest segment's timer
constexpr double TICK_S = 0.010;             // the transport thread's walk

double secs(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

double us(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

double process_cpu()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

using bench::Lat;

struct Pass {
    uint64_t bytes = 0;
    double seconds = 0;
    double cpu = 0;
    bool ok = true;
    double mbps() const { return ok && seconds > 0 ? double(bytes) / seconds / 1e6 : 0; }
    double cpu_per_gib() const { return bytes ? cpu / (double(bytes) / GIB) : 0; }
};

// ---- serving role (server host) ---------------------------------------

// A plain stream opens with a mode byte and an 8-byte count: 'U' the
// library sends that many bytes and this side answers one byte when all
// have arrived, 'D' this side sends that many bytes.
// What the accepting side saw of one stream, for run.sh's log.
void print_stream_stats(char mode, const sim::RudpConnection& c)
{
    const sim::RudpSessionStats s = c.stats();
    std::printf(
        "stream %c: in %llu datagrams (%llu copies, %llu gaps, %llu repaired only by the sender's timer), "
        "out %llu (%llu resent, %llu of them on a NAK), %llu NAKs sent\n",
        mode, (unsigned long long)s.data_in, (unsigned long long)s.dup_in, (unsigned long long)s.gaps,
        (unsigned long long)s.slow_repairs, (unsigned long long)s.data_out, (unsigned long long)s.resent,
        (unsigned long long)s.nak_resent, (unsigned long long)s.naks_out);
}

void serve_stream(const sim::RudpConnPtr& c)
{
    uint8_t mode = 0;
    if (c->recv(&mode, 1) != 1)
        return;
    struct Report {
        char mode;
        const sim::RudpConnection& c;
        ~Report() { print_stream_stats(mode, c); }
    } report{char(mode), *c};
    uint64_t n = 0;
    if (c->recv(&n, sizeof n) != long(sizeof n))
        return;
    std::vector<uint8_t> b(1 << 20, 0x66);
    if (mode == 'U') {
        while (n) {
            const long k = c->recv_some(b.data(), size_t(std::min<uint64_t>(n, b.size())), 10000);
            if (k <= 0)
                return;
            n -= uint64_t(k);
        }
        const uint8_t done = 1;
        c->send(&done, 1);
        c->wait_ended(30000);
    } else if (mode == 'D') {
        while (n) {
            const size_t k = size_t(std::min<uint64_t>(n, XFER));
            if (c->send(b.data(), k) != 0)
                return;
            n -= k;
        }
        c->wait_ended(30000);
    }
}

int serve(const std::string& bind, uint16_t port, int seconds)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (s < 0 || inet_pton(AF_INET, bind.c_str(), &a.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "link_bench serve: cannot bind %s:%u\n", bind.c_str(), port);
        return 1;
    }
    std::vector<std::thread> streams;
    auto lis = sim::RudpListener::open({.bind_address = bind, .port = uint16_t(port + 1)},
                                       [&](sim::RudpConnPtr c) { streams.emplace_back(serve_stream, c); });
    if (!lis) {
        std::fprintf(stderr, "link_bench serve: cannot open the RUDP listener\n");
        ::close(s);
        return 1;
    }
    std::printf("link_bench serve: udp echo %s:%u, rudp %u, %d s\n", bind.c_str(), port, port + 1, seconds);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    uint8_t buf[2048];
    while (Clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0)
            ::sendto(s, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
    lis.reset(); // resets the streams still open, so their threads end
    for (std::thread& t : streams)
        t.join();
    ::close(s);
    return 0;
}

// ---- the link's baselines (PC host) -----------------------------------

// UDP round trips of small datagrams to the echo: what the link gives
// without any protocol. A lost datagram counts as lost, not as a round trip.
// With gap_ms the probes start that far apart, and *stop ends them early.
Lat udp_rtt(uint32_t ip, uint16_t port, int samples, int* lost, int gap_ms = 0,
            const std::atomic<bool>* stop = nullptr)
{
    Lat l;
    *lost = 0;
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip;
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return l;
    const auto start = Clock::now();
    for (uint32_t i = 0; i < uint32_t(samples) && !(stop && *stop); ++i) {
        if (gap_ms > 0)
            std::this_thread::sleep_until(start + std::chrono::milliseconds(int64_t(gap_ms) * i));
        uint32_t seq = i, got = ~0u;
        const auto t = Clock::now();
        ::send(s, &seq, sizeof seq, 0);
        for (;;) {
            pollfd p{s, POLLIN, 0};
            const int left = 1000 - int(us(t, Clock::now()) / 1000);
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                break;
            if (::recv(s, &got, sizeof got, 0) == long(sizeof got) && got == seq)
                break;
        }
        if (got == seq)
            l.v.push_back(us(t, Clock::now()));
        else
            ++*lost;
    }
    ::close(s);
    return l;
}

// The echo's round trip while a stream runs: the link's queue in the
// stream's direction and how long the other direction's packets (the
// acknowledgements) wait behind it. One probe per 10 ms, at most 60 s.
struct LoadProbe {
    std::atomic<bool> stop{false};
    Lat lat;
    int lost = 0;
    std::thread t;
    LoadProbe(uint32_t ip, uint16_t port)
        : t([this, ip, port] { lat = udp_rtt(ip, port, 6000, &lost, 10, &stop); })
    {
    }
    ~LoadProbe() { finish(); }
    const Lat& finish()
    {
        stop = true;
        if (t.joinable())
            t.join();
        return lat;
    }
};

RUDP_SOCKET* open_stream(uint32_t ip, uint16_t port, char mode, uint64_t bytes)
{
    RUDP_SOCKET* rs = rudp_connect(ip, port);
    if (!rs)
        return nullptr;
    uint8_t head[9] = {uint8_t(mode)};
    std::memcpy(head + 1, &bytes, 8);
    if (rudp_send_ex(rs, head, sizeof head) != 0) {
        rudp_stop(rs);
        rudp_free(rs);
        return nullptr;
    }
    return rs;
}

// rudp_send_ex of 64 KiB messages to the serving side; the library reads
// its acknowledgements in rudp_recv, as the tunnel's receiving thread does,
// and there the serving side's word that everything has arrived, which
// ends the timing.
Pass plain_up(uint32_t ip, uint16_t port, uint16_t echo_port, uint64_t bytes, Lat* loaded)
{
    Pass p;
    RUDP_SOCKET* rs = open_stream(ip, port, 'U', bytes);
    if (!rs) {
        p.ok = false;
        return p;
    }
    LoadProbe probe(ip, echo_port);
    std::atomic<bool> done{false};
    Clock::time_point end;
    std::thread acks([&] {
        uint8_t b;
        if (rudp_recv(rs, &b, 1) == 1) {
            end = Clock::now();
            done = true;
        }
    });
    std::vector<uint8_t> d(XFER, 0x55);
    const double cpu0 = process_cpu();
    const auto t0 = Clock::now();
    for (uint64_t off = 0; off < bytes && p.ok; off += XFER)
        p.ok = rudp_send_ex(rs, d.data(), int(XFER)) == 0;
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (p.ok && !done && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p.cpu = process_cpu() - cpu0;
    p.ok = p.ok && done;
    p.seconds = p.ok ? secs(t0, end) : 0;
    p.bytes = bytes;
    *loaded = probe.finish();
    rudp_stop(rs);
    acks.join();
    rudp_free(rs);
    return p;
}

// The serving side sends, the library reads with rudp_recv.
Pass plain_down(uint32_t ip, uint16_t port, uint16_t echo_port, uint64_t bytes, Lat* loaded)
{
    Pass p;
    RUDP_SOCKET* rs = open_stream(ip, port, 'D', bytes);
    if (!rs) {
        p.ok = false;
        return p;
    }
    LoadProbe probe(ip, echo_port);
    std::vector<uint8_t> b(XFER);
    const double cpu0 = process_cpu();
    const auto t0 = Clock::now();
    uint64_t got = 0;
    while (got < bytes && rudp_recv(rs, b.data(), int(XFER)) == int(XFER))
        got += XFER;
    p.seconds = secs(t0, Clock::now());
    p.cpu = process_cpu() - cpu0;
    p.bytes = got;
    p.ok = got == bytes;
    *loaded = probe.finish();
    rudp_stop(rs);
    rudp_free(rs);
    return p;
}

// ---- the PC's side of the disk ---------------------------------------

using bench::Phases;

// The disk commands of bench/common/disk_host.h, and commands of several
// data phases with every URB queued at once.
struct Disk : bench::DiskHost {
    // A command of several 64 KiB data phases, every URB of it queued at
    // once (CBW, each data URB, CSW): a host that keeps the window full.
    bool command_deep(const uint8_t (&cdb)[10], bool in, uint8_t* data, uint32_t len)
    {
        uint8_t b[softhub::MSC_CBW_SIZE], csw[softhub::MSC_CSW_SIZE] = {};
        cbw(b, cdb, in, len);
        std::vector<uint32_t> ids(len / XFER + 2);
        bool ok = host_submit(host, dev, pipe(ep_out), sizeof b, b, sizeof b, &ids[0]) == HUB_OK;
        for (uint32_t i = 0; ok && i < len / XFER; ++i)
            ok = (in ? host_submit(host, dev, pipe(ep_in), XFER, nullptr, 0, &ids[i + 1])
                     : host_submit(host, dev, pipe(ep_out), XFER, data + uint64_t(i) * XFER, XFER,
                                   &ids[i + 1])) == HUB_OK;
        ok = ok && host_submit(host, dev, pipe(ep_in), sizeof csw, nullptr, 0, &ids.back()) == HUB_OK;
        HubResult r{};
        for (size_t i = 0; ok && i < ids.size(); ++i) {
            const bool last = i + 1 == ids.size();
            uint8_t* to = last ? csw : in && i ? data + (i - 1) * XFER : nullptr;
            const uint32_t cap = last ? sizeof csw : in && i ? XFER : 0;
            ok = host_wait(host, ids[i], XFER_MS, &r, to, cap) == HUB_OK && r.code == URB_STATUS_OK &&
                 (i == 0 || last || r.xfer_len == XFER);
        }
        ok = ok && good(csw);
        tag++;
        return ok;
    }

    bool rw(bool read, uint64_t offset, void* data, uint32_t len, bool queued, Phases* ph = nullptr)
    {
        if (!queued || len <= XFER)
            return DiskHost::rw(read, offset, data, len, queued, ph);
        uint8_t cdb[10];
        rw10_cdb(read, offset, len, cdb);
        return command_deep(cdb, read, static_cast<uint8_t*>(data), len);
    }
};

using bench::Pattern;

// Commands of phases x 64 KiB (more than one: every URB queued at once).
Pass chain_pass(Disk& disk, bool read, uint64_t bytes, bool queued, const Pattern& pat, Phases* sum,
                uint32_t phases = 1)
{
    Pass p;
    const uint32_t len = XFER * phases;
    std::vector<uint8_t> buf(len), src(len);
    const double cpu0 = process_cpu();
    const auto t0 = Clock::now();
    for (uint64_t off = 0; off + len <= bytes; off += len) {
        Phases ph;
        for (uint32_t i = 0; i < phases; ++i)
            std::memcpy(src.data() + uint64_t(i) * XFER, pat.at(off + uint64_t(i) * XFER), XFER);
        bool ok = read ? disk.rw(true, off, buf.data(), len, queued, &ph)
                       : disk.rw(false, off, src.data(), len, queued, &ph);
        ok = ok && (!read || std::memcmp(buf.data(), src.data(), len) == 0);
        if (!ok) {
            std::fprintf(stderr, "link_bench: %s at %llu failed\n", read ? "read" : "write",
                         (unsigned long long)off);
            p.ok = false;
            break;
        }
        p.bytes += len;
        if (sum) {
            sum->cbw += ph.cbw;
            sum->data += ph.data;
            sum->csw += ph.csw;
        }
    }
    p.seconds = secs(t0, Clock::now());
    p.cpu = process_cpu() - cpu0;
    return p;
}

// The data phase of a READ(10) of one block: a 512-byte bulk IN URB, from
// its submit to its completion at the host side.
Lat urb_latency(Disk& disk, int samples)
{
    Lat l;
    std::vector<uint8_t> buf(BLOCK);
    for (int i = 0; i < samples + 20; ++i) {
        Phases ph;
        if (!disk.rw(true, uint64_t(i % 4096) * BLOCK, buf.data(), BLOCK, false, &ph)) {
            std::fprintf(stderr, "link_bench: one-block read failed\n");
            break;
        }
        if (i >= 20)
            l.v.push_back(ph.data);
    }
    return l;
}

// ---- the library side ------------------------------------------------

template <class Pred> bool wait_until(Pred pred, uint32_t ms)
{
    const auto start = Clock::now();
    while (!pred()) {
        if (Clock::now() - start > std::chrono::milliseconds(ms))
            return false;
        msgwin_pump(10);
    }
    return true;
}

intptr_t notify_proc(msgwin_t w, uint32_t msg, uintptr_t wp, intptr_t lp)
{
    return msgwin_default(w, msg, wp, lp);
}

int device_status(uint32_t server_ip)
{
    _KOLU_SERVER list[8];
    const int n = KOLUGetServerList(list, 8);
    for (int i = 0; i < n; ++i)
        for (int d = 0; d < list[i].deviceCount && list[i].id.ip == server_ip; ++d)
            if (std::memcmp(&list[i].devices[d].deviceID, DEVICE_ID, 4) == 0)
                return list[i].devices[d].status;
    return -1;
}

bool import(uint32_t server_ip, Host* host, Disk& disk)
{
    // A lost discover datagram or reply leaves the server unknown until the
    // next scan: scan again every 5 s, as the agent does.
    auto scanned = Clock::now();
    if (!wait_until(
            [&] {
                if (Clock::now() - scanned > std::chrono::seconds(5)) {
                    KOLUManualScan();
                    scanned = Clock::now();
                }
                return device_status(server_ip) == KOLU_DEV_PLUGED;
            },
            30000)) {
        std::fprintf(stderr, "link_bench: the library did not find the server's free disk\n");
        return false;
    }
    uint32_t id;
    std::memcpy(&id, DEVICE_ID, 4);
    KOLUImportDevice(server_ip, id);
    if (!wait_until(
            [&] {
                HubDeviceInfo d[HUB_MAX_DEVICES];
                if (host_devices(host, d, HUB_MAX_DEVICES) != 1 || d[0].state != 2)
                    return false;
                disk.dev = d[0].dev_handle;
                return true;
            },
            20000)) {
        std::fprintf(stderr, "link_bench: the device did not come up in the hub\n");
        return false;
    }
    disk.host = host;
    UsbEnumeration e;
    if (host_enumerate(host, disk.dev, XFER_MS, &e) != HUB_OK || e.interfaces.size() != 1) {
        std::fprintf(stderr, "link_bench: enumeration failed\n");
        return false;
    }
    for (const UsbEndpoint& ep : e.interfaces[0].endpoints)
        (ep.address & 0x80 ? disk.ep_in : disk.ep_out) = ep.address;
    return wait_until([&] { return device_status(server_ip) == KOLU_DEV_IMPORTED; }, 20000);
}

// The throughput test of the control channel (TCP), as the agent runs it;
// bits per second, or -1.
long perf_test(uint32_t server_ip, unsigned size_kib)
{
    KOLUDoPerformanceTest(server_ip, size_kib);
    long bps = -1;
    wait_until(
        [&] {
            bps = KOLUGetPerformanceResult(server_ip);
            return bps != -1;
        },
        60000);
    return bps;
}

// ---- the bound --------------------------------------------------------

// What the protocol allows on the link, bytes per second:
// - rate: the link's, of which a full datagram carries 1468 payload bytes
//   in a frame of 1514;
// - window: 64 segments of 1468 bytes per round trip;
// - at loss p per datagram: each segment takes 1/S of the link (S the
//   segments per second of the lower bound above); a lost segment is
//   resent at once on the peer's NAK, which costs one more datagram's time
//   while the window has room for it (the data of two round trips fit in
//   it) and a whole round trip when it does not; a lost retransmission
//   (p^2 per segment) waits for the 200 ms timer, which the 10 ms walk
//   serves half a walk late on average, plus the half round trip its
//   resend takes:
//     time per segment = 1/S + p x c + p^2 x (0.2 + 0.005 + rtt / 2)
struct Bound {
    double rate = 0, window = 0, bound = 0, lossy = 0;
};

Bound bound_of(double rate_mbit, double loss_pct, double rtt_s)
{
    Bound b;
    b.rate = rate_mbit > 0 ? rate_mbit * 1e6 / 8 * SEGMENT / FRAME : 1e12;
    b.window = rtt_s > 0 ? WINDOW * SEGMENT / rtt_s : 1e12;
    b.bound = std::min(b.rate, b.window);
    const double p = loss_pct / 100, seg_s = SEGMENT / b.bound;
    const bool room = 2 * (b.rate * rtt_s / SEGMENT) <= WINDOW;
    const double c = room ? SEGMENT / b.rate : rtt_s;
    const double t = seg_s + p * c + p * p * (RETRANSMIT_S + TICK_S / 2 + rtt_s / 2);
    b.lossy = SEGMENT / t;
    return b;
}

void print_pass(const char* name, const Pass& p, const Bound& b, double other_bound = 0)
{
    std::printf("  %-36s %8.2f MB/s %7.2f CPU s/GiB  / bound %.2f, / loss-aware %.2f", name, p.mbps(),
                p.cpu_per_gib(), p.mbps() / (b.bound / 1e6), p.mbps() / (b.lossy / 1e6));
    if (other_bound > 0)
        std::printf(", / bulk-only bound %.2f", p.mbps() / (other_bound / 1e6));
    std::printf("%s\n", p.ok ? "" : "  FAILED");
}

int pc(uint32_t server_ip, uint16_t port, uint64_t mib, int samples, double rate_mbit, double loss_pct,
       bool tput_only)
{
    const uint64_t bytes = (mib << 20) / XFER * XFER;
    int lost = 0;
    const Lat rtt = udp_rtt(server_ip, port, 200, &lost);
    if (rtt.v.empty()) {
        std::fprintf(stderr, "link_bench: no UDP echo from the server host\n");
        return 1;
    }
    const double rtt_s = rtt.pct(0.5) / 1e6;
    const Bound b = bound_of(rate_mbit, loss_pct, rtt_s);
    std::printf("link: UDP round trip p50 %.2f ms, p90 %.2f ms, p99 %.2f ms (%zu answered, %d lost); look "
                "before sleeping %s\n",
                rtt.pct(0.5) / 1000, rtt.pct(0.9) / 1000, rtt.pct(0.99) / 1000, rtt.v.size(), lost,
                spin_enabled() ? "on" : "off (KOLU_SPIN=0)");
    std::printf("bound: link rate %.2f MB/s, window 64 x 1468 B per round trip %.2f MB/s -> %.2f MB/s; "
                "at %.2f %% loss %.2f MB/s\n",
                b.rate > 1e11 ? 0 : b.rate / 1e6, b.window / 1e6, b.bound / 1e6, loss_pct, b.lossy / 1e6);
    std::printf("RESULT rtt_ms %.3f\nRESULT bound_mbs %.3f\nRESULT lossy_mbs %.3f\n", rtt_s * 1e3,
                b.bound / 1e6, b.lossy / 1e6);

    Host* host = host_open();
    if (!host || host_reset(host) != HUB_OK) {
        std::fprintf(stderr, "link_bench: no hub\n");
        return 1;
    }
    msgwin_t notify = msgwin_create(nullptr, notify_proc, nullptr);
    if (KOLUOpen(notify, NOTIFY_MSG, 3000, 0) != 0) {
        std::fprintf(stderr, "link_bench: KOLUOpen failed\n");
        return 1;
    }
    Disk disk;
    int rc = 0;
    if (!import(server_ip, host, disk)) {
        rc = 1;
    } else {
        const Pattern pat(XFER);
        // The bulk-only transport's own bound, phases one by one: per command
        // the CBW's and the CSW's round trips and the data's (its transfer
        // time plus a round trip for its completion).
        const double bot = double(XFER) / (3 * rtt_s + double(XFER) / b.bound);
        std::printf("bulk-only transport, one 64 KiB command at a time: %.2f MB/s at this round trip\n\n",
                    bot / 1e6);
        Phases wsum, rsum;
        const Pass w = chain_pass(disk, false, bytes, false, pat, &wsum);
        const Pass r = w.ok ? chain_pass(disk, true, bytes, false, pat, &rsum) : Pass{0, 0, 0, false};
        const Pass wq = r.ok ? chain_pass(disk, false, bytes, true, pat, nullptr) : Pass{0, 0, 0, false};
        const Pass rq = wq.ok ? chain_pass(disk, true, bytes, true, pat, nullptr) : Pass{0, 0, 0, false};
        const Pass wd =
            rq.ok ? chain_pass(disk, false, bytes, true, pat, nullptr, DEEP) : Pass{0, 0, 0, false};
        const Pass rd =
            wd.ok ? chain_pass(disk, true, bytes, true, pat, nullptr, DEEP) : Pass{0, 0, 0, false};
        const double n = double(bytes / XFER);
        std::printf("Throughput, %llu MiB per pass, 64 KiB per command\n", (unsigned long long)mib);
        print_pass("chain WRITE(10), phases one by one", w, b, bot);
        std::printf("  %-36s per command: CBW %.2f ms, data %.2f ms, CSW %.2f ms\n", "", wsum.cbw / n / 1e3,
                    wsum.data / n / 1e3, wsum.csw / n / 1e3);
        print_pass("chain READ(10), phases one by one", r, b, bot);
        std::printf("  %-36s per command: CBW %.2f ms, data %.2f ms, CSW %.2f ms\n", "", rsum.cbw / n / 1e3,
                    rsum.data / n / 1e3, rsum.csw / n / 1e3);
        print_pass("chain WRITE(10), phases queued", wq, b);
        print_pass("chain READ(10), phases queued", rq, b);
        print_pass("chain WRITE(10) of 16 phases, queued", wd, b);
        print_pass("chain READ(10) of 16 phases, queued", rd, b);
        // Counted over the whole run so far (also the handshake and discovery
        // waits): what the rule let the threads spend looking.
        const SPIN_LOOKS looks = spin_looks();
        std::printf("  looks before sleeping: %llu, %llu of them caught, %.3f s spent looking\n",
                    (unsigned long long)looks.looks, (unsigned long long)looks.caught, looks.look_us / 1e6);
        std::printf("RESULT looks %llu\nRESULT look_s %.3f\n", (unsigned long long)looks.looks,
                    looks.look_us / 1e6);
        Pass all;
        for (const Pass* x : {&w, &r, &wq, &rq, &wd, &rd}) {
            all.bytes += x->bytes;
            all.seconds += x->seconds;
            all.cpu += x->cpu;
            all.ok = all.ok && x->ok;
        }
        std::printf("RESULT chain_cpu_s_per_gib %.3f\nRESULT chain_w_mbs %.3f\nRESULT chain_r_mbs %.3f\n"
                    "RESULT chain_wq_mbs %.3f\nRESULT chain_rq_mbs %.3f\nRESULT chain_wd_mbs %.3f\n"
                    "RESULT chain_rd_mbs %.3f\n",
                    all.cpu_per_gib(), w.mbps(), r.mbps(), wq.mbps(), rq.mbps(), wd.mbps(), rd.mbps());
        if (!all.ok)
            rc = 1;
        if (!tput_only && rc == 0) {
            Lat up_rtt, down_rtt;
            const Pass up = plain_up(server_ip, uint16_t(port + 1), port, bytes, &up_rtt);
            const Pass down = plain_down(server_ip, uint16_t(port + 1), port, bytes, &down_rtt);
            print_pass("plain RUDP, library -> server host", up, b);
            print_pass("plain RUDP, server host -> library", down, b);
            std::printf("RESULT rudp_up_mbs %.3f\nRESULT rudp_down_mbs %.3f\n", up.mbps(), down.mbps());
            std::printf(
                "  UDP round trip while the stream runs: up p50 %.2f ms, p90 %.2f ms; down p50 %.2f ms, "
                "p90 %.2f ms (%zu and %zu probes; idle p50 %.2f ms)\n",
                up_rtt.pct(0.5) / 1e3, up_rtt.pct(0.9) / 1e3, down_rtt.pct(0.5) / 1e3,
                down_rtt.pct(0.9) / 1e3, up_rtt.v.size(), down_rtt.v.size(), rtt.pct(0.5) / 1e3);
            std::printf("RESULT rtt_up_ms %.3f\nRESULT rtt_down_ms %.3f\n", up_rtt.pct(0.5) / 1e3,
                        down_rtt.pct(0.5) / 1e3);
            const Lat u = urb_latency(disk, samples);
            std::printf("\n512-byte bulk IN URB (READ(10) data): p50 %.2f ms, p99 %.2f ms (%zu samples); UDP "
                        "round trip p50 %.2f ms: p50 - UDP = %+.2f ms (goal <= +1)\n",
                        u.pct(0.5) / 1e3, u.pct(0.99) / 1e3, u.v.size(), rtt.pct(0.5) / 1e3,
                        (u.pct(0.5) - rtt.pct(0.5)) / 1e3);
            std::printf("RESULT urb_p50_ms %.3f\nRESULT urb_p99_ms %.3f\n", u.pct(0.5) / 1e3,
                        u.pct(0.99) / 1e3);
            const long bps = perf_test(server_ip, 1024);
            std::printf(
                "throughput test (KOLUDoPerformanceTest, 1024 KiB over the control channel): %ld bit/s "
                "= %.2f MB/s; link rate %.2f MB/s\n",
                bps, bps > 0 ? double(bps) / 8e6 : 0, b.rate > 1e11 ? 0 : rate_mbit / 8);
            std::printf("RESULT perf_bps %ld\n", bps);
        }
    }
    uint32_t device_id;
    std::memcpy(&device_id, DEVICE_ID, 4);
    KOLUUnimportDevice(server_ip, device_id);
    wait_until([&] { return device_status(server_ip) != KOLU_DEV_IMPORTED; }, 5000);
    KOLUClose();
    msgwin_destroy(notify);
    host_reset(host);
    host_close(host);
    std::printf("RESULT %s\n", rc == 0 ? "ok" : "failed");
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: link_bench serve|pc [options] (see bench/link/README.md)\n");
        return 2;
    }
    const std::string role = argv[1];
    std::string bind = "0.0.0.0", server;
    uint16_t port = 17000;
    int seconds = 600, samples = 300;
    uint64_t mib = 16;
    double rate = 0, loss = 0;
    bool tput_only = false;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--bind")
            bind = v;
        else if (k == "--server")
            server = v;
        else if (k == "--port")
            port = uint16_t(std::atoi(v.c_str()));
        else if (k == "--seconds")
            seconds = std::clamp(std::atoi(v.c_str()), 1, 3600);
        else if (k == "--samples")
            samples = std::clamp(std::atoi(v.c_str()), 10, 100000);
        else if (k == "--mib")
            mib = uint64_t(std::clamp(std::atol(v.c_str()), 1L, 4096L));
        else if (k == "--rate-mbit")
            rate = std::atof(v.c_str());
        else if (k == "--loss-pct")
            loss = std::atof(v.c_str());
        else if (k == "--only")
            tput_only = v == "tput";
    }
    if (role == "serve")
        return serve(bind, port, seconds);
    in_addr a{};
    if (role != "pc" || inet_pton(AF_INET, server.c_str(), &a) != 1) {
        std::fprintf(stderr, "link_bench: pc needs --server ADDR\n");
        return 2;
    }
    return pc(a.s_addr, port, mib, samples, rate, loss, tput_only);
}
