// Helpers for the simulator's tests: a control-channel client on real
// sockets, the library's request bodies (its fixed templates) and a running
// simulator made from configuration text. Every wait is bounded.
#pragma once

#include "kolu/control/frame.h"
#include "sim/control/sim_server.h"

#include <cstdint>
#include <optional>
#include <string>

namespace simtest {

// The request bodies exactly as the library builds them.
std::string import_body(const char* host, const uint8_t id[4], uint16_t vid, uint16_t pid);
std::string unimport_body(const char* host, const uint8_t id[4]);
std::string perf_body(unsigned size);
// Header and body in one buffer, code 0.
std::string frame(uint8_t cmd, const std::string& body);

struct Frame {
    FRAME_HEADER h{};
    std::string body; // performance frames: the raw test data
};

class Client {
public:
    Client() = default;
    explicit Client(uint16_t port) { connect(port); }
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connect(uint16_t port);
    void close();
    bool send_raw(const std::string& bytes);
    bool send(uint8_t cmd, const std::string& body) { return send_raw(frame(cmd, body)); }
    // Exactly n bytes within timeout_ms.
    std::optional<std::string> recv_exact(std::size_t n, int timeout_ms = 5000);
    // The next whole frame (frames from the server: a performance frame
    // brings its test data).
    std::optional<Frame> recv_frame(int timeout_ms = 5000);
    // The next frame with this command, skipping others (status changes
    // that interleave with answers).
    std::optional<Frame> recv_cmd(uint8_t cmd, int timeout_ms = 5000);
    // True when the server closed the channel within timeout_ms (pending
    // data is read and dropped).
    bool wait_closed(int timeout_ms);
    // True when nothing arrives for ms milliseconds.
    bool quiet_for(int ms);

private:
    int fd_ = -1;
};

// A simulator on 127.0.0.1 with ephemeral ports, from configuration text.
class Sim {
public:
    explicit Sim(const std::string& config, SimDataSideFactory factory = {});
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    bool ok() const { return server_ != nullptr; }
    const std::string& error() const { return err_; }
    uint16_t control_port() const { return sim_server_control_port(server_); }
    uint16_t discovery_port() const { return sim_server_discovery_port(server_); }
    std::string command(const std::string& line) { return sim_server_command(server_, line); }
    const SimConfig& config() const { return cfg_; }

private:
    SimConfig cfg_;
    std::string err_;
    SimServer* server_ = nullptr;
};

// A UDP socket on 127.0.0.1 for discovery.
class Udp {
public:
    Udp();
    ~Udp();
    bool send_to(uint16_t port, const std::string& bytes);
    std::optional<std::string> recv(int timeout_ms);

private:
    int fd_ = -1;
};

// The text of a str leaf of the form <name type="str">text</name>, or a
// hex leaf: what the simulator writes. For assertions on bodies.
std::optional<std::string> leaf(const std::string& body, const std::string& name);

} // namespace simtest
