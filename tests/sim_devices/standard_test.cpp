// What every model answers alike, through a real tunnel: descriptors and
// their consistency, the standard requests, stalls for what is not
// supported, and the framing rules of the serving loop.
#include "sim/devices/audio_device.h"
#include "sim/devices/device_factory.h"
#include "sim/devices/display_device.h"
#include "sim/devices/hid_device.h"
#include "sim/devices/mass_storage.h"
#include "tests/sim_devices/urb_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>

namespace {

using namespace devtest;
using namespace sim;

// Fills every identity field with a value of its own, so a test that reads back the wrong field or
// string index fails. 0x0123 would also show swapped bytes. bcd_usb defaults to 2.00; the audio
// case passes 0x0110 for 1.10.
UsbIdentity test_identity(uint16_t vid, uint16_t pid, uint16_t bcd_usb = 0x0200)
{
    UsbIdentity id;
    id.idVendor = vid;
    id.idProduct = pid;
    id.bcdUSB = bcd_usb;
    id.bcdDevice = 0x0123;
    id.manufacturer = "Example Works";
    id.product = "Test device";
    id.serial = "000001020304";
    return id;
}

// One row of the parameter table. It holds a maker and not a device, so each test builds a fresh
// one and no halt, address or configuration leaks from test to test.
struct ModelCase {
    const char* name;
    std::function<UsbDevicePtr()> make;
    std::vector<uint8_t> interface_classes; // of each interface descriptor, in order
    // The full endpoint address, with the direction in its top bit. Tests split it into number and
    // direction to build a pipe, and skip their endpoint steps when it is 0.
    uint8_t halt_ep;                        // a bulk or interrupt endpoint, 0 when none
    uint32_t halt_pipe_type;
};

// Names the case in test listings (not the raw bytes of the record).
void PrintTo(const ModelCase& c, std::ostream* os)
{
    *os << c.name;
}

// Runs when the suite is instantiated, but builds no device then: the lambdas are called later, by
// SetUp.
std::vector<ModelCase> model_cases()
{
    return {
        {"storage",
         [] {
             // The error text stays in this lambda; a null result is only caught by SetUp's
             // ASSERT_TRUE(dev).
             std::string err;
             MassStorageOptions o;
             o.size = 1 << 20;
             return MassStorage::create(test_identity(0x2A5F, 0x0101), o, &err);
         },
         {0x08},
         MSC_EP_IN,
         URB_PIPE_BULK},
        {"audio",
         [] { return std::make_shared<AudioDevice>(test_identity(0x2A5F, 0x0201, 0x0110)); },
         {0x01, 0x01, 0x01},
         0,
         0},
        {"display",
         [] { return std::make_shared<DisplayDevice>(test_identity(0x17E9, 0x0206)); },
         {0xFF},
         DISPLAY_EP_OUT,
         URB_PIPE_BULK},
        {"hid",
         [] { return std::make_shared<HidDevice>(test_identity(0x2A5F, 0x0301)); },
         {0x03},
         HID_EP_IN,
         URB_PIPE_INTERRUPT},
    };
}

// Each test gets its own device, server and tunnel. The fixture does not enumerate, so a test
// starts with the device unconfigured and calls enumerate() itself where it needs endpoints.
class Standard : public ::testing::TestWithParam<ModelCase> {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests may use dev, served and pc
    // without checking them. TearDown still runs, and resetting an empty unique_ptr does nothing.
    void SetUp() override
    {
        dev = GetParam().make();
        ASSERT_TRUE(dev);
        served = std::make_unique<ServedDevice>(dev);
        ASSERT_NE(served->port(), 0);
        pc = std::make_unique<PcSide>(served->port());
        ASSERT_TRUE(pc->connected());
    }
    void TearDown() override
    {
        // The client goes first, so its tunnel is closed while the server still exists.
        pc.reset();
        served.reset();
    }
    // The descriptor type goes in the high byte of wValue and the index in the low byte: type 3
    // with index 2 gives 0x0302. lang travels as wIndex, which matters for strings only.
    Answer get_descriptor(uint8_t type, uint8_t index, uint16_t len, uint16_t lang = 0)
    {
        return pc->control(USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, uint16_t(type << 8 | index), lang, len);
    }
    // Reads a string descriptor and keeps the low byte of each UTF-16LE unit, which is enough for
    // the ASCII identity strings. A payload of {4, 3, 0x41, 0} gives "A".
    std::string string_text(uint8_t index)
    {
        Answer a = get_descriptor(USB_DT_STRING, index, 255, USB_LANGID_EN_US);
        EXPECT_EQ(a.h.code, URB_STATUS_OK);
        EXPECT_GE(a.payload.size(), 2u);
        // The EXPECT above does not stop the function, and ASSERT cannot be used where a value is
        // returned, so this return keeps the two header reads in range.
        if (a.payload.size() < 2)
            return {};
        EXPECT_EQ(a.payload[0], a.payload.size());
        EXPECT_EQ(a.payload[1], USB_DT_STRING);
        std::string s;
        for (std::size_t i = 2; i + 1 < a.payload.size(); i += 2)
            s.push_back(char(a.payload[i]));
        return s;
    }

    // Declared in order of dependence. Members are destroyed in reverse, so even without TearDown
    // the tunnel would go before the server, and the server before this reference to the device.
    UsbDevicePtr dev;
    std::unique_ptr<ServedDevice> served;
    std::unique_ptr<PcSide> pc;
};

TEST_P(Standard, DeviceDescriptorAndStrings)
{
    const UsbIdentity& id = dev->identity();
    // Asks for 64 bytes although the descriptor has 18: the answer must end at the descriptor's
    // own length and not be padded to the requested one.
    Answer d = get_descriptor(USB_DT_DEVICE, 0, 64);
    ASSERT_EQ(d.h.code, URB_STATUS_OK);
    // The completion names its request and says how much came.
    EXPECT_EQ(d.h.tag, URB_TAG);
    EXPECT_EQ(d.h.xfer_len, 18u);
    ASSERT_EQ(d.payload.size(), 18u);
    const uint8_t* p = d.payload.data();
    EXPECT_EQ(p[0], 18);
    EXPECT_EQ(p[1], USB_DT_DEVICE);
    EXPECT_EQ(get16(p + 2), id.bcdUSB);
    // The packet size of endpoint 0; p[17] below is the number of configurations, which matches
    // the stall for a second one in UnsupportedRequestsStall.
    EXPECT_EQ(p[7], 64);
    EXPECT_EQ(get16(p + 8), id.idVendor);
    EXPECT_EQ(get16(p + 10), id.idProduct);
    EXPECT_EQ(get16(p + 12), id.bcdDevice);
    EXPECT_EQ(p[17], 1);
    // The string indices are taken from the descriptor itself, so the test holds whatever
    // numbering the device uses.
    EXPECT_EQ(string_text(p[14]), id.manufacturer);
    EXPECT_EQ(string_text(p[15]), id.product);
    EXPECT_EQ(string_text(p[16]), id.serial);

    // A shorter read gets the first bytes, as a short transfer.
    Answer part = get_descriptor(USB_DT_DEVICE, 0, 8);
    EXPECT_EQ(part.h.xfer_len, 8u);
    EXPECT_EQ(Bytes(part.payload.begin(), part.payload.end()),
              Bytes(d.payload.begin(), d.payload.begin() + 8));

    // String 0: the one language.
    Answer langs = get_descriptor(USB_DT_STRING, 0, 255);
    // The language ID 0x0409 (US English), low byte first, after the two header bytes.
    EXPECT_EQ(langs.payload, (Bytes{4, USB_DT_STRING, 0x09, 0x04}));
    // Past the table: a stall.
    EXPECT_EQ(get_descriptor(USB_DT_STRING, 9, 255).h.code, URB_STATUS_STALL);
}

TEST_P(Standard, ConfigurationDescriptorIsConsistent)
{
    Answer head = get_descriptor(USB_DT_CONFIG, 0, 9);
    ASSERT_EQ(head.payload.size(), 9u);
    // wTotalLength, read from the 9-byte header alone, as a host does before it asks for the whole
    // set.
    const uint16_t total = get16(head.payload.data() + 2);
    // The largest length a setup packet can ask for, so the answer is cut by the descriptor set
    // and not by the request.
    Answer all = get_descriptor(USB_DT_CONFIG, 0, 0xFFFF);
    ASSERT_EQ(all.h.code, URB_STATUS_OK);
    ASSERT_EQ(all.payload.size(), total);
    EXPECT_EQ(all.h.xfer_len, total);
    const Bytes& c = all.payload;
    EXPECT_EQ(c[0], 9);
    EXPECT_EQ(c[1], USB_DT_CONFIG);
    EXPECT_EQ(c[5], 1); // bConfigurationValue

    // Walk: lengths add up to the total; each interface descriptor is
    // followed by exactly as many endpoint descriptors as it announces.
    std::set<uint8_t> numbers;
    // Gets one entry for each interface descriptor, while numbers is a set. An interface with two
    // alternate settings thus adds two classes but one number, and bNumInterfaces counts only the
    // numbers.
    std::vector<uint8_t> classes;
    // -1 means no interface has been seen yet, so the first call of close_interface checks
    // nothing. An interface that announces 0 endpoints is still checked.
    int expect_eps = -1, seen_eps = 0;
    auto close_interface = [&] {
        if (expect_eps >= 0) {
            EXPECT_EQ(seen_eps, expect_eps);
        }
    };
    std::size_t pos = 9;
    while (pos < c.size()) {
        // A length of 0 would keep pos in place and loop for ever, and a length of 1 would have no
        // type byte. Both asserts have to come before c[pos + 1] is read.
        ASSERT_GE(c[pos], 2);
        ASSERT_LE(pos + c[pos], c.size());
        if (c[pos + 1] == USB_DT_INTERFACE) {
            // Fatal, because the reads up to c[pos + 5] below count on a full interface
            // descriptor.
            ASSERT_EQ(c[pos], 9);
            close_interface();
            numbers.insert(c[pos + 2]);
            classes.push_back(c[pos + 5]);
            expect_eps = c[pos + 4];
            seen_eps = 0;
        } else if (c[pos + 1] == USB_DT_ENDPOINT) {
            // At least 7 and not exactly 7, since audio class endpoint descriptors are 9 bytes
            // long.
            EXPECT_GE(c[pos], 7);
            EXPECT_GT(get16(&c[pos + 4]), 0);
            seen_eps++;
        }
        pos += c[pos];
    }
    // The last interface has no interface descriptor after it to trigger its check.
    close_interface();
    EXPECT_EQ(pos, c.size());
    EXPECT_EQ(c[4], numbers.size()); // bNumInterfaces
    EXPECT_EQ(classes, GetParam().interface_classes);
}

TEST_P(Standard, AddressConfigurationAndStatus)
{
    EXPECT_EQ(pc->control(0, USB_REQ_SET_ADDRESS, 5, 0, 0).h.code, URB_STATUS_OK);
    EXPECT_EQ(dev->address(), 5);
    // Taking an address does not configure the device: it still reports configuration 0 until
    // SET_CONFIGURATION.
    EXPECT_EQ(pc->control(USB_DIR_IN, USB_REQ_GET_CONFIGURATION, 0, 0, 1).payload, Bytes{0});
    Answer set = pc->control(0, USB_REQ_SET_CONFIGURATION, 1, 0, 0);
    EXPECT_EQ(set.h.code, URB_STATUS_OK);
    EXPECT_TRUE(set.payload.empty());
    EXPECT_EQ(pc->control(USB_DIR_IN, USB_REQ_GET_CONFIGURATION, 0, 0, 1).payload, Bytes{1});
    EXPECT_EQ(dev->configuration(), 1);
    // Only value 1 is announced by the configuration descriptor. A refused request must leave the
    // current configuration as it was, hence the second look at it.
    EXPECT_EQ(pc->control(0, USB_REQ_SET_CONFIGURATION, 2, 0, 0).h.code, URB_STATUS_STALL);
    EXPECT_EQ(dev->configuration(), 1);

    Answer st = pc->control(USB_DIR_IN, USB_REQ_GET_STATUS, 0, 0, 2);
    EXPECT_EQ(st.h.code, URB_STATUS_OK);
    // Only the length is pinned here, not the status bits.
    EXPECT_EQ(st.payload.size(), 2u);
    EXPECT_EQ(pc->control(USB_DIR_IN | USB_RECIP_INTERFACE, USB_REQ_GET_STATUS, 0, 0, 2).payload,
              (Bytes{0, 0}));
    EXPECT_EQ(pc->control(USB_DIR_IN | USB_RECIP_INTERFACE, USB_REQ_GET_INTERFACE, 0, 0, 1).payload,
              Bytes{0});

    const uint8_t ep = GetParam().halt_ep;
    if (!ep)
        return;
    auto ep_status = [&] {
        return pc->control(USB_DIR_IN | USB_RECIP_ENDPOINT, USB_REQ_GET_STATUS, 0, ep, 2).payload;
    };
    EXPECT_EQ(ep_status(), (Bytes{0, 0}));
    // The halt is set by request, with the endpoint address in wIndex, so the test needs no real
    // transfer error to reach the halted state.
    EXPECT_EQ(pc->control(USB_RECIP_ENDPOINT, USB_REQ_SET_FEATURE, USB_FEATURE_ENDPOINT_HALT, ep, 0).h.code,
              URB_STATUS_OK);
    EXPECT_EQ(ep_status(), (Bytes{1, 0}));
    const bool in = (ep & USB_DIR_IN) != 0;
    // Address 0x81, for example, becomes endpoint number 1 with in true.
    const uint32_t pipe = urb_pipe(GetParam().halt_pipe_type, ep & 0x0F, in);
    // An OUT transfer carries its 8 bytes, an IN one only asks for them. The stall must come at
    // once, even for the HID interrupt read, which would otherwise stay pending until a report is
    // injected.
    Answer halted = pc->answer(pc->submit(pipe, 8, in ? Bytes{} : Bytes(8, 0xAB)));
    EXPECT_EQ(halted.h.code, URB_STATUS_STALL);
    EXPECT_EQ(pc->clear_halt(ep).h.code, URB_STATUS_OK);
    EXPECT_EQ(ep_status(), (Bytes{0, 0}));
}

TEST_P(Standard, UnsupportedRequestsStall)
{
    struct Req {
        const char* what;
        uint8_t type, request;
        uint16_t value, index, length;
    };
    // Each row is a well-formed setup packet that differs from a supported one in what it asks
    // for. USB_DT_CONFIG << 8 | 1 is configuration index 1, the second one, and 128 is the first
    // address that does not fit in 7 bits. The OUT rows have length 0, so none of them stalls
    // merely for missing data.
    const Req reqs[] = {
        {"device qualifier", USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE_QUALIFIER << 8, 0, 10},
        {"second configuration", USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8 | 1, 0, 9},
        {"unknown descriptor type", USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, 0x4200, 0, 9},
        {"set descriptor", 0, USB_REQ_SET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 0},
        {"vendor IN", USB_DIR_IN | USB_TYPE_VENDOR, 0x01, 0, 0, 4},
        {"vendor OUT", USB_TYPE_VENDOR, 0x77, 0, 0, 0},
        {"class request to the device", USB_TYPE_CLASS, 0x01, 0, 0, 0},
        {"address above 127", 0, USB_REQ_SET_ADDRESS, 128, 0, 0},
        {"interface not there", USB_RECIP_INTERFACE, USB_REQ_SET_INTERFACE, 0, 7, 0},
        {"alternate not there", USB_RECIP_INTERFACE, USB_REQ_SET_INTERFACE, 9, 0, 0},
        {"status of no endpoint", USB_DIR_IN | USB_RECIP_ENDPOINT, USB_REQ_GET_STATUS, 0, 0x8F, 2},
        {"halt of no endpoint", USB_RECIP_ENDPOINT, USB_REQ_CLEAR_FEATURE, 0, 0x0E, 0},
        {"unknown feature", USB_RECIP_DEVICE, USB_REQ_SET_FEATURE, 0x42, 0, 0},
        {"request 0x55", USB_DIR_IN, 0x55, 0, 0, 1},
    };
    // Configured first, so that a stall is due to the request itself and not to the device's
    // state.
    pc->enumerate();
    for (const Req& r : reqs) {
        Answer a = pc->control(r.type, r.request, r.value, r.index, r.length);
        EXPECT_EQ(a.h.code, URB_STATUS_STALL) << r.what;
        EXPECT_EQ(a.h.xfer_len, 0u) << r.what;
        EXPECT_TRUE(a.payload.empty()) << r.what;
    }
    // A control request too short to hold its setup packet, one whose OUT
    // data is missing, and one whose pipe says the other direction.
    EXPECT_EQ(pc->answer(pc->submit(urb_pipe(URB_PIPE_CONTROL, 0, true), 0, Bytes(4, 0))).h.code,
              URB_STATUS_STALL);
    // The setup packet announces 16 bytes of OUT data, but the payload ends after the setup
    // packet.
    Bytes no_data = PcSide::control_payload(USB_TYPE_VENDOR, 1, 0, 0, 16);
    EXPECT_EQ(pc->answer(pc->submit(urb_pipe(URB_PIPE_CONTROL, 0, false), 16, no_data)).h.code,
              URB_STATUS_STALL);
    // The setup packet says IN while the pipe below says OUT; the request would be answered if the
    // two agreed.
    Bytes wrong_way = PcSide::control_payload(USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 18);
    EXPECT_EQ(pc->answer(pc->submit(urb_pipe(URB_PIPE_CONTROL, 0, false), 18, wrong_way)).h.code,
              URB_STATUS_STALL);
    // Still answering normally afterwards.
    EXPECT_EQ(get_descriptor(USB_DT_DEVICE, 0, 18).payload.size(), 18u);
    // 14 table rows and the 3 malformed requests make 17. It is a lower bound, so further stalls,
    // such as any during enumerate(), do not matter.
    EXPECT_GE(dev->stats().stalls, std::size(reqs) + 3);
}

TEST_P(Standard, TransfersNeedAConfiguredEndpoint)
{
    // Must run before enumerate(). These cases expect URB_STATUS_ERROR and not a stall: there is
    // no usable endpoint, which is different from an endpoint that refuses.
    const uint8_t ep = GetParam().halt_ep;
    if (ep) {
        // Not configured yet: nothing answers on that endpoint.
        const bool in = (ep & USB_DIR_IN) != 0;
        const uint32_t pipe = urb_pipe(GetParam().halt_pipe_type, ep & 0x0F, in);
        EXPECT_EQ(pc->answer(pc->submit(pipe, 8, in ? Bytes{} : Bytes(8, 1))).h.code, URB_STATUS_ERROR);
    }
    pc->enumerate();
    // No such endpoint, a control transfer on a data endpoint, and the
    // wrong transfer type for an endpoint that exists.
    EXPECT_EQ(pc->answer(pc->submit(urb_pipe(URB_PIPE_BULK, 9, true), 64)).h.code, URB_STATUS_ERROR);
    EXPECT_EQ(pc->answer(pc->submit(urb_pipe(URB_PIPE_CONTROL, 3, true), 8,
                                    PcSide::control_payload(USB_DIR_IN, USB_REQ_GET_STATUS, 0, 0, 2)))
                  .h.code,
              URB_STATUS_ERROR);
    if (ep) {
        const bool in = (ep & USB_DIR_IN) != 0;
        // Swaps bulk and interrupt, so number and direction are right and only the transfer type
        // is wrong.
        const uint32_t other =
            GetParam().halt_pipe_type == URB_PIPE_BULK ? URB_PIPE_INTERRUPT : URB_PIPE_BULK;
        EXPECT_EQ(
            pc->answer(pc->submit(urb_pipe(other, ep & 0x0F, in), 8, in ? Bytes{} : Bytes(8, 1))).h.code,
            URB_STATUS_ERROR);
    }
}

TEST_P(Standard, CompletionEchoesFlagsAndId)
{
    // The byte after the status comes back as the request had it.
    URB_HEADER h{};
    // The message is packed by hand so that the test chooses flags and urb_id itself. An id with
    // its top bit set also shows that it comes back as a full 32-bit value.
    h.tag = URB_TAG;
    h.flags = 0x5A;
    h.urb_id = 0xDEADBEEF;
    h.pipe = urb_pipe(URB_PIPE_CONTROL, 0, true);
    h.xfer_len = 18;
    const Bytes payload =
        PcSide::control_payload(USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 18);
    // Counts the setup packet that is sent, while xfer_len above is the 18 bytes wanted back. In
    // the completion payload_len is the data returned, so it is 18 there.
    h.payload_len = uint32_t(payload.size());
    Bytes m(URB_HEADER_SIZE + payload.size());
    urb_header_pack(m.data(), h);
    std::copy(payload.begin(), payload.end(), m.begin() + URB_HEADER_SIZE);
    ASSERT_TRUE(pc->send_bytes(m));
    Answer a = pc->answer(0xDEADBEEF);
    EXPECT_EQ(a.h.flags, 0x5A);
    EXPECT_EQ(a.h.code, URB_STATUS_OK);
    EXPECT_EQ(a.h.payload_len, 18u);
}

// Runs every Standard test once for each row of model_cases().
INSTANTIATE_TEST_SUITE_P(Models, Standard, ::testing::ValuesIn(model_cases()));

// ---- Framing of the serving loop ----

struct FramingCase {
    const char* name;
    // Replaces the first byte of the packed header. The oversize cases keep the valid 0x55, so
    // only their length is wrong; bad_tag changes this byte and keeps a small length.
    uint8_t tag0;
    uint32_t payload_len;
    UrbServeEnd end;
};

void PrintTo(const FramingCase& c, std::ostream* os)
{
    *os << c.name;
}

class Framing : public ::testing::TestWithParam<FramingCase> {};

// Sends one header the serving loop cannot accept, then checks three things: the tunnel ends with
// no answer, the loop reports the right reason, and the device can be served again.
TEST_P(Framing, UnframeableMessageResetsTheTunnel)
{
    const FramingCase& fc = GetParam();
    auto dev = std::make_shared<DisplayDevice>(test_identity(0x17E9, 0x0206));
    ServedDevice served(dev);
    {
        PcSide pc(served.port());
        ASSERT_TRUE(pc.connected());
        pc.enumerate();
        Bytes m(URB_HEADER_SIZE, 0);
        URB_HEADER h{};
        h.tag = URB_TAG;
        h.urb_id = 77;
        h.pipe = urb_pipe(URB_PIPE_BULK, 1, false);
        h.xfer_len = fc.payload_len;
        h.payload_len = fc.payload_len;
        urb_header_pack(m.data(), h);
        // Patched after packing, because urb_header_pack would write the whole tag from h.
        m[0] = fc.tag0;
        // For bad_tag the announced 16 bytes are all there, so the tunnel cannot be ending for
        // lack of data.
        m.resize(m.size() + 64, 0xEE); // whatever follows is never read as a payload
        ASSERT_TRUE(pc.send_bytes(m));
        EXPECT_TRUE(pc.wait_ended(10000)) << "the tunnel stays open";
        EXPECT_FALSE(pc.wait(77, 0));
    }
    // The reason comes from the server's side; the client only sees that the tunnel ended.
    auto end = served.wait_served(10000);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, fc.end);
    // The bulk write never reached the device, not even as a failed transfer.
    EXPECT_EQ(dev->display_stats().transfers, 0u);

    // The device takes a new tunnel afterwards, as if plugged in anew.
    PcSide again(served.port());
    ASSERT_TRUE(again.connected());
    // The first tunnel had configured the device, so 0 shows that a new tunnel starts it
    // unconfigured.
    EXPECT_EQ(again.control(USB_DIR_IN, USB_REQ_GET_CONFIGURATION, 0, 0, 1).payload, Bytes{0});
}

// URB_PAYLOAD_MAX + 1 is the first length refused; LargestPayloadIsServed covers the last one
// accepted. 0xFFFFFFFF would wrap a 32-bit sum of header and payload size to a small number, so it
// catches a limit checked after such an addition.
INSTANTIATE_TEST_SUITE_P(
    Serve, Framing,
    ::testing::Values(FramingCase{"payload_over_max", 0x55, URB_PAYLOAD_MAX + 1, UrbServeEnd::oversize},
                      FramingCase{"payload_4GiB", 0x55, 0xFFFFFFFF, UrbServeEnd::oversize},
                      FramingCase{"bad_tag", 0x54, 16, UrbServeEnd::bad_tag}));

TEST(Serve, LargestPayloadIsServed)
{
    auto dev = std::make_shared<DisplayDevice>(test_identity(0x17E9, 0x0206));
    ServedDevice served(dev);
    PcSide pc(served.port());
    ASSERT_TRUE(pc.connected());
    pc.enumerate();
    Answer a = pc.bulk_out(DISPLAY_EP_OUT, Bytes(URB_PAYLOAD_MAX, 0x3C));
    EXPECT_EQ(a.h.code, URB_STATUS_OK);
    EXPECT_EQ(a.h.xfer_len, URB_PAYLOAD_MAX);
    EXPECT_EQ(dev->display_stats().bytes, URB_PAYLOAD_MAX);
}

// Two tunnels to one device cannot come from one library process (one
// connection per address and port), so this drives the device with sinks
// of its own: the newer tunnel is the device's, the older one's requests
// are dropped unanswered.
TEST(Serve, OnlyTheCurrentTunnelIsServed)
{
    // Stands in for a tunnel: it keeps the header of each completion and reports the send as
    // successful.
    struct Capture : UrbSink {
        std::vector<URB_HEADER> got;
        bool send(const URB_HEADER& h, const void*, uint32_t) override
        {
            got.push_back(h);
            return true;
        }
    };
    auto dev = std::make_shared<DisplayDevice>(test_identity(0x17E9, 0x0206));
    auto a = std::make_shared<Capture>(), b = std::make_shared<Capture>();
    const Bytes get = PcSide::control_payload(USB_DIR_IN, USB_REQ_GET_CONFIGURATION, 0, 0, 1);
    UrbRequest r;
    r.h.tag = URB_TAG;
    r.h.urb_id = 1;
    r.h.pipe = urb_pipe(URB_PIPE_CONTROL, 0, true);
    r.h.xfer_len = 1;
    r.h.payload_len = uint32_t(get.size());
    // Points into get and does not own the bytes, so get has to outlive every submit below.
    r.payload = get.data();
    // Step by step: a is answered once while current; after attach(b) its next request is counted
    // as stale; b is answered before and after the detach of a. That gives 1 for a, 2 for b and 1
    // stale.
    dev->attach(a);
    dev->submit(a, r);
    dev->attach(b);
    dev->submit(a, r);
    dev->submit(b, r);
    dev->detach(a); // not current: changes nothing
    dev->submit(b, r);
    // Read with no waiting, so the test relies on a control request being answered before submit
    // returns.
    EXPECT_EQ(a->got.size(), 1u);
    EXPECT_EQ(b->got.size(), 2u);
    EXPECT_EQ(dev->stats().stale, 1u);
    dev->detach(b);
    // With b detached no tunnel is current, so b's count must stay at 2.
    dev->submit(b, r);
    EXPECT_EQ(b->got.size(), 2u);
}

// The factory: kinds and settings from the configuration file's lines.
TEST(Factory, ModelsFromConfiguration)
{
    // kind and err are independent: "none" has neither, because asking for no model is a valid
    // setting and not a failure.
    struct Case {
        const char* model;
        std::vector<std::pair<std::string, std::string>> params;
        const char* kind; // nullptr: no model
        const char* err;  // nullptr: no error
    };
    const Case cases[] = {
        {"none", {}, nullptr, nullptr},
        {"storage", {{"size", "2M"}}, "storage", nullptr},
        {"storage", {{"size", "2X"}}, nullptr, "model storage: param size wants a size in bytes (K, M, G)"},
        {"storage", {{"block_size", "1000"}}, nullptr, "block_size must be 512, 1024, 2048 or 4096"},
        {"storage", {{"colour", "red"}}, nullptr, "model storage: param colour is unknown"},
        {"audio", {{"frame_us", "500"}}, "audio", nullptr},
        {"audio",
         {{"frame_us", "0"}},
         nullptr,
         "model audio: param frame_us wants a number from 1 to 1000000"},
        {"display", {}, "display", nullptr},
        {"hid", {{"x", "1"}}, nullptr, "model hid takes no param"},
        {"printer", {}, nullptr, "unknown model printer"},
    };
    for (const Case& c : cases) {
        SimDeviceConfig cfg;
        cfg.model = c.model;
        cfg.params = c.params;
        cfg.idVendor = 0x17E9;
        cfg.idProduct = 0x0206;
        cfg.manufacturer = "M";
        cfg.product = "P";
        // The expected serial is these four bytes in order, as upper-case hex, with zeros in front
        // to make 12 digits: DD CC BB AA becomes 0000DDCCBBAA.
        const uint8_t id[4] = {0xDD, 0xCC, 0xBB, 0xAA};
        std::copy(id, id + 4, cfg.id);
        std::string err;
        UsbDevicePtr d = make_device_model(cfg, &err);
        if (c.kind) {
            ASSERT_TRUE(d) << c.model << ": " << err;
            EXPECT_STREQ(d->kind(), c.kind);
            EXPECT_EQ(d->identity().idVendor, 0x17E9);
            EXPECT_EQ(d->identity().idProduct, 0x0206);
            EXPECT_EQ(d->identity().serial, "0000DDCCBBAA");
        } else {
            EXPECT_FALSE(d) << c.model;
        }
        // Compares the whole message, and also checks that err stays empty when nothing went
        // wrong.
        EXPECT_EQ(err, c.err ? c.err : "") << c.model;
    }
}

} // namespace
