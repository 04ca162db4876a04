// The platform half of the driver handle: drv_channel_win32.cpp and
// drv_channel_posix.cpp. drv.cpp keeps the process-wide handle on top.
#pragma once

#include <stdint.h>

#include "kolu/rudp/os.h"

// A channel to the driver; DRV_CHANNEL_INVALID (INVALID_HANDLE_VALUE's
// value) when none.
using drv_channel = intptr_t;
inline constexpr drv_channel DRV_CHANNEL_INVALID = -1;

drv_channel drv_channel_open();
void drv_channel_close(drv_channel ch);
// 0 with *returned, or -1.
int drv_channel_ioctl(drv_channel ch, uint32_t code, const void* in, uint32_t in_len, void* out,
                      uint32_t out_len, uint32_t* returned);
uint32_t drv_channel_event_value(os_handle ev);
