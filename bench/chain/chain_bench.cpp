// The device tunnel's whole chain on loopback, in one process: the library
// finds the simulated server by discovery and imports its mass-storage
// device through the exports; this program plays the PC's USB stack on the
// in-process hub's host side and moves data with SCSI READ(10) and
// WRITE(10) over bulk-only transport:
//
//   host side -> hub -> device thread -> library RUDP -> simulator RUDP
//   -> mass-storage model (RAM image) -> back the same way
//
// Baselines measured in the same run: plain RUDP byte streams of the same
// size between the same two ends (rudp_send_ex to the simulator's accepting
// side, and the other way); for the round trip of one URB, the same RUDP
// ends in 512-byte ping-pong, the hub alone (answered by a thread in the
// process) and a 512-byte TCP ping-pong on loopback. Last, one URB's stages
// through the chain (chain_trace.h).
//
//   chain_bench [--mib N] [--xfer-kib N] [--runs N] [--samples N] [--only write|read|lat]
//
// The program puts itself into a network namespace of its own with only
// loopback before any thread starts (it needs root, or run it under
// `unshare --net --map-root-user`): the library's discovery broadcasts.
// MB is 10^6 bytes; CPU is the whole process's (both ends) per GiB carried.
#include "bench/chain/chain_trace.h"
#include "bench/common/disk_host.h"
#include "bench/common/lat.h"
#include "bench/common/machine.h"
#include "bench/common/rudp_ends.h"
#include "bench/common/thread_cpu.h"
#include "kolu.h"
#include "kolu/platform/msgwin.h"
#include "kolu/rudp/os.h"
#include "kolu/rudp/rudp.h"
#include "kolu/tunnel/dev.h"
#include "kolu/tunnel/urb.h"
#include "sim/devices/mass_storage.h"
#include "sim/rudp/rudp_listener.h"
#include "softhub/host/softhub_host.h"
#include "tests/chain/chain_disk.h"
#include "tests/chain/chain_pc.h"
#include "tests/chain/chain_sim.h"
#include "tests/common/loopback.h"
#include "tests/common/wait.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace softhub;

namespace {

using Clock = std::chrono::steady_clock;
using chain::BLOCK;
using chain::NOTIFY_MSG;
using chain::XFER_MS;
constexpr double GIB = 1024.0 * 1024 * 1024;
const uint8_t DEVICE_ID[4] = {0x01, 0x02, 0x03, 0x04};

double secs(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

double us(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

using bench::process_cpu;
using bench::threads_cpu;

std::string config(uint16_t port, uint64_t disk_mib)
{
    return chain::storage_server_config("bench-box", port, std::to_string(disk_mib) + "M");
}

// Pumps the notifications the library posts to us while it waits.
template <class Pred> bool wait_until(Pred pred, uint32_t ms = 20000)
{
    return common::wait_until(
        [&] {
            msgwin_pump(0);
            return pred();
        },
        ms);
}

intptr_t notify_proc(msgwin_t w, uint32_t msg, uintptr_t wp, intptr_t lp)
{
    return msgwin_default(w, msg, wp, lp);
}

// ---- the PC's side of the disk ---------------------------------------

using bench::Phases;

using Disk = bench::DiskHost;

// The timestamps of one URB at each stage of the chain (chain_trace.h).
struct Traced {
    std::array<int64_t, trace::COUNT> ns;
    std::array<int, trace::COUNT> cpu;
};

// A one-block READ(10) with its data phase's URB traced into rec.
bool read_traced(Disk& disk, uint64_t offset, void* data, std::vector<Traced>& rec)
{
    uint8_t cdb[10];
    Disk::rw10_cdb(true, offset, BLOCK, cdb);
    return disk.command(cdb, true, data, BLOCK, nullptr, [&rec](bool after) {
        if (!after) {
            trace::begin();
            return;
        }
        trace::end();
        int64_t ns[trace::COUNT];
        int cpu[trace::COUNT];
        if (trace::get(ns, cpu)) {
            rec.emplace_back();
            std::copy(ns, ns + trace::COUNT, rec.back().ns.begin());
            std::copy(cpu, cpu + trace::COUNT, rec.back().cpu.begin());
        }
    });
}

using bench::Pattern;

// ---- results ---------------------------------------------------------

struct Pass {
    uint64_t bytes = 0;
    double seconds = 0;
    double cpu = 0;
    double accept_cpu = 0; // the simulator's accepting side (its listener threads)
    bool ok = true;
    Phases sum{}; // phases one by one: summed over the commands
    uint64_t commands = 0;
    double mbps() const { return ok && seconds > 0 ? double(bytes) / seconds / 1e6 : 0; }
    double cpu_per_gib() const { return bytes ? cpu / (double(bytes) / GIB) : 0; }
};

struct Row {
    std::string name;
    std::vector<Pass> runs;
    Pass median() const
    {
        std::vector<Pass> v = runs;
        std::sort(v.begin(), v.end(), [](const Pass& a, const Pass& b) { return a.mbps() < b.mbps(); });
        Pass m = v[v.size() / 2];
        for (const Pass& p : v)
            m.ok = m.ok && p.ok;
        return m;
    }
    double lo() const
    {
        double x = 1e300;
        for (const Pass& p : runs)
            x = std::min(x, p.mbps());
        return x;
    }
    double hi() const
    {
        double x = 0;
        for (const Pass& p : runs)
            x = std::max(x, p.mbps());
        return x;
    }
};

using bench::Lat;

// ---- the chain -------------------------------------------------------

// Sequential WRITE(10) or READ(10) of bytes from offset 0, xfer bytes per
// command; reads are checked against what the writes put there.
Pass chain_pass(Disk& disk, bool read, uint64_t bytes, uint32_t xfer, bool queued, const Pattern& pat)
{
    Pass p;
    std::vector<uint8_t> buf(xfer);
    const double cpu0 = process_cpu(), acc0 = threads_cpu("rudp-listen");
    const auto t0 = Clock::now();
    for (uint64_t off = 0; off < bytes; off += xfer) {
        Phases ph;
        if (read) {
            if (!disk.rw(true, off, buf.data(), xfer, queued, &ph) ||
                std::memcmp(buf.data(), pat.at(off), xfer) != 0) {
                std::fprintf(stderr, "chain_bench: read at %llu failed\n", (unsigned long long)off);
                p.ok = false;
                break;
            }
        } else if (!disk.rw(false, off, const_cast<uint8_t*>(pat.at(off)), xfer, queued, &ph)) {
            std::fprintf(stderr, "chain_bench: write at %llu failed\n", (unsigned long long)off);
            p.ok = false;
            break;
        }
        p.bytes += xfer;
        p.commands++;
        p.sum.cbw += ph.cbw;
        p.sum.data += ph.data;
        p.sum.csw += ph.csw;
        p.sum.whole += ph.whole;
    }
    p.seconds = secs(t0, Clock::now());
    p.cpu = process_cpu() - cpu0;
    p.accept_cpu = threads_cpu("rudp-listen") - acc0;
    return p;
}

// What the server's disk holds after the writes: the pattern, everywhere.
bool image_matches(chain::Server& server, uint64_t bytes, uint32_t xfer, const Pattern& pat)
{
    auto storage = std::dynamic_pointer_cast<sim::MassStorage>(server.model(0));
    if (!storage)
        return false;
    std::vector<uint8_t> buf(xfer);
    for (uint64_t off = 0; off < bytes; off += xfer)
        if (!storage->read_image(off, buf.data(), xfer) || std::memcmp(buf.data(), pat.at(off), xfer) != 0)
            return false;
    return true;
}

// The 512-byte bulk IN of a READ(10) of one block, timed from its submit
// to its completion at the host side; with it the command's other phases.
void chain_latency(Disk& disk, int samples, Lat& data, Lat& cbw, Lat& csw, Lat& whole)
{
    std::vector<uint8_t> buf(BLOCK);
    for (int i = 0; i < samples + 200; ++i) {
        Phases ph;
        if (!disk.rw(true, uint64_t(i % 4096) * BLOCK, buf.data(), BLOCK, false, &ph)) {
            std::fprintf(stderr, "chain_bench: one-block read failed\n");
            return;
        }
        if (i < 200)
            continue; // warm-up
        data.v.push_back(ph.data);
        cbw.v.push_back(ph.cbw);
        csw.v.push_back(ph.csw);
        whole.v.push_back(ph.whole);
    }
}

// The same one-block reads with the data phase's URB timestamped at each
// stage of the chain; the intervals between the stages.
void chain_stages(Disk& disk, int samples)
{
    std::vector<Traced> rec;
    std::vector<uint8_t> buf(BLOCK);
    for (int i = 0; i < samples; ++i)
        if (!read_traced(disk, uint64_t(i % 4096) * BLOCK, buf.data(), rec))
            break;
    using namespace trace;
    struct Step {
        const char* what;
        Stage from, to;
    };
    const Step steps[] = {
        {"host_submit -> device thread woke (hub event, wake-up)", SUBMIT, WOKE},
        {"woke -> dev_get_urb returned", WOKE, FETCHED},
        {"  (rudp_send_ex call of the request)", FETCHED, SENT},
        {"fetched -> datagram read by the simulator's listener", FETCHED, SIM_DGRAM},
        {"listener read -> model has the request (same thread)", SIM_DGRAM, SIM_READ},
        {"model (mass storage) answers", SIM_READ, SIM_REPLY},
        {"  (simulator's post of the answer, its send call)", SIM_REPLY, SIM_SENT},
        {"answer handed to send -> receiving thread's socket read", SIM_REPLY, LIB_DGRAM},
        {"socket read -> dev_complete_urb called", LIB_DGRAM, COMPLETE},
        {"dev_complete_urb (hub copy, completion)", COMPLETE, COMPLETED},
        {"completed -> host_wait returned (wake-up)", COMPLETED, DONE},
        {"whole round trip", SUBMIT, DONE},
    };
    std::printf("\nWhere one 512-byte bulk IN URB spends its time (%zu of %d traced), us\n", rec.size(),
                samples);
    std::printf("  %-60s %7s %8s   %s\n", "", "p50", "mean", "same CPU: share, p50 | other CPU p50");
    for (const Step& st : steps) {
        Lat l;
        double sum = 0;
        Lat same, other; // the thread woken ran on the waker's CPU, or elsewhere
        for (const auto& r : rec) {
            const double d = double(r.ns[st.to] - r.ns[st.from]) / 1000;
            l.v.push_back(d);
            sum += d;
            (r.cpu[st.to] == r.cpu[st.from] ? same : other).v.push_back(d);
        }
        std::printf("  %-60s %7.1f %8.1f   %3.0f %% %7.1f %7.1f\n", st.what, l.pct(0.5),
                    rec.empty() ? 0 : sum / double(rec.size()),
                    rec.empty() ? 0 : 100.0 * double(same.v.size()) / double(rec.size()), same.pct(0.5),
                    other.pct(0.5));
    }
}

// ---- plain RUDP between the same two ends ----------------------------

// The library's rudp_send_ex of xfer-byte messages to the simulator's
// accepting side (the direction of WRITE(10) data).
Pass plain_up(uint64_t bytes, uint32_t xfer)
{
    Pass p;
    auto lis = sim::RudpListener::open({});
    RUDP_SOCKET* rs = lis ? rudp_connect(htonl(INADDR_LOOPBACK), lis->port()) : nullptr;
    auto conn = rs ? lis->accept(5000) : nullptr;
    if (!conn) {
        p.ok = false;
        return p;
    }
    std::thread acks = bench::read_acks(rs);
    bench::StreamReader reader(conn, bytes);
    std::vector<uint8_t> d(xfer, 0x55);
    const double cpu0 = process_cpu(), acc0 = lis->thread_cpu_seconds();
    const auto t0 = Clock::now();
    for (uint64_t off = 0; off < bytes; off += xfer)
        if (rudp_send_ex(rs, d.data(), int(xfer)) != 0)
            break;
    reader.join();
    p.cpu = process_cpu() - cpu0;
    p.accept_cpu = lis->thread_cpu_seconds() - acc0;
    p.bytes = reader.got;
    p.seconds = secs(t0, reader.end);
    p.ok = reader.got == bytes;
    rudp_stop(rs);
    acks.join();
    rudp_free(rs);
    return p;
}

// The simulator's side sends xfer-byte messages, the library reads them
// with rudp_recv (the direction of READ(10) data).
Pass plain_down(uint64_t bytes, uint32_t xfer)
{
    Pass p;
    auto lis = sim::RudpListener::open({});
    RUDP_SOCKET* rs = lis ? rudp_connect(htonl(INADDR_LOOPBACK), lis->port()) : nullptr;
    auto conn = rs ? lis->accept(5000) : nullptr;
    if (!conn) {
        p.ok = false;
        return p;
    }
    const double cpu0 = process_cpu(), acc0 = lis->thread_cpu_seconds();
    const auto t0 = Clock::now();
    std::thread sender([&] {
        std::vector<uint8_t> d(xfer, 0x66);
        for (uint64_t off = 0; off < bytes; off += xfer)
            if (conn->send(d.data(), xfer) != 0)
                break;
    });
    std::vector<uint8_t> b(xfer);
    uint64_t got = 0;
    while (got < bytes && rudp_recv(rs, b.data(), int(xfer)) == int(xfer))
        got += xfer;
    const auto end = Clock::now();
    sender.join();
    p.cpu = process_cpu() - cpu0;
    p.accept_cpu = lis->thread_cpu_seconds() - acc0;
    p.bytes = got;
    p.seconds = secs(t0, end);
    p.ok = got == bytes;
    rudp_stop(rs);
    rudp_free(rs);
    return p;
}

// 512 bytes each way, one message at a time: library to simulator and back.
Lat rudp_pingpong(int samples)
{
    Lat l;
    auto lis = sim::RudpListener::open({});
    RUDP_SOCKET* rs = lis ? rudp_connect(htonl(INADDR_LOOPBACK), lis->port()) : nullptr;
    auto conn = rs ? lis->accept(5000) : nullptr;
    if (!conn)
        return l;
    std::thread echo([conn] {
        uint8_t b[BLOCK];
        while (conn->recv(b, sizeof b) == long(sizeof b) && conn->send(b, sizeof b) == 0) {
        }
    });
    uint8_t b[BLOCK] = {};
    for (int i = 0; i < samples + 200; ++i) {
        const auto a = Clock::now();
        if (rudp_send_ex(rs, b, sizeof b) != 0 || rudp_recv(rs, b, sizeof b) != int(sizeof b))
            break;
        if (i >= 200)
            l.v.push_back(us(a, Clock::now()));
    }
    rudp_stop(rs);
    conn->reset();
    echo.join();
    rudp_free(rs);
    return l;
}

// The hub alone, without the network: a thread does with the driver what
// the device thread and the receiving thread do (wait for the URB event,
// fetch the request, hand a completion back), answering each request at
// once with 512 bytes; the host side times a 512-byte bulk IN, as in the
// chain. These are the two thread hand-overs of the hub in every URB.
Lat hub_pingpong(Host* host, int samples)
{
    Lat l;
    _KOLU_DEVICE d{};
    d.deviceID = 0x0a0b0c0d;
    d.idVendor = 0x2a5f;
    d.idProduct = 0x01ff;
    d.interfaceCount = 1;
    d.interfaces[0] = {0xff, 0, 0, 0, 1};
    const uint8_t hwid[6] = {2, 0, 0, 0xc0, 0xff, 0xee};
    os_handle urb_event = nullptr, exit_event = nullptr;
    if (os_event_init(&urb_event, 1, 0) != 0 || os_event_init(&exit_event, 1, 0) != 0)
        return l;
    const uint32_t dev = dev_plugin(&d, 1, d.interfaces, urb_event, hwid);
    if (!dev) {
        os_handle_close(urb_event);
        os_handle_close(exit_event);
        return l;
    }
    std::thread echo([&] {
        auto tx = std::make_unique<DEV_URB_BUF>();
        auto rx = std::make_unique<DEV_URB_BUF>();
        for (;;) {
            if (os_event_wait2(exit_event, urb_event, OS_WAIT_INFINITE) != 1)
                break;
            tx->dev_handle = dev;
            if (dev_get_urb(tx.get()) != 0)
                break;
            if (tx->length < URB_HEADER_SIZE)
                continue;
            URB_HEADER h = urb_header_unpack(tx->message);
            h.code = URB_STATUS_OK;
            h.payload_len = BLOCK;
            h.xfer_len = BLOCK;
            urb_header_pack(rx->message, h);
            std::memset(rx->message + URB_HEADER_SIZE, 0x77, BLOCK);
            rx->dev_handle = dev;
            rx->length = URB_HEADER_SIZE + BLOCK;
            dev_complete_urb(rx.get());
        }
    });
    uint8_t b[BLOCK];
    for (int i = 0; i < samples + 200; ++i) {
        HubResult r{};
        const auto t = Clock::now();
        if (host_bulk(host, dev, 0x81, b, sizeof b, XFER_MS, &r) != HUB_OK || r.xfer_len != BLOCK)
            break;
        if (i >= 200)
            l.v.push_back(us(t, Clock::now()));
    }
    os_event_set(exit_event);
    echo.join();
    dev_unplug(dev);
    os_handle_close(urb_event);
    os_handle_close(exit_event);
    return l;
}

bool full_io(int s, void* b, size_t n, bool rx)
{
    auto* p = static_cast<uint8_t*>(b);
    while (n) {
        const ssize_t k = rx ? ::recv(s, p, n, 0) : ::send(s, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// 512-byte request, 512-byte answer over loopback TCP (no Nagle delay).
Lat tcp_pingpong(int samples)
{
    Lat l;
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(ls);
        return l;
    }
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(ls);
        return l;
    }
    const int s = ::accept(ls, nullptr, nullptr);
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread echo([s] {
        uint8_t b[BLOCK];
        while (full_io(s, b, sizeof b, true) && full_io(s, b, sizeof b, false)) {
        }
    });
    uint8_t b[BLOCK] = {};
    for (int i = 0; i < samples + 200; ++i) {
        const auto t = Clock::now();
        if (!full_io(c, b, sizeof b, false) || !full_io(c, b, sizeof b, true))
            break;
        if (i >= 200)
            l.v.push_back(us(t, Clock::now()));
    }
    ::shutdown(c, SHUT_RDWR);
    echo.join();
    ::close(c);
    ::close(s);
    ::close(ls);
    return l;
}

// ---- the library side ------------------------------------------------

struct Import {
    uint32_t server_ip = 0, device_id = chain::device_id(DEVICE_ID);
    int status() { return chain::listed_status(device_id, &server_ip); }
};

// KOLUImportDevice, then the enumeration a PC does; the disk's endpoints.
bool import(Import& imp, Host* host, Disk& disk)
{
    if (!wait_until([&] { return imp.status() == KOLU_DEV_PLUGED; })) {
        std::fprintf(stderr, "chain_bench: the library did not find the server\n");
        imp.server_ip = 0;
        return false;
    }
    KOLUImportDevice(imp.server_ip, imp.device_id);
    chain::Disk plugged;
    UsbEnumeration e;
    if (!chain::plug_disk(host, 20000, &plugged, &e) || e.interfaces.size() != 1) {
        std::fprintf(stderr, "chain_bench: the device did not come up in the hub and enumerate\n");
        return false;
    }
    disk.host = host;
    disk.dev = plugged.dev;
    disk.ep_in = plugged.ep_in;
    disk.ep_out = plugged.ep_out;
    return wait_until([&] { return imp.status() == KOLU_DEV_IMPORTED; });
}

void print_row(const Row& r)
{
    const Pass m = r.median();
    std::printf("  %-40s %7.1f MB/s (%6.1f-%6.1f) %6.2f CPU s/GiB%s\n", r.name.c_str(), m.mbps(), r.lo(),
                r.hi(), m.cpu_per_gib(), m.ok ? "" : "  FAILED");
    if (m.commands && m.sum.whole > 0) {
        const double n = double(m.commands);
        std::printf("  %-40s per command: CBW %.0f us, data %.0f us, CSW %.0f us (%.0f us)\n", "",
                    m.sum.cbw / n, m.sum.data / n, m.sum.csw / n, m.sum.whole / n);
    }
    if (m.seconds > 0)
        std::printf("  %-40s accepting side busy %.0f %% (its thread's CPU over the pass)\n", "",
                    100 * m.accept_cpu / m.seconds);
}

void print_lat(const char* name, const Lat& l, const char* goal = "")
{
    std::printf("  %-44s %8.1f %8.1f %8.1f   (%zu samples)%s\n", name, l.pct(0.5), l.pct(0.99), l.pct(0.999),
                l.v.size(), goal);
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!common::enter_private_netns()) {
        std::fprintf(stderr, "chain_bench: cannot enter a network namespace of its own (needs root, or run "
                             "under unshare --net --map-root-user)\n");
        return 2;
    }
    uint64_t mib = 256;
    uint32_t xfer_kib = 64;
    int runs = 3, samples = 5000;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const long v = std::atol(argv[i + 1]);
        if (k == "--mib")
            mib = uint64_t(std::max(1L, v));
        else if (k == "--xfer-kib")
            xfer_kib = uint32_t(std::clamp(v, 1L, 1023L));
        else if (k == "--runs")
            runs = int(std::max(1L, v));
        else if (k == "--samples")
            samples = int(std::max(10L, v));
        else if (k == "--only")
            only = argv[i + 1];
    }
    const uint32_t xfer = xfer_kib << 10;
    const uint64_t bytes = (mib << 20) / xfer * xfer;

    bench::print_machine();
    std::printf("payload %llu MiB per pass, %u KiB per READ(10)/WRITE(10), median of %d runs, loopback in a "
                "private network namespace\n\n",
                (unsigned long long)mib, xfer_kib, runs);

    // The simulated server and the library, which finds it by discovery.
    const uint16_t port = chain::free_udp_port();
    chain::Server server(config(port, mib));
    if (!server.ok()) {
        std::fprintf(stderr, "chain_bench: server: %s\n", server.error().c_str());
        return 1;
    }
    Host* host = host_open();
    if (!host || host_reset(host) != HUB_OK) {
        std::fprintf(stderr, "chain_bench: no hub\n");
        return 1;
    }
    chain::PcHost pc;
    msgwin_t notify = msgwin_create(nullptr, notify_proc, nullptr);
    if (KOLUOpen(notify, NOTIFY_MSG, 3000, 0) != 0) {
        std::fprintf(stderr, "chain_bench: KOLUOpen failed\n");
        return 1;
    }
    Import imp;
    Disk disk;
    int rc = 0;
    if (!import(imp, host, disk)) {
        rc = 1;
    } else {
        const Pattern pat(xfer);
        const bool tput = only.empty() || only == "write" || only == "read";
        if (tput) {
            // Every page of the image is made once before anything is timed.
            const Pass warm = chain_pass(disk, false, bytes, xfer, false, pat);
            if (!warm.ok || !image_matches(server, bytes, xfer, pat)) {
                std::fprintf(stderr, "chain_bench: the first write did not reach the server's disk\n");
                rc = 1;
            }
        }
        Row wr{"chain WRITE(10), phases one by one", {}}, rd{"chain READ(10), phases one by one", {}};
        Row wrq{"chain WRITE(10), phases queued", {}}, rdq{"chain READ(10), phases queued", {}};
        Row up{"plain RUDP, library -> simulator", {}}, down{"plain RUDP, simulator -> library", {}};
        // Rounds of every scenario in turn, so that the load of the machine
        // spreads over all of them alike.
        for (int run = 0; tput && rc == 0 && run < runs; ++run) {
            if (only != "read") {
                wr.runs.push_back(chain_pass(disk, false, bytes, xfer, false, pat));
                wrq.runs.push_back(chain_pass(disk, false, bytes, xfer, true, pat));
            }
            if (only != "write") {
                rd.runs.push_back(chain_pass(disk, true, bytes, xfer, false, pat));
                rdq.runs.push_back(chain_pass(disk, true, bytes, xfer, true, pat));
            }
            if (only.empty()) {
                up.runs.push_back(plain_up(bytes, xfer));
                down.runs.push_back(plain_down(bytes, xfer));
            }
            msgwin_pump(0);
            std::fprintf(stderr, "chain_bench: round %d of %d done\n", run + 1, runs);
        }
        if (tput && rc == 0 && !image_matches(server, bytes, xfer, pat)) {
            std::fprintf(stderr, "chain_bench: the server's disk does not hold what was written\n");
            rc = 1;
        }
        if (tput && rc == 0) {
            std::printf("Throughput (%u KiB per command)             median   (min-max)\n", xfer_kib);
            for (const Row* r : {&wr, &rd, &wrq, &rdq, &up, &down})
                if (!r->runs.empty())
                    print_row(*r);
        }
        if (only.empty() && rc == 0) {
            const double w = wr.median().mbps(), r = rd.median().mbps(), u = up.median().mbps(),
                         d = down.median().mbps();
            auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
            std::printf("\nAgainst the goals:\n");
            std::printf("  chain write                           %7.1f MB/s (>= 60)  %s\n", w,
                        w >= 60 ? "met" : "MISSED");
            std::printf("  chain read                            %7.1f MB/s (>= 60)  %s\n", r,
                        r >= 60 ? "met" : "MISSED");
            std::printf("  chain write / plain RUDP lib -> sim   %7.2f (>= 0.50)     %s\n", ratio(w, u),
                        ratio(w, u) >= 0.5 ? "met" : "MISSED");
            std::printf("  chain read  / plain RUDP lib -> sim   %7.2f (>= 0.50)     %s\n", ratio(r, u),
                        ratio(r, u) >= 0.5 ? "met" : "MISSED");
            std::printf("  chain read  / plain RUDP sim -> lib   %7.2f (same direction as the read data)\n",
                        ratio(r, d));
            std::printf("  queued phases / one by one            write %.2f, read %.2f\n",
                        ratio(wrq.median().mbps(), w), ratio(rdq.median().mbps(), r));
            const double wq = ratio(wrq.median().mbps(), u), rq = ratio(rdq.median().mbps(), u);
            std::printf("  chain write queued / plain lib -> sim %7.2f (>= 0.75)     %s\n", wq,
                        wq >= 0.75 ? "met" : "MISSED");
            std::printf(
                "  chain read  queued / plain lib -> sim %7.2f (>= 0.75)     %s  (/ sim -> lib %.2f)\n", rq,
                rq >= 0.75 ? "met" : "MISSED", ratio(rdq.median().mbps(), d));
        }
        if (rc == 0 && (only.empty() || only == "lat")) {
            // In rounds, so that the load of the machine spreads over all
            // four alike.
            Lat data, cbw, csw, whole, rudp, hub, tcp;
            const int per_round = std::max(10, samples / runs);
            for (int run = 0; run < runs; ++run) {
                chain_latency(disk, per_round, data, cbw, csw, whole);
                for (auto [to, from] : {std::pair{&rudp, rudp_pingpong(per_round)},
                                        std::pair{&hub, hub_pingpong(host, per_round)},
                                        std::pair{&tcp, tcp_pingpong(per_round)}})
                    to->v.insert(to->v.end(), from.v.begin(), from.v.end());
            }
            std::printf("\nRound trips, microseconds                        p50      p99    p99.9\n");
            print_lat("chain: 512-byte bulk IN URB (READ(10) data)", data,
                      data.pct(0.5) <= 100 ? "  goal p50 <= 100: met" : "  goal p50 <= 100: MISSED");
            print_lat("chain: 31-byte bulk OUT URB (CBW)", cbw);
            print_lat("chain: 13-byte bulk IN URB (CSW)", csw);
            print_lat("chain: READ(10) of one block, 3 URBs", whole);
            print_lat("plain RUDP: 512-byte ping-pong", rudp);
            print_lat("hub alone: 512-byte bulk IN, answered at once", hub);
            print_lat("TCP: 512-byte ping-pong", tcp);
            chain_stages(disk, samples);
            std::printf("  hub alone + plain RUDP ping-pong, p50: %.1f us\n", hub.pct(0.5) + rudp.pct(0.5));
            if (tcp.pct(0.5) > 0 && rudp.pct(0.5) > 0) {
                std::printf("  chain URB / TCP: p50 %.1f x, p99 %.1f x; chain URB / plain RUDP: p50 %.1f x\n",
                            data.pct(0.5) / tcp.pct(0.5), data.pct(0.99) / tcp.pct(0.99),
                            data.pct(0.5) / rudp.pct(0.5));
                const double r50 = data.pct(0.5) / tcp.pct(0.5), r99 = data.pct(0.99) / tcp.pct(0.99);
                std::printf("  goals: p50 <= 1.6 x TCP: %s; p99 <= 2 x TCP: %s\n",
                            r50 <= 1.6 ? "met" : "MISSED", r99 <= 2 ? "met" : "MISSED");
            }
        }
    }
    if (imp.server_ip)
        KOLUUnimportDevice(imp.server_ip, imp.device_id);
    KOLUClose();
    msgwin_destroy(notify);
    host_reset(host);
    host_close(host);
    return rc;
}
