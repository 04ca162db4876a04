// A network of many kits, measured from the PC's side: the library (its
// static modules, the in-process hub) opened as the agent opens it, in the
// PC host of a lab whose server hosts run sim. bench/scale/run.sh runs it
// once per server count.
//
//   scale_bench --servers N --devices D [--idle-seconds S] [--calls C]
//
// Prints what it measured, then "RESULT key value" lines for run.sh:
//   listed_ms      KOLUOpen to every server listed with its D devices, as a
//                  caller sees it that re-reads the list after each
//                  notification
//   idle_cpu_pct   CPU of every library thread over S idle seconds, in
//                  percent of one core (per-thread CPU clocks)
//   list_us        one KOLUGetServerList(buf, 64) call with N servers listed
//                  (fastest batch), and memcpy_us the same bytes copied
//   heap_bytes, resident_bytes  growth from before KOLUOpen to the idle
//                  state (run.sh takes the slope over the server counts)
#include "bench/common/thread_cpu.h"
#include "kolu.h"
#include "kolu/platform/msgwin.h"
#include "tests/common/resource_probe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t NOTIFY_MSG = 32868;
constexpr int MAX_LIST = 64;
int g_notifications = 0;

intptr_t notify_proc(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    if (msg == NOTIFY_MSG && wparam == NOTIFY_CHANGED) {
        ++g_notifications;
        return 0;
    }
    return msgwin_default(w, msg, wparam, lparam);
}

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int complete_servers(std::vector<_KOLU_SERVER>& buf, int devices)
{
    const int n = KOLUGetServerList(buf.data(), MAX_LIST);
    int done = 0;
    for (int i = 0; i < n; ++i)
        done += buf[size_t(i)].infoValid && buf[size_t(i)].deviceCount == devices;
    return done;
}

int arg_int(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}

} // namespace

int main(int argc, char** argv)
{
    const int servers = arg_int(argc, argv, "--servers", 0);
    const int devices = arg_int(argc, argv, "--devices", 8);
    const int idle_s = arg_int(argc, argv, "--idle-seconds", 10);
    const int calls = arg_int(argc, argv, "--calls", 20000);
    if (servers < 1 || servers > MAX_LIST || devices < 0 || devices > KOLU_MAX_DEVICES || idle_s < 1 ||
        calls < 1000) {
        std::fprintf(stderr,
                     "usage: scale_bench --servers 1-%d --devices 0-8 [--idle-seconds S] [--calls C]\n",
                     MAX_LIST);
        return 2;
    }
    msgwin_t win = msgwin_create("scale_bench", notify_proc, nullptr);
    if (!win) {
        std::fprintf(stderr, "scale_bench: no window\n");
        return 1;
    }
    ResourceFigures before{}, idle{};
    probe_process(0, &before);
    const long main_tid = syscall(SYS_gettid);

    // KOLUOpen as the agent calls it, then re-read after each notification.
    std::vector<_KOLU_SERVER> buf(MAX_LIST);
    const auto t0 = Clock::now();
    if (KOLUOpen(win, NOTIFY_MSG, 3000, 0) != 0) {
        std::fprintf(stderr, "scale_bench: KOLUOpen failed\n");
        return 1;
    }
    double listed_ms = -1;
    int seen = 0, reads = 0;
    while (ms_since(t0) < 30000) {
        msgwin_pump(5);
        if (g_notifications == seen)
            continue;
        seen = g_notifications;
        ++reads;
        if (complete_servers(buf, devices) == servers) {
            listed_ms = ms_since(t0);
            break;
        }
    }
    if (listed_ms < 0) {
        std::printf("scale_bench: only %d of %d servers listed after 30 s\nRESULT ok 0\n",
                    complete_servers(buf, devices), servers);
        KOLUClose();
        return 1;
    }
    std::printf("== %d servers with %d devices each\n", servers, devices);
    std::printf("  KOLUOpen to all listed: %.0f ms (%d notifications, %d list reads)\n", listed_ms, seen,
                reads);

    // Idle: the first scan has ended and the channels are up; only the
    // keep-alives and the transport's tick run. A caller that takes the
    // list after each notification, as the agent does.
    auto settle = Clock::now();
    while (ms_since(settle) < 4000)
        msgwin_pump(50);
    const auto cpu0 = bench::threads_now();
    const auto i0 = Clock::now();
    while (ms_since(i0) < idle_s * 1000.0) {
        msgwin_pump(50);
        if (g_notifications != seen) {
            seen = g_notifications;
            complete_servers(buf, devices);
        }
    }
    const double wall = ms_since(i0) / 1000;
    const auto cpu1 = bench::threads_now();
    double lib_cpu = 0, caller_cpu = 0;
    for (const auto& [tid, t] : cpu1) {
        auto b = cpu0.find(tid);
        const double used = t.cpu - (b == cpu0.end() ? 0.0 : b->second.cpu);
        (tid == main_tid ? caller_cpu : lib_cpu) += used;
    }
    const double idle_pct = 100 * lib_cpu / wall;
    std::printf("  idle for %.1f s: library threads %.3f %% of one core (caller's thread %.3f %%)\n", wall,
                idle_pct, 100 * caller_cpu / wall);
    probe_process(0, &idle);

    // KOLUGetServerList with every server listed, against memcpy of the
    // same bytes; batches interleaved, the fastest batch of each taken.
    constexpr int BATCH = 500;
    std::vector<_KOLU_SERVER> copy(MAX_LIST);
    double best_list = 1e9, best_copy = 1e9;
    int copied = 0;
    for (int done = 0; done < calls; done += BATCH) {
        auto a = Clock::now();
        for (int i = 0; i < BATCH; ++i)
            copied = KOLUGetServerList(buf.data(), MAX_LIST);
        best_list =
            std::min(best_list, std::chrono::duration<double, std::micro>(Clock::now() - a).count() / BATCH);
        a = Clock::now();
        for (int i = 0; i < BATCH; ++i) {
            std::memcpy(copy.data(), buf.data(), sizeof(_KOLU_SERVER) * size_t(copied));
            asm volatile("" : : "r"(copy.data()) : "memory");
        }
        best_copy =
            std::min(best_copy, std::chrono::duration<double, std::micro>(Clock::now() - a).count() / BATCH);
        msgwin_pump(0);
    }
    std::printf("  KOLUGetServerList(buf, %d): %.2f us a call for %d records (%.3f us a server); memcpy of "
                "the same %zu bytes %.2f us; ratio %.1f\n",
                MAX_LIST, best_list, copied, best_list / copied, sizeof(_KOLU_SERVER) * size_t(copied),
                best_copy, best_list / best_copy);
    std::printf("  memory from before KOLUOpen to idle: heap %+lld bytes, resident %+lld KiB; threads %lld, "
                "sockets %lld\n",
                (long long)(idle.heap_bytes - before.heap_bytes),
                (long long)((idle.resident_bytes - before.resident_bytes) >> 10), (long long)idle.threads,
                (long long)idle.sockets);

    KOLUClose();
    msgwin_destroy(win);
    std::printf(
        "RESULT listed_ms %.1f\nRESULT idle_cpu_pct %.4f\nRESULT list_us %.3f\nRESULT memcpy_us %.3f\n"
        "RESULT heap_bytes %lld\nRESULT resident_bytes %lld\nRESULT threads %lld\nRESULT ok 1\n",
        listed_ms, idle_pct, best_list, best_copy, (long long)(idle.heap_bytes - before.heap_bytes),
        (long long)(idle.resident_bytes - before.resident_bytes), (long long)idle.threads);
    return 0;
}
