// A datagram impairment relay on loopback, for tests and benchmarks of the
// reliable-UDP transport: clients talk to the relay's port, the relay
// forwards each datagram to the server (127.0.0.1:server_port) and the
// server's answers back, dropping, duplicating, reordering and delaying
// them by seeded chance, each direction on its own settings and its own
// generator. Every client address gets its own socket towards the server,
// so the server sees one peer per client.
//
// Bounded: the relay stops by itself after lifetime_ms, and on stop() or
// destruction. It binds and sends only on 127.0.0.1.
#pragma once

#include <cstdint>
#include <memory>

namespace relay {

struct Impairment {
    double drop = 0;      // chance that a datagram is not forwarded
    double duplicate = 0; // chance that it is forwarded twice
    // Chance that a datagram is held back until reorder_gap later ones of
    // its direction have passed it (or reorder_ms have passed, whichever
    // comes first). The overtaking is bounded in datagrams, not in time:
    // RUDP's 8-bit sequence numbers with a window of 64 cannot tell a copy
    // that arrives 192 or more segments late from a new segment, so a test
    // network that delays copies that far breaks any stream, whatever the
    // implementation. delay and jitter below are bounded in time only; keep
    // jitter small against the datagram rate.
    double reorder = 0;
    uint32_t reorder_gap = 3;
    uint32_t reorder_ms = 5;
    uint32_t delay_ms = 0;  // every datagram leaves this much later...
    uint32_t jitter_ms = 0; // ...plus 0 to jitter_ms more (uniformly)
};

struct Options {
    uint16_t server_port = 0;
    uint16_t listen_port = 0; // 0: any free port, see Relay::port()
    Impairment to_server;
    Impairment to_client;
    uint32_t seed = 1;
    uint32_t lifetime_ms = 600000;
};

struct DirectionStats {
    uint64_t received = 0;   // datagrams that came in
    uint64_t sent = 0;       // datagrams that went out, copies included
    uint64_t dropped = 0;    // by chance
    uint64_t duplicated = 0; // copies made
    uint64_t reordered = 0;  // held back
    uint64_t overflow = 0;   // the socket refused them (counted as lost)
};

struct Stats {
    DirectionStats to_server;
    DirectionStats to_client;
    uint64_t clients = 0;
};

class Relay {
public:
    // nullptr when the port cannot be bound.
    static std::unique_ptr<Relay> start(const Options& opt);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    uint16_t port() const;
    // Changes the impairments from the next datagram on.
    void set(const Impairment& to_server, const Impairment& to_client);
    Stats stats() const;
    // CPU seconds used by the relay's thread so far (benchmarks leave the
    // relay's own cost out of the protocol's).
    double thread_cpu_seconds() const;
    bool running() const;
    void stop();

private:
    struct Impl;
    explicit Relay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace relay
