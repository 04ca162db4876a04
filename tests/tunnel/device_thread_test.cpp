// The device threads between a real RUDP peer on loopback (the simulator's
// accepting side, played by the test as the server's device) and the test
// hub, whose host side plays the PC submitting USB requests. The test
// thread owns the control window that receives WM_TUNNEL_ENDED.
#include "kolu/core/library.h"
#include "kolu/core/registry.h"
#include "kolu/core/tunnel_hook.h"
#include "kolu/rudp/rudp.h"
#include "kolu/tunnel/ah.h"
#include "kolu/tunnel/device_thread.h"
#include "kolu/tunnel/urb.h"
#include "sim/rudp/rudp_listener.h"
#include "tests/common/log_capture.h"
#include "tests/core/kolu_test_support.h"
#include "tests/tunnel/drv_spy.h"
#include "tests/tunnel/hub_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace softhub;
using tt::wait_until;

namespace {

using bytes = std::vector<uint8_t>;

// Drives one tunnel from both ends: submit() puts a request into the hub, the device thread
// fetches it and sends it over the connection, and server_recv() reads it there. An answer given
// to server_send() goes the other way, through the receiving thread and the driver, until
// host_wait() returns it. A test calls start(), then usually connect(), and finish() must come
// before the next start(), because the import record and the server's device slot are used again.
// Messages are compared byte for byte as a header plus payload, and the log shows which thread
// noticed an end first.
bytes message(const URB_HEADER& h, const bytes& payload = {})
{
    bytes m(URB_HEADER_SIZE + payload.size());
    urb_header_pack(m.data(), h);
    // memcpy, not insert: GCC 12 warns falsely about inserting nothing.
    if (!payload.empty())
        std::memcpy(m.data() + URB_HEADER_SIZE, payload.data(), payload.size());
    return m;
}

// The i >> 8 term keeps the bytes from repeating every 256 places, so a lost or exchanged block of
// 256 bytes is noticed. With seed 1, byte 0 is 1, byte 1 is 32 and byte 256 is 2 instead of 1
// again.
bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 31 + (i >> 8));
    return b;
}

// A control request's payload: 4 bytes, then the setup packet.
bytes control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength)
{
    // The three 16-bit values go low byte first, as USB has them: a wValue of 0x0100 becomes 0x00,
    // 0x01. With the 4 leading bytes the payload is 12 bytes long.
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
            uint8_t(wLength),
            uint8_t(wLength >> 8)};
}

// The third argument of urb_pipe is the direction, true for a read and false for a write.
const uint32_t BULK_OUT = urb_pipe(URB_PIPE_BULK, 2, false, 3);
const uint32_t BULK_IN = urb_pipe(URB_PIPE_BULK, 1, true, 3);
const uint32_t CONTROL_IN = urb_pipe(URB_PIPE_CONTROL, 0, true, 3);
const uint32_t CONTROL_OUT = urb_pipe(URB_PIPE_CONTROL, 0, false, 3);
const uint32_t INTR_OUT = urb_pipe(URB_PIPE_INTERRUPT, 3, false, 3);
const uint32_t ISO_OUT = urb_pipe(URB_PIPE_ISOCHRONOUS, 1, false, 3);

// Holds everything that a device thread reaches through its import record: the listener, the
// control window and the server entry. One tunnel exists at a time, and imp is null when there is
// none.
class Tunnel : public tt::HubTest {
protected:
    void SetUp() override
    {
        tt::HubTest::SetUp();
        ASSERT_TRUE(kt::private_netns());
        ASSERT_EQ(rudp_init(), 0);
        lis = sim::RudpListener::open({});
        ASSERT_TRUE(lis);
        rec = std::make_unique<kt::recorder>();
        // Set before a thread is started, because the device thread's last message goes to this
        // window, even when the tunnel fails at once.
        g_lib.control_window.store(rec->w);
        MIRO_SERVER_ID id{};
        // Kept in network byte order; ends() expects the same value in wparam.
        id.ip = htonl(INADDR_LOOPBACK);
        const uint8_t hw[6] = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
        std::memcpy(id.hwID, hw, 6);
        se = server_entry_alloc(&id);
        ASSERT_NE(se, nullptr);
        big = std::make_unique<uint8_t[]>(URB_PAYLOAD_MAX + 16);
    }
    void TearDown() override
    {
        // The thread has to be gone first: it uses the connection, the window and the server entry
        // that are released below.
        finish();
        // The global pointer is cleared before the recorder that owns the window is destroyed, so
        // it is not left pointing at a dead one.
        g_lib.control_window.store(nullptr);
        rec.reset();
        conn.reset();
        lis.reset();
        if (se)
            server_entry_free(se);
        rudp_cleanup();
        tt::HubTest::TearDown();
    }

    // Starts the device thread as the control thread does for an accepted
    // importResponse.
    void start(const _KOLU_DEVICE& device, int port = -1)
    {
        se->info.deviceCount = 1;
        // The device is copied into the server entry and the record points at that copy, so se
        // must outlive the thread, and the slot may be overwritten only once the last thread has
        // ended.
        se->info.devices[0] = device;
        se->info.devices[0].server = &se->info;
        imp = new import_entry{};
        // A new number for every tunnel tells a late WM_TUNNEL_ENDED of the previous one from that
        // of this one.
        imp->generation = ++generation;
        imp->server = se;
        imp->device = &se->info.devices[0];
        imp->device_id = device.deviceID;
        imp->port = port < 0 ? lis->port() : port;
        ASSERT_EQ(os_event_init(&imp->exit_event, 1, 0), 0);
        // Set before the thread starts. Set afterwards, it could overwrite the 0 of a thread that
        // had already ended, and ended_by_itself() would wait in vain.
        imp->running.store(1);
        ASSERT_EQ(device_thread_start(imp), 0);
    }

    // The server accepts the data connection; the device is plugged in.
    void connect()
    {
        conn = lis->accept(tt::WAIT_MS);
        ASSERT_TRUE(conn) << "no data connection";
        ASSERT_TRUE(wait_until([&] { return devices().size() == 1; })) << "not plugged in";
        dev = devices()[0].dev_handle;
    }

    // Waits until the device thread has ended by itself.
    bool ended_by_itself()
    {
        // Only watches: nothing here asks the thread to stop, so a true result means that it ended
        // for a reason of its own.
        return wait_until([&] { return imp->running.load() == 0; });
    }

    // Ends the tunnel as the control thread does (stop_tunnel) and frees
    // the entry; the device thread's WM_TUNNEL_ENDED stays to be read.
    void finish()
    {
        // Tests that call finish() themselves are followed by TearDown, which calls it again; the
        // null check makes the second call do nothing.
        if (!imp)
            return;
        // Returns only when the device thread is done, so the record can be checked and deleted
        // right after it.
        stop_tunnel(imp);
        EXPECT_EQ(imp->running.load(), 0);
        EXPECT_EQ(imp->tunnel, nullptr) << "released by the device thread";
        delete imp;
        imp = nullptr;
    }

    // WM_TUNNEL_ENDED messages received for this server and import record.
    size_t ends()
    {
        // The messages pile up in rec->got, so the result is the total so far and not the number
        // of new ones. Loops over several tunnels clear got before each start, or the old
        // generation would fail the check below.
        rec->pump(0);
        size_t n = 0;
        for (const kt::message& m : rec->got)
            if (m.msg == WM_TUNNEL_ENDED) {
                EXPECT_EQ(m.wparam, uintptr_t(htonl(INADDR_LOOPBACK)));
                EXPECT_EQ(uint32_t(m.lparam), generation);
                n += uint32_t(m.lparam) == generation;
            }
        return n;
    }
    bool end_posted()
    {
        // Tries 200 times with a pump of 10 in between. The count has to be exactly 1, so two
        // messages that are already waiting make it fail.
        for (int i = 0; i < 200; ++i) {
            if (ends() == 1)
                return true;
            rec->pump(10);
        }
        return false;
    }

    // One message as the server's device reads it.
    bytes server_recv()
    {
        // The connection is a byte stream without message limits, so the header is read first and
        // its payload_len tells how much still belongs to the message. An empty result means
        // failure, since a real message has at least its header.
        bytes m(URB_HEADER_SIZE);
        if (conn->recv(m.data(), URB_HEADER_SIZE) != long(URB_HEADER_SIZE))
            return {};
        URB_HEADER h = urb_header_unpack(m.data());
        m.resize(URB_HEADER_SIZE + h.payload_len);
        // Without a payload there is nothing more to read, and a second recv would wait for the
        // next message.
        if (h.payload_len && conn->recv(m.data() + URB_HEADER_SIZE, h.payload_len) != long(h.payload_len))
            return {};
        return m;
    }
    void server_send(const bytes& m) { ASSERT_EQ(conn->send(m.data(), m.size()), 0); }

    uint32_t submit(uint32_t pipe, uint32_t xfer_len, const bytes& payload)
    {
        uint32_t id = 0;
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void. If the submit fails, the id returned should not be relied on.
        EXPECT_EQ(host_submit(host, dev, pipe, xfer_len, payload.data(), uint32_t(payload.size()), &id),
                  HUB_OK);
        return id;
    }
    bool pending(uint32_t urb_id)
    {
        HubResult r{};
        return host_result(host, urb_id, &r, nullptr, 0, false) == HUB_PENDING;
    }

    std::unique_ptr<sim::RudpListener> lis;
    sim::RudpConnPtr conn;
    std::unique_ptr<kt::recorder> rec;
    server_entry* se = nullptr;
    import_entry* imp = nullptr;
    uint32_t generation = 0x5EED0000; // of the last record started
    uint32_t dev = 0;
    std::unique_ptr<uint8_t[]> big;
};

// The three devices take different ways through the device thread: requests of STORAGE wait for
// the server's answer, bulk writes of DISPLAY are completed at once, and isochronous writes of
// AUDIO are completed by a clock.
const _KOLU_DEVICE STORAGE = tt::make_device(0x04030201, 0x0781, 0x5567, 1);
const _KOLU_DEVICE DISPLAY = tt::make_device(0x0D0C0B0A, 0x17E9, 0x0206, 1);
const _KOLU_DEVICE AUDIO = tt::make_device(AH_DEVICE_ID, 0x0D8C, 0x0014, 2);

TEST_F(Tunnel, RequestsReachTheServerByteForByteAndAnswersComplete)
{
    start(STORAGE);
    connect();
    auto list = devices();
    EXPECT_EQ(list[0].deviceID, STORAGE.deviceID);
    EXPECT_EQ(list[0].idVendor, STORAGE.idVendor);

    // Bulk write: the answer carries no payload, so the driver gets a
    // completion of exactly the header.
    const bytes data = pattern(5000, 1);
    uint32_t w = submit(BULK_OUT, 5000, data);
    EXPECT_EQ(server_recv(), message(URB_HEADER{URB_TAG, 0, 0, w, BULK_OUT, 5000, 5000}, data));
    // The pipe is 0 in the answers: the hub finds the request by its urb_id alone. The flags are
    // non-zero so that losing them on the way would show.
    server_send(message(URB_HEADER{URB_TAG, 0, 0x5A, w, 0, 5000, 0}));
    HubResult r{};
    ASSERT_EQ(host_wait(host, w, tt::WAIT_MS, &r, nullptr, 0), HUB_OK);
    EXPECT_EQ(r.code, URB_STATUS_OK);
    EXPECT_EQ(r.flags, 0x5A) << "passed through";
    EXPECT_EQ(r.xfer_len, 5000u);
    EXPECT_EQ(r.payload_len, 0u);

    // Bulk read: the data come back whole.
    uint32_t rd = submit(BULK_IN, 70000, {});
    EXPECT_EQ(server_recv(), message(URB_HEADER{URB_TAG, 0, 0, rd, BULK_IN, 70000, 0}));
    const bytes in = pattern(70000, 9);
    server_send(message(URB_HEADER{URB_TAG, 0, 0, rd, 0, 70000, 70000}, in));
    bytes got(70000);
    ASSERT_EQ(host_wait(host, rd, tt::WAIT_MS, &r, got.data(), uint32_t(got.size())), HUB_OK);
    EXPECT_EQ(r.payload_len, 70000u);
    EXPECT_EQ(got, in);

    // Control read with a stall.
    const bytes setup = control(0x80, 6, 0x0100, 0, 18);
    uint32_t c = submit(CONTROL_IN, 18, setup);
    EXPECT_EQ(server_recv(), message(URB_HEADER{URB_TAG, 0, 0, c, CONTROL_IN, 18, 12}, setup));
    // A stall is the result of one request and not a fault of the tunnel, which goes on with the
    // next one.
    server_send(message(URB_HEADER{URB_TAG, URB_STATUS_STALL, 0, c, 0, 0, 0}));
    ASSERT_EQ(host_wait(host, c, tt::WAIT_MS, &r, nullptr, 0), HUB_OK);
    EXPECT_EQ(r.code, URB_STATUS_STALL);

    // An answer with urb_id 0 goes nowhere; the next one still completes.
    server_send(message(URB_HEADER{URB_TAG, 0, 0, 0, 0, 4, 4}, {1, 2, 3, 4}));
    // This works only if the 4 payload bytes of the dropped answer were read as well. Left in the
    // stream, they would be taken for the start of the next header.
    uint32_t w2 = submit(BULK_OUT, 3, {7, 8, 9});
    EXPECT_EQ(server_recv(), message(URB_HEADER{URB_TAG, 0, 0, w2, BULK_OUT, 3, 3}, {7, 8, 9}));
    server_send(message(URB_HEADER{URB_TAG, 0, 0, w2, 0, 3, 0}));
    ASSERT_EQ(host_wait(host, w2, tt::WAIT_MS, &r, nullptr, 0), HUB_OK);
    HubStats s = stats();
    // The write, the read, the stalled control request and the last write; the answer with urb_id
    // 0 is not among them.
    EXPECT_EQ(s.completions, 4u);
    EXPECT_EQ(s.dropped_completions, 0u) << "the urb_id 0 answer never reached the driver";
    EXPECT_EQ(s.malformed, 0u);
    EXPECT_FALSE(testlog::contains("ah_hook_submit: unknown request!!!\n")) << "no scheduler for this device";
}

TEST_F(Tunnel, TheLargestAnswerFitsAndOneByteMoreEndsTheTunnel)
{
    start(STORAGE);
    connect();
    // The answer fills the payload part of the receive buffer to its last byte, which is the upper
    // limit that must still pass.
    uint32_t rd = submit(BULK_IN, URB_PAYLOAD_MAX, {});
    ASSERT_EQ(server_recv().size(), URB_HEADER_SIZE);
    bytes in = pattern(URB_PAYLOAD_MAX, 3);
    server_send(message(URB_HEADER{URB_TAG, 0, 0, rd, 0, URB_PAYLOAD_MAX, URB_PAYLOAD_MAX}, in));
    HubResult r{};
    ASSERT_EQ(host_wait(host, rd, tt::WAIT_MS, &r, big.get(), URB_PAYLOAD_MAX), HUB_OK);
    EXPECT_EQ(r.payload_len, URB_PAYLOAD_MAX);
    EXPECT_EQ(0, std::memcmp(big.get(), in.data(), in.size()));

    // Followed by payload bytes that must never be read into the buffer.
    bytes too_long = message(URB_HEADER{URB_TAG, 0, 0, 77, 0, 0, URB_PAYLOAD_MAX + 1});
    // The header announces URB_PAYLOAD_MAX + 1 bytes but only 4096 follow, so the thread has to
    // refuse on the header alone. If it tried to read the payload first, it would wait for bytes
    // that never come.
    too_long.resize(too_long.size() + 4096, 0xCC);
    server_send(too_long);
    ASSERT_TRUE(ended_by_itself());
    EXPECT_TRUE(testlog::contains("device_thread_2: payload too long!\n"));
    EXPECT_TRUE(testlog::contains("device_thread: exit event signaled!\n"));
    EXPECT_TRUE(devices().empty()) << "unplugged";
    EXPECT_TRUE(end_posted());
}

TEST_F(Tunnel, AnswersThatBreakTheStreamEndTheTunnelAtOnce)
{
    struct Case {
        const char* what;
        bytes sent;
        const char* line;
    };
    // Each of the two wrong tags spoils one byte and keeps the other, so a check that looked at a
    // single byte would let one of them pass.
    bytes bad_tag = message(URB_HEADER{0x5554, 0, 0, 1, 0, 0, 0});
    bytes bad_first = message(URB_HEADER{0xAA55, 0, 0, 1, 0, 0, 0});
    // The largest 32-bit value: adding the header size to it in 32 bits would wrap round to a
    // small number and get past a limit checked after the sum.
    bytes huge = message(URB_HEADER{URB_TAG, 0, 0, 1, 0, 0, 0xFFFFFFFFu});
    const Case cases[] = {
        {"second tag byte", bad_tag, "device_thread_2: tag error!\n"},
        {"first tag byte", bad_first, "device_thread_2: tag error!\n"},
        {"payload_len of 4 GiB", huge, "device_thread_2: payload too long!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec->got.clear();
        start(STORAGE);
        connect();
        // Left unanswered on purpose, to show what becomes of an open request when the device
        // goes.
        uint32_t rd = submit(BULK_IN, 64, {});
        ASSERT_FALSE(server_recv().empty());
        testlog::clear();
        server_send(c.sent);
        // Nothing else happens on the link: the tunnel ends by itself.
        ASSERT_TRUE(ended_by_itself());
        auto lines = testlog::lines();
        auto rx = std::find(lines.begin(), lines.end(), c.line);
        auto dt = std::find(lines.begin(), lines.end(), "device_thread: exit event signaled!\n");
        ASSERT_NE(rx, lines.end());
        ASSERT_NE(dt, lines.end());
        // The iterators point into the same vector, so the smaller one is the earlier line. The
        // receiving thread finds the error, then sets the exit event that wakes the device thread.
        EXPECT_LT(rx, dt) << "the receiving thread ended the tunnel";
        HubResult r{};
        ASSERT_EQ(host_wait(host, rd, tt::WAIT_MS, &r, nullptr, 0), HUB_OK);
        EXPECT_EQ(r.code, URB_STATUS_NO_DEVICE) << "the device went with its request";
        EXPECT_TRUE(devices().empty());
        EXPECT_TRUE(end_posted());
        EXPECT_TRUE(conn->wait_ended(tt::WAIT_MS));
        // The thread has already ended; this frees the record so that the next start() can make a
        // new one.
        finish();
    }
}

TEST_F(Tunnel, ExitEventWhileIdle)
{
    start(STORAGE);
    connect();
    testlog::clear();
    finish(); // sets exit_event and waits for the thread
    auto lines = testlog::lines();
    auto dt = std::find(lines.begin(), lines.end(), "device_thread: exit event signaled!\n");
    auto rx = std::find(lines.begin(), lines.end(), "device_thread_2: np_recv failed!\n");
    ASSERT_NE(dt, lines.end());
    ASSERT_NE(rx, lines.end()) << "the receiving thread was stopped";
    // The reverse of the order after a bad answer: the device thread sees the exit event first,
    // and its shutdown then makes the receiving thread's np_recv fail. That line is part of a
    // normal stop.
    EXPECT_LT(dt, rx);
    EXPECT_TRUE(devices().empty());
    EXPECT_EQ(stats().unplugs, 1u);
    EXPECT_EQ(stats().force_unplugs, 0u);
    EXPECT_TRUE(end_posted());
    EXPECT_TRUE(conn->wait_ended(tt::WAIT_MS));
    // The client ends the connection with a reset, so the server sees peer_reset even when the
    // tunnel was stopped in an orderly way.
    EXPECT_EQ(conn->end_reason(), sim::RudpEnd::peer_reset);
}

// The receiving thread runs before the plug-in has finished: an answer that
// comes then has no device to go to and is dropped whole (payload and all),
// and the stream goes on.
TEST_F(Tunnel, AnAnswerBeforeThePlugInCompletesNothing)
{
    // The plug-in waits about a second for the device to come up, and the tunnel's dev_handle
    // stays 0 for that time. This is the window in which the early answer arrives.
    faults(tt::faults_of([&](HubFaults& f) { f.up_delay_ms = 1000; }));
    tt::spy_clear();
    start(STORAGE);
    conn = lis->accept(tt::WAIT_MS);
    ASSERT_TRUE(conn) << "no data connection";
    server_send(message(URB_HEADER{URB_TAG, 0, 0, 77, 0, 300, 300}, pattern(300, 5)));
    // connect() would return as soon as the hub lists the device, which is too early here. The
    // handle must also be stored in the tunnel, or the next answer would be dropped like the
    // first. The tunnel pointer is tested before it is followed.
    ASSERT_TRUE(wait_until([&] {
        auto list = devices();
        return list.size() == 1 && list[0].state == DEV_STATE_UP && imp->tunnel &&
               imp->tunnel->dev_handle.load() != 0;
    }));
    dev = devices()[0].dev_handle;

    // An ordinary read afterwards proves that the stream is still in step: any of the 300 bytes
    // left unread would be taken for a header and end the tunnel with a tag error.
    uint32_t rd = submit(BULK_IN, 8, {});
    EXPECT_EQ(server_recv(), message(URB_HEADER{URB_TAG, 0, 0, rd, BULK_IN, 8, 0}));
    const bytes in = pattern(8, 6);
    server_send(message(URB_HEADER{URB_TAG, 0, 0, rd, 0, 8, 8}, in));
    HubResult r{};
    bytes got(8);
    ASSERT_EQ(host_wait(host, rd, tt::WAIT_MS, &r, got.data(), 8), HUB_OK);
    EXPECT_EQ(got, in);
    HubStats st = stats();
    EXPECT_EQ(st.completions, 1u);
    EXPECT_EQ(st.dropped_completions, 0u) << "the early answer never reached the driver";
    // The hub's counters show what the driver made of its requests, while the spy shows what the
    // library handed to it, so a completion sent with handle 0 is caught too.
    EXPECT_EQ(tt::spy_completions_for(0), 0u) << "nor was it handed over for no device";
    EXPECT_EQ(tt::spy_completions_for(dev), 1u);
    EXPECT_EQ(st.malformed, 0u);
    EXPECT_EQ(imp->running.load(), 1) << "the tunnel goes on";
}

// A wake-up with nothing queued: the fetch returns a message of length 0,
// which is skipped; nothing goes to the server and the tunnel goes on.
TEST_F(Tunnel, AnEmptyFetchSendsNothing)
{
    start(STORAGE);
    connect();
    testlog::clear();
    // Taken before the event is set, so that the comparison at the end covers the empty fetches as
    // well.
    uint32_t fetched = stats().requests_fetched;
    // Set by hand, not by the driver, whose queue is empty: until the next
    // request makes the driver reset it, every wake-up fetches nothing. No
    // trace tells when the first empty fetch has happened, so the request
    // follows after a while.
    os_event_set(imp->tunnel->urb_event);
    os_sleep_ms(50);
    const bytes data = {1, 2, 3};
    uint32_t w = submit(BULK_OUT, 3, data);
    EXPECT_EQ(server_recv(), message(URB_HEADER{URB_TAG, 0, 0, w, BULK_OUT, 3, 3}, data))
        << "the first thing the server gets";
    server_send(message(URB_HEADER{URB_TAG, 0, 0, w, 0, 3, 0}));
    HubResult r{};
    ASSERT_EQ(host_wait(host, w, tt::WAIT_MS, &r, nullptr, 0), HUB_OK);
    // Grows by the one real request only: fetches that find the queue empty are not counted.
    EXPECT_EQ(stats().requests_fetched, fetched + 1);
    EXPECT_EQ(imp->running.load(), 1);
    EXPECT_TRUE(testlog::lines().empty());
}

TEST_F(Tunnel, APlugInThatFailsEndsTheTunnelWithoutAnUnplug)
{
    struct Case {
        const char* what;
        uint32_t fail_mask;
        int interfaces;
        const char* driver_line;
    };
    // The first case fails in the driver, the second in dev_plugin's own check of the interface
    // count, before the driver is asked. The device thread must treat both alike.
    const Case cases[] = {
        {"refused by the driver", HUB_FAIL_PLUGIN, 1, "dev_plugin: DEV_IOCTL_PLUGIN failed!\n"},
        {"a device without interfaces", 0, 0, "dev_plugin: invalid parameter(s)!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec->got.clear();
        // For the second case the mask is 0, which also lifts the refusal set by the first.
        faults(tt::faults_of([&](HubFaults& f) { f.fail_mask = c.fail_mask; }));
        testlog::clear();
        _KOLU_DEVICE d = tt::make_device(STORAGE.deviceID, 0x0781, 0x5567, c.interfaces);
        start(d);
        conn = lis->accept(tt::WAIT_MS);
        ASSERT_TRUE(conn) << "connected before the plug-in";
        ASSERT_TRUE(ended_by_itself());
        auto lines = testlog::lines();
        auto drv = std::find(lines.begin(), lines.end(), c.driver_line);
        auto dt = std::find(lines.begin(), lines.end(), "device_thread: dev_plugin error\n");
        ASSERT_NE(drv, lines.end());
        ASSERT_NE(dt, lines.end());
        EXPECT_LT(drv, dt);
        // The receiving thread is already running when the plug-in fails, so the device thread has
        // to stop it as well before it ends.
        EXPECT_TRUE(testlog::contains("device_thread_2: np_recv failed!\n"))
            << "the receiving thread stopped";
        EXPECT_EQ(stats().plugins, 0u);
        EXPECT_EQ(stats().unplugs, 0u) << "nothing to unplug";
        EXPECT_TRUE(end_posted());
        EXPECT_TRUE(conn->wait_ended(tt::WAIT_MS));
        finish();
    }
}

TEST_F(Tunnel, AFailedFetchEndsTheTunnelAndUnplugs)
{
    start(STORAGE);
    connect();
    // Set after connect(), when the device is in place, so that the fetch for the next request is
    // the first thing to fail.
    faults(tt::faults_of([&](HubFaults& f) { f.fail_mask = HUB_FAIL_GET_URB; }));
    uint32_t rd = submit(BULK_IN, 64, {});
    ASSERT_TRUE(ended_by_itself());
    EXPECT_TRUE(testlog::contains("dev_get_urb: failed!\n"));
    EXPECT_TRUE(testlog::contains("device_thread: dev_get_urb failed!\n"));
    HubResult r{};
    ASSERT_EQ(host_wait(host, rd, tt::WAIT_MS, &r, nullptr, 0), HUB_OK);
    // The request was never fetched and is still with the hub; the unplug completes it, so the PC
    // is not left waiting.
    EXPECT_EQ(r.code, URB_STATUS_NO_DEVICE);
    EXPECT_TRUE(devices().empty());
    // Unlike after a failed plug-in, there is a device in the hub here, and the thread takes it
    // out before it ends.
    EXPECT_EQ(stats().unplugs, 1u);
    EXPECT_TRUE(end_posted());
}

TEST_F(Tunnel, ServerRefusingTheConnectionPlugsNothing)
{
    // A port that nothing listens on.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is 0, so the system picks a free one. It is read back and the socket closed, which
    // leaves a port number without a listener.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    close(s);

    // start() takes the port in host byte order, getsockname gives it in network order.
    start(STORAGE, ntohs(a.sin_port));
    ASSERT_TRUE(ended_by_itself());
    EXPECT_TRUE(testlog::contains("device_thread: np_connect failed!\n"));
    // The thread gives up before it comes to wait for the exit event, so that line must be
    // missing, but the control window is still told of the end.
    EXPECT_FALSE(testlog::contains("device_thread: exit event signaled!\n"));
    EXPECT_EQ(stats().plugins, 0u);
    EXPECT_TRUE(end_posted());
}

TEST_F(Tunnel, ServerResetMidTransfer)
{
    start(STORAGE);
    connect();
    // Much more than the 1000 payload bytes read below, so most of the write is still on its way
    // when the connection is reset.
    const bytes data = pattern(200000, 5);
    uint32_t w = submit(BULK_OUT, uint32_t(data.size()), data);
    uint32_t rd = submit(BULK_IN, 512, {});
    bytes first(URB_HEADER_SIZE + 1000);
    ASSERT_EQ(conn->recv(first.data(), first.size()), long(first.size())) << "the write is under way";
    conn->reset();
    ASSERT_TRUE(ended_by_itself());
    // Either thread may notice the reset first: the receiving thread sets the exit event, or the
    // device thread fails in np_send. Both orders are right, so one of the two lines is enough.
    EXPECT_TRUE(testlog::contains("device_thread: exit event signaled!\n") ||
                testlog::contains("device_thread: np_send failed!\n"));
    HubResult r{};
    // Neither request got an answer, whether or not it had been sent. The unplug completes both.
    ASSERT_EQ(host_wait(host, w, tt::WAIT_MS, &r, nullptr, 0), HUB_OK);
    EXPECT_EQ(r.code, URB_STATUS_NO_DEVICE);
    ASSERT_EQ(host_wait(host, rd, tt::WAIT_MS, &r, nullptr, 0), HUB_OK);
    EXPECT_EQ(r.code, URB_STATUS_NO_DEVICE);
    EXPECT_TRUE(devices().empty());
    EXPECT_TRUE(end_posted());
}

TEST_F(Tunnel, BulkWritesOfTheDisplayDeviceCompleteBeforeTheyAreSent)
{
    start(DISPLAY);
    connect();
    // Completed by the library, in full, whatever the server does. The
    // length asked for differs from the data's, so that the one copied
    // into the completion shows.
    const bytes data = pattern(3000, 2);
    uint32_t w = submit(BULK_OUT, 4096, data);
    HubResult r{};
    // Waits for the result before the server has read anything, so the completion cannot come from
    // an answer.
    ASSERT_EQ(host_wait(host, w, tt::WAIT_MS, &r, nullptr, 0), HUB_OK);
    EXPECT_EQ(r.code, URB_STATUS_OK);
    EXPECT_EQ(r.xfer_len, 3000u) << "the request's payload_len";
    EXPECT_EQ(r.payload_len, 0u);
    // ... and sent with urb_id 0, otherwise unchanged.
    EXPECT_EQ(server_recv(), message(URB_HEADER{URB_TAG, 0, 0, 0, BULK_OUT, 4096, 3000}, data));
    // The id was replaced by 0 because the request is already completed: the server's answer then
    // matches nothing and is dropped in the receiving thread.
    server_send(message(URB_HEADER{URB_TAG, 0, 0, 0, 0, 3000, 0})); // completes nothing

    // Reads, control and interrupt requests wait for the server.
    struct Case {
        const char* what;
        uint32_t pipe;
        uint32_t xfer_len;
        bytes payload;
    };
    // The bulk read has the right type but the wrong direction, and the control and interrupt
    // writes the right direction but the wrong type, so only the two together may lead to an early
    // completion.
    const Case cases[] = {
        {"bulk read", BULK_IN, 512, {}},
        {"control write", CONTROL_OUT, 0, control(0x00, 9, 1, 0, 0)},
        {"control read", CONTROL_IN, 18, control(0x80, 6, 0x0100, 0, 18)},
        {"interrupt write", INTR_OUT, 2, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t id = submit(c.pipe, c.xfer_len, c.payload);
        EXPECT_EQ(server_recv(),
                  message(URB_HEADER{URB_TAG, 0, 0, id, c.pipe, c.xfer_len, uint32_t(c.payload.size())},
                          c.payload));
        // The server has the request by now, so an early completion would already have had its
        // chance.
        EXPECT_TRUE(pending(id));
        server_send(message(URB_HEADER{URB_TAG, 0, 0, id, 0, c.xfer_len, 0}));
        ASSERT_EQ(host_wait(host, id, tt::WAIT_MS, &r, nullptr, 0), HUB_OK);
    }
    HubStats s = stats();
    // The bulk write completed early and the four cases answered by the server.
    EXPECT_EQ(s.completions, 5u);
    EXPECT_EQ(s.dropped_completions, 0u) << "no second completion of the early one";
}

TEST_F(Tunnel, IsochronousWritesOfTheAudioDeviceArePaced)
{
    start(AUDIO);
    connect();
    // SET_INTERFACE(interface 1, alternate 1) starts pacing; the request
    // itself goes to the server and is answered by it.
    const bytes set1 = control(0x01, 11, 1, 1, 0);
    uint32_t c = submit(CONTROL_OUT, 0, set1);
    EXPECT_EQ(server_recv(), message(URB_HEADER{URB_TAG, 0, 0, c, CONTROL_OUT, 0, 12}, set1));
    // The scheduler has a thread of its own. The writes below must find it running, or nothing
    // would complete them on the clock.
    ASSERT_TRUE(testlog::wait_for("ah_thread: up\n", tt::WAIT_MS));
    server_send(message(URB_HEADER{URB_TAG, 0, 0, c, 0, 0, 0}));
    HubResult r{};
    ASSERT_EQ(host_wait(host, c, tt::WAIT_MS, &r, nullptr, 0), HUB_OK);

    // Writes complete on the clock before the server has answered them.
    const bytes iso = {0, 0, 0, 1, 0, 0, 0, 4, 1, 2, 3, 4};
    std::vector<uint32_t> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(submit(ISO_OUT, 4, iso));
    for (uint32_t id : ids) {
        // The result is awaited before the server has answered any of the writes, so it comes from
        // the scheduler. Its xfer_len is 0 and not the 4 asked for.
        ASSERT_EQ(host_wait(host, id, tt::WAIT_MS, &r, nullptr, 0), HUB_OK);
        EXPECT_EQ(r.xfer_len, 0u);
        // The writes keep their urb_id, unlike the early completed ones of the display device, so
        // their answers come back with real ids and must be held back from the driver.
        EXPECT_EQ(server_recv(), message(URB_HEADER{URB_TAG, 0, 0, id, ISO_OUT, 4, 12}, iso))
            << "sent unchanged";
    }
    // The server's answers acknowledge them: nothing is completed twice.
    for (uint32_t id : ids)
        server_send(message(URB_HEADER{URB_TAG, 0, 0, id, 0, 4, 0}));
    server_send(message(URB_HEADER{URB_TAG, 0, 0, 0, 0, 0, 0}));
    // Answers are handled in the order they were sent, so once this read completes, those before
    // it have been dealt with and the counters are final.
    uint32_t rd = submit(urb_pipe(URB_PIPE_INTERRUPT, 3, true, 3), 8, {});
    ASSERT_FALSE(server_recv().empty());
    server_send(message(URB_HEADER{URB_TAG, 0, 0, rd, 0, 8, 8}, pattern(8, 1)));
    ASSERT_EQ(host_wait(host, rd, tt::WAIT_MS, &r, nullptr, 0), HUB_OK);
    HubStats s = stats();
    // The control request, the five isochronous writes and the interrupt read. A second completion
    // of any write would raise this number or the dropped one.
    EXPECT_EQ(s.completions, 7u);
    EXPECT_EQ(s.dropped_completions, 0u);

    // Called here and not left to TearDown, because the checks below are about what the stop
    // leaves behind.
    finish();
    EXPECT_TRUE(testlog::contains("ah_thread: down\n")) << "the scheduler stopped with the tunnel";
    EXPECT_TRUE(devices().empty());
    EXPECT_TRUE(end_posted());
}

} // namespace
