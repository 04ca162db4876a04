// The timed completion scheduler against the test hub: the rule that starts
// and stops pacing, one completion per tick with a clock the test drives,
// the period rule, and the real multimedia timer with generous bounds.
#include "kolu/tunnel/ah.h"
#include "kolu/tunnel/dev.h"
#include "kolu/tunnel/urb.h"
#include "tests/common/log_capture.h"
#include "tests/tunnel/hub_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace softhub;
using tt::ms_since;
using tt::wait_until;

namespace {

// A timer that never ticks by itself: the test calls ah_timer_proc.
struct ManualTimer {
    // Guards the lists below: pacing starts and restarts its timer on a thread of its own while
    // the test thread reads the counts.
    std::mutex mu;
    // Grows with each restart too, so a test waits for a total since the last reset: 1 after
    // pacing begins, 2 after the first change of period.
    std::vector<uint32_t> periods; // of every start
    std::vector<uint32_t> live;
    // The first id handed out is 101. reset() leaves this counter alone, so an id from an earlier
    // test cannot match a timer of the current one.
    uint32_t next = 100;
    int kills = 0;

    static ManualTimer& get()
    {
        static ManualTimer m;
        return m;
    }
    static uint32_t start(uint32_t period, uint32_t, const MM_TIMER*)
    {
        ManualTimer& m = get();
        std::lock_guard g(m.mu);
        m.periods.push_back(period);
        m.live.push_back(++m.next);
        return m.next;
    }
    static void kill(uint32_t id)
    {
        ManualTimer& m = get();
        std::lock_guard g(m.mu);
        // An id that is not live is ignored, so killing the same timer twice changes nothing.
        auto it = std::find(m.live.begin(), m.live.end(), id);
        if (it != m.live.end()) {
            m.live.erase(it);
            m.kills++;
        }
    }
    void reset()
    {
        std::lock_guard g(mu);
        periods.clear();
        live.clear();
        kills = 0;
    }
    size_t starts()
    {
        std::lock_guard g(mu);
        return periods.size();
    }
    // 0 means no timer was started since the last reset.
    uint32_t last_period()
    {
        std::lock_guard g(mu);
        return periods.empty() ? 0 : periods.back();
    }
    size_t running()
    {
        std::lock_guard g(mu);
        return live.size();
    }
};
const AH_TIMER_OPS MANUAL{ManualTimer::start, ManualTimer::kill};

// Builds a whole message in memory, header first and payload behind it, so that tests can show the
// scheduler requests the driver never made. Both length fields of the header carry the payload's
// size, 0 for an empty payload.
std::vector<uint8_t> request(uint8_t code, uint32_t urb_id, uint32_t pipe,
                             const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> m(URB_HEADER_SIZE + payload.size());
    urb_header_pack(m.data(), URB_HEADER{URB_TAG, code, 0, urb_id, pipe, uint32_t(payload.size()),
                                         uint32_t(payload.size())});
    // memcpy, not insert: GCC 12 warns falsely about inserting nothing.
    if (!payload.empty())
        std::memcpy(m.data() + URB_HEADER_SIZE, payload.data(), payload.size());
    return m;
}

// A control request's payload: 4 bytes before the setup packet.
std::vector<uint8_t> setup(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex)
{
    // wValue and wIndex go low byte first, as USB setup packets have them: a wValue of 0x0102
    // becomes 0x02, 0x01. The last two bytes are wLength, 0 because no data stage follows.
    return {0,
            0,
            0,
            0,
            bmRequestType,
            bRequest,
            uint8_t(wValue),
            uint8_t(wValue >> 8),
            uint8_t(wIndex),
            uint8_t(wIndex >> 8),
            0,
            0};
}

const uint32_t ISO_OUT = urb_pipe(URB_PIPE_ISOCHRONOUS, 1, false);
const uint32_t CONTROL_OUT = urb_pipe(URB_PIPE_CONTROL, 0, false);

// Each test gets a device plugged into the test hub and a scheduler for it. Writes enter through
// the hub's host side, are shown to the scheduler by ah_hook_submit, and come back as results the
// host side can query. Time passes when the test calls ah_timer_proc, except in the test that
// switches to the real timer.
class Ah : public tt::HubTest {
protected:
    void SetUp() override
    {
        tt::HubTest::SetUp();
        ManualTimer::get().reset();
        // Must be in place before a test starts pacing, or the real timer would tick between the
        // test's own steps.
        ah_set_timer_ops(&MANUAL);
        ASSERT_EQ(os_event_init(&event, 1, 0), 0);
        dev = dev_plugin(&device, device.interfaceCount, device.interfaces, event, nullptr);
        ASSERT_NE(dev, 0u);
        ah = ah_init(dev, &device);
        ASSERT_NE(ah, nullptr);
        // Last, so that the counts of log lines in the tests start from an idle scheduler, without
        // what setting up logged.
        testlog::clear();
    }
    void TearDown() override
    {
        // Freed while the manual timer is still installed, so a timer started through it is also
        // killed through it. A test that freed the scheduler itself leaves null here, which
        // ah_free accepts.
        ah_free(ah);
        ah_set_timer_ops(nullptr);
        tt::HubTest::TearDown();
        os_handle_close(event);
    }

    // A standard SET_INTERFACE request (11) for interface 1, sent through the same hook as the
    // writes. A non-zero alternate setting starts pacing; 0 stops it and drops the queue.
    void interface1(uint16_t alternate)
    {
        std::vector<uint8_t> m = request(0, 99, CONTROL_OUT, setup(0x01, 11, alternate, 1));
        ah_hook_submit(ah, m.data(), uint32_t(m.size()));
    }

    // An isochronous write from the PC, fetched from the driver and shown
    // to the scheduler as the device thread does: its urb_id.
    uint32_t iso_write()
    {
        // One packet: the count 1, its length 4, both high byte first, then the four data bytes.
        const std::vector<uint8_t> payload = {0, 0, 0, 1, 0, 0, 0, 4, 0xA, 0xB, 0xC, 0xD};
        uint32_t urb_id = 0;
        EXPECT_EQ(host_submit(host, dev, ISO_OUT, 4, payload.data(), uint32_t(payload.size()), &urb_id),
                  HUB_OK);
        tx->dev_handle = dev;
        EXPECT_EQ(dev_get_urb(tx.get()), 0);
        // Holds if no older request is still waiting in the driver; otherwise the scheduler would
        // be shown a different write from the one whose id is returned.
        EXPECT_EQ(urb_header_unpack(tx->message).urb_id, urb_id);
        // The next call overwrites tx, so the scheduler cannot rely on this buffer once the hook
        // has returned.
        ah_hook_submit(ah, tx->message, tx->length);
        return urb_id;
    }

    // Looks without waiting and leaves the result in place: tests ask about the same id tick after
    // tick and can still fetch it with host_wait afterwards. A request that is still pending gives
    // false.
    bool completed(uint32_t urb_id)
    {
        HubResult r{};
        return host_result(host, urb_id, &r, nullptr, 0, false) == HUB_OK && r.status == HUB_OK;
    }

    // For the first start in a test, since it waits for a total of exactly one. ah_pacing is
    // already true when interface1 returns, but the timer is started a little later by the pacing
    // thread, hence the wait. A failed ASSERT leaves this helper, not the calling test.
    void start_pacing()
    {
        interface1(1);
        ASSERT_TRUE(wait_until([&] { return ManualTimer::get().starts() == 1; }));
        EXPECT_EQ(ManualTimer::get().last_period(), AH_PERIOD_FAST);
    }

    os_handle event = nullptr;
    _KOLU_DEVICE device = tt::make_device(AH_DEVICE_ID, 0x0D8C, 0x0014, 2);
    uint32_t dev = 0;
    AH_CTX* ah = nullptr;
    std::unique_ptr<DEV_URB_BUF> tx = std::make_unique<DEV_URB_BUF>();
};

TEST(AhInit, OnlyTheOneDeviceGetsAScheduler)
{
    testlog::clear();
    // Near misses included: 0xAABBCCDE differs from the accepted id in one byte, and 0xDDCCBBAA is
    // the same four bytes in reverse order on a little-endian machine.
    for (uint32_t id : {0xDDCCBBAAu, 0u, 0xAABBCCDEu, 0x04030201u}) {
        _KOLU_DEVICE d = tt::make_device(id, 0x17E9, 0x0206);
        EXPECT_EQ(ah_init(1, &d), nullptr) << std::hex << id;
    }
    EXPECT_EQ(ah_init(1, nullptr), nullptr);
    EXPECT_EQ(testlog::count_prefix("min:"), 0u) << "no capabilities asked for other devices";

    const uint8_t bytes[4] = {0xDD, 0xCC, 0xBB, 0xAA};
    _KOLU_DEVICE d = tt::make_device(0, 0, 0);
    // The id is given as bytes in memory, so the match does not depend on how the number is
    // written; read on a little-endian machine it is 0xAABBCCDD.
    std::memcpy(&d.deviceID, bytes, 4);
    AH_CTX* a = ah_init(7, &d);
    AH_CTX* b = ah_init(8, &d);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Two schedulers, one query. A matching ah_init earlier in the same process would already have
    // used up that query and left nothing to count after the clear, so this test has to come
    // before those of the Ah fixture.
    EXPECT_EQ(testlog::count_prefix("min:"), 1u) << "capabilities queried once per process";
#ifndef _WIN32
    EXPECT_TRUE(testlog::contains("min:1 max:1000000\n"));
#endif
    // The context holds a message that is a bare header for its own device, with no request's id
    // in it yet.
    EXPECT_EQ(a->urb.dev_handle, 7u);
    EXPECT_EQ(a->urb.length, URB_HEADER_SIZE);
    URB_HEADER h = urb_header_unpack(a->urb.message);
    EXPECT_EQ(h.tag, URB_TAG);
    EXPECT_EQ(h.code, 0);
    EXPECT_EQ(h.urb_id, 0u);
    EXPECT_EQ(h.payload_len, 0u);
    EXPECT_FALSE(ah_pacing(a));
    ah_free(a);
    ah_free(b);
    ah_free(nullptr);
}

// The rule has a dead band, so the period does not flip back and forth around one limit. At 9 it
// takes 9 outstanding to slow down to 10; at 10 the count must fall below 2 to return to 9. In
// between the current period stays: 8 outstanding keeps 9 at 9, and 2 keeps 10 at 10. A negative
// count is treated as a low one.
TEST(AhPeriod, RuleOfTheOutstandingCount)
{
    struct Case {
        uint32_t current;
        int32_t outstanding;
        uint32_t next;
    };
    const Case cases[] = {
        {9, 0, 9},   {9, 8, 9},  {9, 9, 10}, {9, 100, 10}, {10, 9, 10},
        {10, 2, 10}, {10, 1, 9}, {10, 0, 9}, {10, -3, 9},  {9, -3, 9},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ah_next_period(c.current, c.outstanding), c.next) << c.current << " with " << c.outstanding;
}

TEST_F(Ah, IgnoresRequestsThatAreNotItsBusiness)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> msg;
        int32_t queued;
        std::vector<std::string> log;
    };
    const std::vector<uint8_t> iso = {0, 0, 0, 1, 0, 0, 0, 2, 1, 2};
    std::vector<uint8_t> cut = request(0, 5, ISO_OUT, {});
    cut.resize(URB_HEADER_SIZE - 1);
    std::vector<uint8_t> cut_setup = request(0, 5, CONTROL_OUT, setup(0x01, 11, 1, 1));
    // One byte short of the eight of a setup packet. Uncut, this request would start pacing, so
    // the ah_pacing check below would show a missing length test.
    cut_setup.resize(URB_OFF_SETUP + 7);
    const Case cases[] = {
        {"code not 0", request(1, 5, ISO_OUT, iso), 0, {}},
        {"urb_id 0", request(0, 0, ISO_OUT, iso), 0, {}},
        {"isochronous read", request(0, 5, urb_pipe(URB_PIPE_ISOCHRONOUS, 1, true), iso), 0, {}},
        {"shorter than a header", cut, 0, {}},
        {"setup packet cut off", cut_setup, 0, {}},
        {"bulk write",
         request(0, 5, urb_pipe(URB_PIPE_BULK, 2, false), iso),
         0,
         {"ah_hook_submit: unknown request!!!\n"}},
        {"interrupt write",
         request(0, 5, urb_pipe(URB_PIPE_INTERRUPT, 3, false), iso),
         0,
         {"ah_hook_submit: unknown request!!!\n"}},
        {"isochronous write", request(0, 5, ISO_OUT, iso), 1, {}},
    };
    // The last case, a well-formed isochronous write, is queued; it shows that the same payload is
    // refused above because of its code, id, direction or pipe type.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testlog::clear();
        // Empties the queue so that each case is counted from 0.
        ah_flush(ah);
        const std::vector<uint8_t> before = c.msg;
        ah_hook_submit(ah, c.msg.data(), uint32_t(c.msg.size()));
        EXPECT_EQ(ah_queued(ah), c.queued);
        EXPECT_EQ(testlog::lines(), c.log);
        EXPECT_EQ(c.msg, before) << "the request is left unchanged";
        EXPECT_FALSE(ah_pacing(ah));
    }
}

// All parts must match: a standard request to an interface (0x01), SET_INTERFACE (11), wIndex 1
// and a non-zero wValue. Each row but the last two breaks one of them.
TEST_F(Ah, SetInterfaceRule)
{
    struct Case {
        const char* what;
        uint8_t bmRequestType;
        uint8_t bRequest;
        uint16_t wValue;
        uint16_t wIndex;
        bool starts;
    };
    const Case cases[] = {
        {"interface 0", 0x01, 11, 1, 0, false},   {"interface 2", 0x01, 11, 1, 2, false},
        {"to the device", 0x00, 11, 1, 1, false}, {"to an endpoint", 0x02, 11, 1, 1, false},
        {"class request", 0x21, 11, 1, 1, false}, {"vendor request", 0x41, 11, 1, 1, false},
        {"SET_FEATURE", 0x01, 3, 1, 1, false},    {"setting 0 while idle", 0x01, 11, 0, 1, false},
        {"setting 1", 0x01, 11, 1, 1, true},      {"setting 0x0102", 0x01, 11, 0x0102, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> s = setup(c.bmRequestType, c.bRequest, c.wValue, c.wIndex);
        ah_set_interface(ah, s.data() + URB_CONTROL_PAD);
        EXPECT_EQ(ah_pacing(ah), c.starts);
        // Back to idle, so the next case cannot pass on pacing left over from this one.
        s = setup(0x01, 11, 0, 1);
        ah_set_interface(ah, s.data() + URB_CONTROL_PAD);
        EXPECT_FALSE(ah_pacing(ah));
    }
}

TEST_F(Ah, PacingStartsOnceAndStopsWithTheQueueFlushed)
{
    start_pacing();
    EXPECT_EQ(ah_current_period(), AH_PERIOD_FAST);
    ASSERT_TRUE(testlog::wait_for("ah_thread: up\n", tt::WAIT_MS));
    interface1(2);
    // Something that must not happen cannot be waited for; the pause gives a wrongly started
    // second thread time to log its line.
    os_sleep_ms(50);
    EXPECT_EQ(testlog::count("ah_thread: up\n"), 1u) << "a second non-zero setting changes nothing";
    EXPECT_EQ(ManualTimer::get().starts(), 1u);

    iso_write();
    iso_write();
    EXPECT_EQ(ah_queued(ah), 2);
    // Stopping returns after the pacing thread has ended, so the checks below need no waiting. The
    // writes are still queued because the manual timer never ticked.
    interface1(0);
    EXPECT_FALSE(ah_pacing(ah)) << "stopped and waited for";
    EXPECT_EQ(ah_queued(ah), 0) << "queued requests dropped";
    EXPECT_EQ(ManualTimer::get().running(), 0u) << "timer killed";
    EXPECT_EQ(testlog::count("ah_thread: down\n"), 1u);
    EXPECT_EQ(stats().completions, 0u) << "dropped without a completion";

    interface1(1);
    EXPECT_TRUE(ah_pacing(ah)) << "starts again";
    ASSERT_TRUE(wait_until([&] { return ManualTimer::get().starts() == 2; }));
}

TEST_F(Ah, OneCompletionPerTickInOrder)
{
    // Fetched while idle: queued, completed once pacing runs.
    std::vector<uint32_t> ids = {iso_write(), iso_write(), iso_write()};
    EXPECT_EQ(ah_queued(ah), 3);
    start_pacing();
    for (size_t i = 0; i < ids.size(); ++i) {
        ah_timer_proc(ah);
        // After tick 0 just the first request is complete, after tick 1 the first two. Nothing is
        // acknowledged here, so the outstanding count climbs by one with each tick.
        for (size_t j = 0; j < ids.size(); ++j)
            EXPECT_EQ(completed(ids[j]), j <= i) << "tick " << i << ", request " << j;
        EXPECT_EQ(ah->outstanding.load(), int32_t(i + 1));
    }
    ah_timer_proc(ah);
    EXPECT_EQ(ah->outstanding.load(), 3) << "an empty queue completes nothing";
    EXPECT_EQ(stats().completions, 3u);
    HubResult r{};
    ASSERT_EQ(host_wait(host, ids[0], tt::WAIT_MS, &r, nullptr, 0), HUB_OK);
    EXPECT_EQ(r.code, URB_STATUS_OK);
    EXPECT_EQ(r.xfer_len, 0u);
    EXPECT_EQ(r.payload_len, 0u) << "every packet went out in full";
}

TEST_F(Ah, PeriodSlowsWith9OutstandingAndRecoversBelow2)
{
    start_pacing();
    for (int i = 0; i < 12; ++i)
        iso_write();
    for (int i = 0; i < 8; ++i)
        ah_timer_proc(ah);
    EXPECT_EQ(ah->outstanding.load(), 8);
    EXPECT_EQ(ah_current_period(), AH_PERIOD_FAST);
    EXPECT_EQ(ManualTimer::get().starts(), 1u);

    // The tick counts its own completion before it applies the period rule: 8 becomes 9, and the
    // same tick already selects the slow period.
    ah_timer_proc(ah); // the 9th unacknowledged completion
    EXPECT_EQ(ah_current_period(), AH_PERIOD_SLOW);
    ASSERT_TRUE(wait_until([&] { return ManualTimer::get().starts() == 2; })) << "timer restarted";
    EXPECT_EQ(ManualTimer::get().last_period(), AH_PERIOD_SLOW);
    // Checked without waiting as soon as the second start is seen, so the old timer has to be
    // killed before the new one starts.
    EXPECT_EQ(ManualTimer::get().running(), 1u) << "the old timer killed";

    // 9 less 7 leaves 2. An acknowledgement lowers the count but the period is decided at the next
    // tick, after that tick's completion.
    for (int i = 0; i < 7; ++i)
        ah_ack(ah);
    ah_timer_proc(ah); // completes the 10th: 3 outstanding
    ah_ack(ah);
    ah_timer_proc(ah); // 11th: 3 outstanding
    EXPECT_EQ(ah_current_period(), AH_PERIOD_SLOW);
    // The count dips to 1 here, yet the next tick completes a request and raises it to 2 before
    // the rule is applied, so the period stays slow.
    ah_ack(ah);
    ah_ack(ah);
    ah_timer_proc(ah); // 12th: 2 outstanding, still not below 2
    EXPECT_EQ(ah_current_period(), AH_PERIOD_SLOW);
    ah_ack(ah);
    // The rule is applied even when the queue is empty; otherwise the period would stay slow once
    // the writes ran out.
    ah_timer_proc(ah); // nothing left to complete; 1 outstanding
    EXPECT_EQ(ah->outstanding.load(), 1);
    EXPECT_EQ(ah_current_period(), AH_PERIOD_FAST);
    ASSERT_TRUE(wait_until([&] { return ManualTimer::get().starts() == 3; }));
    EXPECT_EQ(ManualTimer::get().last_period(), AH_PERIOD_FAST);
    EXPECT_EQ(stats().completions, 12u);
}

TEST_F(Ah, AnswersToEarlyCompletedRequestsOnlyAcknowledge)
{
    uint32_t a = iso_write();
    uint32_t b = iso_write();
    start_pacing();
    ah_timer_proc(ah); // completes a
    EXPECT_EQ(ah->outstanding.load(), 1);
    // True tells the caller to drop the answer, as the request was completed early; it counts as
    // the acknowledgement too. False leaves the answer to complete its request in the ordinary
    // way.
    EXPECT_TRUE(ah_answer(ah, a)) << "the server's answer to a completes nothing";
    EXPECT_EQ(ah->outstanding.load(), 0);
    EXPECT_FALSE(ah_answer(ah, a)) << "only once";
    // Leaving the queue matters: a later tick would otherwise complete b a second time.
    EXPECT_FALSE(ah_answer(ah, b)) << "b is still queued: its answer completes it";
    EXPECT_EQ(ah_queued(ah), 0) << "and it leaves the queue";
    ah_timer_proc(ah);
    EXPECT_EQ(stats().completions, 1u) << "b not completed early any more";
    EXPECT_FALSE(ah_answer(ah, 12345));
    EXPECT_FALSE(ah_answer(ah, 0));
}

// Nothing stops a driver from giving a finished request's urb_id to a new
// one. Once the server has acknowledged the early completions (urb_id 0),
// an answer carrying a reused id belongs to the new request and completes it.
TEST_F(Ah, AcknowledgedIdsAreForgottenWhenTheDriverReusesThem)
{
    start_pacing();
    std::vector<uint32_t> ids = {iso_write(), iso_write(), iso_write()};
    for (size_t i = 0; i < ids.size(); ++i)
        ah_timer_proc(ah);
    EXPECT_EQ(ah->outstanding.load(), 3);
    ah_ack(ah); // the server acknowledges ids[0]
    ah_ack(ah); // ids[1]
    EXPECT_EQ(ah->outstanding.load(), 1);

    // The driver's next requests: a control read and a bulk read under the
    // ids of the acknowledged writes; neither is the scheduler's business.
    const uint32_t CONTROL_IN = urb_pipe(URB_PIPE_CONTROL, 0, true);
    const uint32_t BULK_IN = urb_pipe(URB_PIPE_BULK, 2, true);
    std::vector<uint8_t> get_status = request(0, ids[0], CONTROL_IN, setup(0x80, 0, 0, 0));
    std::vector<uint8_t> read = request(0, ids[1], BULK_IN, {});
    ah_hook_submit(ah, get_status.data(), uint32_t(get_status.size()));
    ah_hook_submit(ah, read.data(), uint32_t(read.size()));
    EXPECT_FALSE(ah_answer(ah, ids[0])) << "the answer to the control read is completed";
    EXPECT_FALSE(ah_answer(ah, ids[1])) << "the answer to the bulk read is completed";
    EXPECT_TRUE(ah_answer(ah, ids[2])) << "the unacknowledged write is still remembered";
    EXPECT_EQ(ah->outstanding.load(), 0);
    EXPECT_EQ(stats().completions, 3u);
}

// A server may acknowledge a write before the scheduler has completed it
// (a stream that is not running yet, a full buffer): the acknowledgement
// then finds nothing to retire, and the id is remembered only afterwards.
// The driver reusing that id still makes the next answer the new request's.
TEST_F(Ah, AnIdAcknowledgedBeforeItsEarlyCompletionIsForgottenOnReuse)
{
    const uint32_t write = iso_write();
    ah_ack(ah); // the server's acknowledgement, ahead of the completion
    start_pacing();
    ah_timer_proc(ah); // completes the write early
    EXPECT_TRUE(completed(write));
    EXPECT_EQ(ah->outstanding.load(), 0);

    const uint32_t CONTROL_IN = urb_pipe(URB_PIPE_CONTROL, 0, true);
    std::vector<uint8_t> get_status = request(0, write, CONTROL_IN, setup(0x80, 0, 0, 0));
    ah_hook_submit(ah, get_status.data(), uint32_t(get_status.size()));
    EXPECT_FALSE(ah_answer(ah, write)) << "the answer to the control read is completed";
    EXPECT_EQ(ah->outstanding.load(), 0);
}

// The memory holds the last AH_EARLY_MEMORY early completions; older ones
// make room without acknowledgement.
TEST_F(Ah, EarlyMemoryKeepsTheNewestWhenFull)
{
    start_pacing();
    std::vector<uint32_t> ids;
    // Two more than fit, each completed before the next is written, so ids[0] and ids[1] are
    // pushed out and ids[2] is the oldest one left.
    for (uint32_t i = 0; i < AH_EARLY_MEMORY + 2; ++i) {
        ids.push_back(iso_write());
        ah_timer_proc(ah);
    }
    EXPECT_FALSE(ah_answer(ah, ids[0]));
    EXPECT_FALSE(ah_answer(ah, ids[1]));
    EXPECT_TRUE(ah_answer(ah, ids[2]));
    EXPECT_TRUE(ah_answer(ah, ids.back()));
}

TEST_F(Ah, StopTwiceAndFreeDoNotWait)
{
    start_pacing();
    iso_write();
    auto start = std::chrono::steady_clock::now();
    ah_stop(ah);
    EXPECT_FALSE(ah_pacing(ah));
    EXPECT_EQ(ManualTimer::get().running(), 0u);
    // Stopping an idle scheduler returns at once and logs no second "down", and neither does the
    // free that follows.
    ah_stop(ah);
    ah_free(ah);
    // TearDown frees ah again, so the pointer must not stay behind.
    ah = nullptr;
    EXPECT_LT(ms_since(start), 2000u);
    EXPECT_EQ(testlog::count("ah_thread: down\n"), 1u);
}

// The real multimedia timer: 40 writes go out one per tick, 9 ms apart
// until 9 are unacknowledged, then 10 ms; about 0.4 s in all.
TEST_F(Ah, RealTimerPacesTheCompletions)
{
    // Before pacing starts, so that no timer of the manual kind is ever begun in this test.
    ah_set_timer_ops(nullptr);
    std::vector<uint32_t> ids;
    // All queued while idle, so the queue cannot run dry between ticks and the spacing measured is
    // the timer's.
    for (int i = 0; i < 40; ++i)
        ids.push_back(iso_write());
    auto start = std::chrono::steady_clock::now();
    interface1(1);
    ASSERT_TRUE(wait_until([&] { return completed(ids[0]); }));
    const uint32_t first = ms_since(start);
    ASSERT_TRUE(wait_until([&] { return completed(ids.back()); }));
    const uint32_t all = ms_since(start);
    // 39 gaps lie between the first and the last completion. At 4 ms each that is 156 ms, well
    // under the nominal 382 ms (8 gaps of 9 ms, then 31 of 10 ms), which leaves room for late
    // polling of the first one.
    EXPECT_GE(all - first, 39u * 4) << "paced, not all at once";
    EXPECT_LE(all, 10000u);
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_TRUE(completed(ids[i])) << i;
    // No acknowledgement ever came, so the count equals the writes and the period stays slow after
    // the ninth.
    EXPECT_EQ(ah->outstanding.load(), 40);
    EXPECT_EQ(ah_current_period(), AH_PERIOD_SLOW);

    // Stopped, nothing more completes.
    uint32_t late = iso_write();
    interface1(0);
    EXPECT_FALSE(ah_pacing(ah));
    // Room for about six ticks of 10 ms, enough for a timer left running to show itself.
    os_sleep_ms(60);
    EXPECT_FALSE(completed(late));
    EXPECT_EQ(stats().completions, 40u);
}

} // namespace
