/*
 * Carries USB requests between a host side and a device side through one Hub, which holds fixed
 * tables of devices and transfers. The device side plugs in, fetches and answers through
 * hub_request; the host side submits, polls, collects and cancels. A transfer goes from free to
 * queued on its device's list, to outstanding once fetched, to done when answered or when the
 * device goes, and back to free when released or cancelled. Calls that take the time first let
 * advance apply delayed plugs and unplugs. No lock is taken here, so calls on one Hub must not
 * overlap.
 */
#include "softhub/core/softhub_core.h"

namespace softhub {
namespace {

// The ranges may overlap, as with memmove.
void copy_bytes(void* dst, const void* src, uint32_t n)
{
    __builtin_memmove(dst, src, n);
}

void zero_bytes(void* dst, uint32_t n)
{
    __builtin_memset(dst, 0, n);
}

// The unsigned difference survives the wrap of the tick: with t = 0xFFFFFFF0 and now = 0x10 it is
// 0x20, so t is reached; with now one tick before t it is 0xFFFFFFFF, so it is not.
bool reached(uint32_t now, uint32_t t)
{
    return uint32_t(now - t) < 0x7FFFFFFFu;
}

// Handles carry the slot in their low byte and a counter above it, so a
// handle of a device that has gone never names its slot's next device.
HubDevice* find_device(Hub* hub, uint32_t handle)
{
    // The low byte holds slot + 1, so a low byte of 0 wraps to 0xFFFFFFFF here and fails the range
    // check below.
    uint32_t slot = (handle & 0xFF) - 1;
    if (handle == 0 || slot >= HUB_MAX_DEVICES)
        return nullptr;
    HubDevice* d = &hub->devices[slot];
    // The whole handle is compared, since the slot may be empty (handle 0) or hold a later device
    // with another counter.
    return d->handle == handle ? d : nullptr;
}

// Id 0 means no request, and submit never gives it out. Free slots are skipped by state.
HubTransfer* find_transfer(Hub* hub, uint32_t urb_id)
{
    if (urb_id == 0)
        return nullptr;
    for (HubTransfer& t : hub->transfers)
        if (t.state != HUB_XFER_FREE && t.urb_id == urb_id)
            return &t;
    return nullptr;
}

uint16_t index_of(Hub* hub, HubTransfer* t)
{
    return uint16_t(t - hub->transfers);
}

// Safe to repeat, because the pointer is cleared after the release. A lent transfer has no data of
// its own, so only its length is reset.
void drop_data(Hub* hub, HubTransfer* t)
{
    if (t->data)
        hub->ops.release(hub->ops.ctx, t->data);
    t->data = nullptr;
    t->data_len = 0;
}

// The transfer must already be off its device's queue, because zeroing it wipes the link to the
// next one. The link is then set to HUB_NONE, as 0 is a valid index.
void free_transfer(Hub* hub, HubTransfer* t)
{
    drop_data(hub, t);
    zero_bytes(t, sizeof *t);
    t->next = HUB_NONE;
    hub->stats.transfers--;
}

// The event is set exactly while requests wait: the device thread waits for
// it, fetches, and goes back to waiting when the queue answers empty.
void update_event(Hub* hub, HubDevice* d)
{
    if (!d->event)
        return;
    int want = d->queued > 0;
    // event_on remembers the last level given to the hook, so the hook is called only when the
    // queue turns empty or stops being empty.
    if (want == d->event_on)
        return;
    d->event_on = want;
    hub->ops.set_event(hub->ops.ctx, d->event, want);
    if (want)
        hub->stats.event_sets++;
    else
        hub->stats.event_resets++;
}

// After an unplug the library waits on the event no more and closes it
// soon: let go of it before then.
void release_event(Hub* hub, HubDevice* d)
{
    if (!d->event)
        return;
    hub->ops.release_event(hub->ops.ctx, d->event);
    // With the event at 0, update_event does nothing more for this device, even if requests are
    // still fetched or cancelled.
    d->event = 0;
}

// The list is singly linked, so the walk keeps the previous index to close the gap. Taking C out
// of A, B, C makes B the tail; taking out a sole entry leaves both head and tail at HUB_NONE.
void unlink_queued(Hub* hub, HubDevice* d, HubTransfer* t)
{
    uint16_t idx = index_of(hub, t);
    uint16_t prev = HUB_NONE;
    for (uint16_t i = d->head; i != HUB_NONE; prev = i, i = hub->transfers[i].next) {
        if (i != idx)
            continue;
        if (prev == HUB_NONE)
            d->head = t->next;
        else
            hub->transfers[prev].next = t->next;
        if (d->tail == idx)
            d->tail = prev;
        d->queued--;
        t->next = HUB_NONE;
        return;
    }
}

// Drops the request's message and resets code, flags and length. A caller with an answer to store
// must set flags, data and data_len after this call, or they would be wiped. xfer_len is not
// touched, so callers set it themselves.
void finish(Hub* hub, HubTransfer* t, uint8_t code)
{
    drop_data(hub, t);
    t->lent = nullptr;
    t->state = HUB_XFER_DONE;
    t->code = code;
    t->flags = 0;
    t->next = HUB_NONE;
    if (hub->ops.completed)
        hub->ops.completed(hub->ops.ctx);
}

// The device goes: requests still waiting or out are completed to the host
// as dropped, the slot is freed.
void remove_device(Hub* hub, HubDevice* d)
{
    // This has to run before the slot is zeroed, since it matches on d->handle. Transfers that are
    // already done keep their answers for the host to collect.
    for (HubTransfer& t : hub->transfers)
        if (t.dev_handle == d->handle && (t.state == HUB_XFER_QUEUED || t.state == HUB_XFER_OUTSTANDING)) {
            t.xfer_len = 0;
            finish(hub, &t, URB_STATUS_NO_DEVICE);
        }
    release_event(hub, d);
    zero_bytes(d, sizeof *d);
    // Zero is the index of the first transfer, so an empty queue has to be marked explicitly after
    // the zeroing.
    d->head = d->tail = HUB_NONE;
    hub->stats.devices--;
}

// Lets the clock move the devices on: plugged ones come up, removed ones go.
void advance(Hub* hub, uint32_t now)
{
    for (HubDevice& d : hub->devices) {
        if (!d.handle)
            continue;
        // Removal is checked first, so a device whose time is up is not touched further in this
        // pass.
        if (d.gone_pending && reached(now, d.gone_at)) {
            remove_device(hub, &d);
            continue;
        }
        // Elapsed time is compared as an unsigned difference, which holds across the wrap. A delay
        // of HUB_NEVER leaves the device plugging, and a device in the removing state is not
        // brought up again.
        if (d.state == HUB_STATE_PLUGGING && d.up_delay != HUB_NEVER && uint32_t(now - d.since) >= d.up_delay)
            d.state = HUB_STATE_UP;
    }
}

// Injects a configured failure. The request handlers call it after checking their input, so a
// malformed record is reported as malformed even when its request type is set to fail.
int refuse(Hub* hub, uint32_t bit)
{
    return (hub->faults.fail_mask & bit) ? HUB_E_REFUSED : HUB_OK;
}

int malformed(Hub* hub)
{
    hub->stats.malformed++;
    return HUB_E_INVALID;
}

// Takes a free slot for a new device, keeps a copy of its record with the assigned handle written
// in, and returns that copy to the caller. Every check comes before the slot is touched, so a
// failed call changes no device.
int do_plugin(Hub* hub, uintptr_t owner, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len,
              uint32_t* returned, uint32_t now, uintptr_t event)
{
    // The minimum length is checked before interfaceCount is read. It also turns away a null
    // input, whose length hub_request has set to 0.
    if (in_len < dev_plugin_info_size(1) || in_len > HUB_MAX_RECORD)
        return malformed(hub);
    uint32_t n = urb_get_le32(in + offsetof(DEV_PLUGIN_INFO, interfaceCount));
    if (n == 0 || n > HUB_MAX_INTERFACES || in_len != dev_plugin_info_size(n) || out_len < in_len)
        return malformed(hub);
    if (!event)
        return malformed(hub);
    if (int r = refuse(hub, HUB_FAIL_PLUGIN))
        return r;
    HubDevice* d = nullptr;
    uint32_t slot = 0;
    for (; slot < HUB_MAX_DEVICES; ++slot)
        if (!hub->devices[slot].handle) {
            d = &hub->devices[slot];
            break;
        }
    if (!d)
        return HUB_E_FULL;

    zero_bytes(d, sizeof *d);
    // The counter has 24 bits and skips 0: after 0xFFFFFF it goes on at 1.
    hub->next_handle = (hub->next_handle + 1) & 0xFFFFFF;
    if (hub->next_handle == 0)
        hub->next_handle = 1;
    // Counter 5 in slot 2 gives 0x503, from which find_device gets slot 2 back.
    d->handle = (hub->next_handle << 8) | (slot + 1);
    d->state = hub->faults.up_delay_ms == 0 ? HUB_STATE_UP : HUB_STATE_PLUGGING;
    d->owner = owner;
    d->event = event;
    d->since = now;
    d->up_delay = hub->faults.up_delay_ms;
    d->head = d->tail = HUB_NONE;
    d->record_len = in_len;
    copy_bytes(d->record, in, in_len);
    urb_put_le32(d->record + offsetof(DEV_PLUGIN_INFO, dev_handle), d->handle);
    // Numbers the interfaces by position, whatever the caller sent: three interfaces become 0, 1
    // and 2. Each entry takes 5 bytes after the fixed part of the record.
    if (hub->faults.rewrite_interfaces)
        for (uint32_t i = 0; i < n; ++i)
            d->record[DEV_PLUGIN_INFO_FIXED + 5 * i + offsetof(DEV_PLUGIN_INTERFACE, bInterfaceNumber)] =
                uint8_t(i);
    // A caller's event left signalled would make the device thread spin.
    d->event_on = 1;
    hub->stats.devices++;
    hub->stats.plugins++;
    // Nothing is queued yet, so with event_on at 1 this call sees a change and resets the caller's
    // event.
    update_event(hub, d);

    copy_bytes(out, d->record, in_len);
    *returned = in_len;
    return HUB_OK;
}

// Marks the device as unplugged, then removes it now, later or not at all, as the configured
// faults say. The caller gets HUB_OK in all three cases and has to query the state to learn
// whether the device has gone.
int do_unplug(Hub* hub, const uint8_t* in, uint32_t in_len, uint32_t now, bool force)
{
    if (in_len < 4)
        return malformed(hub);
    if (int r = refuse(hub, force ? HUB_FAIL_FORCE_UNPLUG : HUB_FAIL_UNPLUG))
        return r;
    HubDevice* d = find_device(hub, urb_get_le32(in));
    if (!d)
        return HUB_E_NO_DEVICE;
    // Set before the fault mode is looked at, so submit refuses new requests even when the device
    // is configured to stay. Requests already queued can still be fetched.
    d->unplug_requested = 1;
    release_event(hub, d);
    if (force)
        hub->stats.force_unplugs++;
    else
        hub->stats.unplugs++;
    uint32_t mode = hub->faults.unplug_mode;
    if (mode == HUB_UNPLUG_REFUSE || (mode == HUB_UNPLUG_NEEDS_FORCE && !force))
        return HUB_OK;
    // A forced unplug skips the delay.
    if (force || hub->faults.gone_delay_ms == 0) {
        remove_device(hub, d);
        return HUB_OK;
    }
    // Only the first unplug sets the deadline: with a delay of 200, a call at 1000 sets 1200 and
    // another at 1100 leaves it there. With HUB_NEVER the device stays in the removing state until
    // it is forced out, its owner closes or the hub is reset.
    if (hub->faults.gone_delay_ms != HUB_NEVER && !d->gone_pending) {
        d->gone_pending = 1;
        d->gone_at = now + hub->faults.gone_delay_ms;
    }
    d->state = HUB_STATE_REMOVING;
    return HUB_OK;
}

// Accepts null, which stands for a device that no longer exists.
void query_state(HubDevice* d, uint32_t* state, uint32_t* substate)
{
    *state = d ? d->state : HUB_STATE_GONE;
    *substate = (d && d->state == HUB_STATE_UP) ? DEV_SUBSTATE_UP : 0;
}

// An unknown handle is a successful answer here, unlike in do_get_urb, so a caller can poll until
// the device is gone.
int do_query(Hub* hub, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len, uint32_t* returned)
{
    if (in_len < 4 || out_len < sizeof(DEV_QUERY_INFO))
        return malformed(hub);
    if (int r = refuse(hub, HUB_FAIL_QUERY))
        return r;
    uint32_t handle = urb_get_le32(in);
    uint32_t state, substate;
    // A handle that names no device is one that has gone.
    query_state(find_device(hub, handle), &state, &substate);
    urb_put_le32(out, handle);
    urb_put_le32(out + 4, state);
    urb_put_le32(out + 8, substate);
    *returned = sizeof(DEV_QUERY_INFO);
    return HUB_OK;
}

// Hands the oldest queued request to the device side as handle, message length and message. An
// empty queue is answered with length 0 and HUB_OK. The request becomes outstanding only after it
// has been copied out.
int do_get_urb(Hub* hub, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len,
               uint32_t* returned)
{
    if (in_len < DEV_URB_BUF_PREFIX || out_len < DEV_URB_BUF_PREFIX)
        return malformed(hub);
    if (int r = refuse(hub, HUB_FAIL_GET_URB))
        return r;
    uint32_t handle = urb_get_le32(in); // read before out, which may be the same bytes
    HubDevice* d = find_device(hub, handle);
    if (!d)
        return HUB_E_NO_DEVICE;
    urb_put_le32(out, handle);
    if (d->head == HUB_NONE) {
        urb_put_le32(out + 4, 0);
        *returned = DEV_URB_BUF_PREFIX;
        return HUB_OK;
    }
    HubTransfer* t = &hub->transfers[d->head];
    // Too small a buffer keeps the request queued for a caller that can take it.
    if (t->data_len > out_len - DEV_URB_BUF_PREFIX)
        return HUB_E_TOO_SMALL;
    urb_put_le32(out + 4, t->data_len);
    if (t->data) {
        copy_bytes(out + DEV_URB_BUF_PREFIX, t->data, t->data_len);
    } else {
        // A lent payload: the message is made here, in the caller's buffer.
        const uint32_t payload_len = t->data_len - URB_HEADER_SIZE;
        // Code and flags are 0 in a request; the answer brings its own.
        urb_header_pack(out + DEV_URB_BUF_PREFIX,
                        URB_HEADER{URB_TAG, 0, 0, t->urb_id, t->pipe, t->xfer_len, payload_len});
        if (payload_len)
            copy_bytes(out + DEV_URB_BUF_PREFIX + URB_HEADER_SIZE, t->lent, payload_len);
        // The host's payload buffer is not read again after this point.
        t->lent = nullptr;
    }
    *returned = DEV_URB_BUF_PREFIX + t->data_len;
    d->head = t->next;
    if (d->head == HUB_NONE)
        d->tail = HUB_NONE;
    d->queued--;
    t->next = HUB_NONE;
    t->state = HUB_XFER_OUTSTANDING;
    // This also sets data_len to 0, so it has to come after the length has been used for the copy
    // and for the returned size.
    drop_data(hub, t);
    hub->stats.requests_fetched++;
    update_event(hub, d);
    return HUB_OK;
}

// Takes the device side's answer and stores it for the host. The lengths are checked against each
// other and against the buffer before the payload is used.
int do_complete_urb(Hub* hub, const uint8_t* buf, uint32_t len)
{
    if (len < DEV_URB_BUF_PREFIX + URB_HEADER_SIZE)
        return malformed(hub);
    uint32_t handle = urb_get_le32(buf);
    uint32_t length = urb_get_le32(buf + 4);
    // The record may be followed by spare bytes, but its stated length must cover a header and fit
    // in the buffer. The test on payload_len below then keeps the payload within that length.
    if (length < URB_HEADER_SIZE || length > len - DEV_URB_BUF_PREFIX)
        return malformed(hub);
    const uint8_t* msg = buf + DEV_URB_BUF_PREFIX;
    URB_HEADER h = urb_header_unpack(msg);
    if (h.tag != URB_TAG || h.payload_len != length - URB_HEADER_SIZE)
        return malformed(hub);
    if (int r = refuse(hub, HUB_FAIL_COMPLETE_URB))
        return r;
    if (!find_device(hub, handle))
        return HUB_E_NO_DEVICE;
    HubTransfer* t = find_transfer(hub, h.urb_id);
    // Completions of nothing are normal: urb_id 0 answers, a second answer
    // to an early-completed request, a request the host has given up.
    if (!t || t->dev_handle != handle || t->state != HUB_XFER_OUTSTANDING) {
        hub->stats.dropped_completions++;
        return HUB_OK;
    }
    hub->stats.completions++;
    // With room for 512 bytes and a payload of 600, 512 are copied while data_len becomes 600,
    // which lets the host see that the answer was cut. The data pointer stays null, as the bytes
    // are in the host's buffer.
    if (t->into) {
        // Straight into the host's buffer; what does not fit is counted.
        const uint32_t n = h.payload_len < t->into_cap ? h.payload_len : t->into_cap;
        if (n)
            copy_bytes(t->into, msg + URB_HEADER_SIZE, n);
        t->xfer_len = h.xfer_len;
        finish(hub, t, h.code);
        t->flags = h.flags;
        t->data_len = h.payload_len;
        return HUB_OK;
    }
    uint8_t* copy = nullptr;
    if (h.payload_len) {
        copy = static_cast<uint8_t*>(hub->ops.alloc(hub->ops.ctx, h.payload_len));
        // The transfer is still finished, as an error, so that the host does not wait for an
        // answer that cannot be stored.
        if (!copy) {
            t->xfer_len = 0;
            finish(hub, t, URB_STATUS_ERROR);
            return HUB_E_NO_MEMORY;
        }
        copy_bytes(copy, msg + URB_HEADER_SIZE, h.payload_len);
    }
    t->xfer_len = h.xfer_len;
    // finish comes before the copy is attached, because it releases whatever data the transfer
    // holds.
    finish(hub, t, h.code);
    t->flags = h.flags;
    t->data = copy;
    t->data_len = h.payload_len;
    return HUB_OK;
}

} // namespace

// Wipes the whole hub, including faults, counters and the handle and id sequences, without
// releasing anything. A hub in use goes through hub_reset instead.
void hub_init(Hub* hub, const HubOps* ops)
{
    zero_bytes(hub, sizeof *hub);
    hub->ops = *ops;
    for (HubDevice& d : hub->devices)
        d.head = d.tail = HUB_NONE;
    for (HubTransfer& t : hub->transfers)
        t.next = HUB_NONE;
}

// Removing the devices first completes their waiting requests, with the completed hook called for
// each; then all transfers are freed, including answers not yet collected.
void hub_reset(Hub* hub)
{
    for (HubDevice& d : hub->devices)
        if (d.handle)
            remove_device(hub, &d);
    for (HubTransfer& t : hub->transfers)
        if (t.state != HUB_XFER_FREE)
            free_transfer(hub, &t);
    // A copy on the stack is needed because hub_init zeroes the hub, and hub->ops with it, before
    // it reads the ops.
    HubOps ops = hub->ops;
    hub_init(hub, &ops);
}

// A device takes its up_delay_ms when it is plugged in, so a change reaches only later devices.
// The fail mask and the unplug settings are read at each request.
void hub_configure(Hub* hub, const HubFaults* faults)
{
    hub->faults = *faults;
}

void hub_get_stats(Hub* hub, HubStats* out)
{
    *out = hub->stats;
}

// The single entry for the device side. returned stays 0 unless a handler has output to report.
int hub_request(Hub* hub, uintptr_t owner, uint32_t code, const void* in, uint32_t in_len, void* out,
                uint32_t out_len, uint32_t* returned, uint32_t now, uintptr_t event)
{
    *returned = 0;
    advance(hub, now);
    const uint8_t* i = static_cast<const uint8_t*>(in);
    uint8_t* o = static_cast<uint8_t*>(out);
    // A null buffer counts as empty, so the length checks in the handlers reject it before it is
    // read or written.
    if (!i)
        in_len = 0;
    if (!o)
        out_len = 0;
    switch (code) {
    case DEV_IOCTL_PLUGIN:
        return do_plugin(hub, owner, i, in_len, o, out_len, returned, now, event);
    case DEV_IOCTL_UNPLUG:
        return do_unplug(hub, i, in_len, now, false);
    case DEV_IOCTL_FORCE_UNPLUG:
        return do_unplug(hub, i, in_len, now, true);
    case DEV_IOCTL_QUERY:
        return do_query(hub, i, in_len, o, out_len, returned);
    case DEV_IOCTL_GET_URB:
        return do_get_urb(hub, i, in_len, o, out_len, returned);
    case DEV_IOCTL_COMPLETE_URB:
        // Direct input: the record is the buffer that the driver reads.
        return do_complete_urb(hub, o, out_len);
    default:
        return HUB_E_INVALID;
    }
}

// Removes the owner's devices at once, whatever the unplug faults say, then cancels the requests
// this owner submitted to any device. Requests from other owners on the removed devices stay,
// completed as dropped, for those owners to collect.
void hub_close_owner(Hub* hub, uintptr_t owner, uint32_t now)
{
    advance(hub, now);
    for (HubDevice& d : hub->devices)
        if (d.handle && d.owner == owner)
            remove_device(hub, &d);
    for (HubTransfer& t : hub->transfers)
        if (t.state != HUB_XFER_FREE && t.owner == owner)
            hub_host_cancel(hub, t.urb_id, now);
}

// Returns the number of entries written, which stops at max, so a full array may not show all
// devices.
uint32_t hub_host_devices(Hub* hub, HubDeviceInfo* out, uint32_t max, uint32_t now)
{
    advance(hub, now);
    uint32_t count = 0;
    for (HubDevice& d : hub->devices) {
        if (!d.handle || count == max)
            continue;
        const DEV_PLUGIN_INFO* r = reinterpret_cast<const DEV_PLUGIN_INFO*>(d.record);
        HubDeviceInfo& info = out[count++];
        zero_bytes(&info, sizeof info);
        info.dev_handle = d.handle;
        query_state(&d, &info.state, &info.substate);
        info.deviceID = r->deviceID;
        info.idVendor = r->idVendor;
        info.idProduct = r->idProduct;
        info.bcdUSB = r->bcdUSB;
        info.bcdDevice = r->bcdDevice;
        info.bClass = r->bClass;
        info.bSubClass = r->bSubClass;
        info.bProtocol = r->bProtocol;
        info.interfaceCount = uint8_t(r->interfaceCount);
        info.queued = d.queued;
        for (HubTransfer& t : hub->transfers)
            if (t.dev_handle == d.handle && t.state == HUB_XFER_OUTSTANDING)
                info.outstanding++;
    }
    return count;
}

namespace {

// Checks the request, takes a free transfer and appends it to the device's queue. With lend set
// the payload is only pointed to, and do_get_urb builds the message later; otherwise the message
// is built here in allocated memory.
int submit(Hub* hub, uintptr_t owner, uint32_t dev_handle, uint32_t pipe, uint32_t xfer_len,
           const void* payload, uint32_t payload_len, bool lend, void* into, uint32_t cap, uint32_t now,
           uint32_t* urb_id)
{
    *urb_id = 0;
    advance(hub, now);
    if (payload_len > URB_PAYLOAD_MAX || (payload_len && !payload))
        return malformed(hub);
    // A control request has to carry at least the padding and the setup packet.
    if (urb_pipe_type(pipe) == URB_PIPE_CONTROL && payload_len < URB_CONTROL_PAD + URB_SETUP_SIZE)
        return malformed(hub);
    HubDevice* d = find_device(hub, dev_handle);
    if (!d || d->unplug_requested)
        return HUB_E_NO_DEVICE;
    HubTransfer* t = nullptr;
    for (HubTransfer& c : hub->transfers)
        if (c.state == HUB_XFER_FREE) {
            t = &c;
            break;
        }
    if (!t)
        return HUB_E_FULL;
    uint32_t len = URB_HEADER_SIZE + payload_len;
    uint8_t* msg = nullptr;
    // Allocation comes before an id is used or the slot is filled, so a failure leaves nothing to
    // undo.
    if (!lend) {
        msg = static_cast<uint8_t*>(hub->ops.alloc(hub->ops.ctx, len));
        if (!msg)
            return HUB_E_NO_MEMORY;
    }

    // Ids run on and skip 0 and any still in use, so a late answer to a
    // forgotten request never completes a new one.
    do {
        hub->next_urb_id++;
    } while (hub->next_urb_id == 0 || find_transfer(hub, hub->next_urb_id));

    if (msg) {
        urb_header_pack(msg, URB_HEADER{URB_TAG, 0, 0, hub->next_urb_id, pipe, xfer_len, payload_len});
        if (payload_len)
            copy_bytes(msg + URB_HEADER_SIZE, payload, payload_len);
    }

    zero_bytes(t, sizeof *t);
    t->state = HUB_XFER_QUEUED;
    t->next = HUB_NONE;
    t->urb_id = hub->next_urb_id;
    t->dev_handle = dev_handle;
    t->owner = owner;
    t->xfer_len = xfer_len;
    t->data = msg;
    // The header is counted for a lent payload too, so do_get_urb can check the caller's buffer in
    // the same way for both kinds.
    t->data_len = len;
    t->pipe = pipe;
    if (lend) {
        t->lent = static_cast<const uint8_t*>(payload);
        t->into = static_cast<uint8_t*>(into);
        t->into_cap = into ? cap : 0;
    }
    hub->stats.transfers++;

    uint16_t idx = index_of(hub, t);
    // An empty queue has its tail at HUB_NONE; the new entry then becomes the head as well.
    if (d->tail == HUB_NONE)
        d->head = idx;
    else
        hub->transfers[d->tail].next = idx;
    d->tail = idx;
    d->queued++;
    update_event(hub, d);
    *urb_id = t->urb_id;
    return HUB_OK;
}

} // namespace

// The payload is copied, so the caller may reuse its buffer as soon as this returns.
int hub_host_submit(Hub* hub, uintptr_t owner, uint32_t dev_handle, uint32_t pipe, uint32_t xfer_len,
                    const void* payload, uint32_t payload_len, uint32_t now, uint32_t* urb_id)
{
    return submit(hub, owner, dev_handle, pipe, xfer_len, payload, payload_len, false, nullptr, 0, now,
                  urb_id);
}

// The payload must stay valid until the request is fetched, finished or cancelled, and the into
// buffer for as long as the transfer exists, since hub_host_result may read from it. With into
// null, the answer is kept in allocated memory.
int hub_host_submit_lent(Hub* hub, uintptr_t owner, uint32_t dev_handle, uint32_t pipe, uint32_t xfer_len,
                         const void* payload, uint32_t payload_len, void* into, uint32_t cap, uint32_t now,
                         uint32_t* urb_id)
{
    return submit(hub, owner, dev_handle, pipe, xfer_len, payload, payload_len, true, into, cap, now, urb_id);
}

// Reports an answer and copies as much of it as fits. While the request is pending nothing is
// copied and release has no effect. A null data pointer with release at 0 just asks for the
// length, and the answer can be fetched by a second call.
int hub_host_result(Hub* hub, uint32_t urb_id, HubResult* result, void* data, uint32_t cap, int release,
                    uint32_t now)
{
    advance(hub, now);
    zero_bytes(result, sizeof *result);
    HubTransfer* t = find_transfer(hub, urb_id);
    if (!t)
        return HUB_E_UNKNOWN;
    if (t->state != HUB_XFER_DONE) {
        result->status = HUB_PENDING;
        return HUB_PENDING;
    }
    result->status = HUB_OK;
    result->code = t->code;
    result->flags = t->flags;
    result->xfer_len = t->xfer_len;
    result->payload_len = t->data_len;
    uint32_t n = t->data_len < cap ? t->data_len : cap;
    if (t->into) {
        // Completed into the buffer named at submit already.
        n = t->data_len < t->into_cap ? t->data_len : t->into_cap;
        // The smallest of three limits: a payload of 600, an into buffer of 512 and a cap of 256
        // give 256.
        n = n < cap ? n : cap;
        if (n && data && data != t->into)
            copy_bytes(data, t->into, n);
    } else if (n && data) {
        copy_bytes(data, t->data, n);
    }
    result->copied = data ? n : 0;
    // After this the id is unknown, and asking for it again gives HUB_E_UNKNOWN.
    if (release)
        free_transfer(hub, t);
    return HUB_OK;
}

// An id that is 0, released or cancelled counts as settled, so a waiter does not wait for it
// forever. The hub is const and the clock is not advanced, so a removal that has fallen due shows
// only after another call has applied it.
bool hub_host_settled(const Hub* hub, uint32_t urb_id)
{
    if (urb_id == 0)
        return true;
    for (const HubTransfer& t : hub->transfers)
        if (t.state != HUB_XFER_FREE && t.urb_id == urb_id)
            return t.state == HUB_XFER_DONE;
    return true;
}

// Forgets a request in whatever state it is, without calling the completed hook. If the device
// side already has it, its later answer finds no such id and is counted as dropped.
int hub_host_cancel(Hub* hub, uint32_t urb_id, uint32_t now)
{
    advance(hub, now);
    HubTransfer* t = find_transfer(hub, urb_id);
    if (!t)
        return HUB_E_UNKNOWN;
    // A queued transfer has to leave the list before its slot is zeroed, or the queue would lead
    // into a free slot. The event is updated in case this was the last one waiting.
    if (t->state == HUB_XFER_QUEUED) {
        HubDevice* d = find_device(hub, t->dev_handle);
        if (d) {
            unlink_queued(hub, d, t);
            update_event(hub, d);
        }
    }
    free_transfer(hub, t);
    return HUB_OK;
}

} // namespace softhub
