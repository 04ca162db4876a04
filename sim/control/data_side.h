// The seam between the control server and what serves a device's data
// port: an RUDP accepting side with the device model behind it. The control
// server decides who holds a device; the data side carries its tunnel and
// reports when the tunnel is up or gone.
#pragma once

#include "sim/control/sim_config.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// One grant of a device to a host. Tunnel reports name the grant, so a
// late report about an earlier holder's tunnel cannot touch a newer grant.
struct SimGrant {
    std::string host; // the holder's host name
    uint32_t addr;    // IPv4 address of the holder's control channel, network byte order
    uint64_t id;      // unique per grant
};

struct SimDataSide {
    virtual ~SimDataSide() = default;
    // The device was granted; a tunnel from the holder is due. Called on
    // the control loop.
    virtual void granted(const SimGrant& grant) = 0;
    // The device is free again (released, holder gone, unplugged, tunnel
    // time-out): drop any tunnel. Called on the control loop.
    virtual void released() = 0;
};

// What a data side reports back. Callable from any thread.
struct SimDataSideEvents {
    virtual ~SimDataSideEvents() = default;
    virtual void tunnel_up(int device, uint64_t grant) = 0;   // the holder's tunnel is established
    virtual void tunnel_down(int device, uint64_t grant) = 0; // it ended: the device is free
};

// Makes the data side of device number `device` (index in the
// configuration), or null to leave its port unserved: such a device counts
// as imported as soon as its import has been answered. The events object
// outlives every data side.
using SimDataSideFactory = std::function<std::unique_ptr<SimDataSide>(int device, const SimDeviceConfig& cfg,
                                                                      SimDataSideEvents& events)>;
