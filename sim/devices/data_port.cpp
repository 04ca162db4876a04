/*
 * Accepts tunnels for one device and runs each on its own thread until it ends. The listener's
 * callback checks the peer against the current grant, makes the new tunnel current and starts its
 * thread, which reports the end only if its tunnel is still current. The mutex guards the grant,
 * the current tunnel, the thread list and the count; resets and events happen after it is let go.
 */
#include "sim/devices/data_port.h"

#include "sim/control/sim_log.h"
#include "sim/devices/urb_server.h"

#include <utility>

namespace sim {

RudpDataSide::RudpDataSide(int dev, SimDataSideEvents& events, UsbDevicePtr model)
    : dev_(dev), events_(events), model_(std::move(model))
{
}

RudpDataSide::~RudpDataSide()
{
    listener_.reset(); // resets every tunnel, so the serving threads end
    for (auto& t : threads_)
        t.thread.join();
}

bool RudpDataSide::open(const std::string& bind, uint16_t port)
{
    RudpListenerOptions opt;
    opt.bind_address = bind;
    opt.port = port;
    listener_ = RudpListener::open(opt, [this](RudpConnPtr c) { on_accept(std::move(c)); });
    return listener_ != nullptr;
}

void RudpDataSide::granted(const SimGrant& g)
{
    std::lock_guard<std::mutex> lock(mu_);
    grant_ = g;
}

void RudpDataSide::released()
{
    RudpConnPtr c;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Id 0 means no grant, so on_accept refuses newcomers whatever address is left in the
        // grant.
        grant_.id = 0;
        // Moving the tunnel out, where reset_tunnel copies it, makes serve find it no longer
        // current and skip tunnel_down.
        c = std::move(current_);
    }
    if (c)
        c->reset();
}

int RudpDataSide::accepted() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
}

int RudpDataSide::serving_threads() const
{
    std::lock_guard<std::mutex> lock(mu_);
    // After three tunnels that have all ended this still gives 3; the next accepted one reaps them
    // and leaves 1.
    return int(threads_.size());
}

void RudpDataSide::reset_tunnel()
{
    RudpConnPtr c;
    {
        std::lock_guard<std::mutex> lock(mu_);
        c = current_;
    }
    if (c)
        c->reset();
}

// Joins the serving threads that have returned, so that a server up for
// weeks, accepting tunnel after tunnel, keeps only its live ones.
void RudpDataSide::reap()
{
    std::erase_if(threads_, [](Serving& t) {
        if (!*t.done)
            return false;
        // Joining under mu_ cannot deadlock: done is set after serve returns, past its last use of
        // the lock.
        t.thread.join(); // returned already: only its last instructions remain
        return true;
    });
}

void RudpDataSide::on_accept(RudpConnPtr c)
{
    RudpConnPtr old;
    uint64_t id;
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        id = grant_.id;
        if (id && c->peer().sin_addr.s_addr == grant_.addr) {
            // A holder that connects again replaces its earlier tunnel.
            old = std::exchange(current_, c);
            reap();
            auto done = std::make_shared<std::atomic<bool>>(false);
            // The flag is shared, not a member the thread points to, because entries move when the
            // vector grows or erases. The id is copied, so a later grant does not change what this
            // tunnel reports.
            threads_.push_back({std::thread([this, c, id, done] {
                                    serve(c, id);
                                    *done = true;
                                }),
                                done});
            accepted_++;
            accepted = true;
        }
    }
    if (!accepted) {
        sim_log(1, "data port: tunnel from %s refused, not the holder", c->peer_text().c_str());
        c->reset();
        return;
    }
    if (old)
        old->reset();
    sim_log(1, "data port: tunnel from %s up", c->peer_text().c_str());
    events_.tunnel_up(dev_, id);
}

void RudpDataSide::serve(const RudpConnPtr& c, uint64_t id)
{
    if (model_) {
        urb_serve(c, *model_);
    } else {
        uint8_t buf[4096];
        while (c->recv_some(buf, sizeof buf, -1) > 0) {
        }
    }
    bool current;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // False after a release or a replacement, so an old tunnel's end neither clears its
        // successor nor reports it down.
        current = current_ == c;
        if (current)
            current_.reset();
    }
    if (current)
        events_.tunnel_down(dev_, id);
}

} // namespace sim
