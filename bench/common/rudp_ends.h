// The two ends of a plain RUDP stream in the benchmarks: the library's
// connecting side writing with rudp_send_ex, the simulator's accepting side
// reading on a thread of its own.
#pragma once

#include "kolu/rudp/rudp.h"
#include "sim/rudp/rudp_listener.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

// The library reads acknowledgements inside rudp_recv only, as the
// tunnel's receiving thread does: a thread that reads until rudp_stop.
inline std::thread read_acks(RUDP_SOCKET* rs)
{
    return std::thread([rs] {
        uint8_t b;
        while (rudp_recv(rs, &b, 1) == 1) {
        }
    });
}

// Reads conn until bytes have arrived or it ends (or 10 s pass without a
// byte): got counts what came as it comes, end is when the last came.
struct StreamReader {
    StreamReader(const sim::RudpConnPtr& conn, uint64_t bytes)
    {
        t = std::thread([this, conn, bytes] {
            std::vector<uint8_t> b(1 << 20);
            while (got < bytes) {
                const long n = conn->recv_some(b.data(), b.size(), 10000);
                if (n <= 0)
                    break;
                got += static_cast<uint64_t>(n);
            }
            end = std::chrono::steady_clock::now();
        });
    }
    ~StreamReader() { join(); }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    void join()
    {
        if (t.joinable())
            t.join();
    }

    std::atomic<uint64_t> got{0};
    std::chrono::steady_clock::time_point end;
    std::thread t;
};

} // namespace bench
