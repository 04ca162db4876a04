// A mass-storage device seen from the test hub's host side, as the PC's
// disk driver would use it: bulk-only transport carrying SCSI READ
// CAPACITY(10), READ(10) and WRITE(10). For softhub-host's disk commands.
#pragma once

#include "softhub/host/softhub_host.h"

#include <cstdint>

namespace softhub {

inline constexpr int MSC_OK = 0;
inline constexpr int MSC_E_NO_INTERFACE = -30; // no bulk-only interface with an IN and an OUT endpoint
inline constexpr int MSC_E_TRANSFER = -31;     // a bulk transfer failed or was cut short
inline constexpr int MSC_E_STATUS = -32;       // the device answered with a failed or unreadable CSW
inline constexpr int MSC_E_RANGE = -33;        // blocks beyond the end of the disk, or too many at once

// One transfer's time limit: only a dead tunnel takes this long.
inline constexpr uint32_t MSC_XFER_MS = 60000;
// The most one READ(10) / WRITE(10) moves (its block count is 16 bits).
inline constexpr uint32_t MSC_MAX_CHUNK = 256u << 10;

// Bulk-only transport's wrappers around one SCSI command.
inline constexpr uint32_t MSC_CBW_SIZE = 31; // command block wrapper
inline constexpr uint32_t MSC_CSW_SIZE = 13; // command status wrapper

// The command block wrapper of cdb, tagged tag, with a data stage of len
// bytes (in: from the device).
void msc_cbw(uint8_t (&cbw)[MSC_CBW_SIZE], uint32_t tag, const uint8_t (&cdb)[10], bool in, uint32_t len);
// True when csw reports success for the command tagged tag with every byte
// moved (no residue).
bool msc_csw_good(const uint8_t (&csw)[MSC_CSW_SIZE], uint32_t tag);
// The command block of a READ(10) (read) or WRITE(10) of count blocks from
// lba.
void msc_rw10(bool read, uint32_t lba, uint16_t count, uint8_t (&cdb)[10]);

struct MscDisk {
    Host* host = nullptr;
    uint32_t dev = 0;
    uint8_t ep_in = 0;
    uint8_t ep_out = 0;
    uint32_t tag = 0;
    uint32_t block_size = 0;
    uint64_t blocks = 0;
};

// Enumerates the device (as a new device on the PC is), finds its
// bulk-only interface (class 08, protocol 50) and reads its capacity.
// MSC_OK, an MSC_E_* or the enumeration's error.
int msc_open(Host* host, uint32_t dev, uint32_t timeout_ms, MscDisk* out);

// One SCSI command: CBW, the data stage (when len > 0), CSW. The device must
// move exactly len bytes and report success with no residue. MSC_OK,
// MSC_E_TRANSFER or MSC_E_STATUS. Needs host, dev, ep_in and ep_out only.
int msc_command(MscDisk& disk, const uint8_t (&cdb)[10], bool in, void* data, uint32_t len);

// count blocks from lba; at most MSC_MAX_CHUNK bytes per call.
int msc_read(MscDisk& disk, uint64_t lba, void* data, uint32_t count);
int msc_write(MscDisk& disk, uint64_t lba, const void* data, uint32_t count);

const char* msc_error_text(int rc);

} // namespace softhub
