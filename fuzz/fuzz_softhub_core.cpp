// Drives one test hub core with an arbitrary sequence of driver requests
// (any code, any input and output sizes, overlapping or missing buffers) and
// host-side calls, and checks the core's tables after every step. In the
// kernel driver the same core answers user-mode callers, so nothing they
// send may make it touch bytes outside their buffers or its own tables.
//
// Input: steps until the bytes run out. Each step starts with an op byte:
//   0 request:  flags, code index, in_len (le16), out_len (le16), in_len bytes
//   1 submit:   device index, owner, pipe (le32), xfer_len (le32), len (le16), payload
//   2 result:   transfer index, cap (le16), release
//   3 cancel:   transfer index
//   4 close:    owner
//   5 devices:  max
//   6 faults:   five le32 words (HubFaults), delays folded to small values
//   7 time:     delta (le16)
//   8 alloc:    number of allocations to fail from now on
//   9 reset
//  10 burst:    kind, count: count plug-ins of a valid record (kind even,
//               1 + kind / 2 % 32 interfaces) or count empty bulk requests
//               to one device (kind odd), to fill the tables
// Request flags: bit 0 puts a known device handle at offset 0; bit 1 a known
// urb_id into a completion's header; bit 2 makes a plug-in record's count
// match its size; bit 3 makes a completion's lengths consistent; bit 4 one
// buffer for in and out (as buffered requests have); bit 5 no input buffer;
// bit 6 no output buffer; bit 7 no event with a plug-in. The bytes after the
// flags choose the handle, urb_id and owner. Code index 6 reads any code
// as a le32 word.
#include "softhub/core/softhub_core.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

using namespace softhub;

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

struct Reader {
    const uint8_t* p;
    size_t n;
    bool more() const { return n > 0; }
    uint8_t u8()
    {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
    uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
};

// The backend: tracks every allocation and event the core holds.
struct Backend {
    std::map<void*, uint32_t> allocs;
    std::map<uintptr_t, int> events; // held by the hub: last signalled state
    uint32_t fail_allocs = 0;
    uint32_t completions = 0;
};

void* b_alloc(void* ctx, uint32_t size)
{
    auto* b = static_cast<Backend*>(ctx);
    check(size > 0, "zero-sized allocation");
    if (b->fail_allocs) {
        b->fail_allocs--;
        return nullptr;
    }
    void* p = std::malloc(size);
    b->allocs[p] = size;
    return p;
}

void b_release(void* ctx, void* p)
{
    auto* b = static_cast<Backend*>(ctx);
    check(b->allocs.erase(p) == 1, "release of memory not allocated");
    std::free(p);
}

void b_set_event(void* ctx, uintptr_t event, int signalled)
{
    auto* b = static_cast<Backend*>(ctx);
    auto it = b->events.find(event);
    check(it != b->events.end(), "event set that the hub does not hold");
    it->second = signalled;
}

void b_release_event(void* ctx, uintptr_t event)
{
    auto* b = static_cast<Backend*>(ctx);
    check(b->events.erase(event) == 1, "event released twice or never held");
}

void b_completed(void* ctx)
{
    static_cast<Backend*>(ctx)->completions++;
}

const uint32_t kCodes[] = {DEV_IOCTL_PLUGIN,       DEV_IOCTL_UNPLUG, DEV_IOCTL_GET_URB,
                           DEV_IOCTL_COMPLETE_URB, DEV_IOCTL_QUERY,  DEV_IOCTL_FORCE_UNPLUG};

void check_hub(Hub* hub, Backend* b, uint32_t now)
{
    uint32_t devices = 0, busy = 0, queued_total = 0, queued_seen = 0, with_data = 0;
    std::set<uint32_t> ids;
    for (const HubTransfer& t : hub->transfers) {
        if (t.state == HUB_XFER_FREE) {
            check(t.data == nullptr && t.next == HUB_NONE, "free slot keeps data or a link");
            continue;
        }
        check(t.state <= HUB_XFER_DONE, "transfer state out of range");
        check(t.urb_id != 0 && ids.insert(t.urb_id).second, "urb_id 0 or in use twice");
        busy++;
        check((t.data != nullptr) == (t.data_len != 0), "data and its length disagree");
        if (t.data) {
            auto it = b->allocs.find(t.data);
            check(it != b->allocs.end() && it->second >= t.data_len, "data outside its allocation");
            with_data++;
        }
        if (t.state == HUB_XFER_QUEUED) {
            queued_total++;
            check(t.data_len >= URB_HEADER_SIZE, "queued request without its header");
        }
        if (t.state == HUB_XFER_OUTSTANDING)
            check(t.data == nullptr, "outstanding request keeps its message");
    }
    check(busy == hub->stats.transfers, "transfer count");
    check(with_data == b->allocs.size(), "allocations not accounted for");

    for (const HubDevice& d : hub->devices) {
        if (!d.handle) {
            check(d.event == 0 && d.head == HUB_NONE && d.queued == 0, "free device slot not empty");
            continue;
        }
        devices++;
        check(d.record_len >= dev_plugin_info_size(1) && d.record_len <= HUB_MAX_RECORD, "record length");
        uint32_t n = 0;
        uint16_t last = HUB_NONE;
        for (uint16_t i = d.head; i != HUB_NONE; i = hub->transfers[i].next) {
            check(i < HUB_MAX_TRANSFERS && n < HUB_MAX_TRANSFERS, "queue link out of the table or a loop");
            const HubTransfer& t = hub->transfers[i];
            check(t.state == HUB_XFER_QUEUED && t.dev_handle == d.handle, "queue holds a foreign transfer");
            last = i;
            n++;
        }
        check(n == d.queued && last == d.tail, "queue count or tail");
        queued_seen += n;
        if (d.event) {
            auto it = b->events.find(d.event);
            check(it != b->events.end(), "device holds a released event");
            check(it->second == int(d.queued > 0) && d.event_on == it->second, "event disagrees with queue");
        }
    }
    check(devices == hub->stats.devices, "device count");
    check(queued_seen == queued_total, "queued transfer outside every queue");

    HubDeviceInfo info[HUB_MAX_DEVICES + 1];
    uint32_t listed = hub_host_devices(hub, info, HUB_MAX_DEVICES + 1, now);
    check(listed == hub->stats.devices, "host device list");
}

uint32_t pick_handle(Hub* hub, uint8_t sel)
{
    if (sel == 0xFF)
        return sel * 0x01010101u; // never valid
    uint32_t live[HUB_MAX_DEVICES], n = 0;
    for (const HubDevice& d : hub->devices)
        if (d.handle)
            live[n++] = d.handle;
    if (!n || (sel & 0x80))
        return (uint32_t(sel) << 8) | (sel & 0x1F); // stale or made up
    return live[sel % n];
}

uint32_t pick_urb(Hub* hub, const std::vector<uint32_t>& seen, uint8_t sel)
{
    if (sel & 0x80 && !seen.empty())
        return seen[sel % seen.size()]; // possibly forgotten
    uint32_t live[HUB_MAX_TRANSFERS], n = 0;
    for (const HubTransfer& t : hub->transfers)
        if (t.state != HUB_XFER_FREE)
            live[n++] = t.urb_id;
    return n ? live[sel % n] : sel;
}

// A buffer of exactly n bytes, so ASan sees a byte past its end.
std::unique_ptr<uint8_t[]> exact(uint32_t n)
{
    return std::unique_ptr<uint8_t[]>(new uint8_t[n ? n : 1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Backend b;
    HubOps ops{&b, b_alloc, b_release, b_set_event, b_release_event, b_completed};
    auto hub = std::make_unique<Hub>();
    hub_init(hub.get(), &ops);
    Reader r{data, size};
    uint32_t now = 0;
    uintptr_t next_event = 1;
    std::vector<uint32_t> urbs; // every urb_id handed out

    for (int steps = 0; r.more() && steps < 4096; ++steps) {
        uint8_t op = r.u8() % 11;
        switch (op) {
        case 0: {
            uint8_t flags = r.u8();
            uint8_t code_sel = r.u8() % 7;
            uint32_t code = code_sel < 6 ? kCodes[code_sel] : r.u32();
            uint8_t handle_sel = r.u8(), urb_sel = r.u8();
            uintptr_t owner = 1 + (r.u8() & 3);
            uint32_t in_len = r.u16();
            uint32_t out_len = r.u16();
            std::vector<uint8_t> blob;
            blob.reserve(size_t(in_len) + 1); // data() never null, even when empty
            while (blob.size() < in_len && r.more())
                blob.push_back(r.u8());
            in_len = uint32_t(blob.size());
            if ((flags & 4) && code == DEV_IOCTL_PLUGIN && in_len >= DEV_PLUGIN_INFO_FIXED) {
                uint32_t n = (in_len - DEV_PLUGIN_INFO_FIXED) / 5;
                in_len = dev_plugin_info_size(n);
                urb_put_le32(blob.data() + offsetof(DEV_PLUGIN_INFO, interfaceCount), n);
            }
            if ((flags & 8) && code == DEV_IOCTL_COMPLETE_URB)
                out_len = in_len;
            bool shared = flags & 16;
            uint32_t in_size = shared ? (in_len > out_len ? in_len : out_len) : in_len;
            auto in = exact(in_size);
            std::memset(in.get(), 0, in_size);
            std::memcpy(in.get(), blob.data(), in_len);
            auto out_own = exact(out_len);
            uint8_t* out = shared ? in.get() : out_own.get();
            if (!shared) {
                std::memset(out, 0, out_len);
                std::memcpy(out, blob.data(), in_len < out_len ? in_len : out_len);
            }
            uint32_t handle = pick_handle(hub.get(), handle_sel);
            if (flags & 1) {
                if (in_len >= 4)
                    urb_put_le32(in.get(), handle);
                if (out_len >= 4)
                    urb_put_le32(out, handle);
            }
            if ((flags & 8) && code == DEV_IOCTL_COMPLETE_URB &&
                out_len >= DEV_URB_BUF_PREFIX + URB_HEADER_SIZE) {
                uint8_t* msg = out + DEV_URB_BUF_PREFIX;
                urb_put_le32(out + 4, out_len - DEV_URB_BUF_PREFIX);
                msg[0] = uint8_t(URB_TAG >> 8);
                msg[1] = uint8_t(URB_TAG);
                urb_put_be32(msg + URB_OFF_PAYLOAD_LEN, out_len - DEV_URB_BUF_PREFIX - URB_HEADER_SIZE);
            }
            if ((flags & 2) && code == DEV_IOCTL_COMPLETE_URB &&
                out_len >= DEV_URB_BUF_PREFIX + URB_HEADER_SIZE)
                urb_put_le32(out + DEV_URB_BUF_PREFIX + URB_OFF_URB_ID, pick_urb(hub.get(), urbs, urb_sel));
            const void* in_arg = (flags & 32) ? nullptr : in.get();
            void* out_arg = (flags & 64) ? nullptr : out;
            uintptr_t event = 0;
            if (code == DEV_IOCTL_PLUGIN && !(flags & 128)) {
                event = next_event++;
                b.events[event] = 1; // the caller's event may come signalled
            }
            uint32_t devices_before = hub->stats.devices;
            uint32_t returned = 0xDEADBEEF;
            int rc =
                hub_request(hub.get(), owner, code, in_arg, in_len, out_arg, out_len, &returned, now, event);
            check(rc <= HUB_OK && rc >= HUB_E_TIMEOUT, "request result out of range");
            check(rc == HUB_OK ? returned <= out_len : returned == 0, "bytes returned");
            if (code == DEV_IOCTL_PLUGIN) {
                if (rc == HUB_OK) {
                    check(returned == in_len && urb_get_le32(out) != 0, "plug-in answer");
                    check(hub->stats.devices == devices_before + 1, "plug-in count");
                } else if (event) {
                    // Not kept: the caller lets go of it.
                    b.events.erase(event);
                }
            }
            if (code == DEV_IOCTL_GET_URB && rc == HUB_OK)
                check(returned == DEV_URB_BUF_PREFIX + urb_get_le32(out + 4), "fetched length");
            break;
        }
        case 1: {
            uint32_t handle = pick_handle(hub.get(), r.u8());
            uintptr_t owner = 1 + (r.u8() & 3);
            uint32_t pipe = r.u32();
            uint32_t xfer_len = r.u32();
            uint32_t len = r.u16();
            std::vector<uint8_t> payload;
            payload.reserve(size_t(len) + 1);
            while (payload.size() < len && r.more())
                payload.push_back(r.u8());
            auto copy = exact(uint32_t(payload.size()));
            std::memcpy(copy.get(), payload.data(), payload.size());
            uint32_t id = 0;
            int rc =
                hub_host_submit(hub.get(), owner, handle, pipe, xfer_len,
                                payload.empty() ? nullptr : copy.get(), uint32_t(payload.size()), now, &id);
            check((rc == HUB_OK) == (id != 0), "submit result and urb_id");
            if (id)
                urbs.push_back(id);
            break;
        }
        case 2: {
            uint32_t id = pick_urb(hub.get(), urbs, r.u8());
            uint32_t cap = r.u16();
            int release = r.u8() & 1;
            auto buf = exact(cap);
            HubResult res;
            int rc = hub_host_result(hub.get(), id, &res, cap ? buf.get() : nullptr, cap, release, now);
            if (rc == HUB_OK)
                check(res.copied <= cap && res.copied <= res.payload_len, "result copy");
            break;
        }
        case 3:
            hub_host_cancel(hub.get(), pick_urb(hub.get(), urbs, r.u8()), now);
            break;
        case 4:
            hub_close_owner(hub.get(), 1 + (r.u8() & 3), now);
            break;
        case 5: {
            uint32_t max = r.u8() % (HUB_MAX_DEVICES + 2);
            auto list = std::make_unique<HubDeviceInfo[]>(max ? max : 1);
            uint32_t n = hub_host_devices(hub.get(), max ? list.get() : nullptr, max, now);
            check(n <= max, "device list beyond its room");
            break;
        }
        case 6: {
            HubFaults f;
            f.up_delay_ms = r.u32();
            f.gone_delay_ms = r.u32();
            f.unplug_mode = r.u32() % 4;
            f.rewrite_interfaces = r.u32() & 1;
            f.fail_mask = r.u32();
            // Keep most delays reachable by the time steps.
            if (f.up_delay_ms != HUB_NEVER)
                f.up_delay_ms &= 0x3FF;
            if (f.gone_delay_ms != HUB_NEVER)
                f.gone_delay_ms &= 0x3FF;
            hub_configure(hub.get(), &f);
            break;
        }
        case 7:
            now += r.u16();
            break;
        case 8:
            b.fail_allocs = r.u8() % 4;
            break;
        case 9:
            hub_reset(hub.get());
            break;
        case 10: {
            uint8_t kind = r.u8();
            uint32_t count = r.u8();
            uint32_t handle = pick_handle(hub.get(), kind);
            for (uint32_t k = 0; k < count; ++k) {
                if (kind & 1) {
                    uint32_t id = 0;
                    hub_host_submit(hub.get(), 1, handle, urb_pipe(URB_PIPE_BULK, 1, false), 0, nullptr, 0,
                                    now, &id);
                    if (id)
                        urbs.push_back(id);
                    continue;
                }
                uint32_t n = 1 + (kind >> 1) % HUB_MAX_INTERFACES;
                uint32_t len = dev_plugin_info_size(n);
                auto rec = exact(len);
                std::memset(rec.get(), 0, len);
                urb_put_le32(rec.get() + offsetof(DEV_PLUGIN_INFO, interfaceCount), n);
                uintptr_t event = next_event++;
                b.events[event] = 1;
                uint32_t returned = 0;
                if (hub_request(hub.get(), 1, DEV_IOCTL_PLUGIN, rec.get(), len, rec.get(), len, &returned,
                                now, event) != HUB_OK)
                    b.events.erase(event);
            }
            break;
        }
        }
        check_hub(hub.get(), &b, now);
    }

    hub_reset(hub.get());
    check(b.allocs.empty(), "memory held after a reset");
    check(b.events.empty(), "events held after a reset");
    check(hub->stats.devices == 0 && hub->stats.transfers == 0, "counts after a reset");
    return 0;
}
