/*
 * Measures where one URB spends its time by storing a steady-clock time and a CPU number for each
 * stage. begin() opens a record, the wrapped calls add to it through mark() from whichever thread
 * they run on, end() closes it, and get() turns it into offsets from SUBMIT. The threads share
 * only atomics, so marking takes no lock. Call get() after end() and before the next begin(),
 * which wipes the times.
 */
#include "bench/chain/chain_trace.h"

#include "kolu/rudp/rudp.h"
#include "kolu/tunnel/dev.h"
#include "sim/devices/usb_device.h"
#include "sim/rudp/rudp_listener.h"

#include <atomic>
#include <chrono>
#include <sched.h>
#include <sys/socket.h>

namespace trace {

// Indexed by Stage, so the order must follow the enum; a missing entry would leave a null pointer
// at the end.
const char* const NAMES[COUNT] = {"submit",    "woke",     "fetched",   "sent",     "sim dgram", "sim read",
                                  "sim reply", "sim sent", "lib dgram", "complete", "completed", "done"};

namespace {

std::atomic<bool> on{false};
// Absolute nanoseconds; 0 means the stage has not been reached, which both mark() and get() test
// for.
std::atomic<int64_t> t[COUNT];
std::atomic<int> cpus[COUNT]; // where each stage ran

// The stage that must have been reached first. A datagram can reach the
// other side before the send call that carried it has returned, so the
// arrivals wait for the stage before the send.
constexpr Stage AFTER[COUNT] = {SUBMIT,   SUBMIT,    WOKE,      FETCHED,   FETCHED,  SIM_DGRAM,
                                SIM_READ, SIM_REPLY, SIM_REPLY, LIB_DGRAM, COMPLETE, COMPLETED};

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void begin()
{
    for (auto& x : t)
        x.store(0);
    t[SUBMIT].store(now_ns());
    cpus[SUBMIT].store(sched_getcpu());
    // Turned on last, so after an end() a stray call during the clearing cannot leave a time in
    // the new record.
    on.store(true);
}

void mark(Stage s)
{
    // Drops calls that belong to other traffic: a datagram the simulator receives before FETCHED
    // is set, for example, leaves SIM_DGRAM at 0.
    if (!on.load(std::memory_order_relaxed) || t[AFTER[s]].load() == 0)
        return;
    int64_t zero = 0;
    // The exchange succeeds only while the slot is 0, so later calls or a second thread cannot
    // overwrite the first time or its CPU.
    if (t[s].compare_exchange_strong(zero, now_ns()))
        cpus[s].store(sched_getcpu());
}

void end()
{
    // Must come before recording stops, since mark() ignores calls once it is off. DONE is dropped
    // if COMPLETED is not set yet, and get() then returns false.
    mark(DONE);
    on.store(false);
}

bool get(int64_t (&ns)[COUNT], int (&cpu)[COUNT])
{
    for (int i = 0; i < COUNT; ++i) {
        const int64_t v = t[i].load();
        if (v == 0)
            return false;
        // With SUBMIT at 1000 and WOKE at 4500, WOKE yields 3500. Offsets need not rise with the
        // index: SENT may be later than SIM_DGRAM. On a false return the arrays may be partly
        // filled.
        ns[i] = v - t[SUBMIT].load();
        cpu[i] = cpus[i].load();
    }
    return true;
}

} // namespace trace

// The wrappers: the linker sends the program's own references to these
// symbols here (the library's, the hub's and the simulator's calls across
// their object files); each marks its stage around the real call.
using trace::mark;
extern "C" {

// The part after the prefix is the mangled signature, so changing a wrapped function's parameter
// types means renaming both declarations and the linker option.
int __real__Z14os_event_wait2PvS_j(void* e0, void* e1, uint32_t ms);
int __wrap__Z14os_event_wait2PvS_j(void* e0, void* e1, uint32_t ms)
{
    const int rc = __real__Z14os_event_wait2PvS_j(e0, e1, ms);
    if (rc == 1) // the device thread's URB event
        mark(trace::WOKE);
    return rc;
}

int __real__Z11dev_get_urbP11DEV_URB_BUF(DEV_URB_BUF* b);
int __wrap__Z11dev_get_urbP11DEV_URB_BUF(DEV_URB_BUF* b)
{
    const int rc = __real__Z11dev_get_urbP11DEV_URB_BUF(b);
    // A successful call that yields a zero length does not count as a fetched request.
    if (rc == 0 && b->length)
        mark(trace::FETCHED);
    return rc;
}

int __real__Z12rudp_send_exP11RUDP_SOCKETPKvi(RUDP_SOCKET* rs, const void* d, int len);
int __wrap__Z12rudp_send_exP11RUDP_SOCKETPKvi(RUDP_SOCKET* rs, const void* d, int len)
{
    const int rc = __real__Z12rudp_send_exP11RUDP_SOCKETPKvi(rs, d, len);
    mark(trace::SENT);
    return rc;
}

// The library's receiving thread reads its socket with recvmmsg too
// (inside rsock_recv_batch): only the simulator's calls are its stage.
thread_local bool in_library_recv = false;

int __real_recvmmsg(int fd, mmsghdr* v, unsigned n, int flags, timespec* to);
int __wrap_recvmmsg(int fd, mmsghdr* v, unsigned n, int flags, timespec* to)
{
    const int rc = __real_recvmmsg(fd, v, n, flags, to);
    if (rc > 0 && !in_library_recv)
        mark(trace::SIM_DGRAM);
    return rc;
}

void __real__ZN3sim9UsbDevice6submitERKSt10shared_ptrINS_7UrbSinkEERKNS_10UrbRequestE(
    sim::UsbDevice* d, const std::shared_ptr<sim::UrbSink>& sink, const sim::UrbRequest& r);
void __wrap__ZN3sim9UsbDevice6submitERKSt10shared_ptrINS_7UrbSinkEERKNS_10UrbRequestE(
    sim::UsbDevice* d, const std::shared_ptr<sim::UrbSink>& sink, const sim::UrbRequest& r)
{
    mark(trace::SIM_READ);
    __real__ZN3sim9UsbDevice6submitERKSt10shared_ptrINS_7UrbSinkEERKNS_10UrbRequestE(d, sink, r);
}

int __real__ZN3sim14RudpConnection4postEPKvmS2_m(sim::RudpConnection* c, const void* h, size_t hn,
                                                 const void* b, size_t bn);
int __wrap__ZN3sim14RudpConnection4postEPKvmS2_m(sim::RudpConnection* c, const void* h, size_t hn,
                                                 const void* b, size_t bn)
{
    // Marked before the call because LIB_DGRAM requires SIM_REPLY, and the answer can arrive
    // before the post returns.
    mark(trace::SIM_REPLY);
    const int rc = __real__ZN3sim14RudpConnection4postEPKvmS2_m(c, h, hn, b, bn);
    mark(trace::SIM_SENT);
    return rc;
}

int __real__Z16rsock_recv_batchiPKPhiPiiP9SPIN_RULERKSt6atomicIiE(int s, uint8_t* const* bufs, int size,
                                                                  int* lens, int max, SPIN_RULE* spin,
                                                                  const std::atomic<int32_t>& stopped);
int __wrap__Z16rsock_recv_batchiPKPhiPiiP9SPIN_RULERKSt6atomicIiE(int s, uint8_t* const* bufs, int size,
                                                                  int* lens, int max, SPIN_RULE* spin,
                                                                  const std::atomic<int32_t>& stopped)
{
    // Set per thread, so simulator threads calling recvmmsg meanwhile are still marked.
    in_library_recv = true;
    const int rc = __real__Z16rsock_recv_batchiPKPhiPiiP9SPIN_RULERKSt6atomicIiE(s, bufs, size, lens, max,
                                                                                 spin, stopped);
    in_library_recv = false;
    if (rc > 0)
        mark(trace::LIB_DGRAM);
    return rc;
}

int __real__Z10rsock_recviPvi(int s, void* b, int n);
int __wrap__Z10rsock_recviPvi(int s, void* b, int n)
{
    const int rc = __real__Z10rsock_recviPvi(s, b, n);
    // Shares its stage with the batch receive above; whichever returns data first sets the time.
    if (rc > 0)
        mark(trace::LIB_DGRAM);
    return rc;
}

int __real__Z16dev_complete_urbPKv(const void* b);
int __wrap__Z16dev_complete_urbPKv(const void* b)
{
    mark(trace::COMPLETE);
    const int rc = __real__Z16dev_complete_urbPKv(b);
    mark(trace::COMPLETED);
    return rc;
}
}
