/*
 * Gives the control tests blocking TCP and UDP endpoints on loopback, builders for the request
 * texts, and an owner for one running simulator. A request goes from a body builder through frame,
 * which puts the packed header in front, to send_raw. Answers come back through recv_exact, on
 * which recv_frame and then recv_cmd are built. A poll with a time limit precedes each read, so a
 * silent peer gives an empty result instead of a hung test. Each socket belongs to the object that
 * opened it and is closed by its destructor.
 */
#include "tests/sim_control/sim_test_util.h"

#include "sim/control/sim_config.h"
#include "sim/control/sim_log.h"
#include "sim/control/sim_xml.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace simtest {

namespace {

std::string id_hex(const uint8_t id[4])
{
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
    return b;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

bool readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    int n;
    // A signal ends poll with EINTR, which says nothing about the socket, so the wait starts again
    // instead of counting as silence.
    do {
        n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    // A hang-up or a socket error also counts as readable, because poll reports them unasked; the
    // recv that follows tells them from data.
    return n > 0;
}

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::string import_body(const char* host, const uint8_t id[4], uint16_t vid, uint16_t pid)
{
    // The text around the host name takes 152 characters, so PC1 gives 155; a name must stay
    // within 359 to fit with the terminator.
    char b[512];
    std::snprintf(b, sizeof b,
                  "<import><hostName>%s</hostName><deviceID type=\"hex\">%s</deviceID>"
                  "<idVendor type=\"hex\">%04x</idVendor><idProduct type=\"hex\">%04x</idProduct></import>",
                  host, id_hex(id).c_str(), vid, pid);
    return b;
}

std::string unimport_body(const char* host, const uint8_t id[4])
{
    char b[512];
    std::snprintf(b, sizeof b,
                  "<unimport><hostName>%s</hostName><deviceID type=\"hex\">%s</deviceID></unimport>", host,
                  id_hex(id).c_str());
    return b;
}

std::string perf_body(unsigned size)
{
    return "<perf_test><size>" + std::to_string(size) + "</size></perf_test>";
}

std::string frame(uint8_t cmd, const std::string& body)
{
    std::string f(FRAME_HEADER_SIZE, '\0');
    // The header's length field has 16 bits, so a body may have at most 65535 bytes.
    frame_header_pack(reinterpret_cast<uint8_t*>(f.data()), cmd, 0, static_cast<uint16_t>(body.size()));
    return f + body;
}

Client::~Client()
{
    close();
}

bool Client::connect(uint16_t port)
{
    // Closing first lets one Client connect again without leaking its earlier descriptor.
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        close();
        return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

void Client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool Client::send_raw(const std::string& bytes)
{
    std::size_t off = 0;
    while (off < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error result; otherwise SIGPIPE could end the whole test process.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> Client::recv_exact(std::size_t n, int timeout_ms)
{
    std::string out(n, '\0');
    std::size_t got = 0;
    // One deadline covers all n bytes, so a peer that trickles data cannot stretch the wait. With
    // n 0 the loop is skipped and the result is an empty string, as a frame without a body needs.
    long long end = now_ms() + timeout_ms;
    while (got < n) {
        long long left = end - now_ms();
        if (left <= 0 || !readable(fd_, static_cast<int>(left)))
            return std::nullopt;
        ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
        if (r <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    return out;
}

std::optional<Frame> Client::recv_frame(int timeout_ms)
{
    auto hdr = recv_exact(FRAME_HEADER_SIZE, timeout_ms);
    if (!hdr)
        return std::nullopt;
    Frame f;
    f.h = frame_header_unpack(reinterpret_cast<const uint8_t*>(hdr->data()));
    // The flag marks the frame as coming from the server, where a performance frame with length 3
    // brings 3072 bytes. The body gets a fresh timeout_ms of its own.
    auto body = recv_exact(frame_wire_body_bytes(f.h, true), timeout_ms);
    if (!body)
        return std::nullopt;
    f.body = std::move(*body);
    return f;
}

std::optional<Frame> Client::recv_cmd(uint8_t cmd, int timeout_ms)
{
    // Frames skipped here are lost to later calls. The limit of 64 ends the search even when other
    // frames keep arriving.
    for (int i = 0; i < 64; ++i) {
        auto f = recv_frame(timeout_ms);
        if (!f || f->h.cmd == cmd)
            return f;
    }
    return std::nullopt;
}

bool Client::wait_closed(int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    char buf[4096];
    for (;;) {
        long long left = end - now_ms();
        if (left <= 0 || !readable(fd_, static_cast<int>(left)))
            return false;
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r <= 0)
            return true;
    }
}

bool Client::quiet_for(int ms)
{
    // A closed channel is readable too, so it does not count as quiet.
    return !readable(fd_, ms);
}

Sim::Sim(const std::string& config, SimDataSideFactory factory)
{
    sim_log_set_level(getenv("SIM_TEST_LOG") ? 2 : 0);
    if (!sim_config_parse(config, &cfg_, &err_))
        return;
    // Set after parsing, so the configuration text cannot override them. Port 0 lets the system
    // pick free ports, which the tests then read from control_port and discovery_port.
    cfg_.bind = "127.0.0.1";
    cfg_.discovery_port = 0;
    cfg_.control_port = 0;
    server_ = sim_server_start(cfg_, std::move(factory), &err_);
}

Sim::~Sim()
{
    sim_server_stop(server_);
}

Udp::Udp()
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

Udp::~Udp()
{
    ::close(fd_);
}

bool Udp::send_to(uint16_t port, const std::string& bytes)
{
    sockaddr_in sa = loopback(port);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
           static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> Udp::recv(int timeout_ms)
{
    if (!readable(fd_, timeout_ms))
        return std::nullopt;
    std::string buf(65536, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0)
        return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::optional<std::string> leaf(const std::string& body, const std::string& name)
{
    auto s = xml_leaf_str(body, name);
    return s;
}

} // namespace simtest
