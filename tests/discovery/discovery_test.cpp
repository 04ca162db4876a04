// Discovery: the broadcast addresses, the reply filters, and scans against
// responders on loopback (127.255.255.255 inside the test's own namespace).
#include "kolu/core/library.h"
#include "kolu/discovery/discovery.h"
#include "kolu/discovery/discovery_wire.h"
#include "tests/common/log_capture.h"
#include "tests/core/kolu_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Tests discovery from the inside out: broadcast address arithmetic, the reply handler fed with
// handmade datagrams, whole scans answered by a responder, and the listening wait by itself. In
// the reply tests an accepted datagram comes back at once as a window message, so counting
// messages tells accepted from dropped. In the scan tests a separate thread sends and reports, and
// it waits for the test thread to handle each message, so those tests must keep pumping. Sequence
// numbers and the list of local addresses are shared by the whole process. Addresses are built
// byte by byte in network order, so they compare directly with those from sockets.
uint32_t ip_of(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    uint8_t x[4] = {a, b, c, d};
    uint32_t ip;
    std::memcpy(&ip, x, 4);
    return ip;
}

// Scan results go to a recorder of the test thread (synchronous messages
// to a window of the same thread are handled at once).
struct Replies : ::testing::Test {
    kt::recorder win;
    // Holds the filters and the servers found so far; a hwID accepted once is refused until use()
    // makes a new context.
    scan_ctx* ctx = nullptr;

    // Starts a fresh scan state with the given filters, where 0 accepts any value. The found list
    // and the recorded messages start empty, so a hwID used before can be accepted again.
    void use(int pid, int vid)
    {
        if (ctx)
            scan_ctx_free(ctx);
        ctx = scan_ctx_new(pid, vid, win.w, WM_SCAN_EVENT);
        win.got.clear();
    }
    void SetUp() override { use(0, 0); }
    void TearDown() override { scan_ctx_free(ctx); }

    // Hands one datagram to the reply handler as the listening loop does.
    std::size_t offer(const std::string& datagram, uint32_t from = ip_of(192, 168, 1, 7))
    {
        std::vector<uint8_t> buf(datagram.begin(), datagram.end());
        buf.push_back(0); // room for the reader's terminator
        std::size_t before = win.got.size();
        // The length leaves out the extra byte, so the handler sees the datagram exactly as long
        // as it was sent.
        handle_discover_response(ctx, buf.data(), static_cast<int>(datagram.size()), from);
        return win.got.size() - before;
    }
    std::size_t offer_text(const std::string& text) { return offer(kt::discover_reply(text)); }
    // The recorder keeps the message's data as raw bytes, so the identity is copied out instead of
    // being read in place. Call it only after an accepted reply: with no message recorded there is
    // no last element.
    MIRO_SERVER_ID last()
    {
        MIRO_SERVER_ID id;
        std::memcpy(&id, win.got.back().text.data(), sizeof id);
        return id;
    }
};

} // namespace

TEST(Broadcast, ClassfulAddresses)
{
    struct Case {
        uint32_t local, broadcast;
    } cases[] = {
        {ip_of(10, 1, 2, 3), ip_of(10, 255, 255, 255)},    {ip_of(0, 1, 2, 3), ip_of(0, 255, 255, 255)},
        {ip_of(127, 0, 0, 2), ip_of(127, 255, 255, 255)},  {ip_of(128, 0, 1, 1), ip_of(128, 0, 255, 255)},
        {ip_of(172, 16, 5, 9), ip_of(172, 16, 255, 255)},  {ip_of(191, 255, 1, 1), ip_of(191, 255, 255, 255)},
        {ip_of(192, 168, 1, 20), ip_of(192, 168, 1, 255)}, {ip_of(223, 1, 2, 3), ip_of(223, 1, 2, 255)},
        {ip_of(224, 0, 0, 1), ip_of(255, 255, 255, 255)},  {ip_of(255, 1, 2, 3), ip_of(255, 255, 255, 255)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(get_broadcast_addr(c.local), c.broadcast) << kt::dotted(c.local);
}

TEST_F(Replies, AcceptedReplyBecomesAServerIdentity)
{
    ASSERT_EQ(offer_text(kt::discover_response("Living room", "0011223344556677", 3001, 6121)), 1u);
    EXPECT_EQ(win.got.back().msg, WM_SCAN_EVENT);
    EXPECT_EQ(win.got.back().wparam, SCAN_NEW_SERVER);
    MIRO_SERVER_ID id = last();
    // The address is the sender's, as offer passed it in; the reply text carries none.
    EXPECT_EQ(id.ip, ip_of(192, 168, 1, 7));
    // The reply names eight bytes of hwID and the identity keeps the first six.
    EXPECT_EQ(std::memcmp(id.hwID, "\x00\x11\x22\x33\x44\x55", 6), 0);
    EXPECT_STREQ(id.name, "Living room");
    EXPECT_EQ(id.pid, 3001);
    EXPECT_EQ(id.vid, 6121);
}

// A product filter of 3000 takes the whole range 3000 to 3999, while 3005 takes only itself. When
// both filters are set, both must agree.
TEST_F(Replies, ProductAndVendorFilters)
{
    struct Case {
        int pidFilter, vidFilter, pid, vid;
        bool accepted;
    } cases[] = {
        {3000, 0, 3000, 1, true},  {3000, 0, 3001, 1, true},  {3000, 0, 3999, 1, true},
        {3000, 0, 2999, 1, false}, {3000, 0, 4000, 1, false}, {3000, 0, 0, 1, false},
        {3005, 0, 3005, 1, true},  {3005, 0, 3006, 1, false}, {0, 0, 1234, 99, true},
        {0, 6121, 1, 6121, true},  {0, 6121, 1, 6122, false}, {3000, 6121, 3500, 6121, true},
    };
    for (const Case& c : cases) {
        // Every case sends the same hwID, so without a new context the second accepted case would
        // be dropped as a duplicate.
        use(c.pidFilter, c.vidFilter);
        EXPECT_EQ(offer_text(kt::discover_response("s", "010203040506", c.pid, c.vid)), c.accepted ? 1u : 0u)
            << c.pidFilter << " " << c.vidFilter << " " << c.pid << " " << c.vid;
    }
    // A reply without pid reads as 0.
    use(3000, 0);
    EXPECT_EQ(
        offer_text(
            "<discoverResponse><name>s</name><hwID type=\"hex\">010203040506</hwID></discoverResponse>"),
        0u);
}

TEST_F(Replies, HeaderAndContentChecks)
{
    const std::string good = kt::discover_response("s", "010203040506", 3000);
    std::string header = kt::discover_reply("");
    // Changes one byte of a reply that is otherwise accepted, so a refusal can only come from that
    // byte.
    auto with_byte = [&](int i, char v) {
        std::string d = kt::discover_reply(good);
        d[static_cast<std::size_t>(i)] = v;
        return d;
    };
    EXPECT_EQ(offer(with_byte(0, 0x7f)), 1u); // bytes 0-1 are not examined
    // The reply above was accepted and its hwID is now known. Without a new context the refusals
    // below would prove nothing, as duplicates are refused too.
    use(0, 0);
    for (int i : {2, 3, 6, 7})
        EXPECT_EQ(offer(with_byte(i, 1)), 0u) << i;
    EXPECT_EQ(offer(with_byte(4, 0x04)), 0u);
    EXPECT_EQ(offer(with_byte(5, 0x00)), 0u);
    // A datagram cut off inside the header is dropped, and so is a whole header with no text
    // behind it.
    EXPECT_EQ(offer(header.substr(0, 7)), 0u);
    EXPECT_EQ(offer(header), 0u);

    // Each text spoils one thing: no hwID, no name, a wrong outer element, a name that is a
    // number, a hwID of five bytes, a hwID that is a number, and a text that breaks off.
    const std::string bad_texts[] = {
        "<discoverResponse><name>s</name></discoverResponse>",
        "<discoverResponse><hwID type=\"hex\">010203040506</hwID></discoverResponse>",
        "<other><name>s</name><hwID type=\"hex\">010203040506</hwID></other>",
        "<discoverResponse><name type=\"int\">5</name><hwID "
        "type=\"hex\">010203040506</hwID></discoverResponse>",
        "<discoverResponse><name>s</name><hwID type=\"hex\">0102030405</hwID></discoverResponse>",
        "<discoverResponse><name>s</name><hwID type=\"int\">7</hwID></discoverResponse>",
        "<discoverResponse><name>s</name><hwID type=\"hex\">010203040506",
    };
    for (const std::string& t : bad_texts)
        EXPECT_EQ(offer_text(t), 0u) << t;

    // A text hwID serves with its first six bytes.
    ASSERT_EQ(offer_text("<discoverResponse><name>s</name><hwID>abcdefgh</hwID></discoverResponse>"), 1u);
    EXPECT_EQ(std::memcmp(last().hwID, "abcdef", 6), 0);
}

TEST_F(Replies, LongNameIsCutAndOversizedDatagramDropped)
{
    ASSERT_EQ(offer_text(kt::discover_response(std::string(100, 'n'), "010203040506", 1)), 1u);
    // A name of 100 characters keeps 31 and is still terminated, or reading it as a string would
    // run on.
    EXPECT_EQ(std::string(last().name), std::string(31, 'n'));
    std::string big = kt::discover_reply(kt::discover_response("big", "0a0b0c0d0e0f", 1));
    // Blanks fill the datagram up to exactly the limit; behind the closing tag they do not disturb
    // the parsing.
    big += std::string(DISCOVER_REPLY_MAX - big.size(), ' ');
    EXPECT_EQ(offer(big), 1u); // the largest accepted
    // A new hwID makes sure that the one byte too many is the reason for the refusal, not a
    // duplicate.
    big = kt::discover_reply(kt::discover_response("big", "1a1b1c1d1e1f", 1));
    big += std::string(DISCOVER_REPLY_MAX + 1 - big.size(), ' ');
    EXPECT_EQ(offer(big), 0u);
}

TEST_F(Replies, EachServerOncePerScanAndNoFixedLimit)
{
    std::string first = kt::discover_response("a", "010203040506", 1);
    EXPECT_EQ(offer_text(first), 1u);
    EXPECT_EQ(offer(kt::discover_reply(first), ip_of(10, 0, 0, 9)), 0u); // through another address
    // Only the last byte of the hwID differs, and that is enough for another server.
    EXPECT_EQ(offer_text(kt::discover_response("a2", "010203040599", 1)), 1u);
    for (int i = 0; i < 40; ++i) {
        // Twelve hex digits and the terminator: i = 10 gives 77777777000a.
        char hw[13];
        std::snprintf(hw, sizeof hw, "77777777%04x", i);
        EXPECT_EQ(offer_text(kt::discover_response("n", hw, 1)), 1u) << i;
    }
    // Two from the single replies and 40 from the loop; the two duplicates and repeats add
    // nothing.
    EXPECT_EQ(scan_ctx_found(ctx).size(), 42u);
}

// A flood of distinct replies fills the table of one scan; the rest is
// dropped with one line for the whole scan.
TEST_F(Replies, TableFullIsLoggedOncePerScan)
{
    auto hwid = [](int i) {
        char hw[13];
        std::snprintf(hw, sizeof hw, "5555%08x", i);
        return std::string(hw);
    };
    const std::string full = "add_found_server: more than 1024 servers answered, the rest is dropped!\n";
    testlog::clear();
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(offer_text(kt::discover_response("n", hwid(i), 1)), 1u) << i;
    EXPECT_EQ(testlog::count(full), 0u);
    EXPECT_EQ(offer_text(kt::discover_response("n", hwid(1024), 1)), 0u);
    EXPECT_EQ(offer_text(kt::discover_response("n", hwid(1025), 1)), 0u);
    EXPECT_EQ(testlog::count(full), 1u);
    EXPECT_EQ(scan_ctx_found(ctx).size(), 1024u);
    use(0, 0); // the next scan starts empty and would say it again
    EXPECT_EQ(offer_text(kt::discover_response("n", hwid(0), 1)), 1u);
}

namespace {

// Scans against a responder: the test thread pumps while the scan thread
// reports synchronously.
struct Scan : ::testing::Test {
    kt::recorder win;
    // The shift leaves one byte, so the id lies between 5000 and 5255.
    const int pid = 5000 + static_cast<int>(kt::random_loopback() >> 24) % 999; // our requests only
    uint32_t server = kt::random_loopback();

    // The namespace comes first, so that no broadcast leaves the test, and the addresses are set
    // before any scan can ask for them. The log is cleared last and holds only what the test
    // itself causes.
    void SetUp() override
    {
        ASSERT_TRUE(kt::private_netns());
        std::vector<uint32_t> local{ip_of(127, 0, 0, 1), ip_of(127, 0, 0, 2)};
        discovery_set_local_addresses(&local);
        MIRO_Init(pid, 0, win.w, WM_SCAN_EVENT);
        testlog::clear();
    }
    // Discovery is shut down before the real local addresses come back into use.
    void TearDown() override
    {
        MIRO_Cleanup();
        discovery_set_local_addresses(nullptr);
    }
    // The closing tag belongs to the pattern, so the number has to match as a whole and not just
    // in its first digits.
    std::string match() const { return "<discover><pid type=\"int\">" + std::to_string(pid) + "</pid>"; }
    std::size_t finished() const { return win.count(WM_SCAN_EVENT, SCAN_FINISHED); }
    std::size_t found() const { return win.count(WM_SCAN_EVENT, SCAN_NEW_SERVER); }
    // Pumping is what lets the scan thread go on, so a plain sleep here would stall it. The
    // unsigned difference stays right when the tick count wraps, and the last call of pred counts
    // a result that arrived with the final pump. The condition runs many times and must bear that.
    bool pump_until(std::function<bool()> pred, uint32_t ms = 10000)
    {
        uint32_t start = os_tick_ms();
        while (!pred() && os_tick_ms() - start < ms)
            win.pump(10);
        return pred();
    }
};

} // namespace

TEST_F(Scan, TwoPassesReportEachServerOnce)
{
    // Each request is answered twice, so two passes bring four equal replies, of which one may be
    // reported.
    kt::responder r(server, match(), [&](uint16_t) {
        std::string reply = kt::discover_reply(kt::discover_response("box", "a1a2a3a4a5a6", pid));
        return std::vector<std::string>{reply, reply};
    });
    // Read before the scan starts, this is the number its first request will carry.
    uint16_t seq = discovery_next_seq();
    ASSERT_EQ(MIRO_ManualScan(), 0);
    EXPECT_EQ(MIRO_ManualScan(), 0); // running: nothing more starts
    ASSERT_TRUE(pump_until([&] { return finished() == 1; }));
    EXPECT_EQ(found(), 1u);

    // The datagram as it was broadcast, from 127.0.0.2 only.
    auto requests = r.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string text =
        "<discover><pid type=\"int\">" + std::to_string(pid) + "</pid><vid type=\"int\">0</vid></discover>";
    // The sequence number goes out high byte first: 0x1234 would start the datagram with 12 34,
    // followed by the two fixed bytes and the text.
    std::string expect =
        std::string{static_cast<char>(seq >> 8), static_cast<char>(seq & 0xFF), '\x03', '\xE9'} + text;
    EXPECT_EQ(requests[0], expect);
    EXPECT_EQ(r.seqs(), (std::vector<uint16_t>{seq, static_cast<uint16_t>(seq + 1)}));
    EXPECT_EQ(testlog::count("send_broadcast: local address 0x0200007f\n"), 2u);

    MIRO_SERVER_ID id{};
    std::memcpy(id.hwID, "\xa1\xa2\xa3\xa4\xa5\xa6", 6);
    // The results stay available after the scan has finished, and the hwID is enough to find one:
    // name and address are empty here.
    EXPECT_EQ(MIRO_IsFound(&id), 1);
    id.hwID[5] = 0;
    EXPECT_EQ(MIRO_IsFound(&id), 0);

    // The next scan goes on with the numbers. (The first one may still be
    // on its way out: then the call starts nothing.)
    ASSERT_TRUE(pump_until([&] {
        MIRO_ManualScan();
        return r.requests().size() > 2;
    }));
    ASSERT_TRUE(pump_until([&] { return finished() == 2; }));
    // The casts keep the expected numbers in 16 bits, so a start at 65535 goes on with 0.
    EXPECT_EQ(r.seqs(),
              (std::vector<uint16_t>{seq, static_cast<uint16_t>(seq + 1), static_cast<uint16_t>(seq + 2),
                                     static_cast<uint16_t>(seq + 3)}));
    EXPECT_EQ(found(), 2u); // once per scan
}

// A server it reported lost its channel: the scan runs once more with a
// fresh list, and reports it again; that second run is not repeated.
TEST_F(Scan, ScanAgainRunsTheScanOnceMore)
{
    kt::responder r(server, match(), [&](uint16_t) {
        return std::vector<std::string>{
            kt::discover_reply(kt::discover_response("box", "d1d2d3d4d5d6", pid))};
    });
    MIRO_SERVER_ID id{};
    std::memcpy(id.hwID, "\xd1\xd2\xd3\xd4\xd5\xd6", 6);
    MIRO_SERVER_ID other = id;
    other.hwID[5] = 0;
    ASSERT_EQ(MIRO_ManualScan(), 0);
    ASSERT_TRUE(pump_until([&] { return found() == 1; }));
    MIRO_ScanAgain(&other); // not reported by this scan: nothing to do
    MIRO_ScanAgain(&id);
    MIRO_ScanAgain(&id);
    ASSERT_TRUE(pump_until([&] { return found() == 2; }));
    MIRO_ScanAgain(&id); // the second run is not repeated
    ASSERT_TRUE(pump_until([&] { return finished() == 2; }));
    win.pump(300);
    EXPECT_EQ(finished(), 2u);
    EXPECT_EQ(found(), 2u);
    EXPECT_EQ(r.requests().size(), 4u);
    EXPECT_EQ(MIRO_IsFound(&id), 1);
}

TEST_F(Scan, OversizedReplyDoesNotEndTheListening)
{
    // The oversized datagram is sent ahead of the good one. On Windows, receiving more than the
    // buffer holds is reported as an error, while POSIX systems cut the datagram silently; in both
    // cases the listening must go on to the reply behind it.
    kt::responder r(server, match(), [&](uint16_t) {
        return std::vector<std::string>{
            std::string(3000, 'x'), kt::discover_reply(kt::discover_response("box", "b1b2b3b4b5b6", pid))};
    });
    ASSERT_EQ(MIRO_ManualScan(), 0);
    ASSERT_TRUE(pump_until([&] { return finished() == 1; }));
    EXPECT_EQ(found(), 1u);
    EXPECT_FALSE(testlog::contains("recvfrom_ex: recvfrom error!\n"));
}

TEST_F(Scan, OnlyLoopbackSendsNothingAndStillFinishes)
{
    // Replaces the list from SetUp, leaving only the address that broadcasts skip.
    std::vector<uint32_t> local{ip_of(127, 0, 0, 1)};
    discovery_set_local_addresses(&local);
    kt::responder r(server, match(), [](uint16_t) { return std::vector<std::string>{}; });
    uint16_t seq = discovery_next_seq();
    ASSERT_EQ(MIRO_ManualScan(), 0);
    ASSERT_TRUE(pump_until([&] { return finished() == 1; }));
    // Both passes use up a sequence number even though nothing is sent.
    EXPECT_EQ(discovery_next_seq(), static_cast<uint16_t>(seq + 2));
    // A request sent late gets 300 ms to arrive before the test claims that there was none.
    win.pump(300);
    EXPECT_TRUE(r.requests().empty());
}

TEST_F(Scan, StoppedScanReportsNothingAndDoesNotHoldUpTheNext)
{
    // Replies keep the stopped scan listening for a while.
    kt::responder r(server, match(), [&](uint16_t seq) {
        // The hwID ends in the request's sequence number, so each request yields a server of its
        // own: number 0x0102 gives c0c0c0c00102. That tells later which scan a result came from.
        char hw[13];
        std::snprintf(hw, sizeof hw, "c0c0c0c0%04x", seq);
        return std::vector<std::string>{kt::discover_reply(kt::discover_response("box", hw, pid))};
    });
    ASSERT_EQ(MIRO_ManualScan(), 0);
    // Waits until the first request is out, so the stop meets a scan that is really running.
    ASSERT_TRUE(pump_until([&] { return !r.requests().empty(); }));
    MIRO_StopScan();
    // A new scan starts at once and has results of its own.
    ASSERT_EQ(MIRO_ManualScan(), 0);
    ASSERT_TRUE(pump_until([&] { return finished() == 1; }));
    win.pump(2500); // the stopped one has ended by now
    // The one finish message belongs to the second scan; the stopped one must stay silent even
    // when it ends.
    EXPECT_EQ(finished(), 1u);
    std::size_t requests = r.requests().size();
    // The new scan sends two requests and the stopped one at least its first, which makes three.
    // The fourth is allowed for a second pass that was already going out when the stop came.
    EXPECT_GE(requests, 3u);
    EXPECT_LE(requests, 4u); // the stopped scan sends no further pass
    MIRO_SERVER_ID first{};
    std::memcpy(first.hwID, "\xc0\xc0\xc0\xc0", 4);
    uint16_t s0 = r.seqs()[0];
    // Rebuilds the hwID the responder made for the very first request, high byte first like the
    // printed digits.
    first.hwID[4] = static_cast<uint8_t>(s0 >> 8);
    first.hwID[5] = static_cast<uint8_t>(s0);
    EXPECT_EQ(MIRO_IsFound(&first), 0); // the stopped scan's result is not the new scan's
}

TEST_F(Scan, NoScanAfterCleanup)
{
    // TearDown cleans up once more, so a second clean-up must do no harm.
    MIRO_Cleanup();
    EXPECT_EQ(MIRO_ManualScan(), -1);
    EXPECT_TRUE(testlog::contains("MIRO_ManualScan: not initialised!\n"));
}

TEST(Listen, StopEndsTheQuietWaitEarly)
{
    // A stopped scan (a new scan, KOLUClose) must not sit out its quiet
    // wait: with 30 s to wait and the stop after 100 ms, the wait ends long
    // before.
    sock_t s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(s, SOCK_INVALID);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one that nobody sends to, and the wait
    // stays quiet.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    std::atomic<int> stop{0};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.store(1);
    });
    uint8_t buf[64];
    sockaddr_in from{};
    auto t0 = std::chrono::steady_clock::now();
    // The result 0 means that the wait ended without a datagram and without an error.
    EXPECT_EQ(recvfrom_ex(s, 30, buf, sizeof buf, &from, &stop), 0);
    // Ten seconds lie far from both the 100 ms of the stop and the full 30 s, so a slow machine
    // does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // The thread refers to the local stop flag, so it must have ended before the flag goes out of
    // scope.
    stopper.join();
    sock_close(s);
}
