#include "tests/chain/chain_sim.h"

#include "sim/devices/device_factory.h"
#include "sim/devices/urb_server.h"
#include "sim/rudp/rudp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>

namespace chain {

uint16_t free_udp_port()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0)
        close(s);
    return port;
}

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

// One device's data port, as the sim program serves it: the holder's tunnel
// (from the address of its control channel) is accepted and served by the
// device model until it ends or the device is released.
struct Server::Side final : SimDataSide {
    Side(int dev, SimDataSideEvents& events, sim::UsbDevicePtr model)
        : dev(dev), events(events), model(std::move(model))
    {
    }
    ~Side() override
    {
        listener.reset(); // resets every tunnel, so the serving threads end
        for (auto& t : threads)
            t.thread.join();
    }
    bool open(const std::string& bind, uint16_t port)
    {
        sim::RudpListenerOptions opt;
        opt.bind_address = bind;
        opt.port = port;
        listener = sim::RudpListener::open(opt, [this](sim::RudpConnPtr c) { on_accept(std::move(c)); });
        return listener != nullptr;
    }
    void granted(const SimGrant& g) override
    {
        std::lock_guard lock(mu);
        grant = g;
    }
    void released() override
    {
        sim::RudpConnPtr c;
        {
            std::lock_guard lock(mu);
            grant.id = 0;
            c = std::move(current);
        }
        if (c)
            c->reset();
    }
    void on_accept(sim::RudpConnPtr c)
    {
        sim::RudpConnPtr old;
        uint64_t id = 0;
        {
            std::lock_guard lock(mu);
            if (!grant.id || c->peer().sin_addr.s_addr != grant.addr) {
                c->reset();
                return;
            }
            id = grant.id;
            old = std::exchange(current, c);
            accepted++;
            reap();
            auto done = std::make_shared<std::atomic<bool>>(false);
            threads.push_back({std::thread([this, c, id, done] {
                                   serve(c, id);
                                   *done = true;
                               }),
                               done});
        }
        if (old)
            old->reset();
        events.tunnel_up(dev, id);
    }
    // Joins the serving threads that have returned, so that a server that
    // accepts tunnel after tunnel keeps only the live ones. Under mu.
    void reap()
    {
        std::erase_if(threads, [](Serving& t) {
            if (!*t.done)
                return false;
            t.thread.join(); // returned already: only its last instructions remain
            return true;
        });
    }
    void reset_tunnel()
    {
        sim::RudpConnPtr c;
        {
            std::lock_guard lock(mu);
            c = current;
        }
        if (c)
            c->reset();
    }
    void serve(const sim::RudpConnPtr& c, uint64_t id)
    {
        if (model)
            sim::urb_serve(c, *model);
        bool was_current;
        {
            std::lock_guard lock(mu);
            was_current = current == c;
            if (was_current)
                current.reset();
        }
        if (was_current)
            events.tunnel_down(dev, id);
    }

    int dev;
    SimDataSideEvents& events;
    sim::UsbDevicePtr model;
    std::unique_ptr<sim::RudpListener> listener;
    std::mutex mu;
    SimGrant grant{{}, 0, 0};
    sim::RudpConnPtr current;
    struct Serving {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Serving> threads;
    int accepted = 0;
};

Server::Server(const std::string& config, ListenPort listen_port)
{
    if (!sim_config_parse(config, &cfg_, &err_))
        return;
    SimDataSideFactory factory = [this,
                                  listen_port](int dev, const SimDeviceConfig& d,
                                               SimDataSideEvents& events) -> std::unique_ptr<SimDataSide> {
        std::string model_err;
        sim::UsbDevicePtr model = sim::make_device_model(d, &model_err);
        auto side = std::make_unique<Side>(dev, events, model);
        if (!side->open(cfg_.bind, listen_port ? listen_port(dev, d.port) : d.port))
            return nullptr;
        std::lock_guard lock(mu_);
        if (models_.size() <= size_t(dev))
            models_.resize(size_t(dev) + 1);
        models_[size_t(dev)] = model;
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
    std::vector<Side*> sides;
    {
        std::lock_guard lock(mu_);
        sides = sides_;
    }
    for (Side* s : sides)
        s->reset_tunnel();
}

int Server::tunnels() const
{
    std::lock_guard lock(mu_);
    int n = 0;
    for (Side* s : sides_) {
        std::lock_guard side_lock(s->mu);
        n += s->accepted;
    }
    return n;
}

} // namespace chain
