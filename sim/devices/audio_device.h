// The isochronous audio device (a USB Audio Class 1 speaker: 48 kHz, 16-bit
// stereo PCM). Interface 0 is audio control (input terminal, feature unit
// with mute and volume, speaker), interface 1 audio streaming with
// alternate setting 0 (no bandwidth) and 1 (one isochronous OUT endpoint).
//
// The library completes this device's isochronous writes itself, on its
// own clock, and counts them; it expects the device to say "played" once
// for each of them with a message whose urb_id is 0 (a real urb_id would
// complete the write a second time). So every isochronous OUT request with
// a non-zero urb_id gets exactly one such answer and none of its own: while
// the stream runs (interface 1 at alternate 1) when its packets have been
// played, one frame each; while it is stopped, at once (nothing is played).
// Stopping the stream answers everything still buffered.
#pragma once

#include "sim/devices/usb_device.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>

namespace sim {

// The playing clock, apart from threads so that it runs on any clock.
// Times in microseconds.
class IsoPlayout {
public:
    IsoPlayout(uint64_t frame_us, uint64_t max_buffer_us) : frame_us_(frame_us), max_buffer_us_(max_buffer_us)
    {
    }

    // A request of `packets` frames arrives at `now`; it plays after what
    // is buffered. false (and nothing buffered, an overrun) when the buffer
    // already holds max_buffer_us of sound.
    bool push(uint64_t now, uint32_t packets, uint32_t cookie);
    // The cookie of the oldest request played by now, if any.
    bool pop_due(uint64_t now, uint32_t* cookie);
    // Takes the oldest request whatever its time (a stop).
    bool pop_any(uint32_t* cookie);
    // When the oldest request is due; false when none is buffered.
    bool next_due(uint64_t* due) const;
    std::size_t size() const { return q_.size(); }
    uint64_t overruns() const { return overruns_; }
    void clear();

private:
    struct Entry {
        uint64_t due;
        uint32_t cookie;
    };
    uint64_t frame_us_, max_buffer_us_;
    uint64_t busy_until_ = 0; // end of the buffered sound
    uint64_t overruns_ = 0;
    std::deque<Entry> q_;
};

struct AudioOptions {
    uint32_t frame_us = 1000; // time one isochronous packet plays (full-speed frame)
    uint32_t buffer_ms = 500; // most sound the device buffers
};

struct AudioStats {
    uint64_t iso_requests = 0; // isochronous OUT requests
    uint64_t iso_bytes = 0;    // their data
    uint64_t iso_packets = 0;
    uint64_t acks = 0;      // answers with urb_id 0 sent
    uint64_t dropped = 0;   // answered at once: stream stopped or buffer full
    uint64_t malformed = 0; // packet table that does not add up
    uint64_t starts = 0, stops = 0;
    bool streaming = false;
    uint8_t mute = 0;
    int16_t volume = 0; // 1/256 dB
    uint32_t sample_rate = 0;
};

inline constexpr uint8_t AUDIO_EP_OUT = 0x01;
inline constexpr uint8_t AUDIO_STREAM_INTERFACE = 1;

class AudioDevice final : public UsbDevice {
public:
    AudioDevice(const UsbIdentity& id, const AudioOptions& opt = {});
    ~AudioDevice() override;

    AudioStats audio_stats() const;

private:
    void on_reset() override;
    void on_set_interface(uint8_t interface, uint8_t alternate) override;
    void on_configured(uint8_t value) override;
    bool model_request(const UsbSetup& s, const uint8_t* out, Bytes& in) override;
    void transfer(const UrbRequest& r, Endpoint* ep) override;

    void ack(uint32_t bytes);
    void stop_stream();
    void pacer();
    static uint64_t now_us();

    AudioOptions opt_;
    IsoPlayout playout_; // cookies: each request's xfer_len
    AudioStats astats_;
    std::condition_variable cv_;
    bool quit_ = false;
    std::thread thread_;
};

} // namespace sim
