// The mass-storage model through a real tunnel, driven as a host's
// bulk-only driver does: command block, data phase, status, with the
// stalls and halt clearing of the protocol's error cases.
#include "sim/devices/mass_storage.h"
#include "tests/sim_devices/urb_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace {

using namespace devtest;
using namespace sim;

constexpr uint32_t BS = 512;

UsbIdentity storage_identity()
{
    UsbIdentity id;
    id.idVendor = 0x2A5F;
    id.idProduct = 0x0101;
    id.manufacturer = "Example Storage";
    id.product = "USB flash disk";
    id.serial = "000001020304";
    return id;
}

Bytes cbw(uint32_t tag, uint32_t len, bool in, const Bytes& cdb, uint8_t lun = 0)
{
    Bytes b(BOT_CBW_SIZE, 0);
    urb_put_le32(b.data(), BOT_CBW_SIGNATURE);
    urb_put_le32(b.data() + 4, tag);
    urb_put_le32(b.data() + 8, len);
    b[12] = in ? 0x80 : 0;
    b[13] = lun;
    b[14] = uint8_t(cdb.size());
    std::copy(cdb.begin(), cdb.end(), b.begin() + 15);
    return b;
}

Bytes rw10(uint8_t op, uint32_t lba, uint16_t blocks)
{
    return {op,           0, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
            uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks),    0};
}
Bytes read10(uint32_t lba, uint16_t n)
{
    return rw10(0x28, lba, n);
}
Bytes write10(uint32_t lba, uint16_t n)
{
    return rw10(0x2A, lba, n);
}

struct Csw {
    bool ok = false; // 13 bytes, "USBS"
    uint32_t tag = 0, residue = 0;
    uint8_t status = 0xFF;
};

// What the host saw of one command.
struct Result {
    Bytes data;                // IN data received
    uint32_t sent = 0;         // OUT bytes the device took
    bool data_stalled = false; // the data phase ended in a stall
    Csw csw;
};

uint64_t fnv(const uint8_t* p, std::size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

class Storage : public ::testing::Test {
protected:
    void start(const MassStorageOptions& o)
    {
        std::string err;
        dev = MassStorage::create(storage_identity(), o, &err);
        ASSERT_TRUE(dev) << err;
        served = std::make_unique<ServedDevice>(dev);
        pc = std::make_unique<PcSide>(served->port());
        ASSERT_TRUE(pc->connected());
        pc->enumerate();
    }
    void SetUp() override
    {
        MassStorageOptions o;
        o.size = 4 << 20;
        start(o);
    }
    void TearDown() override
    {
        pc.reset();
        served.reset();
    }

    Csw read_csw()
    {
        Answer a = pc->bulk_in(MSC_EP_IN, BOT_CSW_SIZE);
        if (a.h.code == URB_STATUS_STALL) {
            // A stalled status read is retried once after clearing the halt.
            EXPECT_EQ(pc->clear_halt(MSC_EP_IN).h.code, URB_STATUS_OK);
            a = pc->bulk_in(MSC_EP_IN, BOT_CSW_SIZE);
        }
        Csw c;
        EXPECT_EQ(a.h.code, URB_STATUS_OK);
        if (a.payload.size() != BOT_CSW_SIZE || le32(a.payload.data()) != BOT_CSW_SIGNATURE)
            return c;
        c.ok = true;
        c.tag = le32(a.payload.data() + 4);
        c.residue = le32(a.payload.data() + 8);
        c.status = a.payload[12];
        return c;
    }

    // One command as the host's driver runs it: the data phase in pieces
    // of at most `chunk` bytes, a stall clears the halt and ends it.
    Result run(const Bytes& cdb, bool in, uint32_t len, const Bytes& out = {}, uint32_t chunk = 65536)
    {
        Result r;
        const uint32_t tag = ++tag_;
        Answer c = pc->bulk_out(MSC_EP_OUT, cbw(tag, len, in, cdb));
        EXPECT_EQ(c.h.code, URB_STATUS_OK);
        EXPECT_EQ(c.h.xfer_len, BOT_CBW_SIZE);
        for (uint32_t off = 0; off < len;) {
            const uint32_t n = std::min(chunk, len - off);
            Answer a = in ? pc->bulk_in(MSC_EP_IN, n)
                          : pc->bulk_out(MSC_EP_OUT, Bytes(out.begin() + off, out.begin() + off + n));
            if (a.h.code == URB_STATUS_STALL) {
                r.data_stalled = true;
                EXPECT_EQ(pc->clear_halt(in ? MSC_EP_IN : MSC_EP_OUT).h.code, URB_STATUS_OK);
                break;
            }
            EXPECT_EQ(a.h.code, URB_STATUS_OK);
            EXPECT_EQ(a.h.xfer_len, in ? a.payload.size() : n);
            r.data.insert(r.data.end(), a.payload.begin(), a.payload.end());
            r.sent += in ? 0 : a.h.xfer_len;
            off += in ? a.h.xfer_len : n;
            if (in && a.h.xfer_len < n)
                break; // a short transfer ends the data phase
        }
        r.csw = read_csw();
        EXPECT_TRUE(r.csw.ok);
        EXPECT_EQ(r.csw.tag, tag);
        return r;
    }
    Result sense() { return run({0x03, 0, 0, 0, 18, 0}, true, 18); }
    void expect_sense(uint8_t key, uint8_t asc, uint8_t ascq = 0)
    {
        Result s = sense();
        ASSERT_EQ(s.data.size(), 18u);
        EXPECT_EQ(s.data[0], 0x70);
        EXPECT_EQ(s.data[2] & 0x0F, key);
        EXPECT_EQ(s.data[7], 10);
        EXPECT_EQ(s.data[12], asc);
        EXPECT_EQ(s.data[13], ascq);
        EXPECT_EQ(s.csw.status, BOT_CSW_GOOD);
    }
    Bytes image(uint64_t off, std::size_t n)
    {
        Bytes b(n);
        EXPECT_TRUE(dev->read_image(off, b.data(), n));
        return b;
    }

    std::shared_ptr<MassStorage> dev;
    std::unique_ptr<ServedDevice> served;
    std::unique_ptr<PcSide> pc;
    uint32_t tag_ = 0x1000;
};

TEST_F(Storage, InquiryAndCapacity)
{
    Result inq = run({0x12, 0, 0, 0, 36, 0}, true, 36);
    ASSERT_EQ(inq.data.size(), 36u);
    EXPECT_EQ(inq.csw.status, BOT_CSW_GOOD);
    EXPECT_EQ(inq.csw.residue, 0u);
    EXPECT_EQ(inq.data[0], 0x00);        // direct access
    EXPECT_EQ(inq.data[1] & 0x80, 0x80); // removable
    EXPECT_EQ(inq.data[4], 31);
    EXPECT_EQ(std::string(inq.data.begin() + 8, inq.data.begin() + 16), "Example ");
    EXPECT_EQ(std::string(inq.data.begin() + 16, inq.data.begin() + 32), "USB flash disk  ");

    Result serial = run({0x12, 1, 0x80, 0, 64, 0}, true, 64);
    EXPECT_EQ(std::string(serial.data.begin() + 4, serial.data.end()), "000001020304");

    Result cap = run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 8);
    ASSERT_EQ(cap.data.size(), 8u);
    EXPECT_EQ(urb_get_be32(cap.data.data()), (4u << 20) / BS - 1);
    EXPECT_EQ(urb_get_be32(cap.data.data() + 4), BS);

    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, false, 0).csw.status, BOT_CSW_GOOD); // TEST UNIT READY

    Result mode = run({0x1A, 0, 0x3F, 0, 192, 0}, true, 192);
    ASSERT_GE(mode.data.size(), 4u);
    EXPECT_EQ(mode.data[0] + 1u, mode.data.size());
    EXPECT_EQ(mode.data[2] & 0x80, 0); // not write-protected
    EXPECT_EQ(mode.csw.residue, 192 - mode.data.size());

    Answer lun = pc->control(USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, BOT_REQ_GET_MAX_LUN, 0, 0, 1);
    EXPECT_EQ(lun.h.code, URB_STATUS_OK);
    EXPECT_EQ(lun.payload, Bytes{0});
    EXPECT_EQ(dev->storage_stats().check_conditions, 0u);
}

TEST_F(Storage, WriteThenReadBackRandomBlocks)
{
    std::mt19937 rng(7);
    const uint32_t blocks = uint32_t(dev->blocks());
    struct Range {
        uint32_t lba;
        uint16_t n;
    };
    // The first and the last block, a transfer larger than one message
    // (split over several), and random ones.
    std::vector<Range> ranges = {{0, 1}, {blocks - 1, 1}, {100, 4096}, {blocks - 129, 128}};
    for (int i = 0; i < 12; ++i) {
        const uint16_t n = uint16_t(1 + rng() % 256);
        ranges.push_back({uint32_t(rng() % (blocks - n)), n});
    }
    for (const Range& g : ranges) {
        Bytes data(std::size_t(g.n) * BS);
        for (auto& b : data)
            b = uint8_t(rng());
        Result w = run(write10(g.lba, g.n), false, uint32_t(data.size()), data, 512 * 1024);
        EXPECT_EQ(w.csw.status, BOT_CSW_GOOD) << g.lba;
        EXPECT_EQ(w.csw.residue, 0u);
        EXPECT_EQ(w.sent, data.size());
        Result r = run(read10(g.lba, g.n), true, uint32_t(data.size()), {}, 512 * 1024);
        EXPECT_EQ(r.csw.status, BOT_CSW_GOOD) << g.lba;
        ASSERT_EQ(r.data.size(), data.size()) << g.lba;
        EXPECT_EQ(fnv(r.data.data(), r.data.size()), fnv(data.data(), data.size())) << g.lba;
        EXPECT_EQ(fnv(image(uint64_t(g.lba) * BS, data.size()).data(), data.size()),
                  fnv(data.data(), data.size()));
    }
}

TEST_F(Storage, OutOfRangeGivesCheckConditionAndSense)
{
    const uint32_t blocks = uint32_t(dev->blocks());
    const Bytes before = image(uint64_t(blocks - 1) * BS, BS);

    // READ past the end: no data (the IN pipe stalls), failed status with
    // everything left over, and the sense says why.
    Result r = run(read10(blocks - 1, 2), true, 2 * BS);
    EXPECT_TRUE(r.data_stalled);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(r.csw.status, BOT_CSW_FAILED);
    EXPECT_EQ(r.csw.residue, 2 * BS);
    expect_sense(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
    // Sense is reported once; the next request finds none.
    expect_sense(SENSE_NONE, 0);

    // WRITE past the end: the data is taken and dropped, the image stays.
    Result w = run(write10(blocks, 1), false, BS, Bytes(BS, 0xEE));
    EXPECT_EQ(w.csw.status, BOT_CSW_FAILED);
    EXPECT_EQ(w.csw.residue, BS);
    expect_sense(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
    EXPECT_EQ(image(uint64_t(blocks - 1) * BS, BS), before);

    // A command the device does not know.
    Result u = run({0xC5, 0, 0, 0, 0, 0}, false, 0);
    EXPECT_EQ(u.csw.status, BOT_CSW_FAILED);
    expect_sense(SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
    Result page = run({0x1A, 0, 0x2B, 0, 64, 0}, true, 64);
    EXPECT_EQ(page.csw.status, BOT_CSW_FAILED);
    expect_sense(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);

    // A good command afterwards clears the sense.
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, false, 0).csw.status, BOT_CSW_GOOD);
    EXPECT_EQ(dev->storage_stats().check_conditions, 4u);
}

// The thirteen cases of what the host and the device expect of the data
// phase (host: none, in or out, and how much; device likewise).
TEST_F(Storage, HostAndDeviceExpectations)
{
    struct Case {
        const char* name;
        Bytes cdb;
        bool in;
        uint32_t len;
        uint32_t data; // bytes moved
        bool stalled;
        uint8_t status;
        uint32_t residue;
    };
    const Bytes inquiry = {0x12, 0, 0, 0, 36, 0};
    const Bytes tur = {0x00, 0, 0, 0, 0, 0};
    const Case cases[] = {
        {"Hn=Dn", tur, false, 0, 0, false, BOT_CSW_GOOD, 0},
        {"Hn<Di", inquiry, true, 0, 0, false, BOT_CSW_PHASE_ERROR, 0},
        {"Hn<Do", write10(0, 1), false, 0, 0, false, BOT_CSW_PHASE_ERROR, 0},
        {"Hi>Dn", tur, true, BS, 0, true, BOT_CSW_GOOD, BS},
        {"Hi>Di", inquiry, true, 64, 36, false, BOT_CSW_GOOD, 64 - 36},
        {"Hi=Di", read10(0, 2), true, 2 * BS, 2 * BS, false, BOT_CSW_GOOD, 0},
        {"Hi<Di", read10(0, 2), true, BS, BS, false, BOT_CSW_PHASE_ERROR, 0},
        {"Hi<>Do", write10(0, 1), true, BS, 0, true, BOT_CSW_PHASE_ERROR, BS},
        {"Ho>Dn", tur, false, BS, BS, false, BOT_CSW_GOOD, BS},
        {"Ho<>Di", read10(0, 1), false, BS, 0, true, BOT_CSW_PHASE_ERROR, BS},
        {"Ho>Do", write10(0, 1), false, 2 * BS, 2 * BS, false, BOT_CSW_GOOD, BS},
        {"Ho=Do", write10(0, 2), false, 2 * BS, 2 * BS, false, BOT_CSW_GOOD, 0},
        {"Ho<Do", write10(0, 2), false, BS, BS, false, BOT_CSW_PHASE_ERROR, BS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes out(c.len, 0x5A);
        Result r = run(c.cdb, c.in, c.len, out);
        EXPECT_EQ(c.in ? r.data.size() : r.sent, c.data);
        EXPECT_EQ(r.data_stalled, c.stalled);
        EXPECT_EQ(r.csw.status, c.status);
        EXPECT_EQ(r.csw.residue, c.residue);
        if (c.status == BOT_CSW_PHASE_ERROR) {
            // The host's answer to a phase error: reset recovery.
            EXPECT_EQ(pc->control(USB_TYPE_CLASS | USB_RECIP_INTERFACE, BOT_REQ_RESET, 0, 0, 0).h.code,
                      URB_STATUS_OK);
            pc->clear_halt(MSC_EP_IN);
            pc->clear_halt(MSC_EP_OUT);
        }
    }
    // Only the writes whose data fitted reached the image (Ho>Do wrote one
    // block, Ho=Do two); the phase errors wrote nothing.
    EXPECT_EQ(image(0, 2 * BS), Bytes(2 * BS, 0x5A));
    // Still in step: a good command runs.
    EXPECT_EQ(run(tur, false, 0).csw.status, BOT_CSW_GOOD);
}

TEST_F(Storage, PhaseErrorWritesNothing)
{
    const Bytes before = image(0, 2 * BS);
    Result r = run(write10(0, 2), false, BS, Bytes(BS, 0x77)); // the host sends less than the command says
    EXPECT_EQ(r.csw.status, BOT_CSW_PHASE_ERROR);
    EXPECT_EQ(image(0, 2 * BS), before);
}

TEST_F(Storage, InvalidCommandBlockStallsUntilReset)
{
    struct Case {
        const char* name;
        Bytes block;
    };
    Bytes bad_sig = cbw(1, 0, false, {0, 0, 0, 0, 0, 0});
    bad_sig[3] = 'X';
    Bytes short_block = cbw(1, 0, false, {0, 0, 0, 0, 0, 0});
    short_block.pop_back();
    Bytes long_block = cbw(1, 0, false, {0, 0, 0, 0, 0, 0});
    long_block.push_back(0);
    Bytes no_cdb = cbw(1, 0, false, {});
    Bytes lun1 = cbw(1, 0, false, {0, 0, 0, 0, 0, 0}, 1);
    const Case cases[] = {{"signature", bad_sig},
                          {"30 bytes", short_block},
                          {"32 bytes", long_block},
                          {"no command", no_cdb},
                          {"second unit", lun1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pc->bulk_out(MSC_EP_OUT, c.block).h.code, URB_STATUS_OK);
        // Both pipes stall, and clearing the halts alone does not help.
        EXPECT_EQ(pc->bulk_in(MSC_EP_IN, BOT_CSW_SIZE).h.code, URB_STATUS_STALL);
        EXPECT_EQ(pc->bulk_out(MSC_EP_OUT, cbw(2, 0, false, {0, 0, 0, 0, 0, 0})).h.code, URB_STATUS_STALL);
        pc->clear_halt(MSC_EP_IN);
        pc->clear_halt(MSC_EP_OUT);
        EXPECT_EQ(pc->bulk_in(MSC_EP_IN, BOT_CSW_SIZE).h.code, URB_STATUS_STALL);
        // Reset recovery: the class reset, then both halts cleared.
        EXPECT_EQ(pc->control(USB_TYPE_CLASS | USB_RECIP_INTERFACE, BOT_REQ_RESET, 0, 0, 0).h.code,
                  URB_STATUS_OK);
        pc->clear_halt(MSC_EP_IN);
        pc->clear_halt(MSC_EP_OUT);
        Result ok = run({0x00, 0, 0, 0, 0, 0}, false, 0);
        EXPECT_EQ(ok.csw.status, BOT_CSW_GOOD);
    }
    EXPECT_EQ(dev->storage_stats().invalid_cbws, std::size(cases));
}

TEST_F(Storage, OutOfStepTransfersStall)
{
    // A status read with no command, then a command block where data is
    // expected: each stalls its pipe.
    EXPECT_EQ(pc->bulk_in(MSC_EP_IN, BOT_CSW_SIZE).h.code, URB_STATUS_STALL);
    EXPECT_EQ(pc->clear_halt(MSC_EP_IN).h.code, URB_STATUS_OK);
    EXPECT_EQ(pc->bulk_out(MSC_EP_OUT, cbw(5, 36, true, {0x12, 0, 0, 0, 36, 0})).h.code, URB_STATUS_OK);
    EXPECT_EQ(pc->bulk_out(MSC_EP_OUT, cbw(6, 0, false, {0, 0, 0, 0, 0, 0})).h.code, URB_STATUS_STALL);
    // The command in progress goes on once the halt is cleared.
    EXPECT_EQ(pc->clear_halt(MSC_EP_OUT).h.code, URB_STATUS_OK);
    EXPECT_EQ(pc->bulk_in(MSC_EP_IN, 36).payload.size(), 36u);
    Csw c = read_csw();
    EXPECT_EQ(c.tag, 5u);
    EXPECT_EQ(c.status, BOT_CSW_GOOD);
}

TEST_F(Storage, ReadOnlyImage)
{
    pc.reset();
    served.reset();
    MassStorageOptions o;
    o.size = 1 << 20;
    o.read_only = true;
    start(o);
    Result mode = run({0x1A, 0, 0x08, 0, 64, 0}, true, 64);
    ASSERT_GE(mode.data.size(), 4u);
    EXPECT_EQ(mode.data[2] & 0x80, 0x80);
    Result w = run(write10(0, 1), false, BS, Bytes(BS, 1));
    EXPECT_EQ(w.csw.status, BOT_CSW_FAILED);
    expect_sense(SENSE_DATA_PROTECT, ASC_WRITE_PROTECTED);
    EXPECT_EQ(image(0, BS), Bytes(BS, 0));
}

TEST_F(Storage, FileImageKeepsItsData)
{
    char path[] = "/tmp/sim-storage-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    MassStorageOptions o;
    o.image = path;
    o.size = 2 << 20;
    Bytes data(8 * BS);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + 3);
    {
        pc.reset();
        served.reset();
        start(o);
        EXPECT_EQ(dev->blocks(), (2u << 20) / BS);
        EXPECT_EQ(run(write10(10, 8), false, uint32_t(data.size()), data).csw.status, BOT_CSW_GOOD);
        pc.reset();
        served.reset();
        dev.reset();
    }
    // The file holds what was written, and a new device over it reads it.
    Bytes onfile(data.size());
    const int rfd = open(path, O_RDONLY);
    ASSERT_GE(rfd, 0);
    EXPECT_EQ(pread(rfd, onfile.data(), onfile.size(), 10 * BS), ssize_t(onfile.size()));
    close(rfd);
    EXPECT_EQ(onfile, data);
    o.size_given = false; // an existing file keeps its size
    start(o);
    EXPECT_EQ(run(read10(10, 8), true, uint32_t(data.size())).data, data);
    pc.reset();
    served.reset();
    dev.reset();
    unlink(path);
}

// A longer run in the sizes a host uses: 8 MiB written and read back in
// 64 KiB commands.
TEST_F(Storage, SustainedTransfer)
{
    pc.reset();
    served.reset();
    MassStorageOptions o;
    o.size = 8 << 20;
    start(o);
    const uint32_t chunk_blocks = 128;
    const uint32_t total_blocks = (8u << 20) / BS;
    std::mt19937_64 rng(11);
    uint64_t sent_hash = 1469598103934665603ull, got_hash = sent_hash;
    auto mix = [](uint64_t h, const Bytes& b) {
        for (uint8_t x : b)
            h = (h ^ x) * 1099511628211ull;
        return h;
    };
    Bytes buf(chunk_blocks * BS);
    for (uint32_t lba = 0; lba < total_blocks; lba += chunk_blocks) {
        for (std::size_t i = 0; i < buf.size(); i += 8) {
            const uint64_t v = rng();
            std::memcpy(&buf[i], &v, 8);
        }
        sent_hash = mix(sent_hash, buf);
        ASSERT_EQ(run(write10(lba, chunk_blocks), false, uint32_t(buf.size()), buf).csw.status, BOT_CSW_GOOD);
    }
    for (uint32_t lba = 0; lba < total_blocks; lba += chunk_blocks) {
        Result r = run(read10(lba, chunk_blocks), true, uint32_t(buf.size()));
        ASSERT_EQ(r.data.size(), buf.size());
        got_hash = mix(got_hash, r.data);
    }
    EXPECT_EQ(got_hash, sent_hash);
    const MassStorageStats st = dev->storage_stats();
    EXPECT_EQ(st.bytes_written, 8u << 20);
    EXPECT_EQ(st.bytes_read, 8u << 20);
}

} // namespace
