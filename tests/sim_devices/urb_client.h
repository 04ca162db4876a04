// Test harness for the device models: a model served on a data port of
// its own (an RUDP listener on 127.0.0.1, urb_serve per tunnel) and the PC
// side, the library's RUDP connecting side with a reading thread, that
// sends hand-built URB messages and collects the answers.
#pragma once

#include "kolu/rudp/rudp.h"
#include "kolu/tunnel/urb.h"
#include "sim/devices/urb_server.h"
#include "sim/devices/usb_desc.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace devtest {

using sim::Bytes;

// The model behind a port; every tunnel accepted is served on a thread.
class ServedDevice {
public:
    explicit ServedDevice(sim::UsbDevicePtr dev);
    ~ServedDevice();
    uint16_t port() const { return port_; }
    sim::UsbDevice& device() { return *dev_; }
    // How the latest tunnel ended, once it has (waits up to timeout_ms).
    std::optional<sim::UrbServeEnd> wait_served(int timeout_ms);

private:
    sim::UsbDevicePtr dev_;
    std::unique_ptr<sim::RudpListener> lis_;
    uint16_t port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread> threads_;
    int running_ = 0;
    std::optional<sim::UrbServeEnd> last_;
};

struct Answer {
    URB_HEADER h{};
    Bytes payload;
};

// The PC side of one tunnel.
class PcSide {
public:
    // Connects to 127.0.0.1:port; connected() tells whether it worked.
    explicit PcSide(uint16_t port);
    ~PcSide();
    bool connected() const { return rs_ != nullptr; }

    // Sends bytes as they are (for broken messages).
    bool send_bytes(const Bytes& b);
    // Sends one request; urb_id 0 picks the next free one. Returns the urb_id.
    uint32_t submit(uint32_t pipe, uint32_t xfer_len, const Bytes& payload = {}, uint32_t urb_id = 0,
                    bool use_id = false);
    // The answer for urb_id (others stay queued), or none after timeout_ms.
    std::optional<Answer> wait(uint32_t urb_id, int timeout_ms = 5000);
    // The next answer in arrival order.
    std::optional<Answer> next(int timeout_ms = 5000);
    std::size_t queued();
    // The tunnel was reset or failed (the reading thread ended).
    bool wait_ended(int timeout_ms);

    // The answer for urb_id; on time-out a test failure is recorded and
    // the answer has code 0xFF.
    Answer answer(uint32_t urb_id, int timeout_ms = 5000)
    {
        return must(wait(urb_id, timeout_ms), "request");
    }

    // Submit-and-wait helpers; on time-out a test failure is recorded and
    // the answer has code 0xFF.
    Answer control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                   uint16_t wLength, const Bytes& out = {});
    Answer bulk_out(uint8_t ep, const Bytes& data);
    Answer bulk_in(uint8_t ep, uint32_t len);
    Answer interrupt_in(uint8_t ep, uint32_t len);
    Answer clear_halt(uint8_t ep);
    // GET_DESCRIPTOR device and configuration, SET_CONFIGURATION 1; the
    // whole configuration descriptor set.
    Bytes enumerate();

    static Bytes control_payload(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                 uint16_t wLength, const Bytes& out = {});

private:
    Answer must(std::optional<Answer> a, const char* what);
    void reader();

    RUDP_SOCKET* rs_ = nullptr;
    std::thread rx_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Answer> q_;
    bool ended_ = false;
    uint32_t next_id_ = 1;
};

inline uint32_t le32(const uint8_t* p)
{
    return urb_get_le32(p);
}

} // namespace devtest
