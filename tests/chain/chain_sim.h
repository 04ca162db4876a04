// A simulated USB server inside the test program, as the sim program runs
// it (discovery, control channel, import arbitration, a device model behind
// each data port), except that a data port's RUDP listener may sit behind
// an impairment relay: the port the server announces is then the relay's,
// and the relay forwards to the listener on a port of its own.
#pragma once

#include "sim/control/sim_server.h"
#include "sim/devices/data_port.h"
#include "sim/devices/usb_device.h"
#include "tests/common/loopback.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace chain {

using common::free_udp_port;

// The configuration of a server named name whose first device is the
// mass-storage model 01020304 on data port port with a RAM disk of size
// (a size setting such as "64M"); further devices may be appended.
std::string storage_server_config(const std::string& name, uint16_t port, const std::string& size);

class Server {
public:
    // listen_port: where device n's listener binds, given the port the
    // configuration announces (identity when there is no relay).
    using ListenPort = std::function<uint16_t(int device, uint16_t announced)>;
    Server(const std::string& config, ListenPort listen_port = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool ok() const { return server_ != nullptr; }
    const std::string& error() const { return err_; }
    std::string command(const std::string& line) { return sim_server_command(server_, line); }
    // The model behind device n (nullptr for none).
    sim::UsbDevicePtr model(int device);
    // Tunnels accepted so far, over all devices.
    int tunnels() const;
    // Resets every device's current tunnel from the server's side, as a
    // server does when its side of a tunnel fails; the grants stay.
    void reset_tunnels();

private:
    SimConfig cfg_;
    std::string err_;
    SimServer* server_ = nullptr;
    mutable std::mutex mu_;
    std::vector<sim::UsbDevicePtr> models_;
    std::vector<sim::RudpDataSide*> sides_;
};

} // namespace chain
