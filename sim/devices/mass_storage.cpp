#include "sim/devices/mass_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace {

uint32_t be32(const uint8_t* p)
{
    return urb_get_be32(p);
}
uint16_t be16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

// SCSI operation codes.
constexpr uint8_t SCSI_TEST_UNIT_READY = 0x00;
constexpr uint8_t SCSI_REQUEST_SENSE = 0x03;
constexpr uint8_t SCSI_INQUIRY = 0x12;
constexpr uint8_t SCSI_MODE_SENSE_6 = 0x1A;
constexpr uint8_t SCSI_START_STOP_UNIT = 0x1B;
constexpr uint8_t SCSI_PREVENT_ALLOW_REMOVAL = 0x1E;
constexpr uint8_t SCSI_READ_FORMAT_CAPACITIES = 0x23;
constexpr uint8_t SCSI_READ_CAPACITY_10 = 0x25;
constexpr uint8_t SCSI_READ_10 = 0x28;
constexpr uint8_t SCSI_WRITE_10 = 0x2A;
constexpr uint8_t SCSI_SYNCHRONIZE_CACHE_10 = 0x35;

// Text into a fixed-width, space-padded field.
void pad_text(uint8_t* dst, std::size_t width, const std::string& s)
{
    std::memset(dst, ' ', width);
    std::memcpy(dst, s.data(), std::min(width, s.size()));
}

Bytes storage_config(const UsbIdentity& id)
{
    const uint16_t mps = usb_bulk_max_packet(id);
    Bytes b;
    // Mass storage, SCSI transparent command set, bulk-only transport.
    usb_add_interface(b, 0, 0, 2, 0x08, 0x06, 0x50);
    usb_add_endpoint(b, MSC_EP_IN, USB_EP_BULK, mps, 0);
    usb_add_endpoint(b, MSC_EP_OUT, USB_EP_BULK, mps, 0);
    return b;
}

} // namespace

std::shared_ptr<MassStorage> MassStorage::create(const UsbIdentity& id, const MassStorageOptions& opt,
                                                 std::string* err)
{
    const uint32_t bs = opt.block_size;
    if (bs < 512 || bs > 4096 || (bs & (bs - 1))) {
        *err = "block_size must be 512, 1024, 2048 or 4096";
        return nullptr;
    }
    uint64_t bytes = opt.size;
    int fd = -1;
    if (!opt.image.empty()) {
        fd = ::open(opt.image.c_str(), (opt.read_only ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC, 0644);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            *err = opt.image + ": " + std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            return nullptr;
        }
        // A new (empty) file gets the size; an existing one keeps its own
        // unless a size was asked for.
        const bool resize =
            !opt.read_only && (opt.size_given ? uint64_t(st.st_size) != opt.size : st.st_size == 0);
        if (resize && ftruncate(fd, off_t(opt.size)) != 0) {
            *err = opt.image + ": cannot set its size: " + std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        bytes = resize ? opt.size : uint64_t(st.st_size);
    }
    // READ CAPACITY(10) names at most 2^32 blocks; beyond that stays unused.
    bytes = std::min<uint64_t>(bytes / bs, 1ull << 32) * bs;
    if (bytes == 0) {
        *err = "the image holds no whole block";
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    void* p = fd >= 0 ? mmap(nullptr, bytes, PROT_READ | (opt.read_only ? 0 : PROT_WRITE), MAP_SHARED, fd, 0)
                      : mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        *err = std::string("cannot map the image: ") + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<MassStorage>(
        new MassStorage(id, static_cast<uint8_t*>(p), bytes, bs, opt.read_only, fd));
}

MassStorage::MassStorage(const UsbIdentity& id, uint8_t* image, uint64_t bytes, uint32_t block_size,
                         bool read_only, int fd)
    : UsbDevice("storage", id, storage_config(id)), image_(image), bytes_(bytes), blocks_(bytes / block_size),
      block_size_(block_size), read_only_(read_only), fd_(fd)
{
}

MassStorage::~MassStorage()
{
    munmap(image_, bytes_);
    if (fd_ >= 0)
        ::close(fd_);
}

MassStorageStats MassStorage::storage_stats() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return mstats_;
}

bool MassStorage::read_image(uint64_t offset, void* out, std::size_t len) const
{
    std::lock_guard<std::mutex> lk(mu_);
    if (offset > bytes_ || len > bytes_ - offset)
        return false;
    std::memcpy(out, image_ + offset, len);
    return true;
}

void MassStorage::on_reset()
{
    phase_ = Phase::command;
    need_reset_ = false;
    sense_key_ = SENSE_NONE;
    asc_ = ascq_ = 0;
}

bool MassStorage::model_request(const UsbSetup& s, const uint8_t* /*out*/, Bytes& in)
{
    if (s.wIndex != 0 || s.wValue != 0)
        return false;
    if (s.is(USB_TYPE_CLASS | USB_RECIP_INTERFACE, BOT_REQ_RESET) && s.wLength == 0) {
        // Ready for a command block again; halts stay until cleared.
        phase_ = Phase::command;
        need_reset_ = false;
        mstats_.resets++;
        return true;
    }
    if (s.is(USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, BOT_REQ_GET_MAX_LUN) && s.wLength >= 1) {
        in.push_back(0); // one logical unit
        return true;
    }
    return false;
}

void MassStorage::transfer(const UrbRequest& r, Endpoint* ep)
{
    if (!endpoint_ready(r, ep))
        return;
    const bool out = ep->address == MSC_EP_OUT;
    const bool expected = out ? phase_ == Phase::command || phase_ == Phase::data_out
                              : phase_ == Phase::data_in || phase_ == Phase::status;
    // After an invalid command block both pipes stall until the reset;
    // a transfer the protocol does not expect now stalls its pipe.
    if (need_reset_ || !expected) {
        halt(ep->address);
        reply(r.h, URB_STATUS_STALL, 0);
        return;
    }
    switch (phase_) {
    case Phase::command:
        command(r);
        break;
    case Phase::data_out:
        data_out(r);
        break;
    case Phase::data_in:
        data_in(r);
        break;
    case Phase::status:
        status(r);
        break;
    }
}

void MassStorage::invalid_cbw()
{
    mstats_.invalid_cbws++;
    need_reset_ = true;
    halt(MSC_EP_IN);
    halt(MSC_EP_OUT);
}

void MassStorage::command(const UrbRequest& r)
{
    const uint8_t* c = r.payload;
    const uint32_t n = r.h.payload_len;
    // The block itself was taken in full whatever it says.
    reply(r.h, URB_STATUS_OK, n);
    if (n != BOT_CBW_SIZE || urb_get_le32(c) != BOT_CBW_SIGNATURE) {
        invalid_cbw();
        return;
    }
    const uint8_t lun = c[13] & 0x0F, cb_len = c[14] & 0x1F;
    // A block that is not meaningful (no such unit, a command length that
    // cannot be) is treated as an invalid one.
    if ((c[13] & 0xF0) || lun != 0 || cb_len < 1 || cb_len > 16) {
        invalid_cbw();
        return;
    }
    tag_ = urb_get_le32(c + 4);
    host_len_ = host_left_ = urb_get_le32(c + 8);
    const bool host_in = (c[12] & 0x80) != 0;
    done_ = 0;
    dev_left_ = 0;
    in_ptr_ = nullptr;
    out_ptr_ = nullptr;

    const Outcome o = scsi(c + 15, cb_len, lun);
    csw_status_ = o.status;
    // The thirteen cases of host and device expectations.
    if (host_len_ == 0) {
        if (o.len)
            csw_status_ = BOT_CSW_PHASE_ERROR; // host expects no data, device does
        phase_ = Phase::status;
    } else if (host_in) {
        if (o.len == 0 || !o.in) {
            // Nothing to send (or the wrong way): stall, then the status.
            halt(MSC_EP_IN);
            if (o.len)
                csw_status_ = BOT_CSW_PHASE_ERROR;
            phase_ = Phase::status;
        } else {
            if (o.len > host_len_)
                csw_status_ = BOT_CSW_PHASE_ERROR; // the host gets what it asked for, then the error
            dev_left_ = std::min(o.len, host_len_);
            in_ptr_ = o.data;
            phase_ = Phase::data_in;
        }
    } else {
        if (o.len && o.in) {
            halt(MSC_EP_OUT);
            csw_status_ = BOT_CSW_PHASE_ERROR;
            phase_ = Phase::status;
        } else {
            // The host's data is taken in any case (accepted and discarded
            // when the device wants none or less than comes, so the host
            // never has to clear a halt to reach the status); only a
            // command whose data fits is carried out.
            if (o.len > host_len_)
                csw_status_ = BOT_CSW_PHASE_ERROR;
            else if (o.len) {
                out_ptr_ = o.dest;
                dev_left_ = o.len;
            }
            phase_ = Phase::data_out;
        }
    }
    if (csw_status_ == BOT_CSW_PHASE_ERROR)
        mstats_.phase_errors++;
}

void MassStorage::data_in(const UrbRequest& r)
{
    const uint32_t asked = std::min(r.h.xfer_len, URB_PAYLOAD_MAX);
    const uint32_t n = std::min(asked, dev_left_);
    if (n == 0) {
        // The device's data ended on a full transfer and the host wants
        // more: a stall ends the data phase.
        halt(MSC_EP_IN);
        reply(r.h, URB_STATUS_STALL, 0);
        phase_ = Phase::status;
        return;
    }
    reply(r.h, URB_STATUS_OK, n, in_ptr_, n);
    in_ptr_ += n;
    dev_left_ -= n;
    host_left_ -= n;
    done_ += n;
    mstats_.bytes_read += n;
    if (dev_left_ == 0 && (host_left_ == 0 || n < asked))
        phase_ = Phase::status; // the short transfer told the host
}

void MassStorage::data_out(const UrbRequest& r)
{
    const uint32_t n = std::min(r.h.payload_len, host_left_);
    const uint32_t w = std::min(n, dev_left_);
    if (w) {
        std::memcpy(out_ptr_, r.payload, w);
        out_ptr_ += w;
        dev_left_ -= w;
        done_ += w;
        mstats_.bytes_written += w;
    }
    host_left_ -= n;
    reply(r.h, URB_STATUS_OK, n);
    if (host_left_ == 0)
        phase_ = Phase::status;
}

void MassStorage::status(const UrbRequest& r)
{
    uint8_t csw[BOT_CSW_SIZE];
    urb_put_le32(csw, BOT_CSW_SIGNATURE);
    urb_put_le32(csw + 4, tag_);
    urb_put_le32(csw + 8, host_len_ - done_); // residue: expected but not processed
    csw[12] = csw_status_;
    phase_ = Phase::command;
    if (r.h.xfer_len < BOT_CSW_SIZE) {
        reply(r.h, URB_STATUS_OVERFLOW, r.h.xfer_len, csw, r.h.xfer_len);
        return;
    }
    reply(r.h, URB_STATUS_OK, BOT_CSW_SIZE, csw, BOT_CSW_SIZE);
}

MassStorage::Outcome MassStorage::check(uint8_t key, uint8_t asc, uint8_t ascq)
{
    sense_key_ = key;
    asc_ = asc;
    ascq_ = ascq;
    mstats_.check_conditions++;
    Outcome o;
    o.status = BOT_CSW_FAILED;
    return o;
}

MassStorage::Outcome MassStorage::reply_data(uint32_t len, uint32_t alloc)
{
    Outcome o;
    o.in = true;
    o.data = resp_;
    o.len = std::min(len, alloc);
    return o;
}

bool MassStorage::block_range(const uint8_t* cdb, uint64_t* offset, uint32_t* bytes)
{
    const uint64_t lba = be32(cdb + 2);
    const uint32_t count = be16(cdb + 7);
    if (lba + count > blocks_)
        return false;
    *offset = lba * block_size_;
    *bytes = count * block_size_;
    return true;
}

MassStorage::Outcome MassStorage::scsi(const uint8_t* cdb, uint8_t cdb_len, uint8_t /*lun*/)
{
    mstats_.commands++;
    const uint8_t op = cdb[0];
    // Sense data describes the last failed command; the next command
    // (other than these two) starts afresh.
    if (op != SCSI_REQUEST_SENSE && op != SCSI_INQUIRY) {
        sense_key_ = SENSE_NONE;
        asc_ = ascq_ = 0;
    }
    // Commands known here, by the length of their command group; an
    // unknown one is refused as such whatever its length.
    static constexpr uint8_t known[] = {SCSI_TEST_UNIT_READY,
                                        SCSI_REQUEST_SENSE,
                                        SCSI_INQUIRY,
                                        SCSI_MODE_SENSE_6,
                                        SCSI_START_STOP_UNIT,
                                        SCSI_PREVENT_ALLOW_REMOVAL,
                                        SCSI_READ_FORMAT_CAPACITIES,
                                        SCSI_READ_CAPACITY_10,
                                        SCSI_READ_10,
                                        SCSI_WRITE_10,
                                        SCSI_SYNCHRONIZE_CACHE_10};
    if (std::find(std::begin(known), std::end(known), op) == std::end(known))
        return check(SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
    if (cdb_len < (op < 0x20 ? 6 : 10))
        return check(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
    std::memset(resp_, 0, sizeof resp_);

    switch (op) {
    case SCSI_TEST_UNIT_READY:
    case SCSI_START_STOP_UNIT:
    case SCSI_PREVENT_ALLOW_REMOVAL:
        return {};
    case SCSI_SYNCHRONIZE_CACHE_10:
        if (fd_ >= 0)
            msync(image_, bytes_, MS_ASYNC);
        return {};
    case SCSI_REQUEST_SENSE:
        // Fixed format, current error.
        resp_[0] = 0x70;
        resp_[2] = sense_key_;
        resp_[7] = 10;
        resp_[12] = asc_;
        resp_[13] = ascq_;
        sense_key_ = SENSE_NONE;
        asc_ = ascq_ = 0;
        return reply_data(18, cdb[4]);
    case SCSI_INQUIRY: {
        const uint32_t alloc = be16(cdb + 3);
        if (cdb[1] & 1) {
            if (cdb[2] == 0x00) { // supported pages
                const uint8_t page[] = {0, 0x00, 0, 2, 0x00, 0x80};
                std::memcpy(resp_, page, sizeof page);
                return reply_data(sizeof page, alloc);
            }
            if (cdb[2] == 0x80) { // unit serial number
                const std::string& sn = identity().serial;
                const uint8_t n = uint8_t(std::min<std::size_t>(sn.size(), 64));
                resp_[1] = 0x80;
                resp_[3] = n;
                std::memcpy(resp_ + 4, sn.data(), n);
                return reply_data(4u + n, alloc);
            }
            return check(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        }
        if (cdb[2] != 0)
            return check(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        resp_[0] = 0x00; // direct-access block device
        resp_[1] = 0x80; // removable
        resp_[2] = 0x04; // SPC-2
        resp_[3] = 0x02; // response data format
        resp_[4] = 36 - 5;
        pad_text(resp_ + 8, 8, identity().manufacturer);
        pad_text(resp_ + 16, 16, identity().product);
        char rev[8];
        std::snprintf(rev, sizeof rev, "%04x", unsigned(identity().bcdDevice));
        pad_text(resp_ + 32, 4, rev);
        return reply_data(36, alloc);
    }
    case SCSI_MODE_SENSE_6: {
        const uint8_t page = cdb[2] & 0x3F;
        if (page != 0x08 && page != 0x3F)
            return check(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        // Header without block descriptors, then the caching page (read
        // and write caches off; the changeable values are all zero).
        resp_[2] = read_only_ ? 0x80 : 0x00;
        uint8_t* p = resp_ + 4;
        p[0] = 0x08;
        p[1] = 0x12;
        resp_[0] = 4 + 20 - 1;
        return reply_data(4 + 20, cdb[4]);
    }
    case SCSI_READ_FORMAT_CAPACITIES: {
        resp_[3] = 8;
        urb_put_be32(resp_ + 4, uint32_t(blocks_));
        resp_[8] = 0x02; // formatted media
        resp_[9] = uint8_t(block_size_ >> 16);
        resp_[10] = uint8_t(block_size_ >> 8);
        resp_[11] = uint8_t(block_size_);
        return reply_data(12, be16(cdb + 7));
    }
    case SCSI_READ_CAPACITY_10:
        urb_put_be32(resp_, uint32_t(blocks_ - 1));
        urb_put_be32(resp_ + 4, block_size_);
        return reply_data(8, 8);
    case SCSI_READ_10: {
        uint64_t off;
        uint32_t len;
        if (!block_range(cdb, &off, &len))
            return check(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        Outcome o;
        o.in = true;
        o.data = image_ + off;
        o.len = len;
        return o;
    }
    case SCSI_WRITE_10: {
        if (read_only_)
            return check(SENSE_DATA_PROTECT, ASC_WRITE_PROTECTED);
        uint64_t off;
        uint32_t len;
        if (!block_range(cdb, &off, &len))
            return check(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        Outcome o;
        o.dest = image_ + off;
        o.len = len;
        return o;
    }
    }
    return check(SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
}

} // namespace sim
