// softhub.sys's private device-control requests: the host side of the test
// hub (softhub_host.h) for user programs, beside the driver's six requests.
// Same device type, functions from 0x800 (the range kept for private use).
// Each answer starts with an int32 result (HUB_OK, HUB_PENDING or HUB_E_*),
// so the request itself fails only when its buffers are too small.
#pragma once

#include <stdint.h>

#include "kolu/tunnel/hub_records.h"
#include "softhub/core/softhub_core.h"

namespace softhub {

// out: SofthubAnswer, then HubDeviceInfo entries (answer.value = count)
inline constexpr uint32_t SOFTHUB_IOCTL_HOST_DEVICES = dev_ctl_code(0x800, DEV_METHOD_BUFFERED);
// in: SofthubSubmit + payload; out: SofthubAnswer (value = urb_id)
inline constexpr uint32_t SOFTHUB_IOCTL_HOST_SUBMIT = dev_ctl_code(0x801, DEV_METHOD_BUFFERED);
// in: SofthubResultIn; out (direct): SofthubAnswer, HubResult, payload
inline constexpr uint32_t SOFTHUB_IOCTL_HOST_RESULT = dev_ctl_code(0x802, DEV_METHOD_OUT_DIRECT);
// in: urb_id (4); out: SofthubAnswer
inline constexpr uint32_t SOFTHUB_IOCTL_HOST_CANCEL = dev_ctl_code(0x803, DEV_METHOD_BUFFERED);
// in: HubFaults; out: SofthubAnswer
inline constexpr uint32_t SOFTHUB_IOCTL_CONFIGURE = dev_ctl_code(0x804, DEV_METHOD_BUFFERED);
// out: SofthubAnswer, HubStats
inline constexpr uint32_t SOFTHUB_IOCTL_STATS = dev_ctl_code(0x805, DEV_METHOD_BUFFERED);
// out: SofthubAnswer
inline constexpr uint32_t SOFTHUB_IOCTL_RESET = dev_ctl_code(0x806, DEV_METHOD_BUFFERED);

struct SofthubAnswer {
    int32_t rc;
    uint32_t value;
};

struct SofthubSubmit {
    uint32_t dev_handle;
    uint32_t pipe;
    uint32_t xfer_len;
    uint32_t payload_len; // payload bytes after this record
};

struct SofthubResultIn {
    uint32_t urb_id;
    uint32_t release;
};

static_assert(sizeof(SofthubAnswer) == 8);
static_assert(sizeof(SofthubSubmit) == 16);
static_assert(sizeof(SofthubResultIn) == 8);
static_assert(sizeof(HubDeviceInfo) == 36);
static_assert(sizeof(HubResult) == 20);
static_assert(sizeof(HubFaults) == 20);
static_assert(sizeof(HubStats) == 44);

} // namespace softhub
