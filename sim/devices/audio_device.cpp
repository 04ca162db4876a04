#include "sim/devices/audio_device.h"

#include "sim/control/sim_log.h"

#include <chrono>

namespace sim {

// ---- AudioDevice ----

namespace {

constexpr uint8_t UAC_SET_CUR = 0x01, UAC_GET_CUR = 0x81, UAC_GET_MIN = 0x82, UAC_GET_MAX = 0x83,
                  UAC_GET_RES = 0x84;
constexpr uint8_t UAC_FU_MUTE = 1, UAC_FU_VOLUME = 2, UAC_EP_SAMPLING_FREQ = 1;
constexpr uint8_t TERMINAL_IN = 1, FEATURE_UNIT = 2, TERMINAL_OUT = 3;
constexpr uint32_t SAMPLE_RATE = 48000;
constexpr uint16_t ISO_MAX_PACKET = 196; // 49 stereo 16-bit frames: room for an adaptive sink's drift
// Audio class volumes count in 1/256 dB: the range is -60 dB (-15360) to 0 dB in steps of 1 dB.
constexpr int16_t VOLUME_MIN = -60 * 256, VOLUME_MAX = 0, VOLUME_RES = 256;

Bytes audio_config()
{
    Bytes b;
    // Audio control: header, USB streaming input terminal, feature unit
    // (master mute and volume), speaker.
    usb_add_interface(b, 0, 0, 0, 0x01, 0x01, 0x00);
    // clang-format off
    const Bytes units = {
        12, USB_DT_CS_INTERFACE, 0x02, TERMINAL_IN, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0,   // input terminal
        10, USB_DT_CS_INTERFACE, 0x06, FEATURE_UNIT, TERMINAL_IN, 1, 0x03, 0x00, 0x00, 0, // feature unit
        9,  USB_DT_CS_INTERFACE, 0x03, TERMINAL_OUT, 0x01, 0x03, 0, FEATURE_UNIT, 0,      // output terminal
    };
    // clang-format on
    Bytes header = {9, USB_DT_CS_INTERFACE, 0x01, 0x00, 0x01};
    // The total covers this header's own 9 bytes and the units behind it: 9 + 12 + 10 + 9 = 40.
    put16(header, uint16_t(9 + units.size()));
    header.insert(header.end(), {1, AUDIO_STREAM_INTERFACE});
    b.insert(b.end(), header.begin(), header.end());
    b.insert(b.end(), units.begin(), units.end());

    // Audio streaming: alternate 0 without bandwidth, alternate 1 with the
    // PCM stream on an adaptive isochronous OUT endpoint.
    usb_add_interface(b, AUDIO_STREAM_INTERFACE, 0, 0, 0x01, 0x02, 0x00);
    usb_add_interface(b, AUDIO_STREAM_INTERFACE, 1, 1, 0x01, 0x02, 0x00);
    b.insert(b.end(), {7, USB_DT_CS_INTERFACE, 0x01, TERMINAL_IN, 1, 0x01, 0x00}); // general: PCM
    b.insert(b.end(), {11, USB_DT_CS_INTERFACE, 0x02, 0x01, 2, 2, 16, 1, uint8_t(SAMPLE_RATE),
                       uint8_t(SAMPLE_RATE >> 8), uint8_t(SAMPLE_RATE >> 16)}); // format type I
    // Audio endpoints carry two more bytes (bRefresh, bSynchAddress).
    b.insert(b.end(), {9, USB_DT_ENDPOINT, AUDIO_EP_OUT, USB_EP_ISOC | 0x08});
    put16(b, ISO_MAX_PACKET);
    b.insert(b.end(), {1, 0, 0});
    b.insert(b.end(), {7, USB_DT_CS_ENDPOINT, 0x01, 0x01, 0, 0, 0}); // sampling frequency control
    return b;
}

} // namespace

AudioDevice::AudioDevice(const UsbIdentity& id, const AudioOptions& opt)
    : UsbDevice("audio", id, audio_config()), opt_(opt),
      playout_(opt.frame_us, uint64_t(opt.buffer_ms) * 1000)
{
    astats_.sample_rate = SAMPLE_RATE;
    thread_ = std::thread([this] { pacer(); });
}

AudioDevice::~AudioDevice()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Set under the lock, so the pacer cannot miss it between testing quit_ and starting to
        // wait.
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

AudioStats AudioDevice::audio_stats() const
{
    std::lock_guard<std::mutex> lk(mu_);
    AudioStats st = astats_;
    st.underruns = playout_.underruns();
    return st;
}

uint64_t AudioDevice::now_us()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void AudioDevice::pacer()
{
    std::unique_lock<std::mutex> lk(mu_);
    while (!quit_) {
        URB_HEADER r;
        while (playout_.pop_due(now_us(), &r))
            played(r);
        uint64_t due;
        // The due time is on the steady clock of now_us(), so it converts straight back to a time
        // point. An early wake-up just goes round the loop; with nothing queued, transfer() has to
        // notify.
        if (playout_.next_due(&due))
            cv_.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::microseconds(due)));
        else
            cv_.wait(lk);
    }
}

void AudioDevice::played(const URB_HEADER& r)
{
    if (!opt_.host_completes) {
        reply(r, URB_STATUS_OK, r.xfer_len); // no packet table: all went out in full
        return;
    }
    // The sender has already completed the request on its side, so it gets a bare acknowledgement:
    // h starts zeroed and only the tag, pipe and length are filled in, leaving urb_id 0.
    URB_HEADER h{};
    h.tag = URB_TAG;
    h.pipe = r.pipe;
    h.xfer_len = r.xfer_len;
    if (send_raw(h))
        astats_.acks++;
}

// One line per stream, for whoever watches the log (the end-to-end tests
// read it): how long it ran, what it played, how often its sound had a gap,
// and how long it was silent before it ended (its sound over before the
// host stopped it: the end of the sound, or a host that stopped writing).
void AudioDevice::log_stream_end(const char* why)
{
    const AudioStats& a = at_start_;
    const uint64_t now = now_us();
    sim_log(1,
            "audio device: stream %s after %llu ms: %llu writes, %llu packets, %llu underruns, %llu dropped, "
            "silent for the last %llu ms",
            why, (unsigned long long)((now - start_us_) / 1000),
            (unsigned long long)(astats_.iso_requests - a.iso_requests),
            (unsigned long long)(astats_.iso_packets - a.iso_packets),
            (unsigned long long)(playout_.underruns() - a.underruns),
            (unsigned long long)(astats_.dropped - a.dropped),
            (unsigned long long)(playout_.ended_for(now) / 1000));
}

void AudioDevice::stop_stream()
{
    URB_HEADER r;
    while (playout_.pop_any(&r))
        played(r);
    if (astats_.streaming) {
        log_stream_end("stopped");
        astats_.stops++;
    }
    playout_.clear();
    astats_.streaming = false;
}

void AudioDevice::on_reset()
{
    // The buffered requests belonged to a tunnel that is gone.
    if (astats_.streaming)
        log_stream_end("ended with its tunnel");
    playout_.clear();
    astats_.streaming = false;
}

void AudioDevice::on_configured(uint8_t /*value*/)
{
    stop_stream(); // every interface is back at alternate 0
}

void AudioDevice::on_set_interface(uint8_t interface, uint8_t alternate)
{
    if (interface != AUDIO_STREAM_INTERFACE)
        return;
    if (alternate == 0) {
        stop_stream();
    } else if (!astats_.streaming) {
        astats_.streaming = true;
        astats_.starts++;
        start_us_ = now_us();
        at_start_ = astats_;
        at_start_.underruns = playout_.underruns();
        sim_log(1, "audio device: stream started");
    }
}

void AudioDevice::transfer(const UrbRequest& r, Endpoint* ep)
{
    if (urb_pipe_type(r.h.pipe) != URB_PIPE_ISOCHRONOUS || urb_pipe_in(r.h.pipe)) {
        endpoint_ready(r, ep);
        return;
    }
    // Without an urb_id the library completed nothing early, so nothing is
    // to be acknowledged either.
    if (r.h.urb_id == 0)
        return;
    uint32_t packets = 0;
    bool valid = r.h.payload_len >= 4;
    if (valid) {
        packets = urb_get_be32(r.payload);
        const uint64_t desc = urb_iso_request_desc_size(0) + 4ull * packets;
        valid = desc <= r.h.payload_len;
        uint64_t sum = 0;
        for (uint32_t i = 0; valid && i < packets; ++i)
            sum += urb_get_be32(r.payload + 4 + 4 * i);
        valid = valid && sum == r.h.payload_len - desc;
    }
    astats_.iso_requests++;
    if (!valid) {
        astats_.malformed++;
        if (opt_.host_completes)
            played(r.h);
        else
            reply(r.h, URB_STATUS_ERROR, 0);
        return;
    }
    astats_.iso_packets += packets;
    astats_.iso_bytes += r.h.payload_len - urb_iso_request_desc_size(packets);
    const bool running = ep && !ep->halted && astats_.streaming;
    const uint64_t now = now_us(), gap = playout_.ended_for(now), underruns = playout_.underruns();
    if (running && playout_.push(now, packets, r.h)) {
        if (playout_.underruns() != underruns)
            sim_log(1, "audio device: underrun: %llu us without sound, %llu ms into the stream, write %llu",
                    (unsigned long long)gap, (unsigned long long)((now - start_us_) / 1000),
                    (unsigned long long)(astats_.iso_requests - at_start_.iso_requests));
        cv_.notify_one();
        return;
    }
    // Not played: the stream is stopped (on a bus nothing would take the
    // packets) or the buffer is full (they arrive and are lost).
    astats_.dropped++;
    if (opt_.host_completes || running)
        played(r.h);
    else
        reply(r.h, URB_STATUS_ERROR, 0);
}

bool AudioDevice::model_request(const UsbSetup& s, const uint8_t* out, Bytes& in)
{
    const uint8_t cs = uint8_t(s.wValue >> 8), channel = uint8_t(s.wValue);
    if (s.type() != USB_TYPE_CLASS)
        return false;
    // wIndex holds the unit in its high byte and the interface in its low one, so this matches
    // unit 2 on interface 0; channel 0 is the master.
    if (s.recipient() == USB_RECIP_INTERFACE && s.wIndex == (FEATURE_UNIT << 8) && channel == 0) {
        if (cs == UAC_FU_MUTE) {
            if (s.bRequest == UAC_SET_CUR && !s.in() && s.wLength == 1) {
                astats_.mute = out[0] ? 1 : 0;
                return true;
            }
            if (s.bRequest == UAC_GET_CUR && s.in()) {
                in.push_back(astats_.mute);
                return true;
            }
            return false;
        }
        if (cs == UAC_FU_VOLUME) {
            if (s.bRequest == UAC_SET_CUR && !s.in() && s.wLength == 2) {
                const int16_t v = int16_t(get16(out));
                // Out-of-range settings are clamped, not refused: -32768 is stored as -15360.
                astats_.volume = std::max(VOLUME_MIN, std::min(VOLUME_MAX, v));
                return true;
            }
            if (!s.in())
                return false;
            const int16_t v = s.bRequest == UAC_GET_CUR   ? astats_.volume
                              : s.bRequest == UAC_GET_MIN ? VOLUME_MIN
                              : s.bRequest == UAC_GET_MAX ? VOLUME_MAX
                              : s.bRequest == UAC_GET_RES ? VOLUME_RES
                                                          : int16_t(0);
            // The four codes run from 0x81 to 0x84 without a gap, so this refuses every other
            // request and the 0 fallback above is never sent.
            if (s.bRequest < UAC_GET_CUR || s.bRequest > UAC_GET_RES)
                return false;
            put16(in, uint16_t(v));
            return true;
        }
        return false;
    }
    if (s.recipient() == USB_RECIP_ENDPOINT && s.wIndex == AUDIO_EP_OUT && cs == UAC_EP_SAMPLING_FREQ) {
        // The rate arrives low byte first: 80 BB 00 is 48000 and accepted, while 44100 is refused.
        if (s.bRequest == UAC_SET_CUR && !s.in() && s.wLength == 3)
            return (out[0] | (out[1] << 8) | (out[2] << 16)) == int(SAMPLE_RATE); // the one rate there is
        if (s.bRequest == UAC_GET_CUR && s.in()) {
            in.insert(in.end(),
                      {uint8_t(SAMPLE_RATE), uint8_t(SAMPLE_RATE >> 8), uint8_t(SAMPLE_RATE >> 16)});
            return true;
        }
    }
    return false;
}

} // namespace sim
