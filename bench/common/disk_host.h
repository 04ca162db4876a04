// The PC's side of a mass-storage device in the benchmarks: SCSI READ(10)
// and WRITE(10) over bulk-only transport on the in-process hub's host side,
// each phase submitted when the one before has completed (as a host stack
// does it), or the three phases queued at once. Times each phase. And the
// data the disk benchmarks write and read back.
#pragma once

#include "kolu/tunnel/urb.h"
#include "softhub/host/softhub_host.h"
#include "softhub/tool/msc_disk.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace bench {

// Microseconds of each bulk-only phase of one command, and of the whole.
struct Phases {
    double cbw = 0, data = 0, csw = 0, whole = 0;
};

struct DiskHost {
    softhub::Host* host = nullptr;
    uint32_t dev = 0;
    uint8_t ep_in = 0x81;
    uint8_t ep_out = 0x02;
    uint32_t tag = 1;
    uint32_t xfer_ms = softhub::MSC_XFER_MS; // one transfer's limit

    void cbw(uint8_t (&b)[softhub::MSC_CBW_SIZE], const uint8_t (&cdb)[10], bool in, uint32_t len) const
    {
        softhub::msc_cbw(b, tag, cdb, in, len);
    }
    bool good(const uint8_t (&csw)[softhub::MSC_CSW_SIZE]) const { return softhub::msc_csw_good(csw, tag); }
    uint32_t pipe(uint8_t ep) const { return urb_pipe(URB_PIPE_BULK, ep & 0xF, (ep & 0x80) != 0); }

    // Phase by phase. around(false) runs just before the data phase and
    // around(true) just after it (the chain's stage tracing). True when the
    // device moved every byte and reported GOOD.
    template <class Around>
    bool command(const uint8_t (&cdb)[10], bool in, void* data, uint32_t len, Phases* ph, Around&& around)
    {
        using Clock = std::chrono::steady_clock;
        const auto us = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double, std::micro>(b - a).count();
        };
        uint8_t b[softhub::MSC_CBW_SIZE], csw[softhub::MSC_CSW_SIZE] = {};
        cbw(b, cdb, in, len);
        softhub::HubResult r{};
        const auto t0 = Clock::now();
        if (host_bulk(host, dev, ep_out, b, sizeof b, xfer_ms, &r) != softhub::HUB_OK ||
            r.code != URB_STATUS_OK)
            return false;
        const auto t1 = Clock::now();
        around(false);
        if (len && (host_bulk(host, dev, in ? ep_in : ep_out, data, len, xfer_ms, &r) != softhub::HUB_OK ||
                    r.code != URB_STATUS_OK || r.xfer_len != len))
            return false;
        const auto t2 = Clock::now();
        around(true);
        if (host_bulk(host, dev, ep_in, csw, sizeof csw, xfer_ms, &r) != softhub::HUB_OK ||
            r.code != URB_STATUS_OK)
            return false;
        const auto t3 = Clock::now();
        if (ph)
            *ph = Phases{us(t0, t1), us(t1, t2), us(t2, t3), us(t0, t3)};
        const bool ok = good(csw);
        tag++;
        return ok;
    }
    bool command(const uint8_t (&cdb)[10], bool in, void* data, uint32_t len, Phases* ph = nullptr)
    {
        return command(cdb, in, data, len, ph, [](bool) {});
    }

    // The three phases queued at once (the hub keeps them in order and the
    // device takes them in order), then their completions collected: what
    // the chain gives without a host stack's wait between the phases.
    bool command_queued(const uint8_t (&cdb)[10], bool in, void* data, uint32_t len)
    {
        uint8_t b[softhub::MSC_CBW_SIZE], csw[softhub::MSC_CSW_SIZE] = {};
        cbw(b, cdb, in, len);
        uint32_t id[3] = {};
        if (host_submit(host, dev, pipe(ep_out), sizeof b, b, sizeof b, &id[0]) != softhub::HUB_OK)
            return false;
        const int rc = in ? host_submit(host, dev, pipe(ep_in), len, nullptr, 0, &id[1])
                          : host_submit(host, dev, pipe(ep_out), len, data, len, &id[1]);
        if (rc != softhub::HUB_OK ||
            host_submit(host, dev, pipe(ep_in), sizeof csw, nullptr, 0, &id[2]) != softhub::HUB_OK)
            return false;
        softhub::HubResult r{};
        bool ok =
            host_wait(host, id[0], xfer_ms, &r, nullptr, 0) == softhub::HUB_OK && r.code == URB_STATUS_OK;
        ok = host_wait(host, id[1], xfer_ms, &r, in ? data : nullptr, in ? len : 0) == softhub::HUB_OK &&
             ok && r.code == URB_STATUS_OK && r.xfer_len == len;
        ok = host_wait(host, id[2], xfer_ms, &r, csw, sizeof csw) == softhub::HUB_OK && ok &&
             r.code == URB_STATUS_OK && good(csw);
        tag++;
        return ok;
    }

    // READ(10) (read) or WRITE(10) of len bytes at offset, both whole
    // 512-byte blocks.
    static void rw10_cdb(bool read, uint64_t offset, uint32_t len, uint8_t (&cdb)[10])
    {
        softhub::msc_rw10(read, uint32_t(offset / 512), uint16_t(len / 512), cdb);
    }
    bool rw(bool read, uint64_t offset, void* data, uint32_t len, bool queued = false, Phases* ph = nullptr)
    {
        uint8_t cdb[10];
        rw10_cdb(read, offset, len, cdb);
        return queued ? command_queued(cdb, read, data, len) : command(cdb, read, data, len, ph);
    }
};

// Test data without a per-transfer cost: transfer i of xfer bytes is a
// window of one random MiB at an offset that differs from its neighbours'.
struct Pattern {
    explicit Pattern(uint32_t xfer) : xfer(xfer), bytes((1u << 20) + xfer)
    {
        std::mt19937_64 rng(42);
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const uint64_t v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
    }
    const uint8_t* at(uint64_t offset) const { return bytes.data() + (offset / xfer * 4160) % (1u << 20); }
    uint32_t xfer;
    std::vector<uint8_t> bytes;
};

} // namespace bench
