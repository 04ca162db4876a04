// One device's data port as the simulated server serves it: an RUDP
// listener that accepts the holder's tunnel (from the address of its
// control channel) and keeps it until it ends or the device is released.
// The device model answers the URB messages inside; a device without a
// model reads the stream and drops it. The sim program and the in-process
// server of the tests both serve their data ports with it.
#pragma once

#include "sim/control/data_side.h"
#include "sim/devices/usb_device.h"
#include "sim/rudp/rudp_listener.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class RudpDataSide final : public SimDataSide {
public:
    RudpDataSide(int dev, SimDataSideEvents& events, UsbDevicePtr model);
    ~RudpDataSide() override;
    RudpDataSide(const RudpDataSide&) = delete;
    RudpDataSide& operator=(const RudpDataSide&) = delete;

    // Binds the listener to bind:port; false when it cannot be bound.
    bool open(const std::string& bind, uint16_t port);

    void granted(const SimGrant& g) override;
    void released() override;

    // Tunnels from the holder accepted so far.
    int accepted() const;
    // Serving threads kept: the live ones and those that returned since
    // the last tunnel was accepted.
    int serving_threads() const;
    // Resets the current tunnel from the server's side, as when the
    // server's end of it fails; the grant stays.
    void reset_tunnel();

private:
    void on_accept(RudpConnPtr c); // on the listener thread: must not block
    void serve(const RudpConnPtr& c, uint64_t id);
    void reap(); // under mu_

    int dev_;
    SimDataSideEvents& events_;
    UsbDevicePtr model_;
    std::unique_ptr<RudpListener> listener_;
    mutable std::mutex mu_;
    SimGrant grant_{{}, 0, 0};
    RudpConnPtr current_;
    // One serving thread per accepted tunnel; done once it has returned.
    struct Serving {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Serving> threads_;
    int accepted_ = 0;
};

} // namespace sim
