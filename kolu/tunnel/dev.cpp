#include "kolu/tunnel/dev.h"

#include "kolu/core/tunnel_hook.h"
#include "kolu/platform/debug.h"
#include "kolu/tunnel/drv.h"

#include <cstdlib>
#include <cstring>

namespace {

// 0 with state and substate, or -1.
int query(uint32_t dev_handle, DEV_QUERY_INFO* q)
{
    *q = DEV_QUERY_INFO{dev_handle, 0, 0};
    return drv_ioctl(DEV_IOCTL_QUERY, q, sizeof *q, q, sizeof *q, nullptr);
}

int send_handle(uint32_t code, uint32_t dev_handle)
{
    return drv_ioctl(code, &dev_handle, sizeof dev_handle, nullptr, 0, nullptr);
}

// The 148-byte device block, field by field: the snapshot record has its
// own natural alignment, the driver record none.
void fill_device_block(DEV_PLUGIN_INFO* info, const _KOLU_DEVICE* d)
{
    info->deviceID = d->deviceID;
    info->bcdUSB = d->bcdUSB;
    info->bcdDevice = d->bcdDevice;
    info->bClass = d->bClass;
    info->bSubClass = d->bSubClass;
    info->bProtocol = d->bProtocol;
    info->reserved = 0;
    info->idVendor = d->idVendor;
    info->idProduct = d->idProduct;
    info->port = static_cast<uint32_t>(d->port);
    info->use_isoc = static_cast<uint32_t>(d->use_isoc);
    std::memcpy(info->manufacturer, d->manufacturer, sizeof info->manufacturer);
    std::memcpy(info->product, d->product, sizeof info->product);
}

} // namespace

uint32_t dev_plugin(const _KOLU_DEVICE* device, int interfaceCount, _KOLU_INTERFACE* interfaces,
                    os_handle urb_event, const uint8_t* hwID)
{
    if (!drv_is_open()) {
        debug_print("dev_plugin: invalid handle!\n");
        return 0;
    }
    // A count beyond what a snapshot holds cannot come from a real device
    // and would read past the caller's array.
    if (!device || !interfaces || interfaceCount <= 0 || interfaceCount > KOLU_MAX_INTERFACES) {
        debug_print("dev_plugin: invalid parameter(s)!\n");
        return 0;
    }
    const uint32_t n = static_cast<uint32_t>(interfaceCount);
    const uint32_t size = dev_plugin_info_size(n);
    auto* info = static_cast<DEV_PLUGIN_INFO*>(std::calloc(1, size));
    if (!info) {
        debug_print("dev_plugin: malloc failed!\n");
        return 0;
    }
    info->urb_event = drv_event_value(urb_event);
    if (hwID)
        std::memcpy(info->hwID, hwID, sizeof info->hwID);
    fill_device_block(info, device);
    info->interfaceCount = n;
    static_assert(sizeof(_KOLU_INTERFACE) == sizeof(DEV_PLUGIN_INTERFACE));
    std::memcpy(dev_plugin_interfaces(info), interfaces, 5u * n);

    if (drv_ioctl(DEV_IOCTL_PLUGIN, info, size, info, size, nullptr) != 0) {
        debug_print("dev_plugin: DEV_IOCTL_PLUGIN failed!\n");
        std::free(info);
        return 0;
    }
    std::memcpy(interfaces, dev_plugin_interfaces(info), 5u * n);
    const uint32_t dev_handle = info->dev_handle;
    std::free(info);

    // The device is usable whether or not it reports up in time; the wait
    // only gives the driver a chance to finish bringing it up.
    for (int round = 0; round < DEV_PLUGIN_ROUNDS; ++round) {
        DEV_QUERY_INFO q;
        if (query(dev_handle, &q) != 0) {
            debug_print("dev_plugin: DEV_IOCTL_QUERY failed!\n");
            break;
        }
        if (q.state == DEV_STATE_UP && q.substate == DEV_SUBSTATE_UP)
            break;
        os_sleep_ms(DEV_POLL_MS);
    }
    return dev_handle;
}

int dev_unplug(uint32_t dev_handle)
{
    if (!drv_is_open() || dev_handle == 0)
        return -1;
    if (send_handle(DEV_IOCTL_UNPLUG, dev_handle) != 0) {
        debug_print("dev_unplug: DEV_IOCTL_UNPLUG failed!\n");
        return -1;
    }
    int32_t budget = DEV_UNPLUG_BUDGET_MS;
    bool forced = false;
    for (;;) {
        DEV_QUERY_INFO q;
        if (query(dev_handle, &q) != 0) {
            debug_print("dev_unplug: DEV_IOCTL_QUERY failed!\n");
            return -1;
        }
        if (q.state == DEV_STATE_GONE)
            return 0;
        os_sleep_ms(DEV_POLL_MS);
        budget -= DEV_POLL_MS;
        if (budget > 0)
            continue;
        if (!kolu_force_unplug() || forced) {
            debug_print("dev_unplug: DEV_IOCTL_FORCE_UNPLUG failed!\n");
            return -1;
        }
        debug_print("dev_unplug: force unplug!\n");
        (void)send_handle(DEV_IOCTL_FORCE_UNPLUG, dev_handle);
        forced = true;
        budget = DEV_FORCED_BUDGET_MS;
    }
}

int dev_get_urb(DEV_URB_BUF* buf)
{
    // Only dev_handle of the 8 input bytes matters to the driver.
    if (drv_ioctl(DEV_IOCTL_GET_URB, buf, DEV_URB_BUF_PREFIX, buf, DEV_URB_BUF_SIZE, nullptr) != 0 ||
        buf->length > DEV_URB_MESSAGE_MAX) {
        debug_print("dev_get_urb: failed!\n");
        return -1;
    }
    return 0;
}

int dev_complete_urb(const void* buf)
{
    uint32_t length;
    std::memcpy(&length, static_cast<const uint8_t*>(buf) + 4, sizeof length);
    if (length > DEV_URB_MESSAGE_MAX)
        return -1;
    // The driver reads the record from the output buffer (direct I/O).
    return drv_ioctl(DEV_IOCTL_COMPLETE_URB, nullptr, 0, const_cast<void*>(buf), length + DEV_URB_BUF_PREFIX,
                     nullptr);
}
