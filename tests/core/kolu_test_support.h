// Helpers for the library's core, control and discovery tests: the test
// thread as the control thread, a window that records what it receives,
// loopback sockets and fake servers.
#pragma once

#include "kolu.h"
#include "kolu/core/registry.h"
#include "kolu/platform/msgwin.h"
#include "kolu/platform/sock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kt {

// True when this program runs in a network namespace of its own (native:
// entered at start-up; Windows: the one tools/wine-run made).
bool private_netns();

// A random loopback address 127.x.y.z other than 127.0.0.1, network order,
// so that parallel test programs sharing a namespace never share a port.
uint32_t random_loopback();
std::string dotted(uint32_t ip);

struct message {
    uint32_t msg;
    uintptr_t wparam;
    intptr_t lparam;
    // Copied during the call: the text of NOTIFY_UNIMPORT_REQUEST, the
    // MIRO_SERVER_ID of SCAN_NEW_SERVER.
    std::string text;
};

// A window of the test thread that records every message it gets.
struct recorder {
    recorder();
    ~recorder();
    msgwin_t w = nullptr;
    std::vector<message> got;
    // Handles what is pending (waiting up to ms for the first message).
    void pump(uint32_t ms = 0);
    std::size_t count(uint32_t msg, uintptr_t wparam) const;
};

// The test thread plays the control thread: a window whose procedure is
// control_wnd_proc (without WM_CREATE's discovery and timer), the
// registry emptied, notifications to a recorder. Tear-down removes every
// server and waits for their threads.
struct control_harness {
    control_harness();
    ~control_harness();
    recorder notify;
    msgwin_t control = nullptr;
    // Pumps the control window until pred() or timeout_ms.
    template <class Pred> bool run_until(Pred pred, uint32_t timeout_ms);
    std::size_t notifications(); // NOTIFY_CHANGED posted so far (pumps first)
};

// A listening TCP socket on ip:port; accept() waits up to timeout_s.
struct listener {
    listener(uint32_t ip, uint16_t port);
    ~listener();
    sock_t fd = SOCK_INVALID;
    sock_t accept(int timeout_s = 10);
};

// A connected loopback TCP pair: local is given to a server_entry, peer is
// the test's side of the "server".
struct tcp_pair {
    tcp_pair();
    ~tcp_pair();
    sock_t local = SOCK_INVALID;
    sock_t peer = SOCK_INVALID;
};

// Reads exactly n bytes from s within timeout_ms; shorter on time-out or EOF.
std::string read_n(sock_t s, std::size_t n, uint32_t timeout_ms = 5000);
// Reads one frame (header and body) as raw bytes.
std::string read_frame(sock_t s, uint32_t timeout_ms = 5000);
// True when nothing arrives on s within ms.
bool quiet(sock_t s, uint32_t ms);
void send_all(sock_t s, const std::string& bytes);
// A frame from the server: cmd, code, body.
std::string server_frame(uint8_t cmd, const std::string& body, uint8_t code = 0);

// A listed server_entry (no thread) whose channel is one end of a loopback
// pair; the other end is returned in *peer.
server_entry* add_server(uint32_t ip, tcp_pair* pair, const char* name = "srv");

// A getServerInfoResponse body for the devices given as XML fragments.
std::string server_info_body(const std::vector<std::string>& devices, const std::string& extra = "");
// One device element with the usual fields.
std::string device_xml(const std::string& id_hex, const std::string& status, const std::string& host = "",
                       int port = 5000, const std::string& vid = "17e9", const std::string& pid = "0206",
                       const std::string& interfaces = "");

// A discovery responder on UDP port 16708 (shared with other listeners of
// the namespace). For each request whose text starts with match it sends
// the datagrams that reply() gives, from its own address ip.
struct responder {
    using reply_fn = std::function<std::vector<std::string>(uint16_t seq)>;
    responder(uint32_t ip, std::string match, reply_fn reply);
    ~responder();
    // The requests heard so far, whole.
    std::vector<std::string> requests();
    std::vector<uint16_t> seqs();

    uint32_t ip;
    std::string match;
    reply_fn reply;
    sock_t rx = SOCK_INVALID, tx = SOCK_INVALID;
    std::atomic<int> stop{0};
    std::mutex mu;
    std::vector<std::string> heard;
    std::thread t;
};

// A discover reply datagram: the 8-byte header and the text.
std::string discover_reply(const std::string& text);
std::string discover_response(const std::string& name, const std::string& hwid_hex, int pid, int vid = 0);

} // namespace kt

template <class Pred> bool kt::control_harness::run_until(Pred pred, uint32_t timeout_ms)
{
    uint32_t start = os_tick_ms();
    while (!pred()) {
        if (os_tick_ms() - start > timeout_ms)
            return false;
        msgwin_pump(10);
    }
    return true;
}
