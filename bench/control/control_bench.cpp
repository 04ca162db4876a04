// Control-plane timings of the library, measured on the PC host of a lab
// that bench/control/run.sh builds (it starts the servers and runs this
// program inside the PC's namespace; never run it in the root namespace: the
// library broadcasts from every local address).
//
//   control_bench open [--runs N]      KOLUOpen to the first NOTIFY_CHANGED
//                                      with one server, against a raw client
//   control_bench list [--servers N] [--devices N] [--calls N]
//                                      KOLUGetServerList per call, against a
//                                      memcpy of the same bytes and an empty
//                                      hand-over to another thread
//   control_bench scan [--servers N] [--runs N] [--single-ms X] [--single-end-ms X]
//                                      scan with N answering servers; the
//                                      single-server figures of an "open"
//                                      run of the same session as baseline
//
// Every phase prints its figures and "RESULT key value" lines that run.sh
// passes between phases. Times are from KOLUOpen unless said otherwise.
//
// The library is linked from its static modules so that its own calls of
// new_server, send_get_server_info_cmd, dispatch_kolu_rsp and
// server_gone_sweep pass through the timestamping wrappers below (linker
// --wrap, see CMakeLists.txt): they mark when discovery handed a server
// over, when its channel came up, how long a received frame took and when
// the scan ended, which no export reports.
#include "kolu.h"
#include "kolu/core/registry.h"
#include "kolu/platform/debug.h"
#include "kolu/platform/msgwin.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t NOTIFY_MSG = 32868; // what the agent passes
constexpr int PID_FILTER = 3000;

double ms(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double vmin(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

double vmax(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// ---------------------------------------------------------------------------
// What the library did, as the wrappers, the debug sink and the caller's
// window saw it. Written by the library's threads, read by the main thread.

enum class ev { pass_start, found, channel_up, scan_end, notify, error_line };

struct event {
    ev kind;
    Clock::time_point at;
    uint32_t ip;
};

std::mutex g_mu;
std::vector<event> g_events;
std::vector<std::string> g_errors;
std::vector<double> g_new_server_us; // how long each new_server took
std::vector<double> g_dispatch_us;   // and each received frame's handling

void record(ev kind, uint32_t ip = 0)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_events.push_back(event{kind, Clock::now(), ip});
}

std::vector<event> take_events()
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<event> out;
    out.swap(g_events);
    return out;
}

std::size_t count_events(ev kind)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return static_cast<std::size_t>(
        std::count_if(g_events.begin(), g_events.end(), [&](const event& e) { return e.kind == kind; }));
}

// The start of each scan pass is the library's "local address" line; lines
// ending in "!" are failures, kept to be shown.
// CONTROL_BENCH_TRACE=1: every library line on stderr, with its time.
const bool g_trace = std::getenv("CONTROL_BENCH_TRACE") != nullptr;
const Clock::time_point g_start = Clock::now();

void debug_sink(const char* text, void*)
{
    if (g_trace)
        std::fprintf(stderr, "%10.3f ms  %s", ms(g_start, Clock::now()), text);
    if (std::strncmp(text, "send_broadcast: local address", 29) == 0) {
        record(ev::pass_start);
        return;
    }
    std::size_t n = std::strlen(text);
    while (n && (text[n - 1] == '\n' || text[n - 1] == ' '))
        --n;
    if (n && text[n - 1] == '!') {
        std::lock_guard<std::mutex> lock(g_mu);
        if (g_errors.size() < 50)
            g_errors.emplace_back(text, n);
    }
}

void print_errors()
{
    std::lock_guard<std::mutex> lock(g_mu);
    for (const std::string& e : g_errors)
        std::printf("  library reported: %s\n", e.c_str());
    g_errors.clear();
}

// The caller's window: the notification arrives here.
intptr_t notify_proc(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    if (msg == NOTIFY_MSG && wparam == NOTIFY_CHANGED) {
        record(ev::notify);
        return 0;
    }
    return msgwin_default(w, msg, wparam, lparam);
}

// Pumps the caller's window until done() holds or timeout_ms passed.
template <class Pred> bool pump_until(Pred done, int timeout_ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (Clock::now() >= end)
            return false;
        msgwin_pump(5);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The raw client: what the protocol needs at least, written from the wire
// format alone (no library code).

uint32_t local_address()
{
    char name[256] = {};
    if (gethostname(name, 255) != 0)
        return 0;
    hostent* h = gethostbyname(name);
    if (!h || h->h_addrtype != AF_INET)
        return 0;
    for (char** a = h->h_addr_list; *a; ++a) {
        uint32_t ip;
        std::memcpy(&ip, *a, 4);
        if (ip != htonl(INADDR_LOOPBACK))
            return ip;
    }
    return 0;
}

bool wait_fd(int fd, short what, int timeout_ms)
{
    pollfd p{fd, what, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & what);
}

// Discover broadcast from the PC's address to its /24's broadcast address;
// the arrival times of the first well-formed reply of each server, until
// `want` servers answered or a quiet second passed.
std::vector<double> raw_discover(uint32_t local_ip, uint16_t seq, std::size_t want)
{
    std::vector<double> arrivals;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = local_ip;
    if (s < 0)
        return arrivals;
    if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0) {
        char text[128];
        int tl = std::snprintf(text, sizeof text,
                               "<discover><pid type=\"int\">%d</pid><vid type=\"int\">0</vid></discover>",
                               PID_FILTER);
        uint8_t req[132];
        req[0] = static_cast<uint8_t>(seq >> 8);
        req[1] = static_cast<uint8_t>(seq);
        req[2] = 0x03;
        req[3] = 0xE9;
        std::memcpy(req + 4, text, static_cast<std::size_t>(tl));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(16708);
        to.sin_addr.s_addr = local_ip | htonl(0xFF);
        auto t0 = Clock::now();
        if (sendto(s, req, 4 + static_cast<std::size_t>(tl), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >
            0) {
            uint8_t buf[2048];
            std::vector<uint32_t> from_seen;
            while (arrivals.size() < want && wait_fd(s, POLLIN, 1000)) {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                auto at = Clock::now();
                if (n >= 8 && buf[2] == 0 && buf[3] == 0 && buf[4] == 0x03 && buf[5] == 0xE9 &&
                    std::find(from_seen.begin(), from_seen.end(), from.sin_addr.s_addr) == from_seen.end()) {
                    from_seen.push_back(from.sin_addr.s_addr);
                    arrivals.push_back(ms(t0, at));
                }
            }
        }
    }
    close(s);
    return arrivals;
}

struct raw_channel {
    double connect_ms = -1;
    double info_ms = -1; // <getServerInfo/> sent to the whole response read
    std::size_t info_bytes = 0;
};

bool read_all(int s, uint8_t* p, std::size_t n)
{
    while (n) {
        if (!wait_fd(s, POLLIN, 3000))
            return false;
        ssize_t r = recv(s, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

raw_channel raw_control(uint32_t server_ip)
{
    raw_channel out;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return out;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(21827);
    to.sin_addr.s_addr = server_ip;
    auto t0 = Clock::now();
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        auto t1 = Clock::now();
        out.connect_ms = ms(t0, t1);
        static const char body[] = "<getServerInfo/>";
        uint8_t frame[6 + sizeof body - 1] = {0x66, 0x66, 'e', 0, 0, sizeof body - 1};
        std::memcpy(frame + 6, body, sizeof body - 1);
        uint8_t hdr[6];
        std::vector<uint8_t> rsp(65536);
        if (send(s, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame) &&
            read_all(s, hdr, 6) && hdr[2] == 'e') {
            std::size_t len = static_cast<std::size_t>(hdr[4] << 8 | hdr[5]);
            if (read_all(s, rsp.data(), len)) {
                out.info_ms = ms(t1, Clock::now());
                out.info_bytes = 6 + len;
            }
        }
    }
    close(s);
    return out;
}

// ---------------------------------------------------------------------------

struct options {
    std::string phase;
    int runs = 10;
    int servers = 1;
    int devices = 8;
    int calls = 20000;
    double single_ms = 0;
    double single_end_ms = 0;
};

uint32_t server_ip(int n) // the lab's server hosts: .101, .102, ...
{
    return (local_address() & htonl(0xFFFFFF00u)) | htonl(static_cast<uint32_t>(100 + n));
}

std::string ip_text(uint32_t ip)
{
    char b[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = ip;
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

struct open_run {
    double pass1 = -1, found = -1, up = -1, notify = -1, pass2 = -1, scan_end = -1, close = -1;
};

double first_after(const std::vector<event>& evs, ev kind, Clock::time_point t0, std::size_t nth = 0)
{
    for (const event& e : evs)
        if (e.kind == kind && nth-- == 0)
            return ms(t0, e.at);
    return -1;
}

int phase_open(msgwin_t win, const options& o)
{
    uint32_t local = local_address();
    uint32_t srv = server_ip(1);
    if (!local) {
        std::fprintf(stderr, "control_bench: the host name does not resolve to a lab address\n");
        return 1;
    }
    std::printf("== KOLUOpen to the first NOTIFY_CHANGED, one server (%s from %s), %d runs\n",
                ip_text(srv).c_str(), ip_text(local).c_str(), o.runs);
    std::vector<double> disc, conn, info, notify, pass1, found, up, end, pass2, closing;
    std::size_t info_bytes = 0;
    int failed = 0;
    for (int r = 0; r < o.runs; ++r) {
        // Baseline first, with the library closed: the sim serves one client.
        std::vector<double> d = raw_discover(local, static_cast<uint16_t>(0xF000 + r), 1);
        raw_channel c = raw_control(srv);
        if (!d.empty())
            disc.push_back(d[0]);
        if (c.connect_ms >= 0)
            conn.push_back(c.connect_ms);
        if (c.info_ms >= 0) {
            info.push_back(c.info_ms);
            info_bytes = c.info_bytes;
        }

        take_events();
        auto t0 = Clock::now();
        if (g_trace)
            std::fprintf(stderr, "%10.3f ms  -- KOLUOpen\n", ms(g_start, t0));
        if (KOLUOpen(win, NOTIFY_MSG, PID_FILTER, 0) != 0) {
            std::fprintf(stderr, "control_bench: KOLUOpen failed\n");
            return 1;
        }
        bool got = pump_until([] { return count_events(ev::notify) > 0; }, 10000);
        // The scan goes on after the notification; its end is the second
        // figure of this phase.
        bool ended = got && pump_until([] { return count_events(ev::scan_end) > 0; }, 5000);
        _KOLU_SERVER list[4];
        int n = KOLUGetServerList(list, 4);
        auto c0 = Clock::now();
        if (g_trace)
            std::fprintf(stderr, "%10.3f ms  -- KOLUClose\n", ms(g_start, c0));
        KOLUClose();
        double close_ms = ms(c0, Clock::now());
        msgwin_pump(0); // drop what the close left queued

        std::vector<event> evs = take_events();
        open_run run;
        run.pass1 = first_after(evs, ev::pass_start, t0);
        run.pass2 = first_after(evs, ev::pass_start, t0, 1);
        run.found = first_after(evs, ev::found, t0);
        run.up = first_after(evs, ev::channel_up, t0);
        run.notify = first_after(evs, ev::notify, t0);
        run.scan_end = first_after(evs, ev::scan_end, t0);
        run.close = close_ms;
        bool ok = got && ended && n == 1 && list[0].infoValid == 1 && list[0].id.ip == srv;
        std::printf(
            "  run %2d: pass 1 %7.2f  found %7.2f  channel up %7.2f  notify %7.2f  pass 2 %8.2f  scan end "
            "%8.2f  close %7.2f ms%s\n",
            r + 1, run.pass1, run.found, run.up, run.notify, run.pass2, run.scan_end, run.close,
            ok ? "" : "  (FAILED)");
        print_errors();
        if (!ok) {
            ++failed;
            continue;
        }
        notify.push_back(run.notify);
        pass1.push_back(run.pass1);
        found.push_back(run.found - run.pass1);
        up.push_back(run.up - run.found);
        pass2.push_back(run.pass2);
        end.push_back(run.scan_end);
        closing.push_back(run.close);
    }
    // KOLUClose while the first pass still listens, as a caller that exits
    // at once would do it.
    std::vector<double> close_scanning;
    for (int r = 0; r < 3; ++r) {
        take_events();
        if (KOLUOpen(win, NOTIFY_MSG, PID_FILTER, 0) != 0)
            return 1;
        bool got = pump_until([] { return count_events(ev::notify) > 0; }, 10000);
        auto c0 = Clock::now();
        KOLUClose();
        if (got)
            close_scanning.push_back(ms(c0, Clock::now()));
        msgwin_pump(0);
    }
    take_events();
    print_errors();
    if (notify.empty() || disc.empty() || conn.empty() || info.empty()) {
        std::printf("  no complete run\n");
        return 1;
    }
    double floor_proto = median(disc) + median(conn) + median(info);
    double floor_quiet = 1000.0 + median(conn) + median(info);
    std::vector<double> up_to_notify;
    for (std::size_t i = 0; i < notify.size(); ++i)
        up_to_notify.push_back(notify[i] - pass1[i] - found[i] - up[i]);
    std::printf("\n  first NOTIFY_CHANGED        median %8.2f ms  min %8.2f  max %8.2f  (%zu of %d runs)\n",
                median(notify), vmin(notify), vmax(notify), notify.size(), o.runs);
    std::printf("    KOLUOpen -> pass 1 sent    median %8.2f ms\n", median(pass1));
    std::printf("    pass 1 -> server handed on median %8.2f ms   raw discover round trip %8.2f ms\n",
                median(found), median(disc));
    std::printf("    handed on -> channel up    median %8.2f ms   raw TCP connect         %8.2f ms\n",
                median(up), median(conn));
    std::printf(
        "    channel up -> notify       median %8.2f ms   raw getServerInfo       %8.2f ms (%zu bytes)\n",
        median(up_to_notify), median(info), info_bytes);
    std::printf("  floor: discover + connect + getServerInfo round trips = %.2f ms; measured/floor = %.1f\n",
                floor_proto, median(notify) / floor_proto);
    std::printf("  floor with a quiet second before the channel:  1000 ms + connect + info = %.2f ms; "
                "measured/that = %.3f\n",
                floor_quiet, median(notify) / floor_quiet);
    std::printf(
        "  scan end (SCAN_FINISHED)    median %8.2f ms  min %8.2f  max %8.2f;  pass 2 sent median %8.2f ms\n",
        median(end), vmin(end), vmax(end), median(pass2));
    std::printf("    two passes of a quiet second each = 2000 ms; measured/2000 = %.3f\n",
                median(end) / 2000.0);
    std::printf("  KOLUClose after the scan    median %8.2f ms  max %8.2f\n", median(closing), vmax(closing));
    std::printf("  KOLUClose during the scan (right after the notification): median %8.2f ms  max %8.2f\n",
                median(close_scanning), vmax(close_scanning));
    std::printf(
        "RESULT open_notify_ms %.3f\nRESULT open_notify_min_ms %.3f\nRESULT open_notify_max_ms %.3f\n",
        median(notify), vmin(notify), vmax(notify));
    std::printf("RESULT open_scan_end_ms %.3f\nRESULT open_floor_ms %.3f\nRESULT open_failed %d\n",
                median(end), floor_proto, failed);
    return failed ? 1 : 0;
}

// An empty procedure on a thread of our own: the cost of one synchronous
// hand-over to another thread, which every control-thread export pays.
intptr_t echo_proc(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    if (msg == MSGWIN_APP + 1)
        return 1;
    if (msg == MSGWIN_DESTROY)
        msgwin_post_quit(0); // the thread's loop ends with its window
    return msgwin_default(w, msg, wparam, lparam);
}

int phase_list(msgwin_t win, const options& o)
{
    const int want = o.servers;
    std::printf("== KOLUGetServerList, %d servers x %d devices\n", want, o.devices);
    if (KOLUOpen(win, NOTIFY_MSG, PID_FILTER, 0) != 0)
        return 1;
    std::vector<_KOLU_SERVER> buf(static_cast<std::size_t>(want) + 1);
    auto complete = [&] {
        int n = KOLUGetServerList(buf.data(), want + 1);
        if (n != want)
            return false;
        for (int i = 0; i < n; ++i)
            if (!buf[static_cast<std::size_t>(i)].infoValid ||
                buf[static_cast<std::size_t>(i)].deviceCount != o.devices)
                return false;
        return true;
    };
    if (!pump_until(complete, 15000)) {
        std::printf("  the servers did not all come up\n");
        print_errors();
        KOLUClose();
        return 1;
    }
    // Let the scan end first, so that only the keep-alive timer runs beside
    // the calls.
    pump_until([] { return count_events(ev::scan_end) > 0; }, 5000);

    msgwin_t echo = nullptr;
    std::mutex m;
    std::thread echo_thread([&] {
        msgwin_t w = msgwin_create(nullptr, echo_proc, nullptr);
        {
            std::lock_guard<std::mutex> l(m);
            echo = w;
        }
        msgwin_run();
    });
    pump_until(
        [&] {
            std::lock_guard<std::mutex> l(m);
            return echo != nullptr;
        },
        2000);

    const std::size_t bytes = sizeof(_KOLU_SERVER) * static_cast<std::size_t>(want);
    // A known server before any test: the same hand-over, no copy.
    const unsigned known = buf[0].id.ip;
    std::vector<_KOLU_SERVER> src(buf.begin(), buf.begin() + want), dst(static_cast<std::size_t>(want));
    // Interleaved batches in a rotating order, so that drift and the other
    // threads of the machine fall on all four alike.
    const int batches = 40;
    const int per = std::max(1, o.calls / batches);
    std::vector<double> t[4]; // memcpy, own hand-over, list, hand-over to the control thread
    int bad = 0;
    for (int b = 0; b < batches; ++b) {
        for (int k = 0; k < 4; ++k) {
            int which = (b + k) % 4;
            auto t0 = Clock::now();
            for (int i = 0; i < per; ++i) {
                switch (which) {
                case 0:
                    std::memcpy(dst.data(), src.data(), bytes);
                    asm volatile("" : : "r"(dst.data()) : "memory"); // the copy must happen every time
                    break;
                case 1:
                    bad += msgwin_send(echo, MSGWIN_APP + 1, 0, 0) != 1;
                    break;
                case 2:
                    bad += KOLUGetServerList(dst.data(), want) != want;
                    break;
                default:
                    bad += KOLUGetPerformanceResult(known) != 0;
                }
            }
            t[which].push_back(ms(t0, Clock::now()) * 1000 / per);
        }
        msgwin_pump(0); // notifications from the servers' answers do not pile up
    }
    if (std::getenv("CONTROL_BENCH_TRACE"))
        for (int b = 0; b < batches; ++b)
            std::fprintf(stderr, "batch %2d: %8.3f %8.3f %8.3f %8.3f us\n", b,
                         t[0][static_cast<std::size_t>(b)], t[1][static_cast<std::size_t>(b)],
                         t[2][static_cast<std::size_t>(b)], t[3][static_cast<std::size_t>(b)]);
    std::vector<double>&t_copy = t[0], &t_send = t[1], &t_list = t[2], &t_empty = t[3];
    msgwin_post(echo, MSGWIN_CLOSE, 0, 0);
    echo_thread.join();
    KOLUClose();
    msgwin_pump(0);

    // The fastest batch is the cost itself; the median also holds the
    // machine's scheduling (a wake-up on another CPU costs several times a
    // wake-up on an idle one), so both are shown and the ratios use the first.
    double copy = vmin(t_copy), send = vmin(t_send), list = vmin(t_list), empty = vmin(t_empty);
    std::printf("  %d calls in %d batches; per call: fastest batch (median of batches)\n", per * batches,
                batches);
    std::printf("    memcpy of %zu bytes                         %9.3f us  (%.3f)\n", bytes, copy,
                median(t_copy));
    std::printf("    empty hand-over to a thread of our own      %9.3f us  (%.3f)\n", send, median(t_send));
    std::printf(
        "    KOLUGetPerformanceResult(known server)      %9.3f us  (%.3f)  hand-over to the control thread\n",
        empty, median(t_empty));
    std::printf("    KOLUGetServerList(buf, %d)                   %9.3f us  (%.3f)%s\n", want, list,
                median(t_list), bad ? "  (WRONG RESULTS)" : "");
    std::printf(
        "  KOLUGetServerList / memcpy = %.1f;  / empty hand-over to the control thread = %.2f;  / to our own "
        "thread = %.2f\n",
        list / copy, list / empty, list / send);
    std::printf("  the copy inside the call: %.3f us beyond the empty hand-over, %.1f x the plain memcpy\n",
                list - empty, (list - empty) / copy);
    std::printf("RESULT list_us %.3f\nRESULT list_memcpy_us %.3f\nRESULT list_handover_us %.3f\n", list, copy,
                empty);
    print_errors();
    return bad ? 1 : 0;
}

int phase_scan(msgwin_t win, const options& o)
{
    const int want = o.servers;
    std::printf("== scan with %d answering servers, %d runs\n", want, o.runs);
    std::vector<double> first_found, all_found, all_info, end, pass2, raw_first, raw_last, raw_conn, raw_info;
    std::vector<double> gaps, raw_gaps, pass1, info_after_pass1;
    int failed = 0;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_new_server_us.clear();
        g_dispatch_us.clear();
    }
    uint32_t local = local_address();
    for (int r = 0; r < o.runs; ++r) {
        // Baseline: every server's reply to one raw discover, and one raw
        // channel set-up (the library sets its channels up in parallel).
        std::vector<double> d =
            raw_discover(local, static_cast<uint16_t>(0xE000 + r), static_cast<std::size_t>(want));
        raw_channel c = raw_control(server_ip(1));
        if (static_cast<int>(d.size()) == want && c.info_ms >= 0) {
            raw_first.push_back(d.front());
            raw_last.push_back(d.back());
            raw_conn.push_back(c.connect_ms);
            raw_info.push_back(c.info_ms);
            for (std::size_t i = 1; i < d.size(); ++i)
                raw_gaps.push_back((d[i] - d[i - 1]) * 1000);
        } else {
            std::printf("  run %d: raw discover heard %zu of %d servers\n", r + 1, d.size(), want);
        }
        take_events();
        std::vector<_KOLU_SERVER> buf(static_cast<std::size_t>(want) + 8);
        double listed_all = -1, info_all = -1;
        auto t0 = Clock::now();
        if (KOLUOpen(win, NOTIFY_MSG, PID_FILTER, 0) != 0)
            return 1;
        std::size_t seen = 0;
        // As the agent does: re-read the list after each notification.
        auto done = [&] {
            std::size_t nn = count_events(ev::notify);
            if (nn > seen) {
                seen = nn;
                int n = KOLUGetServerList(buf.data(), static_cast<int>(buf.size()));
                int valid = 0;
                for (int i = 0; i < n; ++i)
                    valid += buf[static_cast<std::size_t>(i)].infoValid;
                auto now = Clock::now();
                if (n >= want && listed_all < 0)
                    listed_all = ms(t0, now);
                if (valid >= want && info_all < 0)
                    info_all = ms(t0, now);
            }
            return info_all >= 0 && count_events(ev::scan_end) > 0;
        };
        bool ok = pump_until(done, 15000);
        KOLUClose();
        msgwin_pump(0);
        std::vector<event> evs = take_events();
        std::map<uint32_t, int> distinct;
        for (const event& e : evs)
            if (e.kind == ev::found)
                distinct[e.ip]++;
        double f1 = first_after(evs, ev::found, t0);
        double fn = first_after(evs, ev::found, t0, static_cast<std::size_t>(want - 1));
        double se = first_after(evs, ev::scan_end, t0);
        double p1 = first_after(evs, ev::pass_start, t0);
        double p2 = first_after(evs, ev::pass_start, t0, 1);
        ok = ok && p1 >= 0 && static_cast<int>(distinct.size()) == want && fn >= 0;
        std::printf(
            "  run %d: first handed on %7.2f  all %d handed on %7.2f  all with information (caller's view) "
            "%7.2f  pass 2 %8.2f  scan end %8.2f ms%s\n",
            r + 1, f1, want, fn, info_all, p2, se, ok ? "" : "  (FAILED)");
        print_errors();
        if (!ok) {
            ++failed;
            continue;
        }
        std::vector<double> handed;
        for (const event& e : evs)
            if (e.kind == ev::found)
                handed.push_back(ms(t0, e.at));
        for (std::size_t i = 1; i < handed.size(); ++i)
            gaps.push_back((handed[i] - handed[i - 1]) * 1000);
        first_found.push_back(f1);
        pass1.push_back(p1);
        info_after_pass1.push_back(info_all - p1);
        all_found.push_back(fn);
        all_info.push_back(info_all);
        end.push_back(se);
        pass2.push_back(p2);
    }
    if (all_info.empty())
        return 1;
    std::printf("\n  all %d listed with information: median %8.2f ms  min %8.2f  max %8.2f\n", want,
                median(all_info), vmin(all_info), vmax(all_info));
    std::printf("    (all %d in the registry, still without information: median %.2f ms)\n", want,
                median(all_found));
    if (!raw_last.empty()) {
        double floor = median(raw_last) + median(raw_conn) + median(raw_info);
        std::printf(
            "  raw client: first reply %.2f ms, all %d replies %.2f ms after the broadcast (median gap "
            "%.1f us); connect %.2f + getServerInfo %.2f ms\n",
            median(raw_first), want, median(raw_last), median(raw_gaps), median(raw_conn), median(raw_info));
        std::printf(
            "  floor: last reply + connect + getServerInfo = %.2f ms; from pass 1 sent (%.2f ms after "
            "KOLUOpen) to all with information %.2f ms; that/floor = %.1f\n",
            floor, median(pass1), median(info_after_pass1), median(info_after_pass1) / floor);
        std::vector<double> ns, ds;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            ns = g_new_server_us;
            ds = g_dispatch_us;
        }
        std::printf(
            "  library: first server handed on %.2f ms after KOLUOpen; median gap between servers %.1f us\n",
            median(first_found), median(gaps));
        std::printf(
            "    control thread per server: new_server (entry and server thread) %.1f us, each received "
            "frame handled in %.1f us (median)\n",
            median(ns), median(ds));
    }
    std::printf(
        "  scan end: median %8.2f ms (pass 2 sent at %.2f ms); two quiet seconds = 2000 ms, measured/2000 = "
        "%.3f\n",
        median(end), median(pass2), median(end) / 2000.0);
    if (o.single_ms > 0)
        std::printf(
            "  against one server in this session: all %d with information / first notification of one = "
            "%.2f (%.2f vs %.2f ms)\n",
            want, median(all_info) / o.single_ms, median(all_info), o.single_ms);
    if (o.single_end_ms > 0)
        std::printf("  scan end with %d servers / with one = %.3f (%.2f vs %.2f ms)\n", want,
                    median(end) / o.single_end_ms, median(end), o.single_end_ms);
    std::printf("RESULT scan_all_info_ms %.3f\nRESULT scan_end_ms %.3f\n", median(all_info), median(end));
    return failed ? 1 : 0;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: control_bench open|list|scan [--runs N] [--servers N] [--devices N] [--calls N] "
                 "[--single-ms X] [--single-end-ms X]\n");
    return 2;
}

} // namespace

// The wrappers around the library's own calls (see the top of this file).
extern "C" {
void __real__Z10new_serverPK14MIRO_SERVER_ID(const MIRO_SERVER_ID* id);
void __wrap__Z10new_serverPK14MIRO_SERVER_ID(const MIRO_SERVER_ID* id)
{
    record(ev::found, id->ip);
    auto t0 = Clock::now();
    __real__Z10new_serverPK14MIRO_SERVER_ID(id);
    double us = ms(t0, Clock::now()) * 1000;
    std::lock_guard<std::mutex> lock(g_mu);
    g_new_server_us.push_back(us);
}

void __real__Z24send_get_server_info_cmdP12server_entry(server_entry* se);
void __wrap__Z24send_get_server_info_cmdP12server_entry(server_entry* se)
{
    record(ev::channel_up, se->info.id.ip);
    __real__Z24send_get_server_info_cmdP12server_entry(se);
}

void __real__Z17dispatch_kolu_rspP12server_entry(server_entry* se);
void __wrap__Z17dispatch_kolu_rspP12server_entry(server_entry* se)
{
    auto t0 = Clock::now();
    __real__Z17dispatch_kolu_rspP12server_entry(se);
    double us = ms(t0, Clock::now()) * 1000;
    std::lock_guard<std::mutex> lock(g_mu);
    g_dispatch_us.push_back(us);
}

void __real__Z17server_gone_sweepv();
void __wrap__Z17server_gone_sweepv()
{
    record(ev::scan_end);
    __real__Z17server_gone_sweepv();
}
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    options o;
    o.phase = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--runs")
            o.runs = std::max(1, std::atoi(v));
        else if (k == "--servers")
            o.servers = std::max(1, std::atoi(v));
        else if (k == "--devices")
            o.devices = std::max(0, std::atoi(v));
        else if (k == "--calls")
            o.calls = std::max(1, std::atoi(v));
        else if (k == "--single-ms")
            o.single_ms = std::atof(v);
        else if (k == "--single-end-ms")
            o.single_end_ms = std::atof(v);
        else
            return usage();
    }
    debug_set_sink(debug_sink, nullptr);
    msgwin_t win = msgwin_create(nullptr, notify_proc, nullptr);
    if (!win)
        return 1;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int rc = o.phase == "open"   ? phase_open(win, o)
             : o.phase == "list" ? phase_list(win, o)
             : o.phase == "scan" ? phase_scan(win, o)
                                 : usage();
    msgwin_destroy(win);
    if (rc == 0)
        std::printf("RESULT ok 1\n");
    return rc;
}
