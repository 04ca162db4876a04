// One URB message off a byte stream, and the early completion rule.
#include "kolu/tunnel/urb_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A stream held in memory; reads fail once it runs out, as a connection
// that ended.
struct Stream {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    int reads = 0;
    // Gives all len bytes or none: a short stream returns -1 and leaves pos where it was. Failed
    // calls count in reads too, which the expected counts below rely on.
    static int read(void* ctx, void* buf, int len)
    {
        auto* s = static_cast<Stream*>(ctx);
        s->reads++;
        // The sign is tested first, since a negative len would turn into a huge size_t.
        if (len < 0 || s->bytes.size() - s->pos < size_t(len))
            return -1;
        std::memcpy(buf, s->bytes.data() + s->pos, size_t(len));
        s->pos += size_t(len);
        return len;
    }
};

// The header is packed as given and its payload_len is not derived from payload, so a test can
// make the two disagree.
std::vector<uint8_t> message(const URB_HEADER& h, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> m(URB_HEADER_SIZE + payload.size());
    urb_header_pack(m.data(), h);
    // memcpy, not insert: GCC 12 warns falsely about inserting nothing.
    if (!payload.empty())
        std::memcpy(m.data() + URB_HEADER_SIZE, payload.data(), payload.size());
    return m;
}

TEST(UrbStream, MessagesFollowOneAnotherByTheirPayloadLength)
{
    // The two messages lie back to back, 23 bytes (20 of header, 3 of payload) and then 20. The
    // second one parses only if the first call consumed exactly its own bytes.
    Stream s;
    std::vector<uint8_t> a = message(URB_HEADER{URB_TAG, 0, 0, 7, 0, 3, 3}, {1, 2, 3});
    std::vector<uint8_t> b = message(URB_HEADER{URB_TAG, 1, 9, 8, 0, 0, 0}, {});
    s.bytes = a;
    s.bytes.insert(s.bytes.end(), b.begin(), b.end());

    std::vector<uint8_t> buf(64, 0xEE);
    URB_HEADER h{};
    ASSERT_EQ(urb_rx_message(Stream::read, &s, buf.data(), uint32_t(buf.size()), &h), urb_rx::ok);
    EXPECT_EQ(h.urb_id, 7u);
    EXPECT_EQ(h.payload_len, 3u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 23), a);
    ASSERT_EQ(urb_rx_message(Stream::read, &s, buf.data(), uint32_t(buf.size()), &h), urb_rx::ok);
    EXPECT_EQ(h.urb_id, 8u);
    EXPECT_EQ(h.code, 1);
    EXPECT_EQ(h.flags, 9);
    // Header and payload of the first message, then the header of the second.
    EXPECT_EQ(s.reads, 3) << "no payload read for payload_len 0";
    EXPECT_EQ(urb_rx_message(Stream::read, &s, buf.data(), uint32_t(buf.size()), &h), urb_rx::recv_failed);
}

TEST(UrbStream, FailuresAndTheirKinds)
{
    // reads tells how far the call got: 0 means refused before touching the stream, 1 after the
    // header, 2 after trying the payload.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t cap;
        urb_rx want;
        int reads;
    };
    std::vector<uint8_t> bad_tag = message(URB_HEADER{0x5554, 0, 0, 1, 0, 0, 0}, {});
    std::vector<uint8_t> bad_tag2 = message(URB_HEADER{0x5555, 0, 0, 1, 0, 0, 0}, {});
    // Patched after packing, so the wrong byte is the first one in the stream.
    bad_tag2[0] = 0x54;
    // The header promises 10 bytes but 3 follow, so the header read succeeds and the payload read
    // fails.
    std::vector<uint8_t> short_payload = message(URB_HEADER{URB_TAG, 0, 0, 1, 0, 0, 10}, {1, 2, 3});
    // With a 64 byte buffer, 44 bytes remain after the header, so 45 is the smallest payload_len
    // refused. For 0xFFFFFFFF, adding the 20 header bytes in 32 bits would wrap to 19 and seem to
    // fit, so this row guards the length check against overflow.
    const Case cases[] = {
        {"short header", {0x55, 0x55, 0}, 64, urb_rx::recv_failed, 1},
        {"second tag byte", bad_tag, 64, urb_rx::tag_error, 1},
        {"first tag byte", bad_tag2, 64, urb_rx::tag_error, 1},
        {"payload cut off", short_payload, 64, urb_rx::recv2_failed, 2},
        {"payload one beyond the buffer", message(URB_HEADER{URB_TAG, 0, 0, 1, 0, 0, 45}, {}), 64,
         urb_rx::too_long, 1},
        {"payload_len of 4 GiB", message(URB_HEADER{URB_TAG, 0, 0, 1, 0, 0, 0xFFFFFFFFu}, {}), 64,
         urb_rx::too_long, 1},
        {"buffer smaller than a header", message(URB_HEADER{URB_TAG, 0, 0, 1, 0, 0, 0}, {}), 19,
         urb_rx::too_long, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stream s{c.bytes};
        std::vector<uint8_t> buf(c.cap);
        URB_HEADER h{};
        EXPECT_EQ(urb_rx_message(Stream::read, &s, buf.data(), c.cap, &h), c.want);
        EXPECT_EQ(s.reads, c.reads);
    }
}

TEST(UrbStream, APayloadThatFillsTheBufferExactlyFits)
{
    // 20 header bytes and 44 of payload make 64; the last payload byte must land in buf[63]. This
    // is the accepted side of the limit that the 45 byte case above exceeds.
    Stream s{message(URB_HEADER{URB_TAG, 0, 0, 1, 0, 0, 44}, std::vector<uint8_t>(44, 0xAB))};
    std::vector<uint8_t> buf(64);
    URB_HEADER h{};
    EXPECT_EQ(urb_rx_message(Stream::read, &s, buf.data(), 64, &h), urb_rx::ok);
    EXPECT_EQ(buf[63], 0xAB);
}

TEST(UrbStream, EarlyCompletionOfBulkWritesOnly)
{
    struct Case {
        const char* what;
        uint8_t code;
        uint32_t urb_id;
        uint32_t pipe;
        bool early;
    };
    // The first row meets every condition: code 0, a nonzero urb_id and a bulk pipe in the write
    // direction. The rows after it each break one of these and must be refused.
    const Case cases[] = {
        {"bulk write", 0, 0x11223344, urb_pipe(URB_PIPE_BULK, 1, false), true},
        {"bulk read", 0, 0x11223344, urb_pipe(URB_PIPE_BULK, 1, true), false},
        {"interrupt write", 0, 0x11223344, urb_pipe(URB_PIPE_INTERRUPT, 1, false), false},
        {"control write", 0, 0x11223344, urb_pipe(URB_PIPE_CONTROL, 0, false), false},
        {"isochronous write", 0, 0x11223344, urb_pipe(URB_PIPE_ISOCHRONOUS, 1, false), false},
        {"code not 0", 1, 0x11223344, urb_pipe(URB_PIPE_BULK, 1, false), false},
        {"no urb_id", 0, 0, urb_pipe(URB_PIPE_BULK, 1, false), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // xfer_len and payload_len differ, so that the field copied shows.
        std::vector<uint8_t> req =
            message(URB_HEADER{URB_TAG, c.code, 0, c.urb_id, c.pipe, 4096, 5}, {1, 2, 3, 4, 5});
        // The call may write to both the request and the record, so both are copied first; a
        // refusal must leave them byte for byte the same.
        const std::vector<uint8_t> before = req;
        uint8_t rec[URB_HEADER_SIZE];
        urb_header_pack(rec, URB_HEADER{URB_TAG, 0, 0, 0, 0, 0, 0});
        const std::vector<uint8_t> rec_before(rec, rec + URB_HEADER_SIZE);
        EXPECT_EQ(urb_early_complete(req.data(), uint32_t(req.size()), rec), c.early);
        if (!c.early) {
            EXPECT_EQ(req, before);
            EXPECT_EQ(std::vector<uint8_t>(rec, rec + URB_HEADER_SIZE), rec_before);
            continue;
        }
        URB_HEADER r = urb_header_unpack(rec);
        EXPECT_EQ(r.tag, URB_TAG);
        EXPECT_EQ(r.urb_id, c.urb_id);
        // 5 comes from payload_len; a copy of the request's xfer_len would give 4096.
        EXPECT_EQ(r.xfer_len, 5u) << "the request's payload_len";
        EXPECT_EQ(r.payload_len, 0u);
        EXPECT_EQ(r.pipe, 0u);
        // The expected request is the old one with four bytes zeroed, so a change to the payload
        // or another header field fails too. With urb_id now 0, the request matches the refused
        // "no urb_id" row and can't be completed early a second time.
        std::vector<uint8_t> want = before;
        std::memset(want.data() + URB_OFF_URB_ID, 0, 4);
        EXPECT_EQ(req, want) << "only the urb_id is cleared";
    }
    uint8_t rec[URB_HEADER_SIZE] = {};
    // 19 is one byte less than a header, the longest request that must be refused for its size.
    std::vector<uint8_t> short_req(19, 0x55);
    EXPECT_FALSE(urb_early_complete(short_req.data(), 19, rec)) << "shorter than a header";
}

} // namespace
