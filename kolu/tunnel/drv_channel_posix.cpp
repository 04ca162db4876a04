// POSIX: the driver is the in-process test hub; a channel is one of its
// owner keys.
#include "kolu/tunnel/drv_channel.h"

#include "softhub/inproc/softhub_inproc.h"

drv_channel drv_channel_open()
{
    uintptr_t owner = softhub::inproc_open();
    return owner ? drv_channel(owner) : DRV_CHANNEL_INVALID;
}

void drv_channel_close(drv_channel ch)
{
    softhub::inproc_close(uintptr_t(ch));
}

int drv_channel_ioctl(drv_channel ch, uint32_t code, const void* in, uint32_t in_len, void* out,
                      uint32_t out_len, uint32_t* returned)
{
    return softhub::inproc_request(uintptr_t(ch), code, in, in_len, out, out_len, returned);
}

uint32_t drv_channel_event_value(os_handle ev)
{
    return softhub::inproc_event_value(ev);
}
