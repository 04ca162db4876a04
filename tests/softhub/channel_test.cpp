// The library's driver handle and channel against the test hub: natively
// the in-process hub, on Windows softhub.sys under Wine (installed by the
// ctest fixture). The test plays the library's device thread over drv_ioctl
// and the PC's USB stack over the host side.
#include "kolu/tunnel/drv.h"
#include "kolu/tunnel/hub_records.h"
#include "kolu/tunnel/urb.h"
#include "softhub/host/softhub_host.h"
#include "tests/common/log_capture.h"
#ifdef _WIN32
#include <windows.h>
#else
#include "softhub/inproc/softhub_inproc.h"
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace softhub;

namespace {

constexpr uint32_t WAIT_MS = 10000; // generous: only a broken hub takes this long

// xfer_len is separate from the payload's size because a completed OUT request reports the bytes
// taken but carries none back.
struct Completion {
    uint8_t code;
    uint32_t xfer_len;
    std::vector<uint8_t> payload;
};
// Answers one request: header and payload in, completion out.
using Device = std::function<Completion(const URB_HEADER&, const uint8_t* payload)>;

// Each test gets a reset hub, an open driver handle and one event that the hub signals when a
// request waits. The host pointer is the PC's end and drv_ioctl the device's end, so a test can
// drive both and compare what crossed.
class Channel : public ::testing::Test {
protected:
    void SetUp() override
    {
        host = host_open();
        ASSERT_NE(host, nullptr) << "no hub";
        // SixRequestsRoundTrip compares absolute counters, so it depends on this reset having run
        // just before.
        ASSERT_EQ(host_reset(host), HUB_OK);
        ASSERT_EQ(drv_open(), 0);
        ASSERT_EQ(os_event_init(&event, 1, 0), 0);
    }
    void TearDown() override
    {
        // Closing the driver first takes its devices out of the hub, so none of them still names
        // the event when that is closed. A test that has closed the driver itself loses nothing,
        // as a second close does nothing.
        drv_close();
        if (host) {
            host_reset(host);
            host_close(host);
        }
        if (event)
            os_handle_close(event);
    }

    // Returns the device handle, or 0 when the hub refuses. An urb_event of 0 means the fixture's
    // own event, and answer receives the record as the hub handed it back.
    uint32_t plug(uint32_t interfaces = 1, uint32_t urb_event = 0, std::vector<uint8_t>* answer = nullptr)
    {
        std::vector<uint8_t> r(dev_plugin_info_size(interfaces));
        auto* info = reinterpret_cast<DEV_PLUGIN_INFO*>(r.data());
        info->urb_event = urb_event ? urb_event : drv_event_value(event);
        info->idVendor = 0x0781;
        info->idProduct = 0x5567;
        std::strcpy(info->product, "Cruzer");
        info->interfaceCount = interfaces;
        // Numbering starts at 4, so two interfaces are 4 and 5. That lets a test tell numbers the
        // hub kept from numbers it rewrote, which start at 0. Class 8, subclass 6 and protocol
        // 0x50 mean bulk-only mass storage.
        for (uint32_t i = 0; i < interfaces; ++i)
            dev_plugin_interfaces(info)[i] = DEV_PLUGIN_INTERFACE{8, 6, 0x50, uint8_t(i + 4), 2};
        uint32_t n = 0;
        // One buffer serves as input and output, so the handle and any rewritten interfaces appear
        // in place.
        if (drv_ioctl(DEV_IOCTL_PLUGIN, r.data(), uint32_t(r.size()), r.data(), uint32_t(r.size()), &n) != 0)
            return 0;
        EXPECT_EQ(n, r.size());
        if (answer)
            *answer = r;
        return info->dev_handle;
    }

    std::pair<uint32_t, uint32_t> query(uint32_t dev)
    {
        // The 99s are there to be overwritten; an ioctl that succeeded without filling in the
        // answer would show up as 99.
        DEV_QUERY_INFO q{dev, 99, 99};
        EXPECT_EQ(drv_ioctl(DEV_IOCTL_QUERY, &q, sizeof q, &q, sizeof q, nullptr), 0);
        return {q.state, q.substate};
    }

    int unplug(uint32_t dev, bool force = false)
    {
        return drv_ioctl(force ? DEV_IOCTL_FORCE_UNPLUG : DEV_IOCTL_UNPLUG, &dev, sizeof dev, nullptr, 0,
                         nullptr);
    }

    // DEV_IOCTL_GET_URB as the device thread sends it: the first 8 bytes in,
    // the whole buffer out.
    int get_urb(uint32_t dev)
    {
        // The reply overwrites tx, so a fetched message is valid only until the next call. With no
        // request waiting the call still succeeds, with a length of 0.
        tx->dev_handle = dev;
        return drv_ioctl(DEV_IOCTL_GET_URB, tx.get(), 8, tx.get(), sizeof *tx, nullptr);
    }

    int complete(uint32_t dev, uint32_t urb_id, const Completion& c)
    {
        rx->dev_handle = dev;
        // length covers the message alone, header and payload; the ioctl size adds 8 for the two
        // fields in front of it. The record travels in the output buffer argument, and the input
        // buffer is empty.
        rx->length = URB_HEADER_SIZE + uint32_t(c.payload.size());
        urb_header_pack(rx->message,
                        URB_HEADER{URB_TAG, c.code, 0, urb_id, 0, c.xfer_len, uint32_t(c.payload.size())});
        if (!c.payload.empty())
            std::memcpy(rx->message + URB_HEADER_SIZE, c.payload.data(), c.payload.size());
        return drv_ioctl(DEV_IOCTL_COMPLETE_URB, nullptr, 0, rx.get(), rx->length + 8, nullptr);
    }

    // The device thread's loop for `count` requests: wait for the event,
    // fetch, answer.
    void serve(uint32_t dev, int count, const Device& device)
    {
        // Only an answered request counts towards the total. A failed ASSERT leaves just this
        // function, not the calling test, and a host call running on another thread then ends
        // through its own timeout.
        for (int served = 0; served < count;) {
            ASSERT_EQ(os_event_wait(event, WAIT_MS), 0) << "urb_event not signalled, served " << served;
            ASSERT_EQ(get_urb(dev), 0);
            // The event was signalled but the queue is empty, so go back to waiting without
            // counting.
            if (tx->length == 0)
                continue;
            ASSERT_GE(tx->length, URB_HEADER_SIZE);
            URB_HEADER h = urb_header_unpack(tx->message);
            ASSERT_EQ(h.payload_len, tx->length - URB_HEADER_SIZE);
            // The device callback reads its payload straight from tx. That holds because the
            // completion is built in rx and nothing is fetched until the callback has returned.
            ASSERT_EQ(complete(dev, h.urb_id, device(h, tx->message + URB_HEADER_SIZE)), 0);
            served++;
        }
    }

    Host* host = nullptr;
    os_handle event = nullptr;
    // Two buffers, so that a completion can be built while the request it answers is still being
    // read. Both are on the heap because each has room for the largest message.
    std::unique_ptr<DEV_URB_BUF> tx{new DEV_URB_BUF};
    std::unique_ptr<DEV_URB_BUF> rx{new DEV_URB_BUF};
};

TEST_F(Channel, CloseTwiceClosesOnceAndTakesItsDevicesAlong)
{
    uint32_t dev = plug();
    ASSERT_NE(dev, 0u);
    HubDeviceInfo list[HUB_MAX_DEVICES];
    EXPECT_EQ(host_devices(host, list, HUB_MAX_DEVICES), 1);
#ifndef _WIN32
    EXPECT_EQ(inproc_open_count(), 1);
#endif
    drv_close();
    EXPECT_FALSE(drv_is_open());
    EXPECT_EQ(host_devices(host, list, HUB_MAX_DEVICES), 0) << "the handle's device went with it";
    DEV_QUERY_INFO q{dev, 0, 0};
    // A closed driver fails the call itself. After the reopen below, the same query succeeds and
    // reports the old handle as gone.
    EXPECT_EQ(drv_ioctl(DEV_IOCTL_QUERY, &q, sizeof q, &q, sizeof q, nullptr), -1) << "closed";
    // The second close must not count again: the in-process hub's open count has to be 0
    // afterwards, not below.
    drv_close();
    EXPECT_FALSE(drv_is_open());
#ifndef _WIN32
    EXPECT_EQ(inproc_open_count(), 0);
#endif
    ASSERT_EQ(drv_open(), 0) << "opens again after the closes";
    EXPECT_EQ(query(dev).first, DEV_STATE_GONE);
}

TEST_F(Channel, CloseWithoutOpenDoesNothing)
{
    // SetUp opened the driver, so this close only brings about the closed state. The close under
    // test is the next one, and the log is cleared in between so that only its lines would show.
    drv_close();
#ifndef _WIN32
    EXPECT_EQ(inproc_open_count(), 0);
#endif
    testlog::clear();
    drv_close();
    EXPECT_FALSE(drv_is_open());
    EXPECT_TRUE(testlog::lines().empty());
}

#ifndef _WIN32
TEST_F(Channel, OpenFailsWithTheCreateFileLineWhenNoHubIsThere)
{
    // The handle from SetUp has to go first, or drv_open would not be starting from the closed
    // state.
    drv_close();
    inproc_set_available(false);
    testlog::clear();
    EXPECT_EQ(drv_open(), -1);
    // Restored before the first check that follows, so the hub is back for the reopen at the end
    // and for TearDown.
    inproc_set_available(true);
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"drv_open: CreateFile failed!\n"});
    EXPECT_FALSE(drv_is_open());
    EXPECT_EQ(inproc_open_count(), 0);
    DEV_QUERY_INFO q{1, 0, 0};
    EXPECT_EQ(drv_ioctl(DEV_IOCTL_QUERY, &q, sizeof q, &q, sizeof q, nullptr), -1);
    EXPECT_EQ(drv_open(), 0);
}
#endif

#ifdef _WIN32
// The installed driver is the file whose version the agent shows.
TEST(InstalledDriver, CarriesItsVersion)
{
    char path[MAX_PATH];
    UINT n = GetSystemDirectoryA(path, sizeof path);
    ASSERT_GT(n, 0u);
    // n is the path's length without its terminator, so the string takes exactly that many
    // characters.
    std::string file = std::string(path, n) + "\\drivers\\orvane.sys";
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(file.c_str(), &ignored);
    ASSERT_GT(size, 0u) << file;
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(file.c_str(), 0, size, block.data()));
    // VerQueryValueA hands out pointers into block, so block must outlive both fixed and text.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x0000000Cu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x0000000Cu);
    char* text = nullptr;
    // 040904b0 selects the string table for US English (0409) in Unicode (04b0, code page 1200).
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\ProductVersion",
                               reinterpret_cast<void**>(&text), &len));
    EXPECT_STREQ(text, "1.0.0.12");
}
#endif

TEST_F(Channel, EventValuesNameTheirEvents)
{
    // No event maps to 0, which leaves 0 free to mean "use the fixture's event" in plug().
    EXPECT_EQ(drv_event_value(nullptr), 0u);
    uint32_t v = drv_event_value(event);
    EXPECT_NE(v, 0u);
    EXPECT_EQ(drv_event_value(event), v);
    // A value that names no event of this process fails the plug-in.
    EXPECT_EQ(plug(1, 0x7FFFFFF0u), 0u);
    HubDeviceInfo list[HUB_MAX_DEVICES];
    EXPECT_EQ(host_devices(host, list, HUB_MAX_DEVICES), 0);
}

// Two device threads that plug in at the same time both name their events
// before either plug-in arrives: each value must still name its own event.
TEST_F(Channel, EventsNamedBeforeTheirPlugInsStayApart)
{
    os_handle second = nullptr;
    ASSERT_EQ(os_event_init(&second, 1, 0), 0);
    // Both values are taken before either is used; a scheme that reserved a value only at plug-in
    // would hand out the same one twice.
    const uint32_t v1 = drv_event_value(event), v2 = drv_event_value(second);
    EXPECT_NE(v1, v2);
    const uint32_t d1 = plug(1, v1), d2 = plug(1, v2);
    // Not an ASSERT, so the signalling check still runs when the first plug-in fails; the later
    // unplug of d1 is guarded for that case.
    EXPECT_NE(d1, 0u) << "the first value was handed out again";
    ASSERT_NE(d2, 0u);
    // A request for the second device signals the second event only.
    uint32_t urb_id = 0;
    ASSERT_EQ(host_submit(host, d2, urb_pipe(URB_PIPE_BULK, 1, true), 13, nullptr, 0, &urb_id), HUB_OK);
    EXPECT_EQ(os_event_wait(second, WAIT_MS), 0);
    // A zero timeout only polls. That is enough here, because the request has already signalled
    // the second event.
    EXPECT_EQ(os_event_wait(event, 0), OS_WAIT_TIMEOUT);
    // Nobody serves this request, so it is withdrawn before its device is unplugged.
    EXPECT_EQ(host_cancel(host, urb_id), HUB_OK);
    if (d1) {
        EXPECT_EQ(unplug(d1), 0);
    }
    EXPECT_EQ(unplug(d2), 0);
    os_handle_close(second);
}

TEST_F(Channel, SixRequestsRoundTrip)
{
    std::vector<uint8_t> answer;
    uint32_t dev = plug(2, 0, &answer);
    ASSERT_NE(dev, 0u);
    auto* info = reinterpret_cast<DEV_PLUGIN_INFO*>(answer.data());
    EXPECT_STREQ(info->product, "Cruzer");
    // Interfaces 4 and 5 went in, and without the rewrite fault the second comes back as 5.
    EXPECT_EQ(dev_plugin_interfaces(info)[1].bInterfaceNumber, 5);
    EXPECT_EQ(query(dev), std::make_pair(DEV_STATE_UP, DEV_SUBSTATE_UP));

    // Fetching from an idle device is no error: the call succeeds with a length of 0 and leaves
    // the event unsignalled.
    ASSERT_EQ(get_urb(dev), 0);
    EXPECT_EQ(tx->dev_handle, dev);
    EXPECT_EQ(tx->length, 0u) << "nothing waits";
    EXPECT_EQ(os_event_wait(event, 0), OS_WAIT_TIMEOUT);

    uint32_t urb_id = 0;
    ASSERT_EQ(host_submit(host, dev, urb_pipe(URB_PIPE_BULK, 1, true), 13, nullptr, 0, &urb_id), HUB_OK);
    ASSERT_EQ(os_event_wait(event, WAIT_MS), 0) << "urb_event signalled while a request waits";
    ASSERT_EQ(get_urb(dev), 0);
    ASSERT_EQ(tx->length, URB_HEADER_SIZE);
    URB_HEADER h = urb_header_unpack(tx->message);
    EXPECT_EQ(h.tag, URB_TAG);
    EXPECT_EQ(h.urb_id, urb_id);
    EXPECT_EQ(h.pipe, urb_pipe(URB_PIPE_BULK, 1, true));
    EXPECT_EQ(h.xfer_len, 13u);
    // The fetch took the only waiting request, and that is what resets the event; the test never
    // resets it itself.
    EXPECT_EQ(os_event_wait(event, 0), OS_WAIT_TIMEOUT) << "reset once drained";

    HubResult r;
    // Asks without waiting, before the device has answered, so the request must still be pending.
    EXPECT_EQ(host_result(host, urb_id, &r, nullptr, 0, false), HUB_PENDING);
    // The literal spells out 12 bytes and its terminator is the 13th: the signature, a tag of 1, a
    // residue of 0 and a status of 0.
    const char csw[] = "USBS\x01\0\0\0\0\0\0\0";
    ASSERT_EQ(complete(dev, urb_id, {URB_STATUS_OK, 13, std::vector<uint8_t>(csw, csw + 13)}), 0);
    uint8_t data[64] = {};
    ASSERT_EQ(host_wait(host, urb_id, WAIT_MS, &r, data, sizeof data), HUB_OK);
    EXPECT_EQ(r.code, URB_STATUS_OK);
    EXPECT_EQ(r.xfer_len, 13u);
    EXPECT_EQ(r.copied, 13u);
    EXPECT_EQ(std::memcmp(data, csw, 13), 0);

    // A bad completion record fails the request.
    rx->dev_handle = dev;
    // The two sizes agree (19 + 8 = 27), so the refusal does not come from a mismatch between
    // them. The hub counts it as malformed, not as a completion.
    rx->length = 19;
    EXPECT_EQ(drv_ioctl(DEV_IOCTL_COMPLETE_URB, nullptr, 0, rx.get(), 27, nullptr), -1);

    ASSERT_EQ(unplug(dev), 0);
    EXPECT_EQ(query(dev).first, DEV_STATE_GONE);
    EXPECT_EQ(unplug(dev), -1) << "gone already";
    HubStats s;
    ASSERT_EQ(host_stats(host, &s), HUB_OK);
    // One plug-in, one good completion, one malformed record, and one event set for the single
    // request submitted.
    EXPECT_EQ(s.plugins, 1u);
    EXPECT_EQ(s.completions, 1u);
    EXPECT_EQ(s.malformed, 1u);
    EXPECT_EQ(s.event_sets, 1u);
}

TEST_F(Channel, ForcedUnplugAndRefusals)
{
    HubFaults f{};
    f.unplug_mode = HUB_UNPLUG_NEEDS_FORCE;
    f.rewrite_interfaces = 1;
    ASSERT_EQ(host_configure(host, f), HUB_OK);
    std::vector<uint8_t> answer;
    uint32_t dev = plug(2, 0, &answer);
    ASSERT_NE(dev, 0u);
    auto* info = reinterpret_cast<DEV_PLUGIN_INFO*>(answer.data());
    // The rewrite fault renumbers from 0, so the 4 and 5 that plug() sent come back as 0 and 1.
    EXPECT_EQ(dev_plugin_interfaces(info)[0].bInterfaceNumber, 0);
    EXPECT_EQ(dev_plugin_interfaces(info)[1].bInterfaceNumber, 1);

    // The plain unplug is accepted but leaves the device up, so the return code alone does not
    // tell that a device has gone.
    ASSERT_EQ(unplug(dev), 0);
    EXPECT_EQ(query(dev).first, DEV_STATE_UP) << "waits to be forced";
    ASSERT_EQ(unplug(dev, true), 0);
    EXPECT_EQ(query(dev).first, DEV_STATE_GONE);

    // A fresh structure drops the unplug and rewrite faults set above, leaving only the failures
    // in the mask.
    f = HubFaults{};
    f.fail_mask = HUB_FAIL_GET_URB | HUB_FAIL_PLUGIN;
    ASSERT_EQ(host_configure(host, f), HUB_OK);
    EXPECT_EQ(plug(), 0u);
    // Plug-in has to work again to get a device on which the failing fetch can be tried.
    f.fail_mask = HUB_FAIL_GET_URB;
    ASSERT_EQ(host_configure(host, f), HUB_OK);
    dev = plug();
    ASSERT_NE(dev, 0u);
    EXPECT_EQ(get_urb(dev), -1);
    // Zero interfaces never reach a device slot.
    std::vector<uint8_t> none(DEV_PLUGIN_INFO_FIXED);
    // With a valid event named and plug-in failures switched off, the zero interface count is what
    // is left to refuse.
    urb_put_le32(none.data() + 4, drv_event_value(event));
    EXPECT_EQ(drv_ioctl(DEV_IOCTL_PLUGIN, none.data(), uint32_t(none.size()), none.data(),
                        uint32_t(none.size()), nullptr),
              -1);
}

TEST_F(Channel, DeviceComesUpAfterTheConfiguredDelay)
{
    HubFaults f{};
    f.up_delay_ms = 300;
    ASSERT_EQ(host_configure(host, f), HUB_OK);
    uint32_t dev = plug();
    ASSERT_NE(dev, 0u);
    EXPECT_NE(query(dev), std::make_pair(DEV_STATE_UP, DEV_SUBSTATE_UP));
    bool up = false;
    // Polls for at least 5 s (100 times 50 ms) against a delay of 300 ms, so a slow machine does
    // not fail the test.
    for (int i = 0; i < 100 && !up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        up = query(dev) == std::make_pair(DEV_STATE_UP, DEV_SUBSTATE_UP);
    }
    EXPECT_TRUE(up);
}

TEST_F(Channel, LargestMessageCrossesWhole)
{
    uint32_t dev = plug();
    ASSERT_NE(dev, 0u);
    std::vector<uint8_t> data(URB_PAYLOAD_MAX);
    // i * 7 alone repeats every 256 bytes, which would make all 4096-byte blocks alike. Adding i
    // >> 12 shifts each block by one, so swapping two neighbours shows up.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + (i >> 12));
    uint32_t urb_id = 0;
    ASSERT_EQ(host_submit(host, dev, urb_pipe(URB_PIPE_BULK, 2, false), URB_PAYLOAD_MAX, data.data(),
                          URB_PAYLOAD_MAX, &urb_id),
              HUB_OK);
    // No wait on the event is needed: once host_submit has returned, the request can be fetched.
    ASSERT_EQ(get_urb(dev), 0);
    ASSERT_EQ(tx->length, DEV_URB_MESSAGE_MAX);
    EXPECT_EQ(std::memcmp(tx->message + URB_HEADER_SIZE, data.data(), data.size()), 0);
    // For OUT data the completion reports the full length in xfer_len and sends no payload back.
    ASSERT_EQ(complete(dev, urb_id, {URB_STATUS_OK, URB_PAYLOAD_MAX, {}}), 0);
    HubResult r;
    ASSERT_EQ(host_wait(host, urb_id, WAIT_MS, &r, nullptr, 0), HUB_OK);
    EXPECT_EQ(r.xfer_len, URB_PAYLOAD_MAX);

    // And the other way: a completion as big as the buffer allows.
    ASSERT_EQ(host_submit(host, dev, urb_pipe(URB_PIPE_BULK, 1, true), URB_PAYLOAD_MAX, nullptr, 0, &urb_id),
              HUB_OK);
    ASSERT_EQ(get_urb(dev), 0);
    ASSERT_EQ(complete(dev, urb_id, {URB_STATUS_OK, URB_PAYLOAD_MAX, data}), 0);
    std::vector<uint8_t> back(URB_PAYLOAD_MAX);
    ASSERT_EQ(host_wait(host, urb_id, WAIT_MS, &r, back.data(), uint32_t(back.size())), HUB_OK);
    EXPECT_EQ(r.copied, URB_PAYLOAD_MAX);
    EXPECT_EQ(back, data);
}

// Standard descriptors of a small mass-storage device.
const uint8_t DEVICE_DESC[18] = {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x81,
                                 0x07, 0x67, 0x55, 0x00, 0x01, 1, 2, 3,  1};
// The total length of 32 is the sum of the parts: 9 + 9 + 7 + 7. Packet sizes are little-endian,
// so 0x00, 0x02 is 512.
const uint8_t CONFIG_DESC[32] = {9, 2, 32,   0, 1,    1,    0, 0x80, 50, // configuration 1
                                 9, 4, 0,    0, 2,    8,    6, 0x50, 0,  // interface 0: mass storage
                                 7, 5, 0x81, 2, 0x00, 0x02, 0,           // bulk IN 1
                                 7, 5, 0x02, 2, 0x00, 0x02, 0};          // bulk OUT 2

TEST_F(Channel, HostEnumeratesAPluggedDevice)
{
    uint32_t dev = plug();
    ASSERT_NE(dev, 0u);
    // host_enumerate blocks until each of its requests is answered, so it runs on another thread
    // while this one plays the device.
    auto enumeration = std::async(std::launch::async, [&] {
        UsbEnumeration e;
        int rc = host_enumerate(host, dev, WAIT_MS, &e);
        return std::make_pair(rc, e);
    });

    std::vector<std::vector<uint8_t>> setups;
    std::vector<URB_HEADER> headers;
    serve(dev, 4, [&](const URB_HEADER& h, const uint8_t* p) -> Completion {
        headers.push_back(h);
        // Without the pad and a whole setup packet, the reads below would run past the payload.
        if (h.payload_len < URB_CONTROL_PAD + URB_SETUP_SIZE)
            return {URB_STATUS_ERROR, 0, {}};
        const uint8_t* s = p + URB_CONTROL_PAD;
        setups.emplace_back(s, s + URB_SETUP_SIZE);
        uint16_t wValue = uint16_t(s[2] | (s[3] << 8));
        uint16_t wLength = uint16_t(s[6] | (s[7] << 8));
        // Request 6 is GET_DESCRIPTOR; the high byte of wValue is the type, 1 for device and 2 for
        // configuration.
        if (s[1] == 6 && wValue == 0x0100)
            return {URB_STATUS_OK, 18, std::vector<uint8_t>(DEVICE_DESC, DEVICE_DESC + 18)};
        if (s[1] == 6 && wValue == 0x0200) {
            // Never sends more than was asked for: a wLength of 9 gets the head alone, and 32 gets
            // the whole set.
            uint32_t n = wLength < sizeof CONFIG_DESC ? wLength : sizeof CONFIG_DESC;
            return {URB_STATUS_OK, n, std::vector<uint8_t>(CONFIG_DESC, CONFIG_DESC + n)};
        }
        if (s[1] == 9)
            return {URB_STATUS_OK, 0, {}};
        return {URB_STATUS_STALL, 0, {}};
    });
    // serve() wrote setups and headers on this thread, so only the enumeration's own result has to
    // be collected here.
    auto [rc, e] = enumeration.get();
    ASSERT_EQ(rc, HUB_OK);

    // The 32 in the third request cannot be known beforehand: the host must have read it from the
    // head that the second request returned.
    const std::vector<std::vector<uint8_t>> expect = {
        {0x80, 6, 0x00, 0x01, 0, 0, 18, 0}, // GET_DESCRIPTOR(device)
        {0x80, 6, 0x00, 0x02, 0, 0, 9, 0},  // GET_DESCRIPTOR(configuration), its head
        {0x80, 6, 0x00, 0x02, 0, 0, 32, 0}, // ... then all wTotalLength bytes
        {0x00, 9, 0x01, 0x00, 0, 0, 0, 0},  // SET_CONFIGURATION(1)
    };
    EXPECT_EQ(setups, expect);
    ASSERT_EQ(headers.size(), 4u);
    // The first three requests read data and use the IN control pipe; SET_CONFIGURATION has no
    // data and uses OUT, so it is checked separately.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(headers[i].pipe, urb_pipe(URB_PIPE_CONTROL, 0, true)) << i;
        EXPECT_EQ(headers[i].payload_len, URB_CONTROL_PAD + URB_SETUP_SIZE) << i;
        EXPECT_EQ(headers[i].code, 0) << i;
    }
    EXPECT_EQ(headers[0].xfer_len, 18u);
    EXPECT_EQ(headers[2].xfer_len, 32u);
    EXPECT_EQ(headers[3].pipe, urb_pipe(URB_PIPE_CONTROL, 0, false));
    EXPECT_EQ(headers[3].xfer_len, 0u);

    EXPECT_EQ(e.idVendor, 0x0781);
    EXPECT_EQ(e.idProduct, 0x5567);
    EXPECT_EQ(e.configuration_value, 1);
    ASSERT_EQ(e.interfaces.size(), 1u);
    EXPECT_EQ(e.interfaces[0].cls, 8);
    ASSERT_EQ(e.interfaces[0].endpoints.size(), 2u);
    EXPECT_EQ(e.interfaces[0].endpoints[0].address, 0x81);
    EXPECT_EQ(e.interfaces[0].endpoints[1].max_packet, 512);
}

TEST_F(Channel, EnumerationFailsOnAStallOrABadDescriptor)
{
    uint32_t dev = plug();
    ASSERT_NE(dev, 0u);
    struct Case {
        const char* what;
        Completion answer;
        int expect;
    };
    // A stall is reported as a status error, while a successful transfer with unusable content is
    // a protocol error. In the last case all 18 bytes are 2, so the type byte says configuration
    // where a device descriptor was asked for.
    const Case cases[] = {
        {"stall", {URB_STATUS_STALL, 0, {}}, HOST_E_STATUS},
        {"short descriptor",
         {URB_STATUS_OK, 8, std::vector<uint8_t>(DEVICE_DESC, DEVICE_DESC + 8)},
         HOST_E_PROTOCOL},
        {"wrong type", {URB_STATUS_OK, 18, std::vector<uint8_t>(18, 2)}, HOST_E_PROTOCOL},
    };
    for (const Case& c : cases) {
        auto enumeration = std::async(std::launch::async, [&] {
            UsbEnumeration e;
            return host_enumerate(host, dev, WAIT_MS, &e);
        });
        // One answer per case is enough, as enumeration must give up on the first bad one. If it
        // asked for more, it would run into its timeout and return a different code.
        serve(dev, 1, [&](const URB_HEADER&, const uint8_t*) { return c.answer; });
        EXPECT_EQ(enumeration.get(), c.expect) << c.what;
    }
}

TEST_F(Channel, HostTransfersOfEveryType)
{
    uint32_t dev = plug();
    ASSERT_NE(dev, 0u);
    // Return codes and transfer results go into one flat list, in order, and are compared as a
    // whole after the device side has finished.
    auto transfers = std::async(std::launch::async, [&] {
        std::vector<int> rcs;
        HubResult r;
        uint8_t cbw[31] = {'U', 'S', 'B', 'C'};
        rcs.push_back(host_bulk(host, dev, 0x02, cbw, sizeof cbw, WAIT_MS, &r));
        rcs.push_back(int(r.xfer_len));
        uint8_t in[64] = {};
        rcs.push_back(host_interrupt(host, dev, 0x83, in, sizeof in, WAIT_MS, &r));
        rcs.push_back(int(r.copied));
        rcs.push_back(in[0]);
        // The packet lengths add up to 250, the size of the iso buffer and the xfer_len the device
        // is expected to see.
        std::vector<IsoPacket> packets = {{100, 0, 0}, {100, 0, 0}, {50, 0, 0}};
        uint8_t iso[250] = {};
        rcs.push_back(host_isoc(host, dev, 0x84, packets, iso, WAIT_MS, &r));
        rcs.push_back(int(packets[0].actual));
        rcs.push_back(int(packets[1].actual));
        rcs.push_back(int(packets[2].status));
        rcs.push_back(iso[0]);
        rcs.push_back(iso[100]); // the second packet lands at its own offset
        // The second packet fills bytes 100 to 159, so 160 is the first byte after it and must
        // still be 0.
        rcs.push_back(iso[160]);
        return rcs;
    });
    std::vector<URB_HEADER> seen;
    serve(dev, 3, [&](const URB_HEADER& h, const uint8_t* p) -> Completion {
        seen.push_back(h);
        switch (urb_pipe_type(h.pipe)) {
        case URB_PIPE_BULK:
            return {URB_STATUS_OK, h.payload_len, {}};
        case URB_PIPE_INTERRUPT:
            return {URB_STATUS_OK, 4, {0xA1, 2, 3, 4}};
        case URB_PIPE_ISOCHRONOUS: {
            // Packet count and lengths in; 80 bytes of the first packet,
            // 60 of the second, the third failed.
            EXPECT_EQ(urb_get_be32(p), 3u);
            // The lengths follow the count, 4 bytes each and big-endian, so offset 12 holds the
            // third.
            EXPECT_EQ(urb_get_be32(p + 4), 100u);
            EXPECT_EQ(urb_get_be32(p + 12), 50u);
            std::vector<uint8_t> c(urb_iso_completion_desc_size(3));
            urb_put_be32(c.data(), 3);
            const uint32_t actual[3] = {80, 60, 0}, status[3] = {0, 0, URB_STATUS_ERROR};
            for (int i = 0; i < 3; ++i) {
                // Each packet has an 8-byte entry after the count, actual length then status:
                // offsets 4 and 8 for the first, 12 and 16 for the second.
                urb_put_be32(c.data() + 4 + 8 * i, actual[i]);
                urb_put_be32(c.data() + 8 + 8 * i, status[i]);
            }
            // The data is packed without gaps, 80 + 60 = 140 bytes. The host has to spread it out
            // again, moving the second packet from data offset 80 to buffer offset 100.
            c.insert(c.end(), 80, 0x11);
            c.insert(c.end(), 60, 0x22);
            return {URB_STATUS_OK, 140, c};
        }
        default:
            return {URB_STATUS_STALL, 0, {}};
        }
    });
    std::vector<int> rcs = transfers.get();
    EXPECT_EQ(rcs, (std::vector<int>{HUB_OK, 31, HUB_OK, 4, 0xA1, HUB_OK, 80, 60, URB_STATUS_ERROR, 0x11,
                                     0x22, 0}));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].pipe, urb_pipe(URB_PIPE_BULK, 2, false));
    EXPECT_EQ(seen[0].payload_len, 31u);
    EXPECT_EQ(seen[1].pipe, urb_pipe(URB_PIPE_INTERRUPT, 3, true));
    EXPECT_EQ(seen[1].xfer_len, 64u);
    EXPECT_EQ(seen[2].pipe, urb_pipe(URB_PIPE_ISOCHRONOUS, 4, true));
    EXPECT_EQ(seen[2].xfer_len, 250u);
    EXPECT_EQ(seen[2].payload_len, urb_iso_request_desc_size(3));
}

TEST_F(Channel, HostWaitTimesOutWhenNobodyAnswers)
{
    uint32_t dev = plug();
    ASSERT_NE(dev, 0u);
    HubResult r;
    uint8_t buf[8];
    // No serve() runs here, so the 100 ms always pass in full.
    EXPECT_EQ(host_bulk(host, dev, 0x81, buf, sizeof buf, 100, &r), HUB_E_TIMEOUT);
    // The timed-out request was cancelled: nothing is left to fetch.
    ASSERT_EQ(get_urb(dev), 0);
    EXPECT_EQ(tx->length, 0u);
}

} // namespace
