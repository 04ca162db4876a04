// The test hub's core on its own: records, states, queues and completions,
// with the clock passed in.
#include "softhub/core/softhub_core.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

using namespace softhub;

namespace {

// What the core asked of its backend.
struct Backend {
    // Calls are kept in order and with repeats, so a test can tell one transition from a redundant
    // second call.
    std::vector<std::pair<uintptr_t, int>> event_calls; // (event, signalled)
    std::vector<uintptr_t> released;
    int completed = 0;
    // A balance, not a total: b_alloc adds one, b_release takes one away, and zero means that
    // everything handed out has come back.
    int allocations = 0;
    bool fail_alloc = false;
};

// A request for zero bytes gets one byte, because malloc(0) may return null and the hub would then
// see a failure that no test asked for. With fail_alloc set nothing is counted, so the balance
// still holds.
void* b_alloc(void* ctx, uint32_t size)
{
    auto* b = static_cast<Backend*>(ctx);
    if (b->fail_alloc)
        return nullptr;
    b->allocations++;
    return std::malloc(size ? size : 1);
}
void b_release(void* ctx, void* p)
{
    static_cast<Backend*>(ctx)->allocations--;
    std::free(p);
}
void b_set_event(void* ctx, uintptr_t ev, int on)
{
    static_cast<Backend*>(ctx)->event_calls.emplace_back(ev, on);
}
void b_release_event(void* ctx, uintptr_t ev)
{
    static_cast<Backend*>(ctx)->released.push_back(ev);
}
void b_completed(void* ctx)
{
    static_cast<Backend*>(ctx)->completed++;
}

// Builds a plug-in record for n interfaces. The vector starts zeroed, so dev_handle is 0 until the
// hub writes it. Interface numbers start at 10 so that they differ from their index, which makes a
// rewrite visible. The urb_event stored here differs from the event that plug() passes beside the
// record; the event calls checked below carry the latter.
std::vector<uint8_t> plugin_record(uint32_t n, uint32_t urb_event = 0x1234)
{
    std::vector<uint8_t> r(dev_plugin_info_size(n));
    auto* info = reinterpret_cast<DEV_PLUGIN_INFO*>(r.data());
    info->urb_event = urb_event;
    info->idVendor = 0x0781;
    info->idProduct = 0x5567;
    info->bcdUSB = 0x0200;
    info->interfaceCount = n;
    for (uint32_t i = 0; i < n; ++i) {
        DEV_PLUGIN_INTERFACE& e = dev_plugin_interfaces(info)[i];
        e.bClass = 8;
        e.bSubClass = 6;
        e.bProtocol = 0x50;
        e.bInterfaceNumber = uint8_t(10 + i);
        e.bNumEndpoints = 2;
    }
    return r;
}

// Each test gets a fresh hub whose backend is the recording struct above. The helpers go through
// the same request entry point a driver client would use, and check the parts of an answer that
// hold for every success, so the tests can look at the interesting values only.
class Core : public ::testing::Test {
protected:
    void SetUp() override
    {
        HubOps ops{&b, b_alloc, b_release, b_set_event, b_release_event, b_completed};
        hub_init(hub, &ops);
    }
    void TearDown() override
    {
        // The reset has to come before the balance check, since a test may end with requests still
        // queued or results unread, and their memory is only due back once the hub drops them.
        hub_reset(hub);
        EXPECT_EQ(b.allocations, 0) << "memory left behind";
        delete hub;
    }

    // Sends one request at the fixture's current time. The returned length starts at 0, so a test
    // that sees 0 after a failure knows the hub reported no output.
    int request(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                uint32_t* returned = nullptr, uintptr_t event = 0, uintptr_t owner = 1)
    {
        uint32_t n = 0;
        int rc = hub_request(hub, owner, code, in, in_len, out, out_len, &n, now, event);
        if (returned)
            *returned = n;
        return rc;
    }

    // Plugs a device in and returns its handle. One buffer serves as input and output, so the
    // handle is read from the same record that was sent. The checks are EXPECT and not ASSERT
    // because ASSERT can only be used in functions returning void.
    uint32_t plug(uint32_t interfaces = 1, uintptr_t event = 0xE1, uintptr_t owner = 1)
    {
        auto r = plugin_record(interfaces);
        uint32_t n = 0;
        EXPECT_EQ(request(DEV_IOCTL_PLUGIN, r.data(), uint32_t(r.size()), r.data(), uint32_t(r.size()), &n,
                          event, owner),
                  HUB_OK);
        EXPECT_EQ(n, r.size());
        return reinterpret_cast<DEV_PLUGIN_INFO*>(r.data())->dev_handle;
    }

    std::pair<uint32_t, uint32_t> query(uint32_t handle)
    {
        // The 99s are filler: if the hub left state or substate unwritten, they would show up in
        // the result.
        DEV_QUERY_INFO q{handle, 99, 99};
        uint32_t n = 0;
        EXPECT_EQ(request(DEV_IOCTL_QUERY, &q, sizeof q, &q, sizeof q, &n), HUB_OK);
        EXPECT_EQ(n, sizeof q);
        return {q.state, q.substate};
    }

    // The input is just the four-byte handle and there is no output. The result code only says
    // whether the request was taken; whether the device went has to be asked with query().
    int unplug(uint32_t handle, bool force = false)
    {
        return request(force ? DEV_IOCTL_FORCE_UNPLUG : DEV_IOCTL_UNPLUG, &handle, 4, nullptr, 0);
    }

    // Queues a host request that must succeed and returns its id. The default owner 7 differs from
    // the owner 1 that plugs devices in, so host and device side do not share an owner unless a
    // test wants it.
    uint32_t submit(uint32_t dev, uint32_t pipe, std::vector<uint8_t> payload, uint32_t xfer_len = 0,
                    uintptr_t owner = 7)
    {
        uint32_t id = 0;
        EXPECT_EQ(hub_host_submit(hub, owner, dev, pipe, xfer_len, payload.data(), uint32_t(payload.size()),
                                  now, &id),
                  HUB_OK);
        EXPECT_NE(id, 0u);
        return id;
    }

    // Fetches one message: its bytes (empty when none waited).
    std::vector<uint8_t> get_urb(uint32_t dev)
    {
        std::vector<uint8_t> buf(DEV_URB_BUF_SIZE);
        // Only the first 8 bytes are input: the handle, then a length. The answer overwrites them
        // with the handle and the message length, and the message follows from byte 8.
        urb_put_le32(buf.data(), dev);
        urb_put_le32(buf.data() + 4, 0xDEAD); // the previous answer's length: ignored
        uint32_t n = 0;
        EXPECT_EQ(request(DEV_IOCTL_GET_URB, buf.data(), 8, buf.data(), uint32_t(buf.size()), &n), HUB_OK);
        EXPECT_EQ(urb_get_le32(buf.data()), dev);
        uint32_t len = urb_get_le32(buf.data() + 4);
        EXPECT_EQ(n, 8 + len);
        return std::vector<uint8_t>(buf.begin() + 8, buf.begin() + 8 + len);
    }

    // Answers a fetched request. The buffer holds the handle, a length covering header and
    // payload, the header, then the payload: 5 payload bytes give a length of 25 in a buffer of
    // 33. The record travels as the output buffer, with no input at all, so the hub reads from
    // what is formally the output.
    int complete(uint32_t dev, uint32_t urb_id, uint8_t code, uint32_t xfer_len, std::vector<uint8_t> payload)
    {
        std::vector<uint8_t> buf(8 + URB_HEADER_SIZE + payload.size());
        urb_put_le32(buf.data(), dev);
        urb_put_le32(buf.data() + 4, uint32_t(URB_HEADER_SIZE + payload.size()));
        URB_HEADER h{URB_TAG, code, 0, urb_id, 0, xfer_len, uint32_t(payload.size())};
        urb_header_pack(buf.data() + 8, h);
        if (!payload.empty())
            std::memcpy(buf.data() + 8 + URB_HEADER_SIZE, payload.data(), payload.size());
        return request(DEV_IOCTL_COMPLETE_URB, nullptr, 0, buf.data(), uint32_t(buf.size()));
    }

    HubStats stats()
    {
        HubStats s;
        hub_get_stats(hub, &s);
        return s;
    }

    Backend b;
    Hub* hub = new Hub;
    // The hub's clock in milliseconds. It moves only when a test changes it, so delays are checked
    // to the exact tick without sleeping.
    uint32_t now = 1000;
};

// A record is 168 fixed bytes plus 5 for each interface, so 173 for one and 328 for 32. Each bad
// case breaks one rule: the count's range, the match between count and length, the room for
// output, or the presence of an event.
TEST_F(Core, PluginRecordSizesAreChecked)
{
    struct Case {
        const char* what;
        uint32_t count_field;
        uint32_t in_len;
        uint32_t out_len;
        uintptr_t event;
        int expect;
    };
    const Case cases[] = {
        {"one interface", 1, 173, 173, 0xE1, HUB_OK},
        {"the most interfaces", 32, 168 + 5 * 32, 168 + 5 * 32, 0xE1, HUB_OK},
        {"no interfaces", 0, 168, 168, 0xE1, HUB_E_INVALID},
        {"no interfaces, one entry's bytes", 0, 173, 173, 0xE1, HUB_E_INVALID},
        {"too many interfaces", 33, 168 + 5 * 33, 168 + 5 * 33, 0xE1, HUB_E_INVALID},
        {"record shorter than its count", 2, 173, 178, 0xE1, HUB_E_INVALID},
        {"record longer than its count", 1, 178, 178, 0xE1, HUB_E_INVALID},
        {"fixed part only", 1, 168, 173, 0xE1, HUB_E_INVALID},
        {"output smaller than input", 1, 173, 172, 0xE1, HUB_E_INVALID},
        {"huge count", 0xFFFFFFFFu, 173, 173, 0xE1, HUB_E_INVALID},
        {"no event", 1, 173, 173, 0, HUB_E_INVALID},
    };
    uint32_t bad = 0;
    for (const Case& c : cases) {
        std::vector<uint8_t> r = plugin_record(1);
        // The buffer is kept at 400 bytes or more whatever lengths are claimed, so a hub that
        // trusted the count over the length would fail the checks and not run off the buffer.
        r.resize(c.in_len < 400 ? 400 : c.in_len);
        // The interface count is the last field of the fixed part, at bytes 164 to 167. It is
        // written separately so that it can disagree with the length. For the huge count, 168 + 5
        // * 0xFFFFFFFF wraps to 163 in 32 bits.
        urb_put_le32(r.data() + 164, c.count_field);
        uint32_t n = 0;
        int rc = request(DEV_IOCTL_PLUGIN, r.data(), c.in_len, r.data(), c.out_len, &n, c.event);
        EXPECT_EQ(rc, c.expect) << c.what;
        if (rc == HUB_OK) {
            EXPECT_EQ(n, c.in_len) << c.what;
            EXPECT_NE(urb_get_le32(r.data()), 0u) << c.what;
        } else {
            bad++;
            EXPECT_EQ(n, 0u) << c.what;
            EXPECT_EQ(urb_get_le32(r.data()), 0u) << c.what << ": nothing written";
        }
    }
    // All nine rejected records count as malformed, the one without an event included, and only
    // the two accepted ones take up a device slot.
    EXPECT_EQ(stats().malformed, bad);
    EXPECT_EQ(stats().devices, 2u);
}

TEST_F(Core, PluginAnswersTheRecordWithAHandle)
{
    auto r = plugin_record(3);
    auto original = r;
    uint32_t n = 0;
    ASSERT_EQ(request(DEV_IOCTL_PLUGIN, r.data(), uint32_t(r.size()), r.data(), uint32_t(r.size()), &n, 0xE1),
              HUB_OK);
    uint32_t h1 = urb_get_le32(r.data());
    EXPECT_NE(h1, 0u);
    // The comparison starts at byte 4 because the first four bytes are the handle, the one field
    // that is expected to change.
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 4, r.end()),
              std::vector<uint8_t>(original.begin() + 4, original.end()))
        << "without rewriting the interfaces come back unchanged";

    uint32_t h2 = plug();
    EXPECT_NE(h2, 0u);
    EXPECT_NE(h1, h2);
    // A handle of a device that has gone never names the next one in its slot.
    ASSERT_EQ(unplug(h2), HUB_OK);
    uint32_t h3 = plug();
    EXPECT_NE(h3, h2);
    // A stale handle still gets a successful answer, with the state saying that the device has
    // gone.
    EXPECT_EQ(query(h2).first, HUB_STATE_GONE);
    EXPECT_EQ(query(h3).first, HUB_STATE_UP);
}

TEST_F(Core, PluginMayRewriteTheInterfaces)
{
    HubFaults f{};
    f.rewrite_interfaces = 1;
    hub_configure(hub, &f);
    auto r = plugin_record(3);
    uint32_t n = 0;
    ASSERT_EQ(request(DEV_IOCTL_PLUGIN, r.data(), uint32_t(r.size()), r.data(), uint32_t(r.size()), &n, 0xE1),
              HUB_OK);
    auto* info = reinterpret_cast<DEV_PLUGIN_INFO*>(r.data());
    for (uint32_t i = 0; i < 3; ++i) {
        // The numbers went in as 10, 11 and 12 and must come back as 0, 1 and 2, while the class
        // stays as it was sent.
        EXPECT_EQ(dev_plugin_interfaces(info)[i].bInterfaceNumber, i);
        EXPECT_EQ(dev_plugin_interfaces(info)[i].bClass, 8);
    }
}

TEST_F(Core, PluginFailsWhenFullOrRefused)
{
    for (uint32_t i = 0; i < HUB_MAX_DEVICES; ++i)
        plug();
    auto r = plugin_record(1);
    uint32_t n = 0;
    EXPECT_EQ(request(DEV_IOCTL_PLUGIN, r.data(), uint32_t(r.size()), r.data(), uint32_t(r.size()), &n, 0xE1),
              HUB_E_FULL);
    // Emptying the hub first makes the next failure unambiguous: with free slots again, only the
    // fault mask can be the cause.
    hub_reset(hub);
    HubFaults f{};
    f.fail_mask = HUB_FAIL_PLUGIN;
    hub_configure(hub, &f);
    EXPECT_EQ(request(DEV_IOCTL_PLUGIN, r.data(), uint32_t(r.size()), r.data(), uint32_t(r.size()), &n, 0xE1),
              HUB_E_REFUSED);
    EXPECT_EQ(stats().devices, 0u);
}

TEST_F(Core, QueryFollowsTheUpDelay)
{
    HubFaults f{};
    f.up_delay_ms = 300;
    hub_configure(hub, &f);
    uint32_t dev = plug();
    EXPECT_EQ(query(dev), std::make_pair(HUB_STATE_PLUGGING, 0u));
    // The device was plugged in at 1000 with a delay of 300, so at 1299 it is still plugging and
    // at 1300, with the delay exactly used up, it is up.
    now += 299;
    EXPECT_EQ(query(dev), std::make_pair(HUB_STATE_PLUGGING, 0u));
    now += 1;
    EXPECT_EQ(query(dev), std::make_pair(DEV_STATE_UP, DEV_SUBSTATE_UP));

    f.up_delay_ms = HUB_NEVER;
    // New faults apply to devices plugged in from now on. The first device keeps the 300 ms it
    // started with, which is why it still reads as up below.
    hub_configure(hub, &f);
    uint32_t never = plug();
    now += 1000000;
    EXPECT_EQ(query(never), std::make_pair(HUB_STATE_PLUGGING, 0u));
    EXPECT_EQ(query(dev), std::make_pair(DEV_STATE_UP, DEV_SUBSTATE_UP)) << "set at its own plug-in";

    // The clock wraps.
    f.up_delay_ms = 50;
    hub_configure(hub, &f);
    now = 0xFFFFFFF0u;
    uint32_t wrap = plug();
    // The clock passes zero here: 0xFFFFFFF0 + 49 is 0x21 in 32 bits. Unsigned subtraction of the
    // start still gives 49, one short of the delay, and 50 on the next tick.
    now += 49;
    EXPECT_EQ(query(wrap).first, HUB_STATE_PLUGGING);
    now += 1;
    EXPECT_EQ(query(wrap).first, HUB_STATE_UP);

    // Zero and a handle that was never given out are not errors for a query; both read as gone.
    // query() itself checks that the request succeeded.
    EXPECT_EQ(query(0), std::make_pair(HUB_STATE_GONE, 0u));
    EXPECT_EQ(query(0x7777), std::make_pair(HUB_STATE_GONE, 0u));
}

TEST_F(Core, QueryChecksItsRecord)
{
    uint32_t dev = plug();
    DEV_QUERY_INFO q{dev, 0, 0};
    uint32_t n = 0;
    // Three bytes cannot hold a handle, and in the next check 11 bytes of output cannot hold the
    // answer.
    EXPECT_EQ(request(DEV_IOCTL_QUERY, &q, 3, &q, sizeof q, &n), HUB_E_INVALID);
    EXPECT_EQ(request(DEV_IOCTL_QUERY, &q, sizeof q, &q, 11, &n), HUB_E_INVALID);
    HubFaults f{};
    f.fail_mask = HUB_FAIL_QUERY;
    hub_configure(hub, &f);
    EXPECT_EQ(request(DEV_IOCTL_QUERY, &q, sizeof q, &q, sizeof q, &n), HUB_E_REFUSED);
}

// Each row follows one device through a plain unplug, a wait of 10 seconds and a forced unplug.
// The plain request succeeds in every mode, even where the device stays up, so a client has to
// query the state to learn the outcome.
TEST_F(Core, UnplugModes)
{
    struct Case {
        const char* what;
        uint32_t mode;
        uint32_t gone_delay;
        uint32_t state_after_unplug; // at once
        uint32_t state_after_wait;   // 10 s later
        uint32_t state_after_force;
    };
    const Case cases[] = {
        {"gone at once", HUB_UNPLUG_NORMAL, 0, HUB_STATE_GONE, HUB_STATE_GONE, HUB_STATE_GONE},
        {"gone after a delay", HUB_UNPLUG_NORMAL, 2000, HUB_STATE_REMOVING, HUB_STATE_GONE, HUB_STATE_GONE},
        {"never gone by itself", HUB_UNPLUG_NORMAL, HUB_NEVER, HUB_STATE_REMOVING, HUB_STATE_REMOVING,
         HUB_STATE_GONE},
        {"needs forcing", HUB_UNPLUG_NEEDS_FORCE, 0, HUB_STATE_UP, HUB_STATE_UP, HUB_STATE_GONE},
        {"refuses", HUB_UNPLUG_REFUSE, 0, HUB_STATE_UP, HUB_STATE_UP, HUB_STATE_UP},
    };
    for (const Case& c : cases) {
        HubFaults f{};
        f.unplug_mode = c.mode;
        f.gone_delay_ms = c.gone_delay;
        hub_configure(hub, &f);
        uint32_t dev = plug();
        ASSERT_EQ(unplug(dev), HUB_OK) << c.what;
        EXPECT_EQ(query(dev).first, c.state_after_unplug) << c.what;
        now += 10000;
        EXPECT_EQ(query(dev).first, c.state_after_wait) << c.what;
        int forced = unplug(dev, true);
        // Forcing is an error only when the device has already gone. With a 2000 ms delay it has
        // left before the 10 s are over, so the answer is HUB_E_NO_DEVICE; with HUB_NEVER it is
        // still removing, so forcing is accepted and finishes the job. A refusing device accepts
        // the request and stays.
        EXPECT_EQ(forced, c.state_after_wait == HUB_STATE_GONE ? HUB_E_NO_DEVICE : HUB_OK) << c.what;
        EXPECT_EQ(query(dev).first, c.state_after_force) << c.what;
        // The event is let go at the first unplug request, whatever follows.
        EXPECT_EQ(b.released.size(), 1u) << c.what;
        hub_reset(hub);
        // Cleared after the reset, so that nothing released while resetting counts towards the
        // next row.
        b.released.clear();
    }
}

TEST_F(Core, UnplugRequestsAreChecked)
{
    uint32_t dev = plug();
    EXPECT_EQ(request(DEV_IOCTL_UNPLUG, &dev, 3, nullptr, 0), HUB_E_INVALID);
    // The low byte matches a live device's handle, but the handle as a whole must match, so this
    // names nothing.
    EXPECT_EQ(unplug(dev + 0x100), HUB_E_NO_DEVICE);
    EXPECT_EQ(unplug(0), HUB_E_NO_DEVICE);
    HubFaults f{};
    f.fail_mask = HUB_FAIL_UNPLUG | HUB_FAIL_FORCE_UNPLUG;
    hub_configure(hub, &f);
    EXPECT_EQ(unplug(dev), HUB_E_REFUSED);
    EXPECT_EQ(unplug(dev, true), HUB_E_REFUSED);
    EXPECT_EQ(query(dev).first, HUB_STATE_UP);
    // A refused request leaves both the device and the counters alone.
    EXPECT_EQ(stats().unplugs + stats().force_unplugs, 0u);
}

TEST_F(Core, GetUrbWithNothingWaitingAnswersLengthZero)
{
    uint32_t dev = plug();
    EXPECT_TRUE(get_urb(dev).empty());
    std::vector<uint8_t> buf(64);
    urb_put_le32(buf.data(), dev);
    uint32_t n = 0;
    // The handle and length take 8 bytes in each direction, so 7 is one too few on either side,
    // even when there is no message to return.
    EXPECT_EQ(request(DEV_IOCTL_GET_URB, buf.data(), 7, buf.data(), 64, &n), HUB_E_INVALID);
    EXPECT_EQ(request(DEV_IOCTL_GET_URB, buf.data(), 8, buf.data(), 7, &n), HUB_E_INVALID);
    urb_put_le32(buf.data(), dev ^ 0x100);
    EXPECT_EQ(request(DEV_IOCTL_GET_URB, buf.data(), 8, buf.data(), 64, &n), HUB_E_NO_DEVICE);
    HubFaults f{};
    f.fail_mask = HUB_FAIL_GET_URB;
    hub_configure(hub, &f);
    urb_put_le32(buf.data(), dev);
    EXPECT_EQ(request(DEV_IOCTL_GET_URB, buf.data(), 8, buf.data(), 64, &n), HUB_E_REFUSED);
}

TEST_F(Core, RequestsAreFetchedOldestFirstAsBuilt)
{
    uint32_t dev = plug();
    uint32_t other = plug();
    uint32_t bulk_out = urb_pipe(URB_PIPE_BULK, 2, false);
    uint32_t bulk_in = urb_pipe(URB_PIPE_BULK, 1, true);
    // Requests for two devices are interleaved on purpose: each device has its own queue, so
    // fetching from the first must skip x and still give a, b2 and c in the order submitted.
    uint32_t a = submit(dev, bulk_out, {1, 2, 3}, 3);
    uint32_t x = submit(other, bulk_in, {}, 512);
    uint32_t b2 = submit(dev, bulk_in, {}, 4096);
    uint32_t c = submit(dev, bulk_out, {9}, 1);
    // These values fit a layout with the type in the top two bits, the endpoint from bit 15 and
    // the direction in bit 7: endpoint 2 out gives 2 << 15 = 0x10000, and endpoint 1 in gives
    // 0x8000 + 0x80.
    EXPECT_EQ(bulk_out, 0xC0010000u);
    EXPECT_EQ(bulk_in, 0xC0008080u);

    std::vector<uint8_t> m = get_urb(dev);
    ASSERT_EQ(m.size(), 23u);
    uint8_t expect_a[] = {0x55, 0x55, 0, 0, 0, 0, 0, 0, 0xC0, 0x01, 0x00, 0x00,
                          0,    0,    0, 3, 0, 0, 0, 3, 1,    2,    3};
    // The id is only known at run time, so it is patched into bytes 4 to 7. It is little-endian,
    // unlike the pipe and the two lengths around it, which are big-endian.
    urb_put_le32(expect_a + 4, a);
    EXPECT_EQ(m, std::vector<uint8_t>(expect_a, expect_a + sizeof expect_a));

    m = get_urb(dev);
    ASSERT_EQ(m.size(), 20u);
    URB_HEADER h = urb_header_unpack(m.data());
    EXPECT_EQ(h.urb_id, b2);
    EXPECT_EQ(h.pipe, bulk_in);
    EXPECT_EQ(h.xfer_len, 4096u);
    EXPECT_EQ(h.payload_len, 0u);
    EXPECT_EQ(h.code, 0);
    EXPECT_EQ(urb_header_unpack(get_urb(dev).data()).urb_id, c);
    EXPECT_TRUE(get_urb(dev).empty());
    EXPECT_EQ(urb_header_unpack(get_urb(other).data()).urb_id, x);
    // The empty answer above is not counted, only the four messages that were handed over.
    EXPECT_EQ(stats().requests_fetched, 4u);
}

TEST_F(Core, RequestTooBigForTheBufferStaysQueued)
{
    uint32_t dev = plug();
    uint32_t id = submit(dev, urb_pipe(URB_PIPE_BULK, 2, false), std::vector<uint8_t>(100, 7), 100);
    // The message is 20 header bytes plus 100 of payload, 120 in all. After the 8-byte prefix this
    // buffer has room for 119, one too few. The request must not be lost, so the next fetch with a
    // full-size buffer still gets it.
    std::vector<uint8_t> buf(8 + 119);
    urb_put_le32(buf.data(), dev);
    uint32_t n = 0;
    EXPECT_EQ(request(DEV_IOCTL_GET_URB, buf.data(), 8, buf.data(), uint32_t(buf.size()), &n),
              HUB_E_TOO_SMALL);
    auto m = get_urb(dev);
    ASSERT_EQ(m.size(), 120u);
    EXPECT_EQ(urb_header_unpack(m.data()).urb_id, id);
}

TEST_F(Core, UrbEventIsSetExactlyWhileRequestsWait)
{
    const uintptr_t ev = 0xE1;
    uint32_t dev = plug(1, ev);
    using Calls = std::vector<std::pair<uintptr_t, int>>;
    // A caller's event that arrives signalled is reset at once.
    EXPECT_EQ(b.event_calls, (Calls{{ev, 0}}));
    b.event_calls.clear();
    uint32_t pipe = urb_pipe(URB_PIPE_INTERRUPT, 1, true);
    submit(dev, pipe, {}, 8);
    // The hub signals only when the queue goes from empty to not empty, and resets only when it
    // becomes empty again. The second submission below therefore adds no call.
    EXPECT_EQ(b.event_calls, (Calls{{ev, 1}}));
    submit(dev, pipe, {}, 8);
    get_urb(dev);
    EXPECT_EQ(b.event_calls, (Calls{{ev, 1}})) << "one request still waits";
    get_urb(dev);
    EXPECT_EQ(b.event_calls, (Calls{{ev, 1}, {ev, 0}})) << "drained";
    get_urb(dev);
    EXPECT_EQ(b.event_calls.size(), 2u) << "an empty answer changes nothing";

    // Cancelling the only waiting request drains the queue too.
    uint32_t id = submit(dev, pipe, {}, 8);
    EXPECT_EQ(hub_host_cancel(hub, id, now), HUB_OK);
    EXPECT_EQ(b.event_calls, (Calls{{ev, 1}, {ev, 0}, {ev, 1}, {ev, 0}}));
    EXPECT_TRUE(get_urb(dev).empty());

    // After an unplug the event is let go and never touched again.
    HubFaults f{};
    // In this mode the device stays up after the unplug, so the rejected submission below shows
    // that the unplug request alone ends new traffic, not the device's disappearance.
    f.unplug_mode = HUB_UNPLUG_REFUSE;
    hub_configure(hub, &f);
    ASSERT_EQ(unplug(dev), HUB_OK);
    EXPECT_EQ(b.released, (std::vector<uintptr_t>{ev}));
    uint32_t ignored = 0;
    EXPECT_EQ(hub_host_submit(hub, 7, dev, pipe, 8, nullptr, 0, now, &ignored), HUB_E_NO_DEVICE);
    EXPECT_EQ(b.event_calls.size(), 4u);
}

TEST_F(Core, CompletionsMatchTheirRequestsByUrbId)
{
    uint32_t dev = plug();
    uint32_t in = submit(dev, urb_pipe(URB_PIPE_BULK, 1, true), {}, 16);
    uint32_t out = submit(dev, urb_pipe(URB_PIPE_BULK, 2, false), {1, 2, 3, 4}, 4);
    // Both requests have to be fetched first, since a completion for one still in the queue is
    // dropped.
    get_urb(dev);
    get_urb(dev);

    HubResult r;
    uint8_t data[32];
    // The last flag is 0, so this only looks: a pending request stays in place and can be asked
    // for again.
    EXPECT_EQ(hub_host_result(hub, in, &r, data, sizeof data, 0, now), HUB_PENDING);

    // Out of order, as a server may answer.
    EXPECT_EQ(complete(dev, out, URB_STATUS_OK, 4, {}), HUB_OK);
    EXPECT_EQ(complete(dev, in, URB_STATUS_OK, 5, {'h', 'e', 'l', 'l', 'o'}), HUB_OK);
    EXPECT_EQ(b.completed, 2);

    // With the flag at 1, reading a finished result also releases it, so the same id is unknown
    // afterwards.
    ASSERT_EQ(hub_host_result(hub, in, &r, data, sizeof data, 1, now), HUB_OK);
    EXPECT_EQ(r.code, URB_STATUS_OK);
    EXPECT_EQ(r.xfer_len, 5u);
    EXPECT_EQ(r.payload_len, 5u);
    EXPECT_EQ(r.copied, 5u);
    EXPECT_EQ(std::memcmp(data, "hello", 5), 0);
    EXPECT_EQ(hub_host_result(hub, in, &r, data, sizeof data, 1, now), HUB_E_UNKNOWN) << "released";

    ASSERT_EQ(hub_host_result(hub, out, &r, data, sizeof data, 1, now), HUB_OK);
    EXPECT_EQ(r.xfer_len, 4u);
    EXPECT_EQ(r.payload_len, 0u);

    // A stall, and a result read into too small a buffer.
    uint32_t ctl = submit(dev, urb_pipe(URB_PIPE_CONTROL, 0, true), std::vector<uint8_t>(12), 64);
    get_urb(dev);
    EXPECT_EQ(complete(dev, ctl, URB_STATUS_STALL, 3, {7, 8, 9}), HUB_OK);
    // Only 2 of the 3 bytes fit. The read still succeeds: payload_len gives the full size and
    // copied what was delivered, so a caller can notice the cut. A stall carries its data like any
    // other answer.
    ASSERT_EQ(hub_host_result(hub, ctl, &r, data, 2, 1, now), HUB_OK);
    EXPECT_EQ(r.code, URB_STATUS_STALL);
    EXPECT_EQ(r.payload_len, 3u);
    EXPECT_EQ(r.copied, 2u);
    EXPECT_EQ(stats().completions, 3u);
}

TEST_F(Core, CompletionsOfNothingAreDroppedAndCounted)
{
    uint32_t dev = plug();
    uint32_t other = plug();
    uint32_t id = submit(dev, urb_pipe(URB_PIPE_BULK, 1, true), {}, 16);
    uint32_t queued = submit(dev, urb_pipe(URB_PIPE_BULK, 1, true), {}, 16);
    // One fetch takes only the oldest request, which leaves the second one in the queue for the
    // "not fetched yet" case.
    std::vector<uint8_t> first = get_urb(dev);
    ASSERT_EQ(urb_header_unpack(first.data()).urb_id, id);

    // A completion that matches nothing still returns HUB_OK, as the device's side cannot know
    // that the host has moved on. Only the dropped counter shows it, and the host gets no
    // callback.
    EXPECT_EQ(complete(dev, 0, 0, 0, {}), HUB_OK) << "urb_id 0 completes nothing";
    EXPECT_EQ(complete(dev, 0x7FFF1234, 0, 0, {}), HUB_OK) << "unknown";
    EXPECT_EQ(complete(other, id, 0, 0, {}), HUB_OK) << "another device's request";
    EXPECT_EQ(complete(dev, queued, 0, 0, {}), HUB_OK) << "not fetched yet";
    EXPECT_EQ(stats().dropped_completions, 4u);
    EXPECT_EQ(b.completed, 0);

    EXPECT_EQ(complete(dev, id, 0, 2, {1, 2}), HUB_OK);
    // The first result has not been read yet, so the request still exists; it is its finished
    // state that makes the second answer count as dropped.
    EXPECT_EQ(complete(dev, id, 0, 2, {1, 2}), HUB_OK) << "a second answer";
    EXPECT_EQ(stats().dropped_completions, 5u);
    EXPECT_EQ(b.completed, 1);

    // Given up by the host, then answered.
    get_urb(dev);
    EXPECT_EQ(hub_host_cancel(hub, queued, now), HUB_OK);
    EXPECT_EQ(complete(dev, queued, 0, 0, {}), HUB_OK);
    EXPECT_EQ(stats().dropped_completions, 6u);
    // A wrong device handle is treated differently from a wrong urb_id: the request itself fails.
    EXPECT_EQ(complete(dev + 0x100, id, 0, 0, {}), HUB_E_NO_DEVICE);
}

TEST_F(Core, MalformedCompletionsAreRefused)
{
    uint32_t dev = plug();
    uint32_t id = submit(dev, urb_pipe(URB_PIPE_BULK, 1, true), {}, 16);
    get_urb(dev);
    // Builds a completion whose length, tag, payload_len and buffer size are set independently.
    // Below 28 bytes, the 8-byte prefix plus a 20-byte header, the header is left out because it
    // would not fit.
    auto record = [&](uint32_t length, uint16_t tag, uint32_t payload_len, size_t size) {
        std::vector<uint8_t> buf(size);
        urb_put_le32(buf.data(), dev);
        urb_put_le32(buf.data() + 4, length);
        if (size >= 28)
            urb_header_pack(buf.data() + 8, URB_HEADER{tag, 0, 0, id, 0, 0, payload_len});
        return buf;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> buf;
    };
    // Each row has one fault. A 40-byte buffer leaves 32 for the record, so a length of 33 is one
    // too many, and its payload_len of 13 agrees with it to keep that the only error. A length of
    // 24 allows exactly 4 payload bytes, so 5 and 3 are both wrong.
    const Case cases[] = {
        {"shorter than a header", record(20, URB_TAG, 0, 27)},
        {"length below a header", record(19, URB_TAG, 0, 40)},
        {"length past the buffer", record(33, URB_TAG, 13, 40)},
        {"huge length", record(0xFFFFFFF0u, URB_TAG, 0xFFFFFFF0u - 20, 40)},
        {"payload_len past length", record(24, URB_TAG, 5, 40)},
        {"payload_len short of length", record(24, URB_TAG, 3, 40)},
        {"wrong tag", record(20, 0x5556, 0, 40)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(request(DEV_IOCTL_COMPLETE_URB, nullptr, 0, const_cast<uint8_t*>(c.buf.data()),
                          uint32_t(c.buf.size())),
                  HUB_E_INVALID)
            << c.what;
    EXPECT_EQ(stats().malformed, sizeof cases / sizeof cases[0]);
    HubResult r;
    // None of the bad records may finish the request they name.
    EXPECT_EQ(hub_host_result(hub, id, &r, nullptr, 0, 0, now), HUB_PENDING);
    // A well-formed one still completes it; a buffer longer than the record is fine.
    auto good = record(24, URB_TAG, 4, 40);
    EXPECT_EQ(request(DEV_IOCTL_COMPLETE_URB, nullptr, 0, good.data(), uint32_t(good.size())), HUB_OK);
    EXPECT_EQ(hub_host_result(hub, id, &r, nullptr, 0, 1, now), HUB_OK);
    EXPECT_EQ(r.payload_len, 4u);
}

TEST_F(Core, DevicesThatGoCompleteTheirRequestsAsDropped)
{
    uint32_t dev = plug();
    uint32_t fetched = submit(dev, urb_pipe(URB_PIPE_BULK, 1, true), {}, 16);
    get_urb(dev);
    uint32_t waiting = submit(dev, urb_pipe(URB_PIPE_BULK, 1, true), {}, 16);
    // With default faults the device goes at once. The request already fetched and the one still
    // queued must both finish, or their host would wait for an answer that cannot come.
    ASSERT_EQ(unplug(dev), HUB_OK);
    for (uint32_t id : {fetched, waiting}) {
        HubResult r;
        ASSERT_EQ(hub_host_result(hub, id, &r, nullptr, 0, 1, now), HUB_OK);
        EXPECT_EQ(r.code, URB_STATUS_NO_DEVICE);
    }
    // Reading each result with the release flag set gave its transfer slot back.
    EXPECT_EQ(stats().transfers, 0u);
}

TEST_F(Core, ClosingAnOwnerRemovesOnlyItsDevicesAndTransfers)
{
    uint32_t mine = plug(1, 0xE1, 100);
    uint32_t theirs = plug(1, 0xE2, 200);
    // Owner 100 has a request on owner 200's device, so closing 100 must remove a transfer from a
    // device that stays.
    uint32_t my_xfer = submit(theirs, urb_pipe(URB_PIPE_BULK, 1, true), {}, 8, 100);
    uint32_t their_xfer = submit(theirs, urb_pipe(URB_PIPE_BULK, 1, true), {}, 8, 200);
    hub_close_owner(hub, 100, now);
    EXPECT_EQ(query(mine).first, HUB_STATE_GONE);
    EXPECT_EQ(query(theirs).first, HUB_STATE_UP);
    EXPECT_EQ(b.released, (std::vector<uintptr_t>{0xE1}));
    HubResult r;
    // The closed owner's request is gone altogether and not finished with an error, as nobody is
    // left to read a result.
    EXPECT_EQ(hub_host_result(hub, my_xfer, &r, nullptr, 0, 0, now), HUB_E_UNKNOWN);
    EXPECT_EQ(hub_host_result(hub, their_xfer, &r, nullptr, 0, 0, now), HUB_PENDING);
    // The closed owner's request was first in the queue, so getting the other one now shows that
    // it was taken out.
    auto m = get_urb(theirs);
    EXPECT_EQ(urb_header_unpack(m.data()).urb_id, their_xfer);
}

TEST_F(Core, HostSubmitChecksItsArguments)
{
    uint32_t dev = plug();
    uint32_t id = 0;
    std::vector<uint8_t> big(URB_PAYLOAD_MAX + 1);
    EXPECT_EQ(hub_host_submit(hub, 7, dev, urb_pipe(URB_PIPE_BULK, 2, false), 0, big.data(),
                              uint32_t(big.size()), now, &id),
              HUB_E_INVALID);
    // The setup packet takes 12 bytes, so 11 is one short.
    EXPECT_EQ(hub_host_submit(hub, 7, dev, urb_pipe(URB_PIPE_CONTROL, 0, true), 0, big.data(), 11, now, &id),
              HUB_E_INVALID)
        << "a control request needs its setup packet";
    // A null payload is only accepted with a length of 0.
    EXPECT_EQ(hub_host_submit(hub, 7, dev, 0, 0, nullptr, 4, now, &id), HUB_E_INVALID);
    EXPECT_EQ(hub_host_submit(hub, 7, dev ^ 0x100, 0, 0, nullptr, 0, now, &id), HUB_E_NO_DEVICE);
    b.fail_alloc = true;
    // Even a request without payload needs memory when it is submitted this way, so the failure
    // shows here too.
    EXPECT_EQ(hub_host_submit(hub, 7, dev, 0, 0, nullptr, 0, now, &id), HUB_E_NO_MEMORY);
    b.fail_alloc = false;
    // The largest message fits the library's buffer exactly.
    EXPECT_EQ(hub_host_submit(hub, 7, dev, urb_pipe(URB_PIPE_BULK, 2, false), URB_PAYLOAD_MAX, big.data(),
                              URB_PAYLOAD_MAX, now, &id),
              HUB_OK);
    EXPECT_EQ(get_urb(dev).size(), DEV_URB_MESSAGE_MAX);
    // Counting starts at 1 because the largest request, though fetched, has no completion yet and
    // still holds a slot. The failed submissions before it took none.
    for (uint32_t i = 1; i < HUB_MAX_TRANSFERS; ++i)
        submit(dev, 0, {});
    EXPECT_EQ(hub_host_submit(hub, 7, dev, 0, 0, nullptr, 0, now, &id), HUB_E_FULL);
}

TEST_F(Core, HostListsThePluggedDevices)
{
    HubFaults f{};
    f.up_delay_ms = 100;
    hub_configure(hub, &f);
    uint32_t dev = plug(2);
    submit(dev, 0, {});
    submit(dev, 0, {});
    // Fetching moves one request from queued to outstanding, so the two submitted show up as one
    // of each.
    get_urb(dev);
    HubDeviceInfo list[HUB_MAX_DEVICES];
    ASSERT_EQ(hub_host_devices(hub, list, HUB_MAX_DEVICES, now), 1u);
    EXPECT_EQ(list[0].dev_handle, dev);
    EXPECT_EQ(list[0].state, HUB_STATE_PLUGGING);
    EXPECT_EQ(list[0].idVendor, 0x0781);
    EXPECT_EQ(list[0].idProduct, 0x5567);
    EXPECT_EQ(list[0].interfaceCount, 2);
    EXPECT_EQ(list[0].queued, 1u);
    EXPECT_EQ(list[0].outstanding, 1u);
    // The return value is the number of entries written, not the number of devices, so a list with
    // no room gives 0.
    EXPECT_EQ(hub_host_devices(hub, list, 0, now), 0u);
}

TEST(UrbHeader, PacksBigEndianFieldsAndTheDriversUrbId)
{
    URB_HEADER h{URB_TAG, 3, 0x40, 0x11223344, urb_pipe(URB_PIPE_CONTROL, 0, true), 0x0102, 0xA0B0C0D0};
    uint8_t p[URB_HEADER_SIZE];
    urb_header_pack(p, h);
    // In order: tag, code, the single byte 0x40, urb_id, pipe, xfer_len and payload_len. The id
    // 0x11223344 is stored as 44 33 22 11, while the pipe 0x80000080 and both lengths go out with
    // the high byte first.
    const uint8_t expect[URB_HEADER_SIZE] = {0x55, 0x55, 3,    0x40, 0x44, 0x33, 0x22, 0x11, 0x80, 0x00,
                                             0x00, 0x80, 0x00, 0x00, 0x01, 0x02, 0xA0, 0xB0, 0xC0, 0xD0};
    EXPECT_EQ(std::memcmp(p, expect, sizeof p), 0);
    URB_HEADER back = urb_header_unpack(p);
    // Comparing whole structs works because the fields add up to 20 bytes with no padding between
    // them.
    EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
    EXPECT_EQ(urb_pipe_type(back.pipe), URB_PIPE_CONTROL);
    EXPECT_TRUE(urb_pipe_in(back.pipe));
    uint32_t iso = urb_pipe(URB_PIPE_ISOCHRONOUS, 3, false, 5);
    EXPECT_EQ(urb_pipe_type(iso), URB_PIPE_ISOCHRONOUS);
    EXPECT_EQ(urb_pipe_endpoint(iso), 3u);
    EXPECT_EQ(urb_pipe_devnum(iso), 5u);
    EXPECT_FALSE(urb_pipe_in(iso));
}

} // namespace

namespace {

// A lent submission: the request leaves byte for byte as a copied one
// would, read from the host's buffer only when fetched; the completion's
// payload goes into the host's buffer (cut to its size), and nothing is
// allocated on the way. A cancelled lent request is never read.
TEST_F(Core, LentSubmissionIsReadWhenFetchedAndCompletesInPlace)
{
    const uint32_t dev = plug();
    const uint32_t pipe = urb_pipe(URB_PIPE_BULK, 2, false);
    std::vector<uint8_t> payload(300);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 3);
    // The copied request is the reference for the lent one. It is fetched but not completed, so it
    // stays outstanding until it is cancelled further down.
    const uint32_t copied_id = submit(dev, pipe, payload, 300);
    const std::vector<uint8_t> copied = get_urb(dev);

    // Only the first 10 of these 16 bytes are lent for the answer; the 0xEE in the rest would
    // reveal a write past the lent size.
    std::vector<uint8_t> into(16, 0xEE);
    uint32_t id = 0;
    ASSERT_EQ(hub_host_submit_lent(hub, 7, dev, pipe, 300, payload.data(), 300, into.data(), 10, now, &id),
              HUB_OK);
    // The copied request is still outstanding here, so a balance of zero also means that its
    // memory was given back when it was fetched.
    EXPECT_EQ(b.allocations, 0) << "nothing allocated for a lent request";
    payload[0] = 0x55; // the hub has not read it yet
    std::vector<uint8_t> lent = get_urb(dev);
    ASSERT_EQ(lent.size(), copied.size());
    EXPECT_EQ(lent[URB_HEADER_SIZE], 0x55);
    // Undoes the one deliberate difference, the byte changed after submission, and the id is
    // replaced next, so whatever still differs is a real difference in the message.
    lent[URB_HEADER_SIZE] = copied[URB_HEADER_SIZE];
    EXPECT_EQ(urb_header_unpack(lent.data()).urb_id, id);
    urb_put_le32(lent.data() + 4, copied_id); // the rest is the same, byte for byte
    EXPECT_EQ(lent, copied);

    // Twelve bytes answer a buffer of ten. The data lands during the completion itself, before the
    // host asks for the result.
    ASSERT_EQ(complete(dev, id, URB_STATUS_OK, 12, std::vector<uint8_t>(12, 0x77)), HUB_OK);
    EXPECT_EQ(into, (std::vector<uint8_t>{0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0xEE,
                                          0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(b.allocations, 0) << "nor for its completion";
    HubResult r{};
    ASSERT_EQ(hub_host_result(hub, id, &r, into.data(), 16, 1, now), HUB_OK);
    EXPECT_EQ(r.xfer_len, 12u);
    EXPECT_EQ(r.payload_len, 12u);
    // The result keeps the full 12 in payload_len, but copied stays at 10, the lent size, even
    // though 16 bytes are offered in this call.
    EXPECT_EQ(r.copied, 10u);
    ASSERT_EQ(hub_host_cancel(hub, copied_id, now), HUB_OK);

    // Cancelled while queued: the lent buffer may go at once.
    auto gone = std::make_unique<std::vector<uint8_t>>(payload);
    ASSERT_EQ(hub_host_submit_lent(hub, 7, dev, pipe, 300, gone->data(), 300, nullptr, 0, now, &id), HUB_OK);
    ASSERT_EQ(hub_host_cancel(hub, id, now), HUB_OK);
    // The buffer is freed before the next fetch, so a hub that still held the pointer would read
    // freed memory there.
    gone.reset();
    EXPECT_TRUE(get_urb(dev).empty());
}

} // namespace
