/*
 * Decides which channel holds each simulated device and moves it between free, importing and
 * imported. A device is free while conn is SIM_NO_CONN: table_import takes it, table_tunnel_up
 * confirms it, and the ways back to free go through table_release, which clears holder, deadline
 * and grant together. Grant numbers tell a late tunnel report from a current one. Nothing here
 * locks, and functions that take a device index do not check it, so callers must pass a valid one.
 */
#include "sim/control/device_table.h"

#include <algorithm>

const char* sim_status_text(int status)
{
    switch (status) {
    case SIM_DEV_UNPLUGED:
        return "unpluged";
    case SIM_DEV_IMPORTING:
        return "importing";
    case SIM_DEV_IMPORTED:
        return "imported";
    default:
        return "pluged";
    }
}

// data_side starts false, and while it stays so no deadline applies to the device. last_grant is
// not reset, so grant numbers go on rising when a table is filled again.
void table_init(DeviceTable& t, const SimConfig& cfg)
{
    t.devices.clear();
    for (const auto& c : cfg.devices) {
        SimDevice d;
        d.cfg = c;
        d.plugged = c.plugged;
        t.devices.push_back(std::move(d));
    }
    t.tunnel_timeout_ms = static_cast<uint64_t>(cfg.tunnel_timeout_ms);
}

int table_find(const DeviceTable& t, const uint8_t id[4])
{
    for (std::size_t i = 0; i < t.devices.size(); ++i)
        if (std::equal(id, id + 4, t.devices[i].cfg.id))
            return static_cast<int>(i);
    return -1;
}

int table_status(const SimDevice& d)
{
    if (!d.plugged)
        return SIM_DEV_UNPLUGED;
    if (d.conn == SIM_NO_CONN)
        return SIM_DEV_PLUGED;
    return d.imported ? SIM_DEV_IMPORTED : SIM_DEV_IMPORTING;
}

int table_import(DeviceTable& t, long conn, const std::string& host, const uint8_t id[4], int vid, int pid,
                 uint64_t now, int refuse_code, int* dev)
{
    *dev = table_find(t, id);
    if (*dev < 0)
        return SIM_REFUSE_NO_DEVICE;
    SimDevice& d = t.devices[*dev];
    // The ids travel with the request so that a stale list on the client
    // cannot take a different device that now sits under the same deviceID.
    if ((vid >= 0 && vid != d.cfg.idVendor) || (pid >= 0 && pid != d.cfg.idProduct))
        return SIM_REFUSE_NO_DEVICE;
    if (host.empty() || host.size() > SIM_MAX_HOSTNAME)
        return SIM_REFUSE_BAD_REQUEST;
    // The fault comes after the checks of the request, so a wrong id or host name still gets its
    // own code.
    if (refuse_code)
        return refuse_code;
    if (!d.plugged)
        return SIM_REFUSE_UNPLUGGED;
    // A repeat from the holder leaves deadline and grant as they were, so asking again does not
    // win more time.
    if (d.conn != SIM_NO_CONN)
        return d.conn == conn && d.holder == host ? 0 : SIM_REFUSE_BUSY;
    d.conn = conn;
    d.holder = host;
    d.imported = false;
    d.deadline = now + t.tunnel_timeout_ms;
    // Counted up before use, so the first grant is 1 and 0 stays free to mean no grant.
    d.grant = ++t.last_grant;
    return 0;
}

SimUnimportAction table_unimport(DeviceTable& t, long conn, const uint8_t id[4], int* dev, long* holder_conn)
{
    *dev = table_find(t, id);
    if (*dev < 0 || t.devices[*dev].conn == SIM_NO_CONN)
        return SIM_UNIMPORT_NONE;
    *holder_conn = t.devices[*dev].conn;
    if (*holder_conn == conn) {
        table_release(t, *dev);
        return SIM_UNIMPORT_RELEASED;
    }
    return SIM_UNIMPORT_FORWARD;
}

bool table_release(DeviceTable& t, int dev)
{
    SimDevice& d = t.devices[dev];
    if (d.conn == SIM_NO_CONN)
        return false;
    d.conn = SIM_NO_CONN;
    d.holder.clear();
    d.imported = false;
    d.deadline = 0;
    d.grant = 0;
    return true;
}

std::vector<int> table_drop_conn(DeviceTable& t, long conn)
{
    std::vector<int> freed;
    for (std::size_t i = 0; i < t.devices.size(); ++i)
        if (t.devices[i].conn == conn && table_release(t, static_cast<int>(i)))
            freed.push_back(static_cast<int>(i));
    return freed;
}

bool table_tunnel_up(DeviceTable& t, int dev, uint64_t grant)
{
    SimDevice& d = t.devices[dev];
    if (d.conn == SIM_NO_CONN || d.imported || (grant && grant != d.grant))
        return false;
    d.imported = true;
    d.deadline = 0;
    return true;
}

bool table_tunnel_down(DeviceTable& t, int dev, uint64_t grant)
{
    // A free device has grant 0, so a report with grant 0 passes the comparison, but table_release
    // then returns false.
    return grant == t.devices[dev].grant && table_release(t, dev);
}

std::vector<int> table_expire(DeviceTable& t, uint64_t now)
{
    std::vector<int> freed;
    for (std::size_t i = 0; i < t.devices.size(); ++i) {
        SimDevice& d = t.devices[i];
        // The deadline itself is already too late: granted at 1000 with a time-out of 5000, the
        // device is freed at 6000.
        if (d.conn != SIM_NO_CONN && !d.imported && d.data_side && now >= d.deadline &&
            table_release(t, static_cast<int>(i)))
            freed.push_back(static_cast<int>(i));
    }
    return freed;
}

uint64_t table_next_deadline(const DeviceTable& t)
{
    uint64_t next = UINT64_MAX;
    for (const auto& d : t.devices)
        if (d.conn != SIM_NO_CONN && !d.imported && d.data_side)
            next = std::min(next, d.deadline);
    return next;
}

bool table_set_plugged(DeviceTable& t, int dev, bool plugged)
{
    SimDevice& d = t.devices[dev];
    if (d.plugged == plugged)
        return false;
    if (!plugged)
        table_release(t, dev);
    d.plugged = plugged;
    return true;
}
