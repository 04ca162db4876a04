// The simulator's control side on real sockets (127.0.0.1, ephemeral
// ports): discovery, the control channel with several clients, import
// arbitration, performance data and every fault.
#include "kolu/control/frame.h"
#include "sim/control/sim_messages.h"
#include "sim/control/sim_xml.h"
#include "tests/sim_control/sim_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using simtest::Client;
using simtest::Frame;
using simtest::Sim;

namespace {

// The first device has all its settings, the second leaves out vendor and product. The text ends
// in a newline so that tests can append fault lines, and some put other settings in front. The
// order of the devices gives their indexes, 0 and 1, in the data side test.
const char* const kConfig = "name Srv\nhwID 020000000001\npid 3001\n"
                            "device 01020304\nidVendor 17e9\nidProduct 0206\nport 5001\n"
                            "product Display\ninterface 0 ff 00 00 2\n"
                            "device 0a0b0c0d\nport 5002\n";
// These bytes must match the device lines above. import_of also compares the address of kA, so
// pass the array itself and not a copy.
const uint8_t kA[4] = {1, 2, 3, 4};
const uint8_t kB[4] = {0x0a, 0x0b, 0x0c, 0x0d};

std::string hdr(uint8_t cmd, uint8_t code, uint16_t len)
{
    // The string is sized first because the packer writes into its buffer. As an example, hdr('j',
    // 0, 0) gives the six bytes 66 66 6a 00 00 00.
    std::string h(FRAME_HEADER_SIZE, '\0');
    frame_header_pack(reinterpret_cast<uint8_t*>(h.data()), cmd, code, len);
    return h;
}

std::string import_of(const char* host, const uint8_t id[4])
{
    // This compares pointers, not bytes. kA gets the vendor and product numbers from kConfig, and
    // other IDs get 0, which fits the second device because its configuration names neither.
    return simtest::import_body(host, id, id == kA ? 0x17e9 : 0, id == kA ? 0x0206 : 0);
}

// The status change a client must see next for device id.
void expect_status(Client& c, const uint8_t id[4], const char* status, const char* holder)
{
    // It takes the very next frame instead of searching for a status change, so an unexpected
    // frame in between fails the test. Callers must therefore have read everything sent earlier on
    // this channel.
    auto f = c.recv_frame();
    ASSERT_TRUE(f) << "no status change (" << status << ")";
    ASSERT_EQ(f->h.cmd, CMD_DEV_STATUS_CHANGED) << f->body;
    EXPECT_EQ(f->h.code, 0);
    EXPECT_EQ(xml_root_name(f->body), "devStatusChanged");
    EXPECT_EQ(xml_leaf_hex(f->body, "id"), std::vector<uint8_t>(id, id + 4));
    EXPECT_EQ(xml_leaf_str(f->body, "status"), status) << f->body;
    // For a free device the caller passes an empty holder, and the hostName leaf must still be
    // present: a missing leaf doesn't equal an empty string.
    EXPECT_EQ(xml_leaf_str(f->body, "hostName"), holder);
}

// Imports id for host on c and checks the granted answer and the two
// announcements (importing, imported) that follow on c.
void import_ok(Client& c, const char* host, const uint8_t id[4], int port)
{
    // The order is fixed: the answer, then "importing", then "imported". Other connected clients
    // get the two announcements as well, and a test that goes on using them with expect_status has
    // to read those itself.
    ASSERT_TRUE(c.send(CMD_IMPORT, import_of(host, id)));
    auto r = c.recv_frame();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->h.cmd, CMD_IMPORT);
    EXPECT_EQ(r->h.code, 0);
    EXPECT_EQ(r->body, sim_import_response_body(id, port));
    expect_status(c, id, "importing", host);
    expect_status(c, id, "imported", host);
}

int refused_code(Client& c, const char* host, const uint8_t id[4])
{
    EXPECT_TRUE(c.send(CMD_IMPORT, import_of(host, id)));
    // recv_cmd passes over announcements that are still queued ahead of the answer. A missing
    // answer gives -1, since a function that returns a value can't use ASSERT.
    auto r = c.recv_cmd(CMD_IMPORT);
    EXPECT_TRUE(r);
    return r ? r->h.code : -1;
}

// The first device's status and holder in a server-information body.
std::pair<std::string, std::string> first_device(const std::string& info)
{
    // "?" marks a missing leaf, so that it can't be taken for the empty holder name of a free
    // device.
    return {xml_leaf_str(info, "status").value_or("?"), xml_leaf_str(info, "hostName").value_or("?")};
}

std::string server_info(Client& c)
{
    EXPECT_TRUE(c.send(CMD_GET_SERVER_INFO, "<getServerInfo/>"));
    // Frames queued before the answer are dropped here, so a call also clears old announcements
    // from the channel. Where a test needs those, it must read them first.
    auto f = c.recv_cmd(CMD_GET_SERVER_INFO);
    EXPECT_TRUE(f);
    return f ? f->body : "";
}

} // namespace

TEST(SimDiscovery, AnswersValidDatagramsOnly)
{
    Sim sim(kConfig);
    ASSERT_TRUE(sim.ok()) << sim.error();
    simtest::Udp udp;
    // The request carries pid 3000 while the sim is configured with 3001. It is answered all the
    // same, with the sim's own number.
    const std::string text = "<discover><pid type=\"int\">3000</pid><vid type=\"int\">0</vid></discover>";
    // Malformed ones first; the only answer must be the valid one's.
    for (const std::string& bad :
         {std::string(), std::string("\x00\x07", 2), std::string("\x00\x07\x03\xe9", 4),
          std::string("\x00\x07\x03\xe8", 4) + text, std::string("\x00\x07\xe9\x03", 4) + text,
          std::string("\x00\x07\x03\xe9", 4) + "<discoverResponse/>",
          std::string("\x00\x07\x03\xe9", 4) + "garbage"})
        ASSERT_TRUE(udp.send_to(sim.discovery_port(), bad));
    // The bad datagrams that have a header start with 00 07 and this one with 01 02, so the first
    // two bytes of the answer tell which request it belongs to.
    ASSERT_TRUE(udp.send_to(sim.discovery_port(), std::string("\x01\x02\x03\xe9", 4) + text));
    auto r = udp.recv(5000);
    ASSERT_TRUE(r);
    // The answer's header is 8 bytes, twice the request's: the first two bytes come back
    // unchanged, and 03 e9 moves from offset 2 to offset 4.
    EXPECT_EQ(r->substr(0, 8), std::string("\x01\x02\x00\x00\x03\xe9\x00\x00", 8));
    EXPECT_EQ(r->substr(8),
              "<discoverResponse><name type=\"str\">Srv</name><hwID type=\"hex\">020000000001</hwID>"
              "<pid type=\"int\">3001</pid><vid type=\"int\">0</vid></discoverResponse>");
    // A late answer to one of the bad datagrams would show up here.
    EXPECT_FALSE(udp.recv(200));
}

TEST(SimControl, ServerInformationAndPing)
{
    Sim sim(kConfig);
    ASSERT_TRUE(sim.ok()) << sim.error();
    Client c(sim.control_port());
    // The library's bytes exactly.
    ASSERT_TRUE(c.send_raw(std::string("\x66\x66\x65\x00\x00\x10<getServerInfo/>", 22)));
    // A table freshly set up from the same configuration stands for the state before any import,
    // so the expected body can be built with the sim's own function and compared byte for byte.
    DeviceTable fresh;
    table_init(fresh, sim.config());
    std::string body = sim_server_info_body(sim.config(), fresh);
    // The exact reads leave nothing unread: a surplus byte after the body would turn up at the
    // front of the ping's answer.
    auto h = c.recv_exact(FRAME_HEADER_SIZE);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, hdr('e', 0, static_cast<uint16_t>(body.size())));
    EXPECT_EQ(c.recv_exact(body.size()), body);

    ASSERT_TRUE(c.send_raw(std::string("\x66\x66\x6a\x00\x00\x00", 6)));
    EXPECT_EQ(c.recv_exact(6), std::string("\x66\x66\x6a\x00\x00\x00", 6));
    // Unknown commands are ignored; the channel stays usable.
    ASSERT_TRUE(c.send('f', "<x/>"));
    // An answer to the unknown command would arrive before this ping's, so reading the ping's
    // header next shows that there was none.
    ASSERT_TRUE(c.send(CMD_PING, ""));
    EXPECT_EQ(c.recv_exact(6), hdr('j', 0, 0));
    // A frame without the magic bytes ends the channel: framing is lost.
    ASSERT_TRUE(c.send_raw(std::string("\x66\x65\x6a\x00\x00\x00", 6)));
    EXPECT_TRUE(c.wait_closed(5000));
}

TEST(SimControl, ArbitrationBetweenTwoHosts)
{
    Sim sim(kConfig);
    ASSERT_TRUE(sim.ok()) << sim.error();
    Client a(sim.control_port()), b(sim.control_port());
    // The round trip makes sure that B is connected and served before A imports. Without it B
    // could miss the announcements checked below.
    ASSERT_EQ(first_device(server_info(b)), (std::pair<std::string, std::string>{"pluged", ""}));

    // A takes the device; B hears of it and sees it held by A.
    import_ok(a, "PC-A", kA, 5001);
    expect_status(b, kA, "importing", "PC-A");
    expect_status(b, kA, "imported", "PC-A");
    EXPECT_EQ(first_device(server_info(b)), (std::pair<std::string, std::string>{"imported", "PC-A"}));

    // B is refused, A's hold is untouched.
    EXPECT_EQ(refused_code(b, "PC-B", kA), SIM_REFUSE_BUSY);
    // The holder is asked on its own channel, where nothing else is pending after import_ok.
    EXPECT_EQ(first_device(server_info(a)), (std::pair<std::string, std::string>{"imported", "PC-A"}));

    // B's release request reaches A as the frame the library handles; B
    // gets no answer (an "i" frame would mean someone wants its device).
    ASSERT_TRUE(b.send(CMD_UNIMPORT, simtest::unimport_body("PC-B", kA)));
    auto fwd = a.recv_frame();
    ASSERT_TRUE(fwd);
    // The command is turned into a one-letter string so that a mismatch prints as a readable
    // character.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&fwd->h.cmd), 1), "i");
    EXPECT_EQ(fwd->h.code, 0);
    EXPECT_EQ(fwd->body, "<unimport><hostName type=\"str\">PC-B</hostName><deviceID "
                         "type=\"hex\">01020304</deviceID></unimport>");
    // B's request alone changes nothing: the device stays with A until A sends its own unimport.
    EXPECT_TRUE(b.quiet_for(200));

    // A releases; everyone sees the device free and B can take it.
    ASSERT_TRUE(a.send(CMD_UNIMPORT, simtest::unimport_body("PC-A", kA)));
    // Both channels must be read here, because import_ok and the checks after it expect the next
    // frame to belong to the new import.
    expect_status(a, kA, "pluged", "");
    expect_status(b, kA, "pluged", "");
    import_ok(b, "PC-B", kA, 5001);
    expect_status(a, kA, "importing", "PC-B");
    expect_status(a, kA, "imported", "PC-B");
    // The holder asking again gets the same answer and no announcement.
    ASSERT_TRUE(b.send(CMD_IMPORT, import_of("PC-B", kA)));
    auto again = b.recv_frame();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->h.code, 0);
    EXPECT_EQ(again->body, sim_import_response_body(kA, 5001));
    // A would have received any announcement, so its silence shows that the repeated request
    // changed no state.
    EXPECT_TRUE(a.quiet_for(200));
    // Unknown device, unreadable request.
    const uint8_t none[4] = {9, 9, 9, 9};
    EXPECT_EQ(refused_code(a, "PC-A", none), SIM_REFUSE_NO_DEVICE);
    // This request has a host name but no deviceID, so it is refused as unreadable and not as an
    // unknown device.
    ASSERT_TRUE(a.send(CMD_IMPORT, "<import><hostName>PC-A</hostName></import>"));
    auto bad = a.recv_cmd(CMD_IMPORT);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->h.code, SIM_REFUSE_BAD_REQUEST);
}

TEST(SimControl, ClosedChannelFreesItsDevices)
{
    Sim sim(kConfig);
    ASSERT_TRUE(sim.ok()) << sim.error();
    Client a(sim.control_port()), b(sim.control_port());
    import_ok(a, "PC-A", kA, 5001);
    import_ok(a, "PC-A", kB, 5002);
    // Two imports with two announcements each make 4 frames. B has to read them all before
    // expect_status can see the releases.
    for (int i = 0; i < 4; ++i) // importing and imported, twice
        ASSERT_TRUE(b.recv_cmd(CMD_DEV_STATUS_CHANGED));
    a.close();
    // One channel held both devices, and each is announced on its own, in the order of the
    // configuration.
    expect_status(b, kA, "pluged", "");
    expect_status(b, kB, "pluged", "");
    import_ok(b, "PC-B", kB, 5002);
}

TEST(SimControl, PerformanceDataInKilobyteUnits)
{
    Sim sim(kConfig);
    ASSERT_TRUE(sim.ok()) << sim.error();
    Client c(sim.control_port());
    // size is the amount asked for and len the value expected in the header. That field has 16
    // bits, so 70000 is cut to 65535 and not wrapped round to 4464.
    struct Case {
        unsigned size;
        uint16_t len;
    } cases[] = {{3, 3}, {0, 0}, {1024, 1024}, {70000, 65535}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        // A ping right behind the request: its answer must follow the data exactly.
        ASSERT_TRUE(c.send_raw(simtest::frame(CMD_PERF_TEST, simtest::perf_body(k.size)) + hdr('j', 0, 0)));
        EXPECT_EQ(c.recv_exact(FRAME_HEADER_SIZE), hdr('k', 0, k.len));
        // A unit is 1024 bytes, so 3 units are 3072 bytes and the largest case is 65535 * 1024 =
        // 67107840, which explains the 60 s limit. For size 0 the read of no bytes must still
        // succeed.
        auto data = c.recv_exact(std::size_t{k.len} * PERF_UNIT, 60000);
        ASSERT_TRUE(data);
        // If the data were one byte too long or too short, this header would not line up.
        EXPECT_EQ(c.recv_exact(FRAME_HEADER_SIZE), hdr('j', 0, 0));
    }
}

TEST(SimControl, StatusChangesReachEveryClient)
{
    Sim sim(kConfig);
    ASSERT_TRUE(sim.ok()) << sim.error();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<Client>(sim.control_port()));
        server_info(*clients.back()); // connected and served before the change
    }
    // The command's answer covers the command alone; the announcements arrive separately on the
    // six channels.
    EXPECT_EQ(sim.command("unplug 0a0b0c0d"), "ok\n");
    for (auto& c : clients)
        expect_status(*c, kB, "unpluged", "");
    // The refusal goes to the asking client and causes no announcement, otherwise the "pluged"
    // checks below would meet another frame first.
    EXPECT_EQ(refused_code(*clients[0], "PC-A", kB), SIM_REFUSE_UNPLUGGED);
    EXPECT_EQ(sim.command("plug 0a0b0c0d"), "ok\n");
    for (auto& c : clients)
        expect_status(*c, kB, "pluged", "");
    // An unknown ID is reported as an error, without the closing "ok" line.
    EXPECT_EQ(sim.command("plug 99999999"), "error: no device 99999999\n");
}

// Of two servers asked at once, the one told to answer late is heard
// second; its answer still comes.
TEST(SimDiscovery, LateAnswersComeAfterTheOthers)
{
    Sim late(std::string("discovery_delay_ms 600\n") + kConfig);
    Sim prompt(std::string("name Prompt\nhwID 020000000002\n"));
    ASSERT_TRUE(late.ok()) << late.error();
    ASSERT_TRUE(prompt.ok()) << prompt.error();
    simtest::Udp udp;
    const std::string req = std::string("\x00\x05\x03\xe9", 4) +
                            "<discover><pid type=\"int\">0</pid><vid type=\"int\">0</vid></discover>";
    ASSERT_TRUE(udp.send_to(late.discovery_port(), req));
    ASSERT_TRUE(udp.send_to(prompt.discovery_port(), req));
    auto first = udp.recv(5000);
    auto second = udp.recv(5000);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(simtest::leaf(first->substr(8), "name"), "Prompt");
    EXPECT_EQ(simtest::leaf(second->substr(8), "name"), "Srv");
    EXPECT_EQ(second->substr(0, 2), std::string("\x00\x05", 2));
    EXPECT_FALSE(udp.recv(200));
}

TEST(SimFaults, SilentDiscovery)
{
    Sim sim(std::string(kConfig) + "fault silent_discovery\n");
    ASSERT_TRUE(sim.ok()) << sim.error();
    simtest::Udp udp;
    const std::string text = "<discover><pid type=\"int\">0</pid><vid type=\"int\">0</vid></discover>";
    ASSERT_TRUE(udp.send_to(sim.discovery_port(), std::string("\x00\x01\x03\xe9", 4) + text));
    // Lift the fault only once the server has read the datagram.
    bool read = false;
    for (int i = 0; i < 500 && !read; ++i) {
        // The counters show both halves at once: the datagram has arrived and was not answered.
        // 500 rounds of 10 ms allow about 5 s for it.
        read = sim.command("status").find("discovery 1 datagrams, 0 answered\n") != std::string::npos;
        if (!read)
            usleep(10000);
    }
    ASSERT_TRUE(read) << sim.command("status");
    EXPECT_EQ(sim.command("fault silent_discovery off"), "ok\n");
    ASSERT_TRUE(udp.send_to(sim.discovery_port(), std::string("\x00\x02\x03\xe9", 4) + text));
    auto r = udp.recv(5000);
    ASSERT_TRUE(r);
    // The two requests differ in their second byte, 01 and 02. A late answer to the first would
    // come before this one and fail the check.
    EXPECT_EQ(r->substr(0, 2), std::string("\x00\x02", 2)); // the first request got nothing
}

TEST(SimFaults, SilentControl)
{
    Sim sim(kConfig);
    ASSERT_TRUE(sim.ok()) << sim.error();
    Client c(sim.control_port());
    // The fault is set before the first frame is sent, so none of the three requests can be
    // answered in the meantime.
    EXPECT_EQ(sim.command("fault silent_control"), "ok\n");
    ASSERT_TRUE(c.send(CMD_PING, ""));
    ASSERT_TRUE(c.send(CMD_IMPORT, import_of("PC-A", kA)));
    ASSERT_TRUE(c.send(CMD_GET_SERVER_INFO, "<getServerInfo/>"));
    // Lift the fault only once the server has read all three.
    bool read = false;
    for (int i = 0; i < 500 && !read; ++i) {
        // The sim goes on reading and counting frames while silent. The newline makes the count
        // exact: 30 would not match.
        read = sim.command("status").find(" frames 3\n") != std::string::npos;
        if (!read)
            usleep(10000);
    }
    ASSERT_TRUE(read) << sim.command("status");
    EXPECT_EQ(sim.command("fault silent_control off"), "ok\n");
    // Nothing was answered or done while silent: the first frame now is
    // the answer to this request, and the device is still free.
    auto info = server_info(c);
    EXPECT_EQ(first_device(info), (std::pair<std::string, std::string>{"pluged", ""}));
}

TEST(SimFaults, RefuseImports)
{
    Sim sim(std::string(kConfig) + "fault refuse_imports 7\n");
    ASSERT_TRUE(sim.ok()) << sim.error();
    Client c(sim.control_port());
    ASSERT_TRUE(c.send(CMD_IMPORT, import_of("PC-A", kA)));
    auto r = c.recv_frame();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->h.cmd, CMD_IMPORT);
    // The number given to the fault goes out unchanged as the answer's code, so a test can choose
    // any refusal it wants to see.
    EXPECT_EQ(r->h.code, 7);
    EXPECT_EQ(r->body, sim_import_refused_body(kA));
    // A refused import must leave the device free. The import further down then succeeds on the
    // same channel once the fault is off.
    EXPECT_EQ(first_device(server_info(c)).first, "pluged");
    EXPECT_EQ(sim.command("fault refuse_imports off"), "ok\n");
    import_ok(c, "PC-A", kA, 5001);
}

TEST(SimFaults, CloseChannelAfterSecondsOrOnRequest)
{
    {
        // This sim lives in its own block, so it is gone before the second one starts without the
        // fault.
        Sim sim(std::string(kConfig) + "fault close_after 1\n");
        ASSERT_TRUE(sim.ok()) << sim.error();
        Client a(sim.control_port());
        import_ok(a, "PC-A", kA, 5001);
        // The fault closes the channel after 1 s; the 15 s are just an upper limit for slow
        // machines.
        EXPECT_TRUE(a.wait_closed(15000));
        Client b(sim.control_port());
        EXPECT_EQ(first_device(server_info(b)).first, "pluged"); // A's hold ended with its channel
    }
    Sim sim(kConfig);
    ASSERT_TRUE(sim.ok()) << sim.error();
    Client a(sim.control_port()), b(sim.control_port());
    import_ok(a, "PC-A", kA, 5001);
    EXPECT_EQ(first_device(server_info(b)).first, "imported"); // skips the announcements
    // Two clients are connected but one is closed, since the host name picks the channel that
    // imported as PC-A.
    EXPECT_EQ(sim.command("close PC-A"), "closed 1\nok\n");
    EXPECT_TRUE(a.wait_closed(5000));
    expect_status(b, kA, "pluged", "");
    // Without a host name the command closes the channels that are left, here just B's.
    EXPECT_EQ(sim.command("close"), "closed 1\nok\n");
    EXPECT_TRUE(b.wait_closed(5000));
}

TEST(SimFaults, StallPerformanceData)
{
    Sim sim(std::string(kConfig) + "fault stall_perf 2048\n");
    ASSERT_TRUE(sim.ok()) << sim.error();
    Client c(sim.control_port());
    // 4 units are 4096 bytes. The fault lets 2048 through, and the ping sent behind the request
    // has to wait for the rest.
    ASSERT_TRUE(c.send_raw(simtest::frame(CMD_PERF_TEST, simtest::perf_body(4)) + hdr('j', 0, 0)));
    EXPECT_EQ(c.recv_exact(FRAME_HEADER_SIZE), hdr('k', 0, 4));
    // The 6 header bytes don't count towards the 2048; the limit covers the data alone.
    EXPECT_TRUE(c.recv_exact(2048));
    EXPECT_TRUE(c.quiet_for(300)); // stalled after 2048 bytes
    EXPECT_EQ(sim.command("fault stall_perf off"), "ok\n");
    // Lifting the fault resumes the same transfer: the remaining 4096 - 2048 = 2048 bytes follow
    // without a new header.
    EXPECT_TRUE(c.recv_exact(2048));
    EXPECT_EQ(c.recv_exact(FRAME_HEADER_SIZE), hdr('j', 0, 0));
}

TEST(SimFaults, IdleChannelIsClosed)
{
    // The client sends nothing at all, so the one-second idle limit must end the channel.
    Sim sim(std::string("client_idle_timeout 1\n") + kConfig);
    ASSERT_TRUE(sim.ok()) << sim.error();
    Client c(sim.control_port());
    EXPECT_TRUE(c.wait_closed(15000));
}

TEST(SimControl, RunTimeCommandsOverTheControlSocket)
{
    std::string path = "/tmp/simctl-test-" + std::to_string(getpid()) + ".sock";
    Sim sim("control_socket " + path + "\n" + kConfig);
    ASSERT_TRUE(sim.ok()) << sim.error();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sun_path is a small fixed array; snprintf keeps within it and ends the path with a zero
    // byte.
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string cmds = "fault refuse_imports 5\nstatus\nbogus\nfault stall_perf nope\n";
    // Four commands go out in one send. The sim has to split them at the newlines and answer in
    // order, and a bad command must not stop those after it.
    ASSERT_EQ(::send(fd, cmds.data(), cmds.size(), 0), static_cast<ssize_t>(cmds.size()));
    std::string expect =
        "ok\n"
        "device 01020304 port 5001 pluged\n"
        "device 0a0b0c0d port 5002 pluged\n"
        "discovery 0 datagrams, 0 answered\n"
        "faults silent_discovery off, silent_control off, refuse_imports 5, close_after off, "
        "stall_perf off\n"
        "ok\n"
        "error: unknown command \"bogus\" (try help)\n"
        "error: fault stall_perf BYTES|off\n";
    std::string got;
    char buf[4096];
    // A stream socket may deliver the answers in pieces, so the loop gathers until the expected
    // length is there. On a close or an error it stops early, and the comparison then shows what
    // came.
    while (got.size() < expect.size()) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, expect);
    ::close(fd);
    Client c(sim.control_port());
    // The fault set through the socket acts on the control channel: the import is refused with the
    // same 5.
    EXPECT_EQ(refused_code(c, "PC-A", kA), 5);
}

namespace {

// A data side that records what the control server tells it.
struct FakeSide : SimDataSide {
    // The log is kept apart from the side because the sim owns the side through a unique_ptr,
    // while the test needs the records for as long as it runs.
    struct Log {
        // Guards the records, which the sim writes while the test reads them.
        std::mutex mu;
        std::vector<std::string> calls;
        SimDataSideEvents* events = nullptr;
        SimGrant last{{}, 0, 0};
    };
    Log& log;
    // The device's index in the configuration; it appears in each recorded call, as in "granted 0
    // PC-A".
    int dev;
    FakeSide(Log& l, int d) : log(l), dev(d) {}
    void granted(const SimGrant& g) override
    {
        std::lock_guard<std::mutex> lock(log.mu);
        log.calls.push_back("granted " + std::to_string(dev) + " " + g.host);
        // The whole grant is kept because the test needs its id to report the tunnel as up or
        // down.
        log.last = g;
    }
    void released() override
    {
        std::lock_guard<std::mutex> lock(log.mu);
        log.calls.push_back("released " + std::to_string(dev));
    }
};

} // namespace

TEST(SimDataSideSeam, ImportedOnlyOnceTheTunnelIsUp)
{
    // Declared before the sim so that it is destroyed after it: the sides hold a reference to this
    // log until the sim is gone.
    FakeSide::Log log;
    Sim sim("tunnel_timeout_ms 300\n" + std::string(kConfig),
            [&log](int dev, const SimDeviceConfig&, SimDataSideEvents& ev) -> std::unique_ptr<SimDataSide> {
                std::lock_guard<std::mutex> lock(log.mu);
                log.events = &ev;
                // Index 0 is the device kA. The other one gets no side, which is the case tested
                // at the end.
                return dev == 0 ? std::make_unique<FakeSide>(log, dev) : nullptr;
            });
    ASSERT_TRUE(sim.ok()) << sim.error();
    Client a(sim.control_port());
    ASSERT_TRUE(a.send(CMD_IMPORT, import_of("PC-A", kA)));
    auto r = a.recv_frame();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, sim_import_response_body(kA, 5001));
    expect_status(a, kA, "importing", "PC-A");
    SimGrant g;
    {
        std::lock_guard<std::mutex> lock(log.mu);
        EXPECT_EQ(log.calls, std::vector<std::string>{"granted 0 PC-A"});
        // The grant is copied under the lock and used after it is released. The tunnel events must
        // be called without the lock, because tunnel_down leads to released(), which takes the
        // same mutex.
        g = log.last;
    }
    // The grant carries the client's address in network byte order, here that of the loopback
    // interface.
    EXPECT_EQ(g.addr, htonl(INADDR_LOOPBACK));
    log.events->tunnel_up(0, g.id + 1); // about another grant: ignored
    log.events->tunnel_up(0, g.id);
    expect_status(a, kA, "imported", "PC-A");
    // The end of the tunnel frees the device although the control channel stays open and no
    // unimport was sent.
    log.events->tunnel_down(0, g.id);
    expect_status(a, kA, "pluged", "");

    // A grant whose tunnel never comes up runs out.
    ASSERT_TRUE(a.send(CMD_IMPORT, import_of("PC-A", kA)));
    ASSERT_TRUE(a.recv_cmd(CMD_IMPORT));
    expect_status(a, kA, "importing", "PC-A");
    // Nobody reports a tunnel this time, so the 300 ms limit ends the grant and the device goes
    // straight from "importing" to "pluged".
    expect_status(a, kA, "pluged", "");
    {
        std::lock_guard<std::mutex> lock(log.mu);
        // Both endings, the lost tunnel and the timeout, must call released() exactly once for
        // each grant, and the call must be recorded by the time the client has read "pluged".
        EXPECT_EQ(log.calls,
                  (std::vector<std::string>{"granted 0 PC-A", "released 0", "granted 0 PC-A", "released 0"}));
    }
    // A device without a data side is imported as soon as answered.
    import_ok(a, "PC-A", kB, 5002);
}
