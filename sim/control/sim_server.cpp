/*
 * Runs one simulated server on a single background thread that sits in poll over a wake-up
 * eventfd, the discovery UDP socket, the control TCP listener, an optional unix command socket and
 * the open connections. Received frames change the device table, and each change of a device's
 * state is announced to the connected clients. Other threads touch none of this state directly:
 * they queue tunnel events and commands under mu and wake the loop. Connections are only marked
 * dead while work is going on, and the end of each turn closes them, which can free devices and
 * cause further announcements.
 */
#include "sim/control/sim_server.h"

#include "kolu/control/frame.h"
#include "sim/control/device_table.h"
#include "sim/control/sim_log.h"
#include "sim/control/sim_messages.h"
#include "sim/control/sim_xml.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The verbs listed here are the ones run_command compares against, so a new command needs a change
// in both places.
const char* const SIM_COMMAND_HELP = R"(Run-time commands (control socket, one per line; each answer ends with
a line "ok" or "error: ..."):
  fault SETTING      change a fault, as in the configuration file
                  (e.g. "fault refuse_imports 7", "fault silent_control off")
  close [HOST]    close every control channel, or only those of HOST
  plug ID         list device ID (8 hex digits) as plugged
  unplug ID       list it as unplugged; its holder loses it
  status          one line per device ("device ID port N STATUS [HOLDER]")
                  and per client ("client N ADDR:PORT frames N [HOST]"),
                  the discovery counts, then the faults
  help            this list
)";

namespace {

// Checked after accept, so a connection over the limit is closed at once instead of staying
// pending and waking poll again and again.
constexpr std::size_t MAX_CLIENTS = 64;
// A client that does not read is dropped before its backlog grows without
// bound (performance data is generated as it is sent and not counted).
constexpr std::size_t MAX_QUEUED = 8u << 20;
// Applies to the unfinished rest of the input after whole lines have been run, not to the sum of
// several lines received together.
constexpr std::size_t MAX_COMMAND_LINE = 1024;
constexpr std::size_t MAX_CONTROL_CLIENTS = 8;

// Milliseconds on the steady clock, so setting the system time neither fires nor delays a timeout.
// The value has no meaning as a date; it is only compared with other results of this function.
uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Source of all performance data. Its size is also the most that one send call takes of such data,
// which lets megabytes of test data be queued without memory behind them.
const uint8_t g_zeros[65536] = {};

// One entry of a connection's send queue: first the literal bytes, then perf_left zero bytes.
// Entries go out strictly in order, so a frame queued behind unfinished performance data waits for
// it.
struct OutItem {
    std::string bytes;
    // Part of bytes already sent; the item has moved on to its performance data once this reaches
    // bytes.size().
    std::size_t off = 0;
    uint64_t perf_left = 0; // test data still to send after bytes
    // Kept beside perf_left because the stall fault limits what has been sent in this item, not
    // what remains.
    uint64_t perf_sent = 0;
};

// State of one control channel, owned by the loop thread. The descriptor is closed by hand in
// drop_conn or sim_server_stop, not by a destructor, which is why moving a Conn into the map is
// harmless.
struct Conn {
    // Key in conns and the holder identity given to the device table. Numbers start at 1 and are
    // not reused, and reap relies on 0 never being one.
    long id = 0;
    int fd = -1;
    std::string peer;
    uint32_t addr = 0; // peer IPv4, network byte order
    std::string host;  // host name of its latest request, for status and "close HOST"
    // Received bytes not yet handled; between reads this is at most an incomplete frame.
    std::string in;
    std::deque<OutItem> out;
    // Unsent literal bytes over all of out. Performance data is left out, so a large test does not
    // count towards MAX_QUEUED.
    std::size_t queued = 0;
    uint64_t accepted = 0;
    // Time bytes last arrived, or of the accept before any did. Sending does not move it, so a
    // client that only listens runs into the idle timeout.
    uint64_t last_rx = 0;
    uint64_t frames = 0; // received, for status
    // Set wherever the channel must end; reap does the closing. Code that walks conns can
    // therefore send to clients without an entry vanishing under its iterator.
    bool dead = false;
};

// One user of the unix command socket. Commands and answers are plain text, and dead has the same
// deferred meaning as in Conn.
struct ControlConn {
    int fd = -1;
    std::string in;
    std::string out;
    bool dead = false;
};

// A discovery reply held back by discovery_delay_ms.
struct DelayedReply {
    uint64_t due;
    sockaddr_in to;
    std::string bytes;
};
// More requests than this waiting for their late answer are answered never.
constexpr std::size_t MAX_DELAYED_REPLIES = 256;

// A data side's report, carried from its thread to the loop. The grant number goes with it to the
// table, so that a report can be matched to the grant it belongs to and not just to the device.
struct TunnelEvent {
    int dev;
    uint64_t grant;
    bool up;
};

// A command from another thread, whose caller is blocked on the future of reply. Whoever takes it
// out of the queue has to set the value, once.
struct Command {
    std::string line;
    std::promise<std::string> reply;
};

// Opens a non-blocking IPv4 socket, bound and, for TCP, listening. Returns -1 with err set on
// failure, leaving no descriptor open. The port is read back into bound because a configured port
// of 0 lets the kernel choose: the caller then learns, say, 40123 instead of 0.
int listen_socket(int type, const std::string& addr, int port, uint16_t* bound, std::string* err)
{
    int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Lets a restarted simulator bind its TCP port while connections of the previous run are still
    // in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) < 0)) {
        *err = std::string(type == SOCK_STREAM ? "tcp " : "udp ") + addr + ":" + std::to_string(port) + ": " +
               std::strerror(errno);
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *bound = ntohs(sa.sin_port);
    return fd;
}

std::string peer_name(const sockaddr_in& sa)
{
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

} // namespace

// Apart from the hand-over members below mu, everything here belongs to the loop thread once it
// runs. sim_server_start fills it before the thread exists, and sim_server_stop reads it again
// after the join. mu is not held during calls into a data side, so one may report a tunnel from
// inside such a call.
struct SimServer : SimDataSideEvents {
    SimConfig cfg;
    DeviceTable table;
    // Indexed like cfg.devices; a null entry is a device without a data side.
    std::vector<std::unique_ptr<SimDataSide>> sides;

    int wake_fd = -1, udp = -1, tcp = -1, unix_fd = -1;
    uint16_t udp_port = 0, tcp_port = 0;
    // Ordered by id, so walks and the status list follow the order of connecting.
    std::map<long, Conn> conns;
    long next_id = 1;
    std::vector<ControlConn> controls;
    uint64_t discover_in = 0, discover_answered = 0; // datagrams, for status
    std::deque<DelayedReply> delayed_replies;        // in order of their due time

    // Hand-over from other threads, guarded by mu.
    std::mutex mu;
    // Once set under mu, later tunnel events are discarded and later commands refused, so nothing
    // new enters the queues.
    bool stopping = false;
    std::deque<std::unique_ptr<Command>> commands;
    std::deque<TunnelEvent> tunnel_events;
    std::thread thread;

    // Data sides report from their own threads.
    void tunnel_up(int dev, uint64_t grant) override { post_tunnel(TunnelEvent{dev, grant, true}); }
    void tunnel_down(int dev, uint64_t grant) override { post_tunnel(TunnelEvent{dev, grant, false}); }

    // Runs on the data side's thread. The event is queued before the wake-up, so the turn that the
    // wake-up starts is sure to find it.
    void post_tunnel(TunnelEvent e)
    {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (stopping)
                return;
            tunnel_events.push_back(e);
        }
        wake();
    }

    // Adds 1 to the eventfd counter, which makes it readable and ends the poll. Several calls
    // before the loop looks add up to a single wake-up, and take_inbox then takes everything
    // queued.
    void wake()
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    }

    // ---- sending ----

    uint64_t perf_allowed(const OutItem& it) const
    {
        if (cfg.faults.stall_perf < 0)
            return it.perf_left;
        uint64_t limit = static_cast<uint64_t>(cfg.faults.stall_perf);
        // With stall_perf 1000, 600 bytes sent and 5000 left, the answer is min(5000, 400) = 400.
        // The comparison comes first because the limit can be lowered during a transfer, and the
        // unsigned subtraction would then wrap round to a huge allowance.
        return it.perf_sent >= limit ? 0 : std::min(it.perf_left, limit - it.perf_sent);
    }

    // Decides whether poll watches for writability. A stalled item must answer no: its socket is
    // writable nearly all the time, and poll would return at once in every turn.
    bool wants_out(const Conn& c) const
    {
        if (c.out.empty())
            return false;
        const OutItem& it = c.out.front();
        return it.off < it.bytes.size() || perf_allowed(it) > 0;
    }

    // Sends from the front of the queue until it is empty, the socket is full, performance data
    // stalls or the connection fails. Partial sends are normal; the offsets in the item say where
    // the next call resumes. A failure only marks the connection dead.
    void flush(Conn& c)
    {
        while (!c.out.empty() && !c.dead) {
            OutItem& it = c.out.front();
            const void* p;
            std::size_t n;
            // True once the literal part is out; the item then sends zeros or, with none left, is
            // removed.
            bool perf = it.off >= it.bytes.size();
            if (!perf) {
                p = it.bytes.data() + it.off;
                n = it.bytes.size() - it.off;
            } else if (it.perf_left) {
                n = static_cast<std::size_t>(std::min<uint64_t>(perf_allowed(it), sizeof g_zeros));
                if (n == 0)
                    return; // stalled performance data
                p = g_zeros;
            } else {
                c.out.pop_front();
                continue;
            }
            // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error; otherwise SIGPIPE would
            // end the whole process.
            ssize_t sent = ::send(c.fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    c.dead = true;
                return;
            }
            if (perf) {
                it.perf_left -= static_cast<uint64_t>(sent);
                it.perf_sent += static_cast<uint64_t>(sent);
            } else {
                it.off += static_cast<std::size_t>(sent);
                c.queued -= static_cast<std::size_t>(sent);
            }
        }
    }

    // Queues one frame (plus perf_bytes of test data after it) and sends
    // what the socket takes now. A silent server sends nothing.
    void send(Conn& c, std::string frame, uint64_t perf_bytes = 0)
    {
        if (cfg.faults.silent_control || c.dead)
            return;
        // Tested before the frame is added, so queued never passes MAX_QUEUED.
        if (c.queued + frame.size() > MAX_QUEUED) {
            sim_log(1, "client %ld (%s): not reading, closing", c.id, c.peer.c_str());
            c.dead = true;
            return;
        }
        c.queued += frame.size();
        c.out.push_back(OutItem{std::move(frame), 0, perf_bytes, 0});
        flush(c);
    }

    // Tells every client, the one that caused the change included, the device's present state.
    // Call it after the table has been updated, since the frame is built from the table.
    void announce(int dev)
    {
        const SimDevice& d = table.devices[dev];
        sim_log(1, "device %s: %s%s%s", hex_encode(d.cfg.id, 4).c_str(), sim_status_text(table_status(d)),
                d.holder.empty() ? "" : " by ", d.holder.c_str());
        std::string f = sim_frame(CMD_DEV_STATUS_CHANGED, 0, sim_status_changed_body(d));
        // A failing send marks its connection dead but erases nothing, so this loop stays valid.
        for (auto& [id, c] : conns)
            send(c, f);
    }

    // A device became free: tell every client and drop its tunnel.
    void freed(int dev)
    {
        if (sides[dev])
            sides[dev]->released();
        announce(dev);
    }

    // ---- control channel ----

    void handle_import(Conn& c, std::string_view body)
    {
        auto req = sim_parse_import(body);
        if (!req) {
            sim_log(1, "client %ld: unreadable import request", c.id);
            send(c, sim_frame(CMD_IMPORT, SIM_REFUSE_BAD_REQUEST, ""));
            return;
        }
        c.host = req->host;
        std::string id = hex_encode(req->id, 4);
        // Every request is logged, also one that changes nothing: tests read
        // from this log which hosts asked this server for a device.
        sim_log(1, "client %ld (%s): import request for %s by %s", c.id, c.peer.c_str(), id.c_str(),
                req->host.c_str());
        int dev = table_find(table, req->id);
        // Status before the request, read now because table_import changes it. It is what later
        // tells a fresh grant from a repeated request by the holder.
        int before = dev >= 0 ? table_status(table.devices[dev]) : -1;
        int code = table_import(table, c.id, req->host, req->id, req->vid, req->pid, now_ms(),
                                cfg.faults.refuse_imports, &dev);
        if (code) {
            sim_log(1, "import of %s by %s refused, code %d", id.c_str(), req->host.c_str(), code);
            send(c, sim_frame(CMD_IMPORT, static_cast<uint8_t>(code), sim_import_refused_body(req->id)));
            return;
        }
        SimDevice& d = table.devices[dev];
        if (before != SIM_DEV_PLUGED) { // the holder asked again: same answer, no change
            send(c, sim_frame(CMD_IMPORT, 0, sim_import_response_body(req->id, d.cfg.port)));
            return;
        }
        sim_log(1, "import of %s granted to %s, data port %d", id.c_str(), req->host.c_str(), d.cfg.port);
        // The data side learns of the holder before the holder learns the port.
        if (sides[dev])
            sides[dev]->granted(SimGrant{req->host, c.addr, d.grant});
        send(c, sim_frame(CMD_IMPORT, 0, sim_import_response_body(req->id, d.cfg.port)));
        announce(dev);
        // Without a data side there is no tunnel to wait for.
        if (!sides[dev] && table_tunnel_up(table, dev))
            announce(dev);
    }

    void handle_unimport(Conn& c, std::string_view body)
    {
        auto req = sim_parse_unimport(body);
        if (!req) {
            sim_log(1, "client %ld: unreadable release request", c.id);
            return;
        }
        // A request without a host keeps the name learned from an earlier one, which also serves
        // as the requester below.
        if (!req->host.empty())
            c.host = req->host;
        std::string id = hex_encode(req->id, 4);
        int dev;
        long holder;
        switch (table_unimport(table, c.id, req->id, &dev, &holder)) {
        case SIM_UNIMPORT_NONE:
            // Nothing is answered: an "i" frame to a client means that
            // somebody wants one of its devices.
            sim_log(1, "release request for %s, which nobody holds", id.c_str());
            break;
        case SIM_UNIMPORT_RELEASED:
            sim_log(1, "%s released by its holder", id.c_str());
            freed(dev);
            break;
        // The device stays with its holder here. Only the holder's own release, the end of its
        // tunnel or channel, a timeout or an unplug frees it.
        case SIM_UNIMPORT_FORWARD: {
            std::string requester = req->host.empty() ? c.host : req->host;
            auto it = conns.find(holder);
            sim_log(1, "%s wants %s: asking its holder %s", requester.c_str(), id.c_str(),
                    table.devices[dev].holder.c_str());
            if (it != conns.end())
                send(it->second, sim_frame(CMD_UNIMPORT, 0, sim_unimport_forward_body(requester, req->id)));
            break;
        }
        }
    }

    // Handles one complete frame; body points into the connection's input buffer and is valid only
    // during this call.
    void handle_frame(Conn& c, const FRAME_HEADER& h, std::string_view body)
    {
        sim_log(2, "client %ld: frame '%c' code %d len %u", c.id, h.cmd, h.code, h.len);
        ++c.frames;
        // Frames are still read and counted under this fault, so the status command shows that the
        // client is talking.
        if (cfg.faults.silent_control)
            return;
        switch (h.cmd) {
        case CMD_GET_SERVER_INFO:
            send(c, sim_frame(CMD_GET_SERVER_INFO, 0, sim_server_info_body(cfg, table)));
            break;
        case CMD_PING:
            send(c, sim_frame(CMD_PING, 0, ""));
            break;
        case CMD_IMPORT:
            handle_import(c, body);
            break;
        case CMD_UNIMPORT:
            handle_unimport(c, body);
            break;
        case CMD_PERF_TEST: {
            uint16_t units = sim_parse_perf_units(body);
            sim_log(1, "client %ld: performance test, %u x %zu bytes", c.id, units, PERF_UNIT);
            std::string f(FRAME_HEADER_SIZE, '\0');
            // The length field carries the number of units here, not of bytes: for 10 units it
            // says 10, and 10 x PERF_UNIT zero bytes follow the header.
            frame_header_pack(reinterpret_cast<uint8_t*>(f.data()), CMD_PERF_TEST, 0, units);
            // Widened before multiplying, so the product is computed in 64 bits.
            send(c, std::move(f), uint64_t{units} * PERF_UNIT);
            break;
        }
        default:
            sim_log(1, "client %ld: unknown command 0x%02x ignored", c.id, h.cmd);
        }
    }

    // Takes one chunk from the socket and handles each complete frame in the buffer. A frame may
    // arrive in pieces or several at once: with two and a half frames buffered, two are handled
    // and the half stays for the next read.
    void read_conn(Conn& c)
    {
        char buf[65536];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        // 0 is an orderly close by the peer, and a negative value here is a real error. Either way
        // the devices it holds are freed later, through reap.
        if (n <= 0) {
            c.dead = true;
            return;
        }
        c.last_rx = now_ms();
        c.in.append(buf, static_cast<std::size_t>(n));
        std::size_t pos = 0;
        while (!c.dead && c.in.size() - pos >= FRAME_HEADER_SIZE) {
            FRAME_HEADER h = frame_header_unpack(reinterpret_cast<const uint8_t*>(c.in.data() + pos));
            if (!frame_magic_ok(h)) {
                // Lost framing cannot be recovered on a stream.
                sim_log(1, "client %ld (%s): bad frame magic, closing", c.id, c.peer.c_str());
                c.dead = true;
                break;
            }
            if (c.in.size() - pos < FRAME_HEADER_SIZE + h.len)
                break;
            handle_frame(c, h, std::string_view(c.in).substr(pos + FRAME_HEADER_SIZE, h.len));
            pos += FRAME_HEADER_SIZE + h.len;
        }
        // Erased once after the loop, because the bodies handed to handle_frame are views into
        // this buffer.
        c.in.erase(0, pos);
    }

    // Takes one connection per turn; poll reports the listener again while more are waiting.
    void accept_conn()
    {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int fd = ::accept4(tcp, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (conns.size() >= MAX_CLIENTS) {
            sim_log(1, "too many clients, refusing %s", peer_name(sa).c_str());
            ::close(fd);
            return;
        }
        // Small answers and announcements go out at once instead of being held back by Nagle's
        // algorithm.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn c;
        c.id = next_id++;
        c.fd = fd;
        c.peer = peer_name(sa);
        c.addr = sa.sin_addr.s_addr;
        // Starting last_rx here gives a client that never sends anything the full idle timeout.
        c.accepted = c.last_rx = now_ms();
        sim_log(1, "client %ld: connected from %s", c.id, c.peer.c_str());
        conns.emplace(c.id, std::move(c));
    }

    void drop_conn(long id)
    {
        auto it = conns.find(id);
        if (it == conns.end())
            return;
        sim_log(1, "client %ld (%s): channel closed", id, it->second.peer.c_str());
        ::close(it->second.fd);
        // Erased before its devices are freed, so the announcements that follow do not go to the
        // descriptor just closed.
        conns.erase(it);
        for (int dev : table_drop_conn(table, id))
            freed(dev);
    }

    // ---- discovery ----

    void read_discovery()
    {
        for (int i = 0; i < 64; ++i) { // bounded, so a flood cannot starve the rest
            uint8_t buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n =
                ::recvfrom(udp, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                return;
            // Counts every datagram, also malformed ones and those met with silence, so status can
            // show that requests arrive though none is answered.
            ++discover_in;
            auto seq = sim_discover_request(buf, static_cast<std::size_t>(n));
            if (!seq) {
                sim_log(2, "discovery: malformed datagram from %s ignored", peer_name(from).c_str());
                continue;
            }
            if (cfg.faults.silent_discovery) {
                sim_log(2, "discovery: silent to %s", peer_name(from).c_str());
                continue;
            }
            std::string reply = sim_discover_reply(cfg, *seq);
            if (cfg.discovery_delay_ms > 0) {
                if (delayed_replies.size() >= MAX_DELAYED_REPLIES) {
                    sim_log(2, "discovery: too many late answers waiting, %s gets none",
                            peer_name(from).c_str());
                    continue;
                }
                // The delay is the same for the whole run and arrivals are appended in order, so
                // the front is always due first. With a delay of 200 ms, a request at 5000 is due
                // at 5200 and one at 5030 at 5230.
                delayed_replies.push_back(
                    DelayedReply{now_ms() + uint64_t(cfg.discovery_delay_ms), from, std::move(reply)});
                continue;
            }
            answer_discovery(from, reply);
        }
    }

    void answer_discovery(const sockaddr_in& to, const std::string& reply)
    {
        ::sendto(udp, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
        ++discover_answered;
        sim_log(2, "discovery: answered %s", peer_name(to).c_str());
    }

    // ---- run-time commands ----

    std::string status_lines()
    {
        std::string s;
        for (const SimDevice& d : table.devices) {
            s += "device " + hex_encode(d.cfg.id, 4) + " port " + std::to_string(d.cfg.port) + " " +
                 sim_status_text(table_status(d));
            if (!d.holder.empty())
                s += " " + d.holder;
            s += "\n";
        }
        for (const auto& [id, c] : conns)
            s += "client " + std::to_string(id) + " " + c.peer + " frames " + std::to_string(c.frames) +
                 (c.host.empty() ? "" : " " + c.host) + "\n";
        s += "discovery " + std::to_string(discover_in) + " datagrams, " + std::to_string(discover_answered) +
             " answered\n";
        s += "faults " + sim_faults_describe(cfg.faults) + "\n";
        return s;
    }

    // Runs one command on the loop thread and returns the whole answer, last line included. Outer
    // spaces and a trailing carriage return do not matter: " fault  refuse_imports 7" followed by
    // one gives the verb "fault" and the argument "refuse_imports 7".
    std::string run_command(const std::string& line)
    {
        std::string_view rest = line;
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' '))
            rest.remove_suffix(1);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        std::size_t sp = rest.find(' ');
        // Without a space sp is npos, and substr then takes the whole line as the verb.
        std::string verb(rest.substr(0, sp));
        std::string_view arg = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
        while (!arg.empty() && arg.front() == ' ')
            arg.remove_prefix(1);
        if (verb == "fault") {
            std::string err;
            if (!sim_fault_apply(cfg.faults, arg, &err))
                return "error: " + err + "\n";
            sim_log(1, "faults now: %s", sim_faults_describe(cfg.faults).c_str());
            for (auto& [id, c] : conns)
                flush(c); // a lifted stall resumes at once
            return "ok\n";
        }
        if (verb == "close") {
            int n = 0;
            for (auto& [id, c] : conns)
                if (arg.empty() || c.host == arg) {
                    // Only marked here: the answer can reach the caller shortly before the sockets
                    // are closed at the end of this turn.
                    c.dead = true;
                    ++n;
                }
            return "closed " + std::to_string(n) + "\nok\n";
        }
        if (verb == "plug" || verb == "unplug") {
            uint8_t id[4];
            int dev = sim_parse_device_id(arg, id) ? table_find(table, id) : -1;
            if (dev < 0)
                return "error: no device " + std::string(arg) + "\n";
            // Has to be read before the table changes, because unplugging takes the device from
            // its holder and the data side must then be told.
            bool held = table.devices[dev].conn != SIM_NO_CONN;
            // A false result means nothing changed, so plugging a device that is already plugged
            // answers ok without an announcement.
            if (table_set_plugged(table, dev, verb == "plug")) {
                if (held && sides[dev])
                    sides[dev]->released();
                announce(dev);
            }
            return "ok\n";
        }
        if (verb == "status")
            return status_lines() + "ok\n";
        if (verb == "help")
            return std::string(SIM_COMMAND_HELP) + "ok\n";
        return "error: unknown command \"" + verb + "\" (try help)\n";
    }

    void accept_control()
    {
        int fd = ::accept4(unix_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (controls.size() >= MAX_CONTROL_CLIENTS) {
            ::close(fd);
            return;
        }
        controls.push_back(ControlConn{fd, {}, {}, false});
    }

    // Runs every complete line received and collects the answers in out. An unfinished line waits
    // for its newline, so a last line sent without one is not run.
    void read_control(ControlConn& k)
    {
        char buf[1024];
        ssize_t n = ::recv(k.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            k.dead = true;
            return;
        }
        k.in.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = k.in.find('\n')) != std::string::npos) {
            k.out += run_command(k.in.substr(0, nl));
            k.in.erase(0, nl + 1);
        }
        if (k.in.size() > MAX_COMMAND_LINE)
            k.dead = true;
        flush_control(k);
    }

    void flush_control(ControlConn& k)
    {
        while (!k.out.empty()) {
            ssize_t n = ::send(k.fd, k.out.data(), k.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                // On a full socket the rest stays in out, and the loop asks poll for writability
                // until it is gone.
                if (errno != EAGAIN && errno != EINTR)
                    k.dead = true;
                return;
            }
            k.out.erase(0, static_cast<std::size_t>(n));
        }
    }

    // ---- the loop ----

    // Takes what other threads handed over. Returns false when told to stop.
    bool take_inbox()
    {
        uint64_t v;
        // Resets the eventfd before the queues are taken. Anything queued after the swap writes to
        // it again and wakes the next poll; resetting after the swap could swallow that wake-up
        // and leave an event lying.
        [[maybe_unused]] ssize_t r = ::read(wake_fd, &v, sizeof v);
        std::deque<std::unique_ptr<Command>> cmds;
        std::deque<TunnelEvent> events;
        {
            std::lock_guard<std::mutex> lock(mu);
            // Commands still queued stay there; run answers them as it ends.
            if (stopping)
                return false;
            // The lock covers only the swaps. The work below sends frames and calls data sides,
            // and must not hold up or deadlock threads that report in the meantime.
            cmds.swap(commands);
            events.swap(tunnel_events);
        }
        for (const TunnelEvent& e : events) {
            if (e.dev < 0 || static_cast<std::size_t>(e.dev) >= table.devices.size())
                continue;
            if (e.up && table_tunnel_up(table, e.dev, e.grant))
                announce(e.dev);
            // False means the report changed nothing, and then nobody is told.
            if (!e.up && table_tunnel_down(table, e.dev, e.grant)) {
                sim_log(1, "device %s: tunnel ended", hex_encode(table.devices[e.dev].cfg.id, 4).c_str());
                freed(e.dev);
            }
        }
        for (auto& c : cmds)
            c->reply.set_value(run_command(c->line));
        return true;
    }

    // Earliest time at which run_timers has work, or UINT64_MAX when no timer is set. Every
    // condition that run_timers tests needs its counterpart here, or it fires late.
    uint64_t next_deadline() const
    {
        uint64_t next = table_next_deadline(table);
        if (!delayed_replies.empty())
            next = std::min(next, delayed_replies.front().due);
        for (const auto& [id, c] : conns) {
            // Seconds to milliseconds: accepted at 7000 with close_after_s 5 is due at 12000.
            // Setting the fault at run time also applies to channels already open, and closes
            // those past that age at once.
            if (cfg.faults.close_after_s)
                next = std::min(next, c.accepted + uint64_t(cfg.faults.close_after_s) * 1000);
            if (cfg.client_idle_timeout_s)
                next = std::min(next, c.last_rx + uint64_t(cfg.client_idle_timeout_s) * 1000);
        }
        return next;
    }

    // Runs in every turn, whether poll timed out or not, so steady traffic cannot hold off a
    // deadline.
    void run_timers()
    {
        uint64_t now = now_ms();
        while (!delayed_replies.empty() && delayed_replies.front().due <= now) {
            answer_discovery(delayed_replies.front().to, delayed_replies.front().bytes);
            delayed_replies.pop_front();
        }
        for (auto& [id, c] : conns) {
            if (cfg.faults.close_after_s && now >= c.accepted + uint64_t(cfg.faults.close_after_s) * 1000) {
                sim_log(1, "client %ld: closing the channel (close_after)", id);
                c.dead = true;
            }
            if (cfg.client_idle_timeout_s && now >= c.last_rx + uint64_t(cfg.client_idle_timeout_s) * 1000) {
                sim_log(1, "client %ld: silent for %d s, closing", id, cfg.client_idle_timeout_s);
                c.dead = true;
            }
        }
        for (int dev : table_expire(table, now)) {
            sim_log(1, "device %s: tunnel did not come up", hex_encode(table.devices[dev].cfg.id, 4).c_str());
            freed(dev);
        }
    }

    void reap()
    {
        // Dropping one channel can fail sends on others (an announcement), so
        // repeat until none is left dead.
        for (;;) {
            // Serves as "none found", since ids begin at 1. The search starts over after each drop
            // because drop_conn erases from the map being walked.
            long dead = 0;
            for (auto& [id, c] : conns)
                if (c.dead) {
                    dead = id;
                    break;
                }
            if (!dead)
                break;
            drop_conn(dead);
        }
        for (auto it = controls.begin(); it != controls.end();) {
            if (it->dead) {
                ::close(it->fd);
                it = controls.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The order of the poll array is fixed: four listeners and the wake-up at 0 to 3, then the
    // control connections, then the clients from first_conn, with ids[i] naming the client at
    // first_conn + i.
    void run()
    {
        std::vector<pollfd> pfds;
        std::vector<long> ids;
        for (;;) {
            pfds.clear();
            ids.clear();
            pfds.push_back({wake_fd, POLLIN, 0});
            pfds.push_back({udp, POLLIN, 0});
            pfds.push_back({tcp, POLLIN, 0});
            pfds.push_back({unix_fd, POLLIN, 0}); // -1 is skipped by poll
            for (const auto& k : controls)
                pfds.push_back({k.fd, static_cast<short>(POLLIN | (k.out.empty() ? 0 : POLLOUT)), 0});
            std::size_t first_conn = pfds.size();
            for (const auto& [id, c] : conns) {
                pfds.push_back({c.fd, static_cast<short>(POLLIN | (wants_out(c) ? POLLOUT : 0)), 0});
                ids.push_back(id);
            }
            uint64_t next = next_deadline(), now = now_ms();
            // The inner min keeps the unsigned difference from wrapping when the deadline has
            // passed. With now at 5000, a deadline of 4990 gives 0, 5250 gives 250 and 35000 is
            // cut to 1000.
            int timeout = next == UINT64_MAX
                              ? 1000
                              : static_cast<int>(std::min<uint64_t>(next - std::min(next, now), 1000));
            int n = ::poll(pfds.data(), pfds.size(), timeout);
            if (n < 0 && errno != EINTR)
                break;
            if (pfds[0].revents && !take_inbox())
                break;
            if (pfds[1].revents & POLLIN)
                read_discovery();
            if (pfds[2].revents & POLLIN)
                accept_conn();
            if (pfds[3].revents & POLLIN)
                accept_control();
            // A connection accepted just above is already in controls but has no entry in this
            // turn's array; the second condition stops before the index would run into the
            // clients' entries.
            for (std::size_t i = 0; i < controls.size() && 4 + i < first_conn; ++i) {
                short ev = pfds[4 + i].revents;
                if (ev & (POLLIN | POLLHUP | POLLERR))
                    read_control(controls[i]);
                if (ev & POLLOUT)
                    flush_control(controls[i]);
            }
            for (std::size_t i = 0; i < ids.size(); ++i) {
                // Looked up by id, since clients accepted in this turn are in conns but not in
                // ids.
                auto it = conns.find(ids[i]);
                if (it == conns.end())
                    continue;
                short ev = pfds[first_conn + i].revents;
                if (ev & POLLOUT)
                    flush(it->second);
                if (ev & (POLLIN | POLLHUP | POLLERR))
                    read_conn(it->second);
            }
            run_timers();
            // Comes last, so that connections marked dead by reads, commands, announcements or
            // timers in this turn are closed before the next poll array is built.
            reap();
        }
        // Commands that arrived after the last turn get their answer too.
        std::lock_guard<std::mutex> lock(mu);
        for (auto& c : commands)
            c->reply.set_value("error: stopped\n");
        commands.clear();
    }
};

// Checks the configuration, opens the sockets, creates the data sides and only then starts the
// thread. Returns null with nothing left open on failure. The result belongs to the caller, who
// ends it with sim_server_stop. A null factory gives a server without data sides.
SimServer* sim_server_start(const SimConfig& cfg, SimDataSideFactory factory, std::string* err)
{
    if (!sim_config_fits(cfg, err))
        return nullptr;
    auto s = std::make_unique<SimServer>();
    s->cfg = cfg;
    table_init(s->table, cfg);
    s->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s->udp = listen_socket(SOCK_DGRAM, cfg.bind, cfg.discovery_port, &s->udp_port, err);
    if (s->udp >= 0)
        s->tcp = listen_socket(SOCK_STREAM, cfg.bind, cfg.control_port, &s->tcp_port, err);
    auto fail = [&]() {
        for (int fd : {s->wake_fd, s->udp, s->tcp, s->unix_fd})
            if (fd >= 0)
                ::close(fd);
        return nullptr;
    };
    if (s->wake_fd < 0 || s->udp < 0 || s->tcp < 0)
        return fail();
    if (!cfg.control_socket.empty()) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, cfg.control_socket.c_str(), sizeof sa.sun_path - 1);
        struct stat st;
        // lstat and the type check make sure only a socket is removed. A regular file or a
        // symbolic link under this name stays, and the bind below then fails.
        if (::lstat(sa.sun_path, &st) == 0 && S_ISSOCK(st.st_mode))
            ::unlink(sa.sun_path); // left over from an earlier run
        s->unix_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s->unix_fd < 0 || ::bind(s->unix_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
            ::listen(s->unix_fd, 4) < 0) {
            *err = "control socket " + cfg.control_socket + ": " + std::strerror(errno);
            return fail();
        }
    }
    for (std::size_t i = 0; i < cfg.devices.size(); ++i) {
        // A data side receives the server as its event sink and may report before the loop runs:
        // the queue and the eventfd exist already, and the events wait for the first turn.
        s->sides.push_back(factory ? factory(static_cast<int>(i), cfg.devices[i], *s) : nullptr);
        s->table.devices[i].data_side = s->sides.back() != nullptr;
    }
    sim_log(1, "%s: discovery udp %s:%u, control tcp %s:%u, %zu device(s)", cfg.name.c_str(),
            cfg.bind.c_str(), s->udp_port, cfg.bind.c_str(), s->tcp_port, cfg.devices.size());
    // Ownership leaves the unique_ptr here, because the thread and the data sides keep using this
    // address until sim_server_stop.
    SimServer* raw = s.release();
    raw->thread = std::thread([raw] { raw->run(); });
    return raw;
}

// The order matters: after the join nobody else uses the connections, and the data sides go before
// the eventfd is closed, as their threads may still be on the way to wake. Accepts null; the
// pointer is invalid afterwards.
void sim_server_stop(SimServer* s)
{
    if (!s)
        return;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        s->stopping = true;
    }
    s->wake();
    s->thread.join();
    s->sides.clear();
    for (auto& [id, c] : s->conns)
        ::close(c.fd);
    for (auto& k : s->controls)
        ::close(k.fd);
    for (int fd : {s->wake_fd, s->udp, s->tcp, s->unix_fd})
        if (fd >= 0)
            ::close(fd);
    // Removes the socket file only when this server bound it.
    if (s->unix_fd >= 0)
        ::unlink(s->cfg.control_socket.c_str());
    delete s;
}

// The port really bound, also when the configuration said 0. It is set before the thread starts
// and not changed later, so it needs no lock.
uint16_t sim_server_discovery_port(const SimServer* s)
{
    return s->udp_port;
}

uint16_t sim_server_control_port(const SimServer* s)
{
    return s->tcp_port;
}

// Runs a command on the loop thread and blocks until it is answered. Not to be called from the
// loop thread itself, for instance by a data side inside granted: the loop would wait for its own
// answer.
std::string sim_server_command(SimServer* s, const std::string& line)
{
    auto cmd = std::make_unique<Command>();
    cmd->line = line;
    // Taken before the command moves into the queue, after which the loop may answer and destroy
    // it at any moment.
    std::future<std::string> answer = cmd->reply.get_future();
    {
        std::lock_guard<std::mutex> lock(s->mu);
        if (s->stopping)
            return "error: stopped\n";
        s->commands.push_back(std::move(cmd));
    }
    s->wake();
    return answer.get();
}
