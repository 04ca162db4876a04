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
// Stopping the stream answers everything still buffered. The library does
// this for one deviceID only; under any other the device completes its
// writes itself (AudioOptions::host_completes).
#pragma once

#include "sim/devices/usb_device.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>

namespace sim {

// The playing clock, apart from threads so that it runs on any clock.
// Times in microseconds; each buffered request carries an item. It also
// counts underruns: gaps in the sound, where a request arrives after the
// sound before it has ended (since the last clear). Sound that ends and
// does not resume is the end of the stream, not a gap (see ended_for).
template <class Item> class IsoPlayout {
public:
    IsoPlayout(uint64_t frame_us, uint64_t max_buffer_us) : frame_us_(frame_us), max_buffer_us_(max_buffer_us)
    {
    }

    // A request of `packets` frames arrives at `now`; it plays after what
    // is buffered. false (and nothing buffered, an overrun) when the buffer
    // already holds max_buffer_us of sound.
    bool push(uint64_t now, uint32_t packets, const Item& item)
    {
        const uint64_t start = std::max(now, busy_until_);
        if (start - now >= max_buffer_us_) {
            overruns_++;
            return false;
        }
        if (begun_ && now > busy_until_)
            underruns_++;
        begun_ = true;
        busy_until_ = start + uint64_t(packets) * frame_us_;
        q_.push_back({busy_until_, item});
        return true;
    }
    // The oldest request if it has been played by now.
    bool pop_due(uint64_t now, Item* item) { return !q_.empty() && q_.front().due <= now && pop_any(item); }
    // The oldest request whatever its time (a stop).
    bool pop_any(Item* item)
    {
        if (q_.empty())
            return false;
        *item = q_.front().item;
        q_.pop_front();
        return true;
    }
    // When the oldest request is due; false when none is buffered.
    bool next_due(uint64_t* due) const
    {
        if (q_.empty())
            return false;
        *due = q_.front().due;
        return true;
    }
    std::size_t size() const { return q_.size(); }
    uint64_t overruns() const { return overruns_; }
    uint64_t underruns() const { return underruns_; }
    // How long the sound has been over at `now`; 0 while it plays or before
    // it began.
    uint64_t ended_for(uint64_t now) const { return begun_ && now > busy_until_ ? now - busy_until_ : 0; }
    // A stop: what is buffered is forgotten and the next sound begins anew.
    void clear()
    {
        q_.clear();
        busy_until_ = 0;
        begun_ = false;
    }

private:
    struct Entry {
        uint64_t due;
        Item item;
    };
    uint64_t frame_us_, max_buffer_us_;
    uint64_t busy_until_ = 0; // end of the buffered sound
    uint64_t overruns_ = 0, underruns_ = 0;
    bool begun_ = false; // sound has been pushed since the last clear
    std::deque<Entry> q_;
};

struct AudioOptions {
    uint32_t frame_us = 1000; // time one isochronous packet plays (full-speed frame)
    uint32_t buffer_ms = 500; // most sound the device buffers
    // The library completes the writes itself (its scheduled device):
    // acknowledge with urb_id 0. Otherwise each write is completed with
    // its own urb_id when played, or failed while the stream is stopped.
    bool host_completes = true;
};

struct AudioStats {
    uint64_t iso_requests = 0; // isochronous OUT requests
    uint64_t iso_bytes = 0;    // their data
    uint64_t iso_packets = 0;
    uint64_t acks = 0;      // answers with urb_id 0 sent
    uint64_t dropped = 0;   // answered at once: stream stopped or buffer full
    uint64_t underruns = 0; // gaps in the running stream's sound: its buffer ran dry, then more came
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

    void played(const URB_HEADER& r);
    void stop_stream();
    void log_stream_end(const char* why);
    void pacer();
    static uint64_t now_us();

    AudioOptions opt_;
    IsoPlayout<URB_HEADER> playout_;
    AudioStats astats_;
    // At the stream's start, for the figures of its end.
    uint64_t start_us_ = 0;
    AudioStats at_start_;
    std::condition_variable cv_;
    bool quit_ = false;
    std::thread thread_;
};

} // namespace sim
