// The PC's side of a mass-storage device on the test hub's host side:
// SCSI READ(10) and WRITE(10) over bulk-only transport, and the test data.
#pragma once

#include "kolu/tunnel/urb.h"
#include "softhub/host/softhub_host.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace chain {

inline constexpr uint32_t CHUNK = 256 << 10; // bytes per READ(10) / WRITE(10)
inline constexpr uint32_t BLOCK = 512;
inline constexpr uint32_t XFER_MS = 60000; // one transfer; only a dead tunnel takes this long

// Bulk-only transport.
inline constexpr uint32_t CBW_SIGNATURE = 0x43425355; // "USBC"
inline constexpr uint32_t CSW_SIGNATURE = 0x53425355; // "USBS"
inline constexpr uint32_t CBW_SIZE = 31;
inline constexpr uint32_t CSW_SIZE = 13;

struct Disk {
    softhub::Host* host = nullptr;
    uint32_t dev = 0;
    uint8_t ep_in = 0x81;
    uint8_t ep_out = 0x02;
    uint32_t tag = 1;

    // One SCSI command: CBW, data, CSW. True when the device reported GOOD.
    bool command(const uint8_t (&cdb)[10], bool in, void* data, uint32_t len)
    {
        using namespace softhub;
        uint8_t cbw[CBW_SIZE] = {};
        urb_put_le32(cbw, CBW_SIGNATURE);
        urb_put_le32(cbw + 4, tag);
        urb_put_le32(cbw + 8, len);
        cbw[12] = in ? 0x80 : 0;
        cbw[14] = sizeof cdb;
        std::memcpy(cbw + 15, cdb, sizeof cdb);
        HubResult r{};
        if (host_bulk(host, dev, ep_out, cbw, sizeof cbw, XFER_MS, &r) != HUB_OK || r.code != URB_STATUS_OK)
            return false;
        if (len && (host_bulk(host, dev, in ? ep_in : ep_out, data, len, XFER_MS, &r) != HUB_OK ||
                    r.code != URB_STATUS_OK || r.xfer_len != len))
            return false;
        uint8_t csw[CSW_SIZE] = {};
        if (host_bulk(host, dev, ep_in, csw, sizeof csw, XFER_MS, &r) != HUB_OK || r.code != URB_STATUS_OK)
            return false;
        const bool good = urb_get_le32(csw) == CSW_SIGNATURE && urb_get_le32(csw + 4) == tag && csw[12] == 0;
        tag++;
        return good;
    }
    bool rw(bool read, uint64_t offset, void* data, uint32_t len)
    {
        const uint32_t lba = uint32_t(offset / BLOCK);
        const uint16_t blocks = uint16_t(len / BLOCK);
        const uint8_t cdb[10] = {uint8_t(read ? 0x28 : 0x2A),
                                 0,
                                 uint8_t(lba >> 24),
                                 uint8_t(lba >> 16),
                                 uint8_t(lba >> 8),
                                 uint8_t(lba),
                                 0,
                                 uint8_t(blocks >> 8),
                                 uint8_t(blocks),
                                 0};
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

} // namespace chain
