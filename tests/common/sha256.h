// SHA-256, incremental, for comparing what a stream or a disk carried with
// what was put into it. Natively nettle's, on Windows the system's own
// (CNG).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t len);
    std::array<uint8_t, 32> digest(); // ends the computation
    std::string hex();                // digest() as 64 hex digits

    struct State;

private:
    std::unique_ptr<State> s_;
};
