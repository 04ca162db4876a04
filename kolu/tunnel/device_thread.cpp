#include "kolu/tunnel/device_thread.h"

#include "kolu/core/registry.h"
#include "kolu/core/tunnel_hook.h"
#include "kolu/platform/debug.h"
#include "kolu/rudp/rudp.h"
#include "kolu/tunnel/ah.h"
#include "kolu/tunnel/mmtimer.h"
#include "kolu/tunnel/urb_stream.h"

#include <cstring>
#include <new>

namespace {

int np_read(void* ctx, void* buf, int len)
{
    return rudp_recv(static_cast<RUDP_SOCKET*>(ctx), buf, len);
}

// Connects, starts the receiving thread, plugs the device in. The reason
// text when a step fails, nullptr when the tunnel is up.
const char* tunnel_start(import_entry* imp, device_tunnel* t)
{
    t->np = rudp_connect(t->server_ip, t->port);
    if (!t->np)
        return "device_thread: np_connect failed!\n";
    try {
        t->rx_thread = std::thread(device_thread_2, imp);
    } catch (...) {
        return "device_thread: CreateThread2 failed!\n";
    }
    if (os_event_init(&t->urb_event, 1, 0) != 0) {
        t->urb_event = nullptr;
        return "device_thread: CreateEvent error\n";
    }
    const uint32_t dev =
        dev_plugin(&t->device, t->device.interfaceCount, t->device.interfaces, t->urb_event, t->hwID);
    t->tx_urb.dev_handle = dev;
    t->dev_handle.store(dev);
    if (!dev)
        return "device_thread: dev_plugin error\n";
    if (t->device.idVendor == EARLY_ID_VENDOR && t->device.idProduct == EARLY_ID_PRODUCT) {
        t->early.dev_handle = dev;
        t->early.length = URB_HEADER_SIZE;
        URB_HEADER h{};
        h.tag = URB_TAG;
        urb_header_pack(t->early.message, h);
        t->early_completion = true;
    }
    if (AH_CTX* ah = ah_init(dev, &t->device)) {
        t->ah.store(ah);
        mm_thread_time_critical(mm_thread_current());
        t->time_critical.store(1);
        if (uint64_t rx = t->rx_thread_id.load())
            mm_thread_time_critical(rx);
    }
    return nullptr;
}

// Carries requests until told to end or a step fails: the reason text.
const char* request_loop(device_tunnel* t)
{
    DEV_URB_BUF* tx = &t->tx_urb;
    const uint32_t dev = t->dev_handle.load();
    AH_CTX* ah = t->ah.load();
    for (;;) {
        // exit_event first: when both are set it wins, so a driver that
        // keeps the URB event signalled cannot hold a tunnel that must end.
        if (os_event_wait2(t->exit_event, t->urb_event, OS_WAIT_INFINITE) != 1)
            return "device_thread: exit event signaled!\n";
        tx->dev_handle = dev;
        if (dev_get_urb(tx) != 0)
            return "device_thread: dev_get_urb failed!\n";
        const uint32_t len = tx->length;
        if (len == 0)
            continue;
        if (ah)
            ah_hook_submit(ah, tx->message, len);
        if (t->early_completion && urb_early_complete(tx->message, len, t->early.message))
            dev_complete_urb(&t->early);
        if (rudp_send_ex(t->np, tx->message, int(len)) != 0)
            return "device_thread: np_send failed!\n";
    }
}

} // namespace

int device_thread_start(import_entry* imp)
{
    if (!imp || !imp->server || !imp->device || !imp->exit_event)
        return -1;
    auto* t = new (std::nothrow) device_tunnel{};
    if (!t)
        return -1;
    t->device = *imp->device;
    std::memcpy(t->hwID, imp->server->info.id.hwID, sizeof t->hwID);
    t->server_ip = imp->server->info.id.ip;
    t->port = uint16_t(imp->port);
    t->exit_event = imp->exit_event;
    imp->tunnel = t;
    try {
        imp->thread = std::thread(device_thread, imp);
    } catch (...) {
        imp->tunnel = nullptr;
        delete t;
        return -1;
    }
    return 0;
}

void device_thread(import_entry* imp)
{
    device_tunnel* t = imp->tunnel;
    const char* why = tunnel_start(imp, t);
    if (!why)
        why = request_loop(t);

    debug_print("%s", why);
    AH_CTX* ah = t->ah.load();
    ah_stop(ah);
    if (t->np)
        rudp_stop(t->np);
    if (t->rx_thread.joinable())
        t->rx_thread.join();
    if (t->np) {
        rudp_free(t->np);
        t->np = nullptr;
    }
    // Whatever the unplug's outcome, the device is not ours any more.
    if (uint32_t dev = t->dev_handle.exchange(0))
        dev_unplug(dev);
    t->ah.store(nullptr);
    ah_free(ah);
    if (t->urb_event)
        os_handle_close(t->urb_event);
    imp->tunnel = nullptr;
    delete t;
    device_thread_end(imp);
}

void device_thread_2(import_entry* imp)
{
    device_tunnel* t = imp->tunnel;
    t->rx_thread_id.store(mm_thread_current());
    if (t->time_critical.load())
        mm_thread_time_critical(mm_thread_current());

    DEV_URB_BUF* rx = &t->rx_urb;
    for (;;) {
        URB_HEADER h;
        const urb_rx r = urb_rx_message(np_read, t->np, rx->message, DEV_URB_MESSAGE_MAX, &h);
        if (r == urb_rx::recv_failed) {
            debug_print("device_thread_2: np_recv failed!\n");
            break;
        }
        if (r == urb_rx::tag_error) {
            debug_print("device_thread_2: tag error!\n");
            break;
        }
        if (r == urb_rx::too_long) {
            // The payload cannot be held, and skipping it would leave the
            // stream unreadable; a tunnel that lost its framing is dead.
            debug_print("device_thread_2: payload too long!\n");
            break;
        }
        if (r == urb_rx::recv2_failed) {
            debug_print("device_thread_2: np_recv(2) failed!\n");
            break;
        }
        AH_CTX* ah = t->ah.load();
        if (h.urb_id == 0) {
            ah_ack(ah); // counts for the scheduler; otherwise dropped
            continue;
        }
        // A request the scheduler has completed already: its answer only
        // acknowledges it.
        if (ah_answer(ah, h.urb_id))
            continue;
        // Answers that come before the plug-in has finished have nothing to
        // complete.
        const uint32_t dev = t->dev_handle.load();
        if (!dev)
            continue;
        rx->dev_handle = dev;
        rx->length = URB_HEADER_SIZE + h.payload_len;
        dev_complete_urb(rx);
    }
    // A tunnel without its reader is dead: end it now rather than when the
    // next send fails. The stop wakes a sender waiting for the window.
    rudp_stop(t->np);
    os_event_set(t->exit_event);
}
