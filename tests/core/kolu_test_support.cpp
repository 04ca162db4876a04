/*
 * Turns a test program into the control side of the library, with fake servers on loopback at the
 * other end. On Linux, static initialisation first moves the process into its own network
 * namespace. control_harness then points the global g_lib at two windows of the test thread: one
 * runs control_wnd_proc, the other records notifications. Both get posted messages only while that
 * thread pumps. The socket helpers build and read raw frames on the server's end of a connection,
 * whereas responder answers discovery requests from a thread of its own, so its list of requests
 * is guarded by a mutex.
 */
#include "tests/core/kolu_test_support.h"

#include "kolu/control/frame.h"
#include "kolu/core/library.h"
#include "kolu/core/sock_wait.h"
#include "kolu/discovery/discovery_wire.h"
#include "kolu/rudp/os.h"

#include <cstring>
#include <random>

#ifndef _WIN32
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#endif

namespace {

#ifndef _WIN32
// Native test programs enter a namespace of their own with only loopback
// before any thread starts, so nothing they send (discovery broadcasts
// above all) reaches a real network.
bool enter_private_netns()
{
    // unshare moves only the calling thread, and later threads inherit its namespace, hence the
    // call before any thread exists. It needs privileges; on failure the program carries on in the
    // namespace it had and private_netns() tells the tests so.
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    // A new namespace starts with its loopback interface down. The flags are read first so that
    // setting the two bits keeps the others.
    std::strcpy(ifr.ifr_name, "lo");
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return up;
}
const bool g_private = enter_private_netns();
#else
// tools/wine-run never runs a program in the root namespace.
const bool g_private = sock_startup() == 0;
#endif

// Creation and destruction are left out of the record, so a test sees only messages sent to a
// living window.
intptr_t recorder_proc(msgwin_t w, uint32_t msg, uintptr_t wp, intptr_t lp)
{
    auto* r = static_cast<kt::recorder*>(msgwin_context(w));
    if (!r || msg == MSGWIN_CREATE || msg == MSGWIN_DESTROY)
        return msgwin_default(w, msg, wp, lp);
    kt::message m{msg, wp, lp, {}};
    // What lParam points to lives only during the call.
    if (msg == WM_SCAN_EVENT && wp == SCAN_NEW_SERVER && lp)
        m.text.assign(reinterpret_cast<const char*>(lp), sizeof(MIRO_SERVER_ID));
    else if (wp == NOTIFY_UNIMPORT_REQUEST && lp)
        m.text = reinterpret_cast<const char*>(lp);
    // The raw lparam is stored too, but after the call it may dangle; tests should read the copied
    // text instead.
    r->got.push_back(m);
    // The system's own messages (window creation on Windows) need their
    // default answers.
    return msgwin_default(w, msg, wp, lp);
}

intptr_t harness_proc(msgwin_t w, uint32_t msg, uintptr_t wp, intptr_t lp)
{
    if (msg == MSGWIN_CREATE || msg == MSGWIN_DESTROY)
        return 0;
    return control_wnd_proc(w, msg, wp, lp);
}

} // namespace

namespace kt {

bool private_netns()
{
    return g_private;
}

uint32_t random_loopback()
{
    static std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> d(1, 254);
    uint8_t b[4] = {127, static_cast<uint8_t>(d(rng)), static_cast<uint8_t>(d(rng)),
                    static_cast<uint8_t>(d(rng))};
    uint32_t ip;
    std::memcpy(&ip, b, sizeof ip);
    return ip;
}

std::string dotted(uint32_t ip)
{
    uint8_t b[4];
    std::memcpy(b, &ip, sizeof b);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// The window keeps this object's address as its context, so a recorder must not be copied or moved
// while its window exists.
recorder::recorder()
{
    w = msgwin_create(nullptr, recorder_proc, this);
}

recorder::~recorder()
{
    msgwin_destroy(w);
}

void recorder::pump(uint32_t ms)
{
    msgwin_pump(ms);
}

std::size_t recorder::count(uint32_t msg, uintptr_t wparam) const
{
    std::size_t n = 0;
    for (const message& m : got)
        n += m.msg == msg && m.wparam == wparam;
    return n;
}

// The notify member is built before this body runs, so its window already exists here. The lists
// are reset without freeing anything, which relies on the previous harness having removed its
// servers.
control_harness::control_harness()
{
    dlist_init(&g_lib.servers);
    dlist_init(&g_lib.retired);
    g_lib.notifyWindow = notify.w;
    g_lib.notifyMessage = 32868;
    control = msgwin_create(nullptr, harness_proc, nullptr);
    g_lib.control_window.store(control);
}

control_harness::~control_harness()
{
    remove_all_servers();
    // The global pointer is cleared before the window goes, so that code reading it afterwards
    // doesn't pick up a destroyed window. Only then are the retired servers reaped.
    g_lib.control_window.store(nullptr);
    msgwin_destroy(control);
    reap_retired_servers(true);
    g_lib.notifyWindow = nullptr;
}

std::size_t control_harness::notifications()
{
    msgwin_pump(0);
    return notify.count(32868, NOTIFY_CHANGED);
}

// A failed bind or listen leaves fd at SOCK_INVALID, which callers must check. The ip is already
// in network order; only the port is converted.
listener::listener(uint32_t ip, uint16_t port)
{
    fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#ifndef _WIN32
    // On Windows the option would let a second listener take the port.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        sock_close(fd);
        fd = SOCK_INVALID;
    }
}

listener::~listener()
{
    if (fd != SOCK_INVALID)
        sock_close(fd);
}

sock_t listener::accept(int timeout_s)
{
    if (fd == SOCK_INVALID || sock_wait(fd, sock_wait_for::read, timeout_s) <= 0)
        return SOCK_INVALID;
    return ::accept(fd, nullptr, nullptr);
}

// Tries ports 30000 to 30099 until one pair is connected; if none works, peer stays SOCK_INVALID.
// One thread can play both ends because the kernel completes the connect through the listen
// backlog before accept is called. The listener closes after each round, which doesn't affect an
// accepted connection.
tcp_pair::tcp_pair()
{
    uint32_t ip = random_loopback();
    for (uint16_t port = 30000; port < 30100 && peer == SOCK_INVALID; ++port) {
        listener l(ip, port);
        if (l.fd == SOCK_INVALID)
            continue;
        local = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = ip;
        if (connect(local, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            peer = l.accept();
    }
}

tcp_pair::~tcp_pair()
{
    // local belongs to the server_entry it was given to.
    if (peer != SOCK_INVALID)
        sock_close(peer);
}

// Asks for no more than the bytes still missing, so a following frame stays in the socket. The
// deadline is checked only between waits of up to one second, so a call can overrun by about that
// much. Unsigned subtraction keeps the elapsed time right when the tick count wraps.
std::string read_n(sock_t s, std::size_t n, uint32_t timeout_ms)
{
    std::string out;
    uint32_t start = os_tick_ms();
    while (out.size() < n && os_tick_ms() - start < timeout_ms) {
        if (sock_wait(s, sock_wait_for::read, 1) <= 0)
            continue;
        char buf[4096];
        int got = static_cast<int>(
            recv(s, buf, static_cast<int>(std::min<std::size_t>(sizeof buf, n - out.size())), 0));
        if (got <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// The timeout applies to header and body separately, so the call may take twice as long. For a
// header ending in 00 10 the length is 16, and 22 bytes are returned.
std::string read_frame(sock_t s, uint32_t timeout_ms)
{
    std::string h = read_n(s, FRAME_HEADER_SIZE, timeout_ms);
    if (h.size() < FRAME_HEADER_SIZE)
        return h;
    FRAME_HEADER fh = frame_header_unpack(reinterpret_cast<const uint8_t*>(h.data()));
    return h + read_n(s, fh.len, timeout_ms);
}

// Consumes nothing. A closed peer makes the socket readable, so it counts as not quiet, as does a
// failing select.
bool quiet(sock_t s, uint32_t ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tv) == 0;
}

void send_all(sock_t s, const std::string& bytes)
{
    std::size_t off = 0;
    while (off < bytes.size()) {
        int n = static_cast<int>(send(s, bytes.data() + off, static_cast<int>(bytes.size() - off), 0));
        if (n <= 0)
            return;
        off += static_cast<std::size_t>(n);
    }
}

// The body size must fit the 16-bit length field.
std::string server_frame(uint8_t cmd, const std::string& body, uint8_t code)
{
    std::string out(FRAME_HEADER_SIZE, '\0');
    frame_header_pack(reinterpret_cast<uint8_t*>(out.data()), cmd, code, static_cast<uint16_t>(body.size()));
    return out + body;
}

server_entry* add_server(uint32_t ip, tcp_pair* pair, const char* name)
{
    MIRO_SERVER_ID id{};
    id.ip = ip;
    std::memcpy(id.hwID, &ip, 4);
    std::strncpy(id.name, name, sizeof id.name - 1);
    server_entry* se = server_entry_alloc(&id);
    if (pair) {
        // Ownership of the socket passes to the entry; clearing pair->local marks that. Without a
        // pair the entry is listed with no channel.
        se->fd = pair->local;
        se->sock.store(pair->local);
        se->connected.store(1);
        pair->local = SOCK_INVALID;
    }
    dlist_add_tail(&g_lib.servers, &se->node);
    return se;
}

// The strings are inserted unescaped, so callers can pass XML fragments, or malformed text on
// purpose.
std::string server_info_body(const std::vector<std::string>& devices, const std::string& extra)
{
    std::string list;
    for (const std::string& d : devices)
        list += d;
    return "<?xml version=\"1.0\"?><getServerInfoResponse><protocol type=\"str\">1.0</protocol>"
           "<manufacturer type=\"str\">Maker</manufacturer><modelName type=\"str\">Box</modelName>"
           "<deviceName type=\"str\">Living room</deviceName><version type=\"str\">2.1.0</version>"
           "<date type=\"str\">2011-05-04</date>" +
           extra + "<usbDeviceList>" + list + "</usbDeviceList></getServerInfoResponse>";
}

std::string device_xml(const std::string& id_hex, const std::string& status, const std::string& host,
                       int port, const std::string& vid, const std::string& pid,
                       const std::string& interfaces)
{
    return "<device><deviceID type=\"hex\">" + id_hex + "</deviceID><port type=\"int\">" +
           std::to_string(port) + "</port><use_isoc type=\"int\">1</use_isoc><status type=\"str\">" + status +
           "</status><hostName type=\"str\">" + host +
           "</hostName><bcdUSB type=\"hex\">0200</bcdUSB><bClass type=\"hex\">ef</bClass>"
           "<bSubClass type=\"hex\">02</bSubClass><bProtocol type=\"hex\">01</bProtocol>"
           "<idVendor type=\"hex\">" +
           vid + "</idVendor><idProduct type=\"hex\">" + pid +
           "</idProduct><bcdDevice type=\"hex\">0110</bcdDevice>"
           "<manufacturer type=\"str\">Display Co</manufacturer><product type=\"str\">USB Display</product>" +
           interfaces + "</device>";
}

responder::responder(uint32_t own, std::string m, reply_fn r)
    : ip(own), match(std::move(m)), reply(std::move(r))
{
    rx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int on = 1;
    setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(DISCOVERY_PORT);
    // Bound to every local address, so broadcasts arrive too; the second socket exists so that
    // replies carry ip as their source, with a port the system picks.
    bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    tx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    a.sin_port = 0;
    a.sin_addr.s_addr = ip;
    bind(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    t = std::thread([this] {
        while (!stop.load()) {
            if (sock_wait(rx, sock_wait_for::read, 1) <= 0)
                continue;
            char buf[4096];
            sockaddr_in from{};
            socklen_type flen = sizeof from;
            int n =
                static_cast<int>(recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen));
            // The first four bytes are skipped as header; rfind from position 0 tests only for a
            // prefix.
            if (n < 4 || std::string(buf + 4, static_cast<std::size_t>(n - 4)).rfind(match, 0) != 0)
                continue;
            {
                // The lock ends before reply runs, so a reply function may itself call requests().
                // It runs on the responder's thread.
                std::lock_guard<std::mutex> lock(mu);
                heard.emplace_back(buf, static_cast<std::size_t>(n));
            }
            // High byte first: 0x12 then 0x34 gives 0x1234.
            uint16_t seq =
                static_cast<uint16_t>(static_cast<uint8_t>(buf[0]) << 8 | static_cast<uint8_t>(buf[1]));
            for (const std::string& d : reply(seq))
                sendto(tx, d.data(), static_cast<int>(d.size()), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    });
}

// The thread wakes at least about once a second to see stop. It must be joined before the sockets
// it uses are closed.
responder::~responder()
{
    stop.store(1);
    t.join();
    sock_close(rx);
    sock_close(tx);
}

std::vector<std::string> responder::requests()
{
    std::lock_guard<std::mutex> lock(mu);
    return heard;
}

// Indexing two bytes is valid because requests shorter than four were never recorded.
std::vector<uint16_t> responder::seqs()
{
    std::vector<uint16_t> out;
    for (const std::string& r : requests())
        out.push_back(static_cast<uint16_t>(static_cast<uint8_t>(r[0]) << 8 | static_cast<uint8_t>(r[1])));
    return out;
}

std::string discover_reply(const std::string& text)
{
    std::string d(DISCOVER_REPLY_HEADER_SIZE, '\0');
    discover_reply_header_pack(reinterpret_cast<uint8_t*>(d.data()), 0x1234);
    return d + text;
}

std::string discover_response(const std::string& name, const std::string& hwid_hex, int pid, int vid)
{
    return "<discoverResponse><name type=\"str\">" + name + "</name><hwID type=\"hex\">" + hwid_hex +
           "</hwID><pid type=\"int\">" + std::to_string(pid) + "</pid><vid type=\"int\">" +
           std::to_string(vid) + "</vid></discoverResponse>";
}

} // namespace kt
