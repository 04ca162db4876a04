// POSIX: the driver is the backend the program registered (drv_backend.h);
// a channel is one of its owner keys.
#include "kolu/tunnel/drv_backend.h"
#include "kolu/tunnel/drv_channel.h"

#include <atomic>

namespace {
// Registered at static initialisation or by a test between sessions; read
// by every device thread.
std::atomic<const drv_backend*> g_backend{nullptr};
} // namespace

void drv_register_backend(const drv_backend* b)
{
    g_backend.store(b, std::memory_order_release);
}

const drv_backend* drv_registered_backend()
{
    return g_backend.load(std::memory_order_acquire);
}

drv_channel drv_channel_open()
{
    const drv_backend* b = drv_registered_backend();
    const uintptr_t owner = b ? b->open() : 0;
    return owner ? drv_channel(owner) : DRV_CHANNEL_INVALID;
}

// A backend is registered for as long as its channels are open; the checks
// below only keep a program that breaks that rule from crashing.
void drv_channel_close(drv_channel ch)
{
    if (const drv_backend* b = drv_registered_backend())
        b->close(uintptr_t(ch));
}

int drv_channel_ioctl(drv_channel ch, uint32_t code, const void* in, uint32_t in_len, void* out,
                      uint32_t out_len, uint32_t* returned)
{
    const drv_backend* b = drv_registered_backend();
    return b ? b->request(uintptr_t(ch), code, in, in_len, out, out_len, returned) : -1;
}

uint32_t drv_channel_event_value(os_handle ev)
{
    const drv_backend* b = drv_registered_backend();
    return b ? b->event_value(ev) : 0;
}
