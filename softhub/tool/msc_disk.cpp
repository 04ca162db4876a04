#include "softhub/tool/msc_disk.h"

#include "kolu/tunnel/urb.h"

#include <cstring>

namespace softhub {

namespace {

constexpr uint32_t CBW_SIGNATURE = 0x43425355; // "USBC"
constexpr uint32_t CSW_SIGNATURE = 0x53425355; // "USBS"
constexpr uint8_t CLASS_MASS_STORAGE = 0x08;
constexpr uint8_t PROTOCOL_BULK_ONLY = 0x50;
constexpr uint8_t ENDPOINT_BULK = 2;

constexpr uint8_t SCSI_READ_CAPACITY_10 = 0x25;
constexpr uint8_t SCSI_READ_10 = 0x28;
constexpr uint8_t SCSI_WRITE_10 = 0x2A;

uint32_t get_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

int read_write(MscDisk& d, uint8_t op, uint64_t lba, void* data, uint32_t count)
{
    // READ(10) and WRITE(10) address 32-bit block numbers.
    if (d.block_size == 0 || count == 0 || count > MSC_MAX_CHUNK / d.block_size || lba > d.blocks ||
        count > d.blocks - lba || lba + count > (uint64_t(1) << 32))
        return MSC_E_RANGE;
    uint8_t cdb[10];
    msc_rw10(op == SCSI_READ_10, uint32_t(lba), uint16_t(count), cdb);
    return msc_command(d, cdb, op == SCSI_READ_10, data, count * d.block_size);
}

} // namespace

void msc_cbw(uint8_t (&cbw)[MSC_CBW_SIZE], uint32_t tag, const uint8_t (&cdb)[10], bool in, uint32_t len)
{
    std::memset(cbw, 0, sizeof cbw);
    urb_put_le32(cbw, CBW_SIGNATURE);
    urb_put_le32(cbw + 4, tag);
    urb_put_le32(cbw + 8, len);
    cbw[12] = in ? 0x80 : 0;
    cbw[14] = sizeof cdb;
    std::memcpy(cbw + 15, cdb, sizeof cdb);
}

bool msc_csw_good(const uint8_t (&csw)[MSC_CSW_SIZE], uint32_t tag)
{
    return urb_get_le32(csw) == CSW_SIGNATURE && urb_get_le32(csw + 4) == tag && urb_get_le32(csw + 8) == 0 &&
           csw[12] == 0;
}

void msc_rw10(bool read, uint32_t lba, uint16_t count, uint8_t (&cdb)[10])
{
    const uint8_t c[10] = {read ? SCSI_READ_10 : SCSI_WRITE_10,
                           0,
                           uint8_t(lba >> 24),
                           uint8_t(lba >> 16),
                           uint8_t(lba >> 8),
                           uint8_t(lba),
                           0,
                           uint8_t(count >> 8),
                           uint8_t(count),
                           0};
    std::memcpy(cdb, c, sizeof c);
}

int msc_command(MscDisk& d, const uint8_t (&cdb)[10], bool in, void* data, uint32_t len)
{
    uint8_t cbw[MSC_CBW_SIZE];
    const uint32_t tag = ++d.tag;
    msc_cbw(cbw, tag, cdb, in, len);
    HubResult r{};
    if (host_bulk(d.host, d.dev, d.ep_out, cbw, sizeof cbw, MSC_XFER_MS, &r) != HUB_OK ||
        r.code != URB_STATUS_OK || r.xfer_len != sizeof cbw)
        return MSC_E_TRANSFER;
    if (len && (host_bulk(d.host, d.dev, in ? d.ep_in : d.ep_out, data, len, MSC_XFER_MS, &r) != HUB_OK ||
                r.code != URB_STATUS_OK || r.xfer_len != len))
        return MSC_E_TRANSFER;
    uint8_t csw[MSC_CSW_SIZE] = {};
    if (host_bulk(d.host, d.dev, d.ep_in, csw, sizeof csw, MSC_XFER_MS, &r) != HUB_OK ||
        r.code != URB_STATUS_OK || r.xfer_len != sizeof csw)
        return MSC_E_TRANSFER;
    return msc_csw_good(csw, tag) ? MSC_OK : MSC_E_STATUS;
}

int msc_open(Host* host, uint32_t dev, uint32_t timeout_ms, MscDisk* out)
{
    UsbEnumeration e;
    int rc = host_enumerate(host, dev, timeout_ms, &e);
    if (rc != HUB_OK)
        return rc;
    MscDisk d;
    d.host = host;
    d.dev = dev;
    for (const UsbInterface& itf : e.interfaces) {
        if (itf.cls != CLASS_MASS_STORAGE || itf.protocol != PROTOCOL_BULK_ONLY)
            continue;
        // The low two attribute bits are the transfer type, bit 7 of the address the direction:
        // 0x81 becomes ep_in, 0x02 becomes ep_out.
        for (const UsbEndpoint& ep : itf.endpoints)
            if ((ep.attributes & 3) == ENDPOINT_BULK)
                (ep.address & 0x80 ? d.ep_in : d.ep_out) = ep.address;
        break;
    }
    if (!d.ep_in || !d.ep_out)
        return MSC_E_NO_INTERFACE;
    const uint8_t cdb[10] = {SCSI_READ_CAPACITY_10};
    uint8_t cap[8] = {};
    rc = msc_command(d, cdb, true, cap, sizeof cap);
    if (rc != MSC_OK)
        return rc;
    // Widened before the addition, so that a last block of 0xFFFFFFFF gives 2^32 blocks and not 0.
    d.blocks = uint64_t(get_be32(cap)) + 1; // the answer names the last block
    d.block_size = get_be32(cap + 4);
    // A block larger than a chunk would make the quotient in read_write 0 and leave no count that
    // passes.
    if (d.block_size == 0 || d.block_size > MSC_MAX_CHUNK)
        return MSC_E_STATUS;
    *out = d;
    return MSC_OK;
}

int msc_read(MscDisk& disk, uint64_t lba, void* data, uint32_t count)
{
    return read_write(disk, SCSI_READ_10, lba, data, count);
}

int msc_write(MscDisk& disk, uint64_t lba, const void* data, uint32_t count)
{
    // An OUT transfer only reads the buffer.
    return read_write(disk, SCSI_WRITE_10, lba, const_cast<void*>(data), count);
}

const char* msc_error_text(int rc)
{
    switch (rc) {
    case MSC_OK:
        return "ok";
    case MSC_E_NO_INTERFACE:
        return "no bulk-only mass-storage interface";
    case MSC_E_TRANSFER:
        return "bulk transfer failed";
    case MSC_E_STATUS:
        return "the device reported a failed command";
    case MSC_E_RANGE:
        return "blocks out of range";
    case HOST_E_STATUS:
        return "the device refused a request";
    case HOST_E_PROTOCOL:
        return "unreadable descriptor";
    case HUB_E_TIMEOUT:
        return "no answer in time";
    case HUB_E_NO_DEVICE:
        return "no such device";
    default:
        return "hub request failed";
    }
}

} // namespace softhub
