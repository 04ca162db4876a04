// The PC's side of a mass-storage device on the test hub's host side:
// SCSI READ(10) and WRITE(10) over bulk-only transport, and the test data.
#pragma once

#include "kolu/tunnel/urb.h"
#include "softhub/host/softhub_host.h"
#include "softhub/tool/msc_disk.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace chain {

inline constexpr uint32_t CHUNK = 256 << 10; // bytes per READ(10) / WRITE(10)
inline constexpr uint32_t BLOCK = 512;
inline constexpr uint32_t XFER_MS = 60000; // one transfer; only a dead tunnel takes this long

// The command block of a READ(10) (read) or WRITE(10) of len bytes at
// offset (both whole blocks).
inline void rw10_cdb(bool read, uint64_t offset, uint32_t len, uint8_t (&cdb)[10])
{
    softhub::msc_rw10(read, uint32_t(offset / BLOCK), uint16_t(len / BLOCK), cdb);
}

struct Disk {
    softhub::Host* host = nullptr;
    uint32_t dev = 0;
    uint8_t ep_in = 0x81;
    uint8_t ep_out = 0x02;
    uint32_t tag = 1;

    // One SCSI command over bulk-only transport (the disk tool's own): true
    // when the device moved every byte and reported GOOD.
    bool command(const uint8_t (&cdb)[10], bool in, void* data, uint32_t len)
    {
        softhub::MscDisk d;
        d.host = host;
        d.dev = dev;
        d.ep_in = ep_in;
        d.ep_out = ep_out;
        d.tag = tag;
        const bool good = softhub::msc_command(d, cdb, in, data, len) == softhub::MSC_OK;
        tag = d.tag;
        return good;
    }
    bool rw(bool read, uint64_t offset, void* data, uint32_t len)
    {
        uint8_t cdb[10];
        rw10_cdb(read, offset, len, cdb);
        return command(cdb, read, data, len);
    }
};

// Deterministic data for offset: every chunk differs.
inline void fill(uint64_t offset, std::vector<uint8_t>& buf)
{
    uint64_t x = 0x9E3779B97F4A7C15ull ^ (offset * 0xBF58476D1CE4E5B9ull);
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(buf.data() + i, &x, 8);
    }
}

// Reads the first span bytes of the disk over and over on a thread of its
// own, until a read fails or stop is set: traffic in the tunnel while a
// test breaks something under it.
struct Reader {
    explicit Reader(Disk d, uint64_t span = 16u << 20) : disk(d)
    {
        t = std::thread([this, span] {
            std::vector<uint8_t> buf(CHUNK);
            for (uint64_t off = 0; !stop; off = (off + CHUNK) % span) {
                if (!disk.rw(true, off, buf.data(), CHUNK)) {
                    failed = true;
                    return;
                }
                done += CHUNK;
            }
        });
    }
    ~Reader() { join(); }
    void join()
    {
        stop = true;
        if (t.joinable())
            t.join();
    }
    Disk disk;
    std::atomic<bool> stop{false}, failed{false};
    std::atomic<uint64_t> done{0};
    std::thread t;
};

} // namespace chain
