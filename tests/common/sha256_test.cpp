// The tests' SHA-256 against the standard's examples, whole and fed in
// uneven pieces (natively nettle, on Windows CNG under Wine).
#include "tests/common/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sha256, KnownDigests)
{
    auto of = [](const std::string& s) {
        Sha256 h;
        h.update(s.data(), s.size());
        return h.hex();
    };
    EXPECT_EQ(of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    Sha256 h;
    const std::string a(1001, 'a');
    for (int i = 0; i < 1000; ++i)
        h.update(a.data(), i % 2 ? 999 : 1001);
    EXPECT_EQ(h.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

} // namespace
