/*
 * Holds the process's one driver channel in an atomic, so requests from several threads read it
 * without a lock and go straight to the platform channel functions.
 */
#include "kolu/tunnel/drv.h"

#include "kolu/platform/debug.h"
#include "kolu/tunnel/drv_channel.h"

#include <atomic>

namespace {
// Written by the thread that opens and closes; read by every device thread.
std::atomic<drv_channel> g_drv{DRV_CHANNEL_INVALID};
} // namespace

int drv_open()
{
    drv_channel ch = drv_channel_open();
    // Stored before the check, so a failed reopen also leaves the handle closed.
    g_drv.store(ch, std::memory_order_release);
    if (ch == DRV_CHANNEL_INVALID) {
        debug_print("drv_open: CreateFile failed!\n");
        return -1;
    }
    return 0;
}

void drv_close()
{
    // The exchange hands the channel to one caller only, so concurrent or repeated closes cannot
    // close it twice.
    drv_channel ch = g_drv.exchange(DRV_CHANNEL_INVALID, std::memory_order_acq_rel);
    if (ch != DRV_CHANNEL_INVALID)
        drv_channel_close(ch);
}

bool drv_is_open()
{
    return g_drv.load(std::memory_order_acquire) != DRV_CHANNEL_INVALID;
}

int drv_ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len, uint32_t* returned)
{
    // Cleared first, so the count is 0 even when the closed handle returns early.
    if (returned)
        *returned = 0;
    drv_channel ch = g_drv.load(std::memory_order_acquire);
    if (ch == DRV_CHANNEL_INVALID)
        return -1;
    return drv_channel_ioctl(ch, code, in, in_len, out, out_len, returned);
}

uint32_t drv_event_value(os_handle ev)
{
    return drv_channel_event_value(ev);
}
