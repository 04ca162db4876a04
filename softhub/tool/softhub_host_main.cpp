// softhub-host: the test hub's host side from the command line, for the
// demo and end-to-end tests (Windows, with softhub.sys running).
//
//   softhub-host list
//   softhub-host wait-device [TIMEOUT_MS]     first device that is up: its handle
//   softhub-host enum HANDLE|first [TIMEOUT_MS]
//   softhub-host control HANDLE bmRequestType bRequest wValue wIndex wLength [HEX]
//   softhub-host bulk HANDLE ENDPOINT LENGTH|HEX   (IN endpoints read LENGTH)
//   softhub-host disk-write HANDLE|first FILE  writes FILE from block 0 of a
//                                              mass-storage device
//   softhub-host disk-read HANDLE|first FILE BYTES  reads BYTES from block 0
//   softhub-host play HANDLE|first MS [IN_FLIGHT]  plays MS of 48 kHz stereo
//                                              sound on an audio device
//   softhub-host stats | reset
//
// Numbers take C notation (0x...). Exit code 0 on success, 1 on failure,
// 2 on bad usage.
#include "softhub/host/softhub_host.h"
#include "softhub/tool/msc_disk.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace softhub;

namespace {

// Also the fixed limit for control, bulk and opening a disk, which take no timeout argument.
constexpr uint32_t DEFAULT_TIMEOUT_MS = 5000;

// Base 0 lets the prefix choose the notation: "0x10" is 16, "010" is 8, "10" is 10. The whole
// string must be used up, and an empty one is refused by the test of *s, since strtoul alone would
// give 0 for it. *out is written only on success, so a default set by the caller survives a
// failure.
bool number(const char* s, uint32_t* out)
{
    char* end = nullptr;
    unsigned long v = std::strtoul(s, &end, 0);
    if (!*s || *end)
        return false;
    *out = uint32_t(v);
    return true;
}

// Appends one byte for each pair of digits: "0a1F" adds 0x0a and 0x1f. An odd number of digits is
// refused before anything is added, but a bad pair further on leaves the earlier bytes in *out, so
// callers drop the vector on false.
bool hex_bytes(const char* s, std::vector<uint8_t>* out)
{
    size_t n = std::strlen(s);
    if (n % 2)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        // The terminator holds strtoul to these two digits; without it the rest of the string
        // would be read as one number.
        char pair[3] = {s[i], s[i + 1], 0};
        char* end = nullptr;
        unsigned long v = std::strtoul(pair, &end, 16);
        if (*end)
            return false;
        out->push_back(uint8_t(v));
    }
    return true;
}

void print_hex(const uint8_t* p, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        std::printf("%02x", p[i]);
    std::printf("\n");
}

// Takes the first device in the hub's order whose state is up; 1 when there is one, else 0 with
// *handle untouched. A negative count from host_devices skips the loop and so reads as no device
// up.
int first_up(Host* host, uint32_t* handle)
{
    HubDeviceInfo list[HUB_MAX_DEVICES];
    int n = host_devices(host, list, HUB_MAX_DEVICES);
    for (int i = 0; i < n; ++i)
        if (list[i].state == DEV_STATE_UP) {
            *handle = list[i].dev_handle;
            return 1;
        }
    return 0;
}

// "first" looks at the hub once and does not wait for a device. A number is only parsed here;
// whether the hub knows such a handle shows in the call that uses it.
bool device_arg(Host* host, const char* s, uint32_t* handle)
{
    if (std::strcmp(s, "first") == 0)
        return first_up(host, handle) == 1;
    return number(s, handle);
}

int cmd_list(Host* host, int, char**)
{
    HubDeviceInfo list[HUB_MAX_DEVICES];
    int n = host_devices(host, list, HUB_MAX_DEVICES);
    if (n < 0)
        return 1;
    for (int i = 0; i < n; ++i) {
        const HubDeviceInfo& d = list[i];
        std::printf("0x%08x state=%u/%u %04x:%04x class=%02x interfaces=%u queued=%u outstanding=%u\n",
                    d.dev_handle, d.state, d.substate, d.idVendor, d.idProduct, d.bClass, d.interfaceCount,
                    d.queued, d.outstanding);
    }
    return 0;
}

int cmd_wait_device(Host* host, int argc, char** argv)
{
    uint32_t timeout = DEFAULT_TIMEOUT_MS;
    if (argc > 0 && !number(argv[0], &timeout))
        return 2;
    // The 64-bit tick count does not wrap in practice, so a plain comparison with the deadline is
    // enough.
    ULONGLONG deadline = GetTickCount64() + timeout;
    uint32_t handle = 0;
    // The look comes before the clock test, so a timeout of 0 still checks once. The 50 ms sleep
    // means the command can run over its limit by about that much.
    while (!first_up(host, &handle)) {
        if (GetTickCount64() >= deadline) {
            std::fprintf(stderr, "softhub-host: no device up\n");
            return 1;
        }
        Sleep(50);
    }
    // Standard output gets the handle alone, in a form that number() reads back, so a script can
    // pass it straight to the other commands.
    std::printf("0x%08x\n", handle);
    return 0;
}

int cmd_enum(Host* host, int argc, char** argv)
{
    uint32_t handle = 0, timeout = DEFAULT_TIMEOUT_MS;
    if (argc < 1 || !device_arg(host, argv[0], &handle) || (argc > 1 && !number(argv[1], &timeout)))
        return 2;
    UsbEnumeration e;
    int rc = host_enumerate(host, handle, timeout, &e);
    if (rc != HUB_OK) {
        std::fprintf(stderr, "softhub-host: enumeration failed (%d)\n", rc);
        return 1;
    }
    std::printf("device %04x:%04x configuration %u\n", e.idVendor, e.idProduct, e.configuration_value);
    for (const UsbInterface& itf : e.interfaces) {
        std::printf("interface %u alt %u class %02x/%02x/%02x\n", itf.number, itf.alternate, itf.cls,
                    itf.subclass, itf.protocol);
        for (const UsbEndpoint& ep : itf.endpoints)
            std::printf("  endpoint 0x%02x attributes %u max packet %u interval %u\n", ep.address,
                        ep.attributes, ep.max_packet, ep.interval);
    }
    return 0;
}

// Two results decide the exit code: rc says whether the hub carried out the transfer, r.code how
// it ended there. Only HUB_OK together with URB_STATUS_OK gives 0; a transfer that ended with
// another status still has its status, length and copied bytes printed before the 1.
int report(int rc, const HubResult& r, const uint8_t* data)
{
    if (rc != HUB_OK) {
        std::fprintf(stderr, "softhub-host: transfer failed (%d)\n", rc);
        return 1;
    }
    std::printf("status %u length %u\n", r.code, r.xfer_len);
    if (r.copied)
        print_hex(data, r.copied);
    return r.code == URB_STATUS_OK ? 0 : 1;
}

int cmd_control(Host* host, int argc, char** argv)
{
    uint32_t handle, type, request, value, index, length;
    // The variables have no initial values: each is set by its own test in this chain, and the
    // first failing test returns before any is used. wLength is a 16-bit field, hence the bound.
    if (argc < 6 || !device_arg(host, argv[0], &handle) || !number(argv[1], &type) ||
        !number(argv[2], &request) || !number(argv[3], &value) || !number(argv[4], &index) ||
        !number(argv[5], &length) || length > 0xFFFF)
        return 2;
    std::vector<uint8_t> data(length);
    // Bit 7 of bmRequestType clear means host to device: HEX is then required and must come to
    // exactly wLength bytes. For a request such as 0x80, device to host, data stays a zeroed
    // buffer of wLength bytes for the answer.
    if (!(type & 0x80)) {
        std::vector<uint8_t> out;
        if (argc < 7 || !hex_bytes(argv[6], &out) || out.size() != length)
            return 2;
        data = out;
    }
    HubResult r{};
    int rc = host_control(host, handle, uint8_t(type), uint8_t(request), uint16_t(value), uint16_t(index),
                          data.data(), uint16_t(length), DEFAULT_TIMEOUT_MS, &r);
    return report(rc, r, data.data());
}

int cmd_bulk(Host* host, int argc, char** argv)
{
    uint32_t handle, endpoint, length = 0;
    if (argc < 3 || !device_arg(host, argv[0], &handle) || !number(argv[1], &endpoint) || endpoint > 0xFF)
        return 2;
    std::vector<uint8_t> data;
    // The endpoint's direction bit decides what the third argument is: 0x81 with 512 asks for 512
    // bytes, 0x02 with 55534243 sends four. The limit is tested before the resize, so a huge
    // LENGTH allocates nothing.
    if (endpoint & 0x80) {
        if (!number(argv[2], &length) || length > URB_PAYLOAD_MAX)
            return 2;
        data.resize(length);
    } else if (!hex_bytes(argv[2], &data)) {
        return 2;
    }
    HubResult r{};
    int rc = host_bulk(host, handle, uint8_t(endpoint), data.data(), uint32_t(data.size()),
                       DEFAULT_TIMEOUT_MS, &r);
    return report(rc, r, data.data());
}

// One disk command: the device as a disk, the file, a buffer of whole
// blocks, and when the transfers began, for the report.
struct DiskRun {
    MscDisk disk;
    // Closes the file on every way out of a disk command; with no file opened the deleter is not
    // called.
    std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, std::fclose};
    std::vector<uint8_t> buf;
    ULONGLONG started = 0;

    // Rounds up: with 512-byte blocks 512 bytes take 1 block and 513 take (513 + 511) / 512 = 2.
    // Needs the block size that open_disk fills in, as it divides by it.
    uint32_t blocks_for(size_t bytes) const
    {
        return uint32_t((bytes + disk.block_size - 1) / disk.block_size);
    }
};

// Returns the command's exit code, 0 to go on, so callers hand any other value straight back.
// After 0 the disk, the file and the buffer are all ready.
int open_disk(Host* host, const char* dev, const char* path, const char* mode, DiskRun* run)
{
    uint32_t handle = 0;
    if (!device_arg(host, dev, &handle))
        return 2;
    run->file.reset(std::fopen(path, mode));
    if (!run->file) {
        std::fprintf(stderr, "softhub-host: cannot open %s\n", path);
        return 1;
    }
    int rc = msc_open(host, handle, DEFAULT_TIMEOUT_MS, &run->disk);
    if (rc != MSC_OK) {
        std::fprintf(stderr, "softhub-host: not a disk: %s (%d)\n", msc_error_text(rc), rc);
        return 1;
    }
    // The largest whole number of blocks in a chunk: 262144 bytes for 512-byte blocks, 504 * 520 =
    // 262080 for 520-byte ones. msc_open refuses blocks larger than a chunk, so the buffer is
    // never empty.
    run->buf.resize(MSC_MAX_CHUNK / run->disk.block_size * run->disk.block_size);
    // Taken after enumeration, so the reported time covers the transfers and the file access only.
    run->started = GetTickCount64();
    return 0;
}

int disk_failed(const char* verb, uint64_t lba, int rc)
{
    std::fprintf(stderr, "softhub-host: %s at block %llu: %s\n", verb, (unsigned long long)lba,
                 msc_error_text(rc));
    return 1;
}

int disk_done(const DiskRun& run, const char* verb, uint64_t bytes)
{
    const ULONGLONG ms = GetTickCount64() - run.started;
    std::printf("disk %llu blocks of %u bytes: %s %llu bytes in %llu ms\n",
                (unsigned long long)run.disk.blocks, run.disk.block_size, verb, (unsigned long long)bytes,
                (unsigned long long)ms);
    return 0;
}

// Whole chunks of blocks from block 0; the last block of a file is padded
// with zeros.
int cmd_disk_write(Host* host, int argc, char** argv)
{
    DiskRun run;
    if (argc != 2)
        return 2;
    if (int rc = open_disk(host, argv[0], argv[1], "rb", &run))
        return rc;
    uint64_t lba = 0, bytes = 0;
    // fread returns less than the full buffer only at the end of the file or on an error, so every
    // chunk but the last is whole blocks and lba stays in step with the file. It returns 0 in both
    // cases, which is why ferror is asked after the loop.
    while (size_t n = std::fread(run.buf.data(), 1, run.buf.size(), run.file.get())) {
        const uint32_t count = run.blocks_for(n);
        // 1000 bytes with 512-byte blocks make 2 blocks, so 24 bytes are cleared; otherwise they
        // would carry data from the previous chunk. The buffer is whole blocks long, so the
        // padding fits.
        std::memset(run.buf.data() + n, 0, size_t(count) * run.disk.block_size - n);
        // A file longer than the disk fails here with MSC_E_RANGE, at the chunk that would pass
        // the end; the chunks before it are already written.
        if (int rc = msc_write(run.disk, lba, run.buf.data(), count))
            return disk_failed("write", lba, rc);
        lba += count;
        // Counts bytes of the file, without the padding.
        bytes += n;
    }
    if (std::ferror(run.file.get())) {
        std::fprintf(stderr, "softhub-host: cannot read %s\n", argv[1]);
        return 1;
    }
    return disk_done(run, "wrote", bytes);
}

int cmd_disk_read(Host* host, int argc, char** argv)
{
    DiskRun run;
    uint32_t total = 0;
    if (argc != 3 || !number(argv[2], &total))
        return 2;
    if (int rc = open_disk(host, argv[0], argv[1], "wb", &run))
        return rc;
    // Tested before the first transfer, so a request that is too long reads nothing. The product
    // is 64-bit, as blocks is.
    if (total > run.disk.blocks * run.disk.block_size) {
        std::fprintf(stderr, "softhub-host: the disk holds %llu bytes\n",
                     (unsigned long long)(run.disk.blocks * run.disk.block_size));
        return 1;
    }
    uint64_t lba = 0, bytes = 0;
    while (bytes < total) {
        const uint32_t want = uint32_t(std::min<uint64_t>(run.buf.size(), total - bytes));
        // The device gives whole blocks, the file gets only the bytes asked for: for 1000 bytes
        // with 512-byte blocks, 2 blocks are read and 1000 bytes written. Only the last chunk can
        // end inside a block.
        const uint32_t count = run.blocks_for(want);
        if (int rc = msc_read(run.disk, lba, run.buf.data(), count))
            return disk_failed("read", lba, rc);
        if (std::fwrite(run.buf.data(), 1, want, run.file.get()) != want) {
            std::fprintf(stderr, "softhub-host: cannot write %s\n", argv[1]);
            return 1;
        }
        lba += count;
        bytes += want;
    }
    return disk_done(run, "read", bytes);
}

// Plays sound as a player does: interface 1 at alternate 1, isochronous
// writes of 10 ms (10 packets of 48 stereo 16-bit frames) to endpoint 0x01,
// IN_FLIGHT of them queued at any time (a new one as each completes), for
// MS milliseconds, then alternate 0. Prints when the writes completed, as
// the intervals between completions (they follow the clock that completes
// them).
int cmd_play(Host* host, int argc, char** argv)
{
    constexpr uint8_t ENDPOINT = 0x01, STREAM_INTERFACE = 1;
    constexpr uint32_t PACKETS = 10, FRAME_BYTES = 192;
    uint32_t handle = 0, ms = 0, in_flight = 4;
    if (argc < 2 || !device_arg(host, argv[0], &handle) || !number(argv[1], &ms) ||
        (argc > 2 && (!number(argv[2], &in_flight) || in_flight < 1 || in_flight > 64)))
        return 2;
    HubResult r{};
    int rc = host_control(host, handle, 0x01, 11, 1, STREAM_INTERFACE, nullptr, 0, DEFAULT_TIMEOUT_MS, &r);
    if (rc != HUB_OK || r.code != URB_STATUS_OK) {
        std::fprintf(stderr, "softhub-host: SET_INTERFACE 1 failed (%d, status %u)\n", rc, r.code);
        return 1;
    }
    std::vector<uint8_t> payload(urb_iso_request_desc_size(PACKETS) + PACKETS * FRAME_BYTES, 0x11);
    urb_put_be32(payload.data(), PACKETS);
    for (uint32_t i = 0; i < PACKETS; ++i)
        urb_put_be32(payload.data() + 4 + 4 * i, FRAME_BYTES);
    const uint32_t pipe = urb_pipe(URB_PIPE_ISOCHRONOUS, ENDPOINT, false);
    std::vector<uint32_t> queued; // urb_ids, oldest first
    auto submit = [&] {
        uint32_t id = 0;
        if (host_submit(host, handle, pipe, PACKETS * FRAME_BYTES, payload.data(), uint32_t(payload.size()),
                        &id) != HUB_OK)
            return false;
        queued.push_back(id);
        return true;
    };
    LARGE_INTEGER freq, t;
    QueryPerformanceFrequency(&freq);
    auto now_ms = [&] {
        QueryPerformanceCounter(&t);
        return double(t.QuadPart) * 1000.0 / double(freq.QuadPart);
    };
    // A player's streaming thread runs above the rest, as it must to keep
    // its device fed.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    const double start = now_ms();
    std::vector<double> done;
    bool ok = true;
    double last = start, widest = 0; // the widest step between the first writes
    for (uint32_t i = 0; i < in_flight && ok; ++i) {
        ok = submit();
        const double t = now_ms();
        widest = std::max(widest, t - last);
        last = t;
    }
    const double queued_in = now_ms() - start;
    while (ok && !queued.empty()) {
        HubResult c{};
        if (host_wait(host, queued.front(), DEFAULT_TIMEOUT_MS, &c, nullptr, 0) != HUB_OK ||
            c.code != URB_STATUS_OK) {
            std::fprintf(stderr, "softhub-host: write %zu not completed\n", done.size());
            ok = false;
            break;
        }
        queued.erase(queued.begin());
        done.push_back(now_ms());
        if (done.back() - start < ms)
            ok = submit();
    }
    // Stopped whatever happened, so that the device does not go on waiting.
    rc = host_control(host, handle, 0x01, 11, 0, STREAM_INTERFACE, nullptr, 0, DEFAULT_TIMEOUT_MS, &r);
    if (!ok || rc != HUB_OK || r.code != URB_STATUS_OK || done.size() < 2)
        return 1;
    // Intervals of the second half, where the clock has settled, sorted;
    // their mean is the clock's period even where single ticks come late
    // and the next one early.
    const size_t half = done.size() / 2;
    const double mean = (done.back() - done[half]) / double(done.size() - 1 - half);
    std::vector<double> gaps;
    for (size_t i = half + 1; i < done.size(); ++i)
        gaps.push_back(done[i] - done[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    auto at = [&](double q) { return gaps.empty() ? 0.0 : gaps[size_t(q * double(gaps.size() - 1))]; };
    std::printf(
        "played %zu writes in %.0f ms; second half intervals ms mean %.2f p10 %.2f p50 %.2f p90 %.2f "
        "max %.2f; the first %u queued in %.2f ms, at most %.2f ms apart, the first done after %.2f ms\n",
        done.size(), done.back() - start, mean, at(0.1), at(0.5), at(0.9), at(1.0), in_flight, queued_in,
        widest, done.front() - start);
    return 0;
}

int cmd_stats(Host* host, int, char**)
{
    HubStats s;
    if (host_stats(host, &s) != HUB_OK)
        return 1;
    std::printf("devices=%u transfers=%u plugins=%u unplugs=%u force_unplugs=%u fetched=%u completions=%u "
                "dropped=%u malformed=%u event_sets=%u event_resets=%u\n",
                s.devices, s.transfers, s.plugins, s.unplugs, s.force_unplugs, s.requests_fetched,
                s.completions, s.dropped_completions, s.malformed, s.event_sets, s.event_resets);
    return 0;
}

int cmd_reset(Host* host, int, char**)
{
    return host_reset(host) == HUB_OK ? 0 : 1;
}

struct Command {
    const char* name;
    int (*run)(Host*, int, char**);
};
const Command COMMANDS[] = {
    {"list", cmd_list},           {"wait-device", cmd_wait_device},
    {"enum", cmd_enum},           {"control", cmd_control},
    {"bulk", cmd_bulk},           {"stats", cmd_stats},
    {"reset", cmd_reset},         {"disk-write", cmd_disk_write},
    {"disk-read", cmd_disk_read}, {"play", cmd_play},
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: softhub-host "
                     "list|wait-device|enum|control|bulk|disk-write|disk-read|play|stats|reset ...\n");
        return 2;
    }
    for (const Command& c : COMMANDS) {
        if (std::strcmp(argv[1], c.name) != 0)
            continue;
        Host* host = host_open();
        if (!host) {
            std::fprintf(stderr, "softhub-host: cannot open \\\\.\\morvak_hub\n");
            return 1;
        }
        int rc = c.run(host, argc - 2, argv + 2);
        host_close(host);
        if (rc == 2)
            std::fprintf(stderr, "softhub-host: bad arguments for %s\n", c.name);
        return rc;
    }
    std::fprintf(stderr, "softhub-host: unknown command %s\n", argv[1]);
    return 2;
}
