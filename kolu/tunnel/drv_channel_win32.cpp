// Windows: the virtual hub driver's device, opened for synchronous I/O.
#include "kolu/tunnel/drv_channel.h"

#include <windows.h>

drv_channel drv_channel_open()
{
    HANDLE h = CreateFileA("\\\\.\\morvak_hub", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    return reinterpret_cast<drv_channel>(h);
}

void drv_channel_close(drv_channel ch)
{
    CloseHandle(reinterpret_cast<HANDLE>(ch));
}

int drv_channel_ioctl(drv_channel ch, uint32_t code, const void* in, uint32_t in_len, void* out,
                      uint32_t out_len, uint32_t* returned)
{
    DWORD n = 0;
    BOOL ok = DeviceIoControl(reinterpret_cast<HANDLE>(ch), code, const_cast<void*>(in), in_len, out, out_len,
                              &n, nullptr);
    if (returned)
        *returned = n;
    return ok ? 0 : -1;
}

uint32_t drv_channel_event_value(os_handle ev)
{
    // 64-bit Windows keeps handle values within 32 bits (sign-extended), so
    // the driver gets the handle back from the 4-byte field.
    return uint32_t(reinterpret_cast<uintptr_t>(ev));
}
