/*
 * Builds the text configuration of a simulated storage server and runs that server inside the test
 * program. The constructor parses the text, then starts the server with a factory that opens one
 * data side per device. The factory records each side and its model under a mutex, and the later
 * queries and tunnel resets work from those records.
 */
#include "tests/chain/chain_sim.h"

#include "sim/devices/data_port.h"
#include "sim/devices/device_factory.h"

namespace chain {

std::string storage_server_config(const std::string& name, uint16_t port, const std::string& size)
{
    return "name " + name +
           "\n"
           "hwID 020000c0ffee\n"
           "pid 3001\n"
           "bind 0.0.0.0\n"
           "device 01020304\n"
           "    idVendor 2a5f\n"
           "    idProduct 0101\n"
           "    manufacturer Example Storage\n"
           "    product USB flash disk\n"
           "    port " +
           std::to_string(port) +
           "\n"
           "    model storage\n"
           "    param size " +
           size +
           "\n"
           "    interface 0 08 06 50 2\n";
}

Server::Server(const std::string& config, ListenPort listen_port)
{
    // On a parse error server_ stays null, so ok() is false and err_ holds the reason.
    if (!sim_config_parse(config, &cfg_, &err_))
        return;
    SimDataSideFactory factory = [this,
                                  listen_port](int dev, const SimDeviceConfig& d,
                                               SimDataSideEvents& events) -> std::unique_ptr<SimDataSide> {
        std::string model_err;
        sim::UsbDevicePtr model = sim::make_device_model(d, &model_err);
        // Each data port as the sim program serves it.
        auto side = std::make_unique<sim::RudpDataSide>(dev, events, model);
        // A side that fails to open returns here, before it is recorded in either list.
        if (!side->open(cfg_.bind, listen_port ? listen_port(dev, d.port) : d.port))
            return nullptr;
        std::lock_guard lock(mu_);
        // Indexed by device number: if device 2 came first, entries 0 and 1 would be null.
        if (models_.size() <= size_t(dev))
            models_.resize(size_t(dev) + 1);
        models_[size_t(dev)] = model;
        // The caller takes ownership, so this raw pointer is valid only while the caller keeps the
        // side.
        sides_.push_back(side.get());
        return side;
    };
    server_ = sim_server_start(cfg_, factory, &err_);
}

Server::~Server()
{
    if (server_)
        sim_server_stop(server_);
}

sim::UsbDevicePtr Server::model(int device)
{
    std::lock_guard lock(mu_);
    return size_t(device) < models_.size() ? models_[size_t(device)] : nullptr;
}

void Server::reset_tunnels()
{
    // Copied so that mu_ is not held during the resets.
    std::vector<sim::RudpDataSide*> sides;
    {
        std::lock_guard lock(mu_);
        sides = sides_;
    }
    for (sim::RudpDataSide* s : sides)
        s->reset_tunnel();
}

int Server::tunnels() const
{
    std::lock_guard lock(mu_);
    int n = 0;
    for (const sim::RudpDataSide* s : sides_)
        n += s->accepted();
    return n;
}

} // namespace chain
