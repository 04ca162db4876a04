// The display adapter (bulk writes counted, urb_id 0 writes taken without
// an answer) and the HID keyboard (interrupt reads pending until a report
// comes, class requests), through a real tunnel.
#include "sim/devices/display_device.h"
#include "sim/devices/hid_device.h"
#include "tests/sim_devices/urb_client.h"

#include <gtest/gtest.h>

namespace {

using namespace devtest;
using namespace sim;

template <class Dev> struct Served {
    explicit Served(std::shared_ptr<Dev> d) : dev(std::move(d)), served(dev), pc(served.port())
    {
        EXPECT_TRUE(pc.connected());
        pc.enumerate();
    }
    // An answer that proves everything sent before it has been handled
    // (the device handles one tunnel's requests in order).
    uint32_t probe()
    {
        const uint32_t id =
            pc.submit(urb_pipe(URB_PIPE_CONTROL, 0, true), 1,
                      PcSide::control_payload(USB_DIR_IN, USB_REQ_GET_CONFIGURATION, 0, 0, 1));
        auto a = pc.next(5000);
        EXPECT_TRUE(a);
        return a ? a->h.urb_id == id : false;
    }
    std::shared_ptr<Dev> dev;
    ServedDevice served;
    PcSide pc;
};

UsbIdentity identity(uint16_t vid, uint16_t pid)
{
    UsbIdentity id;
    id.idVendor = vid;
    id.idProduct = pid;
    id.product = "test";
    return id;
}

TEST(Display, CountsBulkWritesAndTakesEarlyOnes)
{
    Served<DisplayDevice> s(std::make_shared<DisplayDevice>(identity(0x17E9, 0x0206)));
    const uint32_t out = urb_pipe(URB_PIPE_BULK, 1, false);
    // Writes the library completed early come with urb_id 0: no answer.
    const int early = 50;
    for (int i = 0; i < early; ++i)
        s.pc.submit(out, 65536, Bytes(65536, uint8_t(i)), 0, true);
    // A write with its urb_id is answered as written in full.
    Answer a = s.pc.bulk_out(DISPLAY_EP_OUT, Bytes(1000, 0x42));
    EXPECT_EQ(a.h.code, URB_STATUS_OK);
    EXPECT_EQ(a.h.xfer_len, 1000u);
    EXPECT_TRUE(a.payload.empty());
    EXPECT_EQ(s.pc.queued(), 0u);
    const DisplayStats st = s.dev->display_stats();
    EXPECT_EQ(st.transfers, uint64_t(early) + 1);
    EXPECT_EQ(st.early, uint64_t(early));
    EXPECT_EQ(st.answered, 1u);
    EXPECT_EQ(st.bytes, uint64_t(early) * 65536 + 1000);
}

TEST(Display, StatusReadsStayPending)
{
    Served<DisplayDevice> s(std::make_shared<DisplayDevice>(identity(0x17E9, 0x0206)));
    const uint32_t id = s.pc.submit(urb_pipe(URB_PIPE_BULK, 1, true), 512);
    EXPECT_TRUE(s.probe()); // the control answer comes first: the read waits
    EXPECT_FALSE(s.pc.wait(id, 0));
    EXPECT_EQ(s.dev->display_stats().status_reads, 1u);
}

TEST(Hid, DescriptorsAndClassRequests)
{
    Served<HidDevice> s(std::make_shared<HidDevice>(identity(0x2A5F, 0x0301)));
    PcSide& pc = s.pc;
    // The configuration's HID descriptor names the report descriptor's
    // length; both are served on their own too.
    Answer cfg = pc.control(USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, 255);
    ASSERT_GE(cfg.payload.size(), 9u + 9 + 9 + 7);
    const uint8_t* hid = cfg.payload.data() + 18;
    EXPECT_EQ(hid[1], HID_DT_HID);
    EXPECT_EQ(hid[6], HID_DT_REPORT);
    const uint16_t report_len = get16(hid + 7);
    const uint8_t itf_get = USB_DIR_IN | USB_RECIP_INTERFACE;
    Answer report = pc.control(itf_get, USB_REQ_GET_DESCRIPTOR, HID_DT_REPORT << 8, 0, 255);
    EXPECT_EQ(report.h.code, URB_STATUS_OK);
    EXPECT_EQ(report.payload.size(), report_len);
    EXPECT_EQ(report.payload, HidDevice::report_descriptor());
    EXPECT_EQ(report.payload.front(), 0x05);
    EXPECT_EQ(report.payload.back(), 0xC0); // end collection
    EXPECT_EQ(pc.control(itf_get, USB_REQ_GET_DESCRIPTOR, HID_DT_HID << 8, 0, 9).payload,
              Bytes(hid, hid + 9));
    EXPECT_EQ(pc.control(itf_get, USB_REQ_GET_DESCRIPTOR, 0x2300, 0, 9).h.code, URB_STATUS_STALL);

    const uint8_t get = USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE;
    const uint8_t set = USB_TYPE_CLASS | USB_RECIP_INTERFACE;
    EXPECT_EQ(pc.control(set, HID_REQ_SET_IDLE, 0x7D00, 0, 0).h.code, URB_STATUS_OK); // 500 ms
    EXPECT_EQ(pc.control(get, HID_REQ_GET_IDLE, 0, 0, 1).payload, Bytes{0x7D});
    EXPECT_EQ(pc.control(set, HID_REQ_SET_PROTOCOL, 0, 0, 0).h.code, URB_STATUS_OK);
    EXPECT_EQ(pc.control(get, HID_REQ_GET_PROTOCOL, 0, 0, 1).payload, Bytes{0});
    EXPECT_EQ(pc.control(set, HID_REQ_SET_PROTOCOL, 2, 0, 0).h.code, URB_STATUS_STALL);
    EXPECT_EQ(pc.control(set, HID_REQ_SET_REPORT, 0x0200, 0, 1, {0x02}).h.code, URB_STATUS_OK); // caps lock
    EXPECT_EQ(pc.control(get, HID_REQ_GET_REPORT, 0x0100, 0, 8).payload, Bytes(8, 0));
    const HidStats st = s.dev->hid_stats();
    EXPECT_EQ(st.leds, 0x02);
    EXPECT_EQ(st.idle, 0x7D);
    EXPECT_EQ(st.protocol, 0);
}

TEST(Hid, InterruptReadCompletesWhenAReportComes)
{
    Served<HidDevice> s(std::make_shared<HidDevice>(identity(0x2A5F, 0x0301)));
    const uint32_t pipe = urb_pipe(URB_PIPE_INTERRUPT, 1, true);
    const uint32_t first = s.pc.submit(pipe, 8), second = s.pc.submit(pipe, 8);
    EXPECT_TRUE(s.probe()); // both reads wait
    EXPECT_EQ(s.dev->hid_stats().pending, 2u);

    const uint8_t key_a[] = {0, 0, 0x04, 0, 0, 0, 0, 0};
    s.dev->inject_report(key_a, sizeof key_a);
    auto a = s.pc.next(5000); // the oldest read gets it
    ASSERT_TRUE(a);
    EXPECT_EQ(a->h.urb_id, first);
    EXPECT_EQ(a->h.code, URB_STATUS_OK);
    EXPECT_EQ(a->h.xfer_len, 8u);
    EXPECT_EQ(a->payload, Bytes(key_a, key_a + 8));
    const uint8_t release[] = {0};
    s.dev->inject_report(release, 1);
    a = s.pc.next(5000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->h.urb_id, second);
    EXPECT_EQ(a->payload, Bytes(8, 0));

    // Reports while no read waits are kept in order for the next reads;
    // GET_REPORT tells the latest delivered one.
    const uint8_t shift_b[] = {0x02, 0, 0x05};
    s.dev->inject_report(shift_b, sizeof shift_b);
    s.dev->inject_report(key_a, sizeof key_a);
    EXPECT_EQ(s.dev->hid_stats().queued, 2u);
    EXPECT_EQ(s.pc.interrupt_in(HID_EP_IN, 8).payload, (Bytes{0x02, 0, 0x05, 0, 0, 0, 0, 0}));
    // A read shorter than the report gets what fits, as an overflow.
    Answer shorter = s.pc.interrupt_in(HID_EP_IN, 4);
    EXPECT_EQ(shorter.h.code, URB_STATUS_OVERFLOW);
    EXPECT_EQ(shorter.payload, Bytes(key_a, key_a + 4));
    EXPECT_EQ(
        s.pc.control(USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, HID_REQ_GET_REPORT, 0x0100, 0, 8)
            .payload,
        Bytes(key_a, key_a + 8));
    const HidStats st = s.dev->hid_stats();
    EXPECT_EQ(st.injected, 4u);
    EXPECT_EQ(st.delivered, 4u);
    EXPECT_EQ(st.pending, 0u);
}

TEST(Hid, PendingReadsAreBounded)
{
    Served<HidDevice> s(std::make_shared<HidDevice>(identity(0x2A5F, 0x0301)));
    const uint32_t pipe = urb_pipe(URB_PIPE_INTERRUPT, 1, true);
    for (std::size_t i = 0; i < HID_MAX_QUEUED; ++i)
        s.pc.submit(pipe, 8);
    const uint32_t extra = s.pc.submit(pipe, 8);
    Answer a = s.pc.answer(extra);
    EXPECT_EQ(a.h.code, URB_STATUS_ERROR);
    EXPECT_EQ(s.dev->hid_stats().pending, HID_MAX_QUEUED);
    EXPECT_EQ(s.dev->hid_stats().refused, 1u);
}

TEST(Hid, NewTunnelDropsPendingReads)
{
    auto dev = std::make_shared<HidDevice>(identity(0x2A5F, 0x0301));
    ServedDevice served(dev);
    {
        PcSide pc(served.port());
        ASSERT_TRUE(pc.connected());
        pc.enumerate();
        pc.submit(urb_pipe(URB_PIPE_INTERRUPT, 1, true), 8);
        pc.control(USB_DIR_IN, USB_REQ_GET_CONFIGURATION, 0, 0, 1);
        EXPECT_EQ(dev->hid_stats().pending, 1u);
    }
    ASSERT_TRUE(served.wait_served(10000));
    EXPECT_EQ(dev->hid_stats().pending, 0u);
    // Keys pressed with no host go nowhere.
    const uint8_t lost[] = {0, 0, 0x1F};
    dev->inject_report(lost, sizeof lost);
    EXPECT_EQ(dev->hid_stats().dropped, 1u);
    // The next tunnel's read waits for a report of its own.
    PcSide pc(served.port());
    ASSERT_TRUE(pc.connected());
    pc.enumerate();
    const uint32_t id = pc.submit(urb_pipe(URB_PIPE_INTERRUPT, 1, true), 8);
    pc.control(USB_DIR_IN, USB_REQ_GET_CONFIGURATION, 0, 0, 1);
    EXPECT_FALSE(pc.wait(id, 0));
    const uint8_t key[] = {0, 0, 0x1E};
    dev->inject_report(key, sizeof key);
    EXPECT_EQ(pc.answer(id).payload, (Bytes{0, 0, 0x1E, 0, 0, 0, 0, 0}));
}

} // namespace
