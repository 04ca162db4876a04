// The isochronous audio device: its playing clock on an injected clock,
// then through a real tunnel: SET_INTERFACE on interface 1 starts and
// stops the stream, every isochronous write the library would have
// completed early is acknowledged by exactly one answer with urb_id 0, at
// the stream's pace, and none carries the write's own urb_id.
#include "sim/devices/audio_device.h"
#include "sim/devices/device_factory.h"
#include "tests/sim_devices/urb_client.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace devtest;
using namespace sim;

TEST(IsoPlayout, PlaysBackToBackAtOneFramePerPacket)
{
    IsoPlayout<uint32_t> p(1000, 50000);
    // Three requests of 10 packets at t=0: played by 10, 20 and 30 ms.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_TRUE(p.push(0, 10, 100 + i));
    uint64_t due = 0;
    ASSERT_TRUE(p.next_due(&due));
    EXPECT_EQ(due, 10000u);
    uint32_t c = 0;
    EXPECT_FALSE(p.pop_due(9999, &c));
    EXPECT_TRUE(p.pop_due(10000, &c));
    EXPECT_EQ(c, 100u);
    EXPECT_FALSE(p.pop_due(19999, &c));
    EXPECT_TRUE(p.pop_due(35000, &c));
    EXPECT_EQ(c, 101u);
    EXPECT_TRUE(p.pop_due(35000, &c));
    EXPECT_EQ(c, 102u);
    EXPECT_FALSE(p.next_due(&due));

    // After a silence the next request plays from its arrival.
    EXPECT_TRUE(p.push(100000, 5, 7));
    ASSERT_TRUE(p.next_due(&due));
    EXPECT_EQ(due, 105000u);
}

TEST(IsoPlayout, FullBufferRefusesAndStopTakesAll)
{
    IsoPlayout<uint32_t> p(1000, 30000);
    EXPECT_TRUE(p.push(0, 10, 1));
    EXPECT_TRUE(p.push(0, 10, 2));
    EXPECT_TRUE(p.push(0, 10, 3));
    EXPECT_FALSE(p.push(0, 10, 4)); // 30 ms buffered already
    EXPECT_EQ(p.overruns(), 1u);
    EXPECT_EQ(p.size(), 3u);
    // Time makes room again.
    EXPECT_TRUE(p.push(1, 10, 5));
    uint32_t c = 0, n = 0;
    while (p.pop_any(&c))
        ++n;
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(c, 5u);
}

// An underrun is a gap in the sound: a request that arrives after the
// sound before it has ended, whether the pacer saw the end or not. Sound
// that ends and does not resume is the stream's end: not counted, but told
// by ended_for. Nothing counts before the first sound or after a stop.
TEST(IsoPlayout, CountsGapsInTheSound)
{
    IsoPlayout<uint32_t> p(1000, 50000);
    uint32_t c = 0;
    EXPECT_TRUE(p.push(5000, 10, 1)); // the first sound: nothing before it
    EXPECT_TRUE(p.push(6000, 10, 2)); // plays 15-25 ms, right after the first
    EXPECT_TRUE(p.pop_due(15000, &c));
    EXPECT_TRUE(p.push(25000, 10, 3)); // arrives as the sound ends: in time
    EXPECT_EQ(p.ended_for(25000), 0u);
    EXPECT_TRUE(p.pop_due(25000, &c));
    EXPECT_TRUE(p.pop_due(40000, &c)); // all played by 35 ms
    EXPECT_EQ(p.ended_for(40000), 5000u);
    EXPECT_EQ(p.underruns(), 0u);      // an end so far
    EXPECT_TRUE(p.push(60000, 10, 4)); // more after all: a gap
    EXPECT_EQ(p.underruns(), 1u);
    // Late before the pacer saw the end (the sound ended at 70 ms).
    EXPECT_TRUE(p.push(71000, 10, 5));
    EXPECT_EQ(p.underruns(), 2u);
    EXPECT_TRUE(p.pop_due(90000, &c));
    EXPECT_TRUE(p.pop_due(90000, &c));
    EXPECT_EQ(p.underruns(), 2u);
    // A stop forgets it all: the next sound begins anew.
    p.clear();
    EXPECT_EQ(p.ended_for(200000), 0u);
    EXPECT_TRUE(p.push(200000, 10, 6));
    EXPECT_EQ(p.underruns(), 2u);
}

constexpr uint32_t PACKETS = 10, PACKET_BYTES = 192;

Bytes iso_payload(uint32_t packets, uint32_t bytes_each)
{
    Bytes p(urb_iso_request_desc_size(packets) + packets * bytes_each, 0x11);
    urb_put_be32(p.data(), packets);
    for (uint32_t i = 0; i < packets; ++i)
        urb_put_be32(p.data() + 4 + 4 * i, bytes_each);
    return p;
}

class Audio : public ::testing::Test {
protected:
    void SetUp() override
    {
        UsbIdentity id;
        id.idVendor = 0x2A5F;
        id.idProduct = 0x0201;
        id.bcdUSB = 0x0110;
        id.product = "USB audio";
        AudioOptions o;
        o.buffer_ms = 2000;
        dev = std::make_shared<AudioDevice>(id, o);
        served = std::make_unique<ServedDevice>(dev);
        pc = std::make_unique<PcSide>(served->port());
        ASSERT_TRUE(pc->connected());
        pc->enumerate();
    }
    void TearDown() override
    {
        pc.reset();
        served.reset();
    }
    Answer set_interface(uint16_t interface, uint16_t alt)
    {
        return pc->control(USB_RECIP_INTERFACE, USB_REQ_SET_INTERFACE, alt, interface, 0);
    }
    // An isochronous write as the driver hands it out (non-zero urb_id).
    uint32_t iso_out(uint32_t id, uint8_t ep = AUDIO_EP_OUT)
    {
        return pc->submit(urb_pipe(URB_PIPE_ISOCHRONOUS, ep, false), PACKETS * PACKET_BYTES,
                          iso_payload(PACKETS, PACKET_BYTES), id, true);
    }
    // Collects n answers; each must be an acknowledgement.
    int acks(int n, int timeout_ms = 10000)
    {
        int got = 0;
        for (; got < n; ++got) {
            auto a = pc->next(timeout_ms);
            if (!a)
                break;
            EXPECT_EQ(a->h.urb_id, 0u);
            EXPECT_EQ(a->h.code, URB_STATUS_OK);
            EXPECT_EQ(a->h.xfer_len, PACKETS * PACKET_BYTES);
            EXPECT_TRUE(a->payload.empty());
        }
        return got;
    }

    std::shared_ptr<AudioDevice> dev;
    std::unique_ptr<ServedDevice> served;
    std::unique_ptr<PcSide> pc;
};

TEST_F(Audio, StreamAcknowledgesEachWriteAtItsPace)
{
    EXPECT_FALSE(dev->audio_stats().streaming);
    EXPECT_EQ(set_interface(AUDIO_STREAM_INTERFACE, 1).h.code, URB_STATUS_OK);
    EXPECT_EQ(dev->alternate(AUDIO_STREAM_INTERFACE), 1);
    EXPECT_TRUE(dev->audio_stats().streaming);

    const int n = 20; // 200 ms of sound
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        iso_out(1000 + i);
    EXPECT_EQ(acks(n), n);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // The device plays the sound before it says so: the answers cannot
    // all be there before most of the 200 ms have passed.
    EXPECT_GE(ms, 150.0);
    // One answer per write, and no write answered with its own urb_id.
    EXPECT_FALSE(pc->next(100));
    const AudioStats st = dev->audio_stats();
    EXPECT_EQ(st.iso_requests, uint64_t(n));
    EXPECT_EQ(st.iso_packets, uint64_t(n) * PACKETS);
    EXPECT_EQ(st.iso_bytes, uint64_t(n) * PACKETS * PACKET_BYTES);
    EXPECT_EQ(st.acks, uint64_t(n));
    EXPECT_EQ(st.dropped, 0u);
}

// Through the tunnel: a host that keeps the buffer fed and then stops the
// stream causes no underrun; one that stops writing while the stream runs
// and then writes again causes one each time.
TEST_F(Audio, CountsUnderrunsWhenTheHostStopsWriting)
{
    EXPECT_EQ(set_interface(AUDIO_STREAM_INTERFACE, 1).h.code, URB_STATUS_OK);
    // Half a second of sound, more before most of it is played, and a stop
    // with sound still buffered: never dry.
    for (int i = 0; i < 50; ++i)
        iso_out(5000 + i);
    EXPECT_EQ(acks(2), 2);
    for (int i = 0; i < 50; ++i)
        iso_out(5100 + i);
    EXPECT_EQ(acks(2), 2);
    EXPECT_EQ(set_interface(AUDIO_STREAM_INTERFACE, 0).h.code, URB_STATUS_OK);
    EXPECT_EQ(dev->audio_stats().underruns, 0u);
    EXPECT_EQ(acks(96), 96); // what the stop found buffered

    // Started again: 30 ms of sound, all played before the host writes
    // again, three times; the gap before each later round is counted as
    // its sound comes.
    EXPECT_EQ(set_interface(AUDIO_STREAM_INTERFACE, 1).h.code, URB_STATUS_OK);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i)
            iso_out(5200 + i);
        EXPECT_EQ(acks(3), 3);
        EXPECT_EQ(dev->audio_stats().underruns, uint64_t(round));
    }
    EXPECT_EQ(set_interface(AUDIO_STREAM_INTERFACE, 0).h.code, URB_STATUS_OK);
    EXPECT_EQ(dev->audio_stats().underruns, 2u);
}

TEST_F(Audio, StopAnswersWhatIsBuffered)
{
    EXPECT_EQ(set_interface(AUDIO_STREAM_INTERFACE, 1).h.code, URB_STATUS_OK);
    const int n = 100; // a second of sound
    for (int i = 0; i < n; ++i)
        iso_out(2000 + i);
    const uint32_t stop = pc->submit(
        urb_pipe(URB_PIPE_CONTROL, 0, false), 0,
        PcSide::control_payload(USB_RECIP_INTERFACE, USB_REQ_SET_INTERFACE, 0, AUDIO_STREAM_INTERFACE, 0));
    // Every write is acknowledged, all before the stop's own completion.
    int acked = 0;
    for (;;) {
        auto a = pc->next(10000);
        ASSERT_TRUE(a);
        if (a->h.urb_id == stop) {
            EXPECT_EQ(a->h.code, URB_STATUS_OK);
            break;
        }
        EXPECT_EQ(a->h.urb_id, 0u);
        acked++;
    }
    EXPECT_EQ(acked, n);
    const AudioStats st = dev->audio_stats();
    EXPECT_FALSE(st.streaming);
    EXPECT_EQ(st.starts, 1u);
    EXPECT_EQ(st.stops, 1u);
    EXPECT_EQ(st.acks, uint64_t(n));
}

TEST_F(Audio, WritesWhileStoppedAreAcknowledgedAtOnce)
{
    // Interface 1 at alternate 0: no stream, yet the library completed the
    // writes already, so each still gets its acknowledgement.
    for (int i = 0; i < 5; ++i)
        iso_out(3000 + i);
    EXPECT_EQ(acks(5), 5);
    // A write to an endpoint that does not exist is acknowledged too.
    iso_out(3100, 2);
    EXPECT_EQ(acks(1), 1);
    // Interface 0 and a class request numbered like SET_INTERFACE change
    // nothing.
    EXPECT_EQ(set_interface(0, 0).h.code, URB_STATUS_OK);
    EXPECT_EQ(pc->control(USB_TYPE_CLASS | USB_RECIP_INTERFACE, USB_REQ_SET_INTERFACE, 1, 1, 0).h.code,
              URB_STATUS_STALL);
    const AudioStats st = dev->audio_stats();
    EXPECT_FALSE(st.streaming);
    EXPECT_EQ(st.starts, 0u);
    EXPECT_EQ(st.dropped, 6u);
}

TEST_F(Audio, NothingForWritesWithoutId)
{
    EXPECT_EQ(set_interface(AUDIO_STREAM_INTERFACE, 1).h.code, URB_STATUS_OK);
    // The library completes nothing early for these: no acknowledgement.
    iso_out(0);
    iso_out(0);
    // A malformed write (packet table that does not add up) is still
    // acknowledged once: the library has completed it.
    Bytes bad = iso_payload(PACKETS, PACKET_BYTES);
    urb_put_be32(bad.data(), 5000);
    pc->submit(urb_pipe(URB_PIPE_ISOCHRONOUS, AUDIO_EP_OUT, false), PACKETS * PACKET_BYTES, bad, 4000, true);
    auto a = pc->next(5000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->h.urb_id, 0u);
    const uint32_t probe =
        pc->submit(urb_pipe(URB_PIPE_CONTROL, 0, true), 1,
                   PcSide::control_payload(USB_DIR_IN, USB_REQ_GET_CONFIGURATION, 0, 0, 1));
    a = pc->next(5000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->h.urb_id, probe);
    const AudioStats st = dev->audio_stats();
    EXPECT_EQ(st.acks, 1u);
    EXPECT_EQ(st.malformed, 1u);
}

TEST_F(Audio, StartTwiceCountsOnce)
{
    EXPECT_EQ(set_interface(AUDIO_STREAM_INTERFACE, 1).h.code, URB_STATUS_OK);
    EXPECT_EQ(set_interface(AUDIO_STREAM_INTERFACE, 1).h.code, URB_STATUS_OK);
    EXPECT_EQ(set_interface(AUDIO_STREAM_INTERFACE, 0).h.code, URB_STATUS_OK);
    EXPECT_EQ(set_interface(AUDIO_STREAM_INTERFACE, 0).h.code, URB_STATUS_OK);
    EXPECT_EQ(set_interface(AUDIO_STREAM_INTERFACE, 2).h.code, URB_STATUS_STALL); // no such setting
    const AudioStats st = dev->audio_stats();
    EXPECT_EQ(st.starts, 1u);
    EXPECT_EQ(st.stops, 1u);
}

TEST_F(Audio, ClassControls)
{
    const uint8_t get = USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE;
    const uint8_t set = USB_TYPE_CLASS | USB_RECIP_INTERFACE;
    const uint16_t unit = 2 << 8, volume = 2 << 8, mute = 1 << 8;
    struct Case {
        uint8_t request;
        int16_t value;
    };
    for (const Case& c : {Case{0x82, -60 * 256}, Case{0x83, 0}, Case{0x84, 256}, Case{0x81, 0}}) {
        Answer a = pc->control(get, c.request, volume, unit, 2);
        ASSERT_EQ(a.payload.size(), 2u);
        EXPECT_EQ(int16_t(get16(a.payload.data())), c.value);
    }
    EXPECT_EQ(pc->control(set, 0x01, volume, unit, 2, {0x00, 0xF6}).h.code, URB_STATUS_OK); // -10 dB
    EXPECT_EQ(int16_t(get16(pc->control(get, 0x81, volume, unit, 2).payload.data())), -10 * 256);
    EXPECT_EQ(pc->control(set, 0x01, mute, unit, 1, {1}).h.code, URB_STATUS_OK);
    EXPECT_EQ(pc->control(get, 0x81, mute, unit, 1).payload, Bytes{1});
    EXPECT_EQ(dev->audio_stats().mute, 1);
    // Per-channel controls are not there.
    EXPECT_EQ(pc->control(get, 0x81, volume | 1, unit, 2).h.code, URB_STATUS_STALL);
    // The endpoint's sampling rate: 48 kHz only.
    const uint8_t ep_set = USB_TYPE_CLASS | USB_RECIP_ENDPOINT, ep_get = USB_DIR_IN | ep_set;
    EXPECT_EQ(pc->control(ep_set, 0x01, 1 << 8, AUDIO_EP_OUT, 3, {0x80, 0xBB, 0x00}).h.code, URB_STATUS_OK);
    EXPECT_EQ(pc->control(ep_set, 0x01, 1 << 8, AUDIO_EP_OUT, 3, {0x44, 0xAC, 0x00}).h.code,
              URB_STATUS_STALL);
    EXPECT_EQ(pc->control(ep_get, 0x81, 1 << 8, AUDIO_EP_OUT, 3).payload, (Bytes{0x80, 0xBB, 0x00}));
}

// Made from the configuration: with the scheduled deviceID the writes are
// acknowledged with urb_id 0; under any other the library waits for the
// device, which completes each write with its own urb_id once played.
TEST(AudioConfigured, CompletionFollowsTheDeviceId)
{
    struct Case {
        uint8_t id[4];
        bool host_completes;
    };
    for (const Case& c : {Case{{0xDD, 0xCC, 0xBB, 0xAA}, true}, Case{{0xAA, 0xBB, 0xCC, 0xDD}, false}}) {
        SCOPED_TRACE(c.host_completes ? "scheduled" : "other id");
        SimDeviceConfig cfg;
        cfg.model = "audio";
        std::copy(c.id, c.id + 4, cfg.id);
        cfg.idVendor = 0x2A5F;
        cfg.idProduct = 0x0201;
        cfg.bcdUSB = 0x0110;
        std::string err;
        UsbDevicePtr dev = make_device_model(cfg, &err);
        ASSERT_TRUE(dev) << err;
        ServedDevice served(dev);
        PcSide pc(served.port());
        ASSERT_TRUE(pc.connected());
        pc.enumerate();
        const uint32_t pipe = urb_pipe(URB_PIPE_ISOCHRONOUS, AUDIO_EP_OUT, false);
        const Bytes payload = iso_payload(PACKETS, PACKET_BYTES);
        // Stopped: nothing takes the packets.
        pc.submit(pipe, PACKETS * PACKET_BYTES, payload, 50, true);
        auto a = pc.next();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->h.urb_id, c.host_completes ? 0u : 50u);
        EXPECT_EQ(a->h.code, c.host_completes ? URB_STATUS_OK : URB_STATUS_ERROR);
        // Streaming: played, then answered.
        EXPECT_EQ(pc.control(USB_RECIP_INTERFACE, USB_REQ_SET_INTERFACE, 1, AUDIO_STREAM_INTERFACE, 0).h.code,
                  URB_STATUS_OK);
        for (uint32_t id = 60; id < 63; ++id)
            pc.submit(pipe, PACKETS * PACKET_BYTES, payload, id, true);
        for (uint32_t id = 60; id < 63; ++id) {
            a = pc.next();
            ASSERT_TRUE(a);
            EXPECT_EQ(a->h.urb_id, c.host_completes ? 0u : id);
            EXPECT_EQ(a->h.code, URB_STATUS_OK);
            EXPECT_EQ(a->h.xfer_len, PACKETS * PACKET_BYTES);
        }
        EXPECT_FALSE(pc.next(100));
    }
}

} // namespace
