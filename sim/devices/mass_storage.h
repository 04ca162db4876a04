// A USB mass-storage device: bulk-only transport (a 31-byte command block
// "USBC" on bulk OUT, the data phase, a 13-byte status "USBS" on bulk IN)
// carrying SCSI commands to one logical unit over a disk image in memory
// (anonymous) or in a file (shared mapping, so writes reach the file).
// Reads and writes are a memcpy between the image and the messages.
#pragma once

#include "sim/devices/usb_device.h"

#include <cstdint>
#include <string>

namespace sim {

struct MassStorageOptions {
    std::string image;           // file of the disk; empty: RAM
    uint64_t size = 64ull << 20; // bytes (RAM; a new or shorter file is made this long)
    bool size_given = false;     // size set explicitly (a file is then resized to it)
    uint32_t block_size = 512;
    bool read_only = false;
};

struct MassStorageStats {
    uint64_t commands = 0;
    uint64_t bytes_read = 0;    // to the host
    uint64_t bytes_written = 0; // to the image
    uint64_t check_conditions = 0;
    uint64_t phase_errors = 0;
    uint64_t invalid_cbws = 0;
    uint64_t resets = 0; // Bulk-Only Mass Storage Reset requests
};

// Bulk-only transport numbers.
inline constexpr uint32_t BOT_CBW_SIGNATURE = 0x43425355; // "USBC" little-endian
inline constexpr uint32_t BOT_CSW_SIGNATURE = 0x53425355; // "USBS"
inline constexpr uint32_t BOT_CBW_SIZE = 31;
inline constexpr uint32_t BOT_CSW_SIZE = 13;
inline constexpr uint8_t BOT_CSW_GOOD = 0, BOT_CSW_FAILED = 1, BOT_CSW_PHASE_ERROR = 2;
inline constexpr uint8_t BOT_REQ_RESET = 0xFF, BOT_REQ_GET_MAX_LUN = 0xFE;
inline constexpr uint8_t MSC_EP_IN = 0x81, MSC_EP_OUT = 0x02;

// SCSI sense keys and additional sense codes used here.
inline constexpr uint8_t SENSE_NONE = 0x00, SENSE_NOT_READY = 0x02, SENSE_ILLEGAL_REQUEST = 0x05,
                         SENSE_DATA_PROTECT = 0x07;
inline constexpr uint8_t ASC_INVALID_OPCODE = 0x20, ASC_LBA_OUT_OF_RANGE = 0x21,
                         ASC_INVALID_FIELD_IN_CDB = 0x24, ASC_LUN_NOT_SUPPORTED = 0x25,
                         ASC_WRITE_PROTECTED = 0x27;

class MassStorage final : public UsbDevice {
public:
    // nullptr with err when the image cannot be made or mapped.
    static std::shared_ptr<MassStorage> create(const UsbIdentity& id, const MassStorageOptions& opt,
                                               std::string* err);
    ~MassStorage() override;

    uint64_t blocks() const { return blocks_; }
    uint32_t block_size() const { return block_size_; }
    MassStorageStats storage_stats() const;
    // Copies out (in) image bytes, for tests; false outside the image.
    bool read_image(uint64_t offset, void* out, std::size_t len) const;

private:
    MassStorage(const UsbIdentity& id, uint8_t* image, uint64_t bytes, uint32_t block_size, bool read_only,
                int fd);

    enum class Phase { command, data_in, data_out, status };

    // What a SCSI command does in its data phase (the device's view).
    struct Outcome {
        uint8_t status = BOT_CSW_GOOD; // GOOD or FAILED (CHECK CONDITION)
        bool in = false;               // device to host
        const uint8_t* data = nullptr; // IN: what to send
        uint8_t* dest = nullptr;       // OUT: where the data goes (nullptr: discard)
        uint32_t len = 0;              // bytes the device means to move
    };

    void on_reset() override;
    bool model_request(const UsbSetup& s, const uint8_t* out, Bytes& in) override;
    void transfer(const UrbRequest& r, Endpoint* ep) override;

    void command(const UrbRequest& r);
    void data_in(const UrbRequest& r);
    void data_out(const UrbRequest& r);
    void status(const UrbRequest& r);
    Outcome scsi(const uint8_t* cdb, uint8_t cdb_len, uint8_t lun);
    Outcome check(uint8_t key, uint8_t asc, uint8_t ascq = 0);
    Outcome reply_data(uint32_t len, uint32_t alloc);
    bool block_range(const uint8_t* cdb, uint64_t* offset, uint32_t* bytes);
    void invalid_cbw();

    uint8_t* image_;
    uint64_t bytes_;
    uint64_t blocks_;
    uint32_t block_size_;
    bool read_only_;
    int fd_;

    Phase phase_ = Phase::command;
    bool need_reset_ = false; // after an invalid command block, until the class reset
    uint32_t tag_ = 0;
    uint32_t host_len_ = 0;  // dCBWDataTransferLength
    uint32_t host_left_ = 0; // of it, not yet moved
    uint32_t dev_left_ = 0;  // bytes the device still means to move
    uint32_t done_ = 0;      // bytes processed: sent, or written to the image
    const uint8_t* in_ptr_ = nullptr;
    uint8_t* out_ptr_ = nullptr;
    uint8_t csw_status_ = BOT_CSW_GOOD;
    uint8_t sense_key_ = SENSE_NONE, asc_ = 0, ascq_ = 0;
    uint8_t resp_[256]{}; // the data of a short command (INQUIRY, sense, ...)
    MassStorageStats mstats_;
};

} // namespace sim
