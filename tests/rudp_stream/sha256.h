// SHA-256 (FIPS 180-4), incremental, for comparing what a stream carried
// with what was put into it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
public:
    Sha256();
    void update(const void* data, std::size_t len);
    std::array<uint8_t, 32> digest(); // ends the computation
    std::string hex();                // digest() as 64 hex digits

private:
    void block(const uint8_t* p);
    uint32_t h_[8];
    uint8_t buf_[64];
    std::size_t used_ = 0;
    uint64_t total_ = 0;
};
