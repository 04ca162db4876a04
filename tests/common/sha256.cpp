#include "tests/common/sha256.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>

// A hash object of CNG's SHA-256 provider. A failure of CNG leaves nothing
// to compare with, so it ends the test program loudly.
struct Sha256::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {
void check(NTSTATUS st, const char* what)
{
    if (st < 0) {
        std::fprintf(stderr, "Sha256: %s failed (0x%08lx)\n", what, static_cast<unsigned long>(st));
        std::abort();
    }
}
} // namespace

Sha256::Sha256() : s_(std::make_unique<State>())
{
    check(BCryptOpenAlgorithmProvider(&s_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
          "BCryptOpenAlgorithmProvider");
    check(BCryptCreateHash(s_->alg, &s_->hash, nullptr, 0, nullptr, 0, 0), "BCryptCreateHash");
}

Sha256::~Sha256()
{
    if (s_->hash)
        BCryptDestroyHash(s_->hash);
    BCryptCloseAlgorithmProvider(s_->alg, 0);
}

void Sha256::update(const void* data, std::size_t len)
{
    // BCryptHashData takes at most 4 GiB - 1 at a time.
    auto* p = static_cast<const uint8_t*>(data);
    while (len) {
        const ULONG n = len > 0x40000000u ? 0x40000000u : static_cast<ULONG>(len);
        check(BCryptHashData(s_->hash, const_cast<PUCHAR>(p), n, 0), "BCryptHashData");
        p += n;
        len -= n;
    }
}

std::array<uint8_t, 32> Sha256::digest()
{
    std::array<uint8_t, 32> d{};
    check(BCryptFinishHash(s_->hash, d.data(), static_cast<ULONG>(d.size()), 0), "BCryptFinishHash");
    return d;
}

#else
#include <nettle/sha2.h>

struct Sha256::State {
    sha256_ctx ctx;
};

Sha256::Sha256() : s_(std::make_unique<State>())
{
    sha256_init(&s_->ctx);
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t len)
{
    sha256_update(&s_->ctx, len, static_cast<const uint8_t*>(data));
}

std::array<uint8_t, 32> Sha256::digest()
{
    std::array<uint8_t, 32> d{};
    sha256_digest(&s_->ctx, d.size(), d.data());
    return d;
}
#endif

std::string Sha256::hex()
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : digest()) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}
