// The native driver channel over a registered backend, with a backend of
// the test's own and no hub linked: the library reaches only what was
// registered, and without a backend it has no driver.
#include "kolu/tunnel/drv.h"
#include "kolu/tunnel/drv_backend.h"
#include "tests/common/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// What the fake driver saw; its answers.
struct Seen {
    int opens = 0;
    std::vector<uintptr_t> closed;
    uintptr_t owner_of_request = 0;
    uint32_t code = 0;
    std::string in;
    os_handle named = nullptr;
    uintptr_t next_owner = 0x51; // 0: unavailable
} g_seen;

uintptr_t fake_open()
{
    g_seen.opens++;
    return g_seen.next_owner;
}
void fake_close(uintptr_t owner)
{
    g_seen.closed.push_back(owner);
}
int fake_request(uintptr_t owner, uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                 uint32_t* returned)
{
    g_seen.owner_of_request = owner;
    g_seen.code = code;
    g_seen.in.assign(static_cast<const char*>(in), in_len);
    if (code == 0xBAD)
        return -1;
    const char answer[] = "answer";
    const uint32_t n = out_len < sizeof answer ? out_len : uint32_t(sizeof answer);
    std::memcpy(out, answer, n);
    *returned = n;
    return 0;
}
uint32_t fake_event_value(os_handle ev)
{
    g_seen.named = ev;
    return 0x77;
}
const drv_backend FAKE{"fake", fake_open, fake_close, fake_request, fake_event_value};

class DrvBackend : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen = Seen{};
        testlog::clear();
    }
    void TearDown() override
    {
        drv_close();
        drv_register_backend(nullptr);
    }
};

TEST_F(DrvBackend, WithoutABackendThereIsNoDriver)
{
    ASSERT_EQ(drv_registered_backend(), nullptr) << "this program links no backend";
    EXPECT_EQ(drv_open(), -1);
    EXPECT_FALSE(drv_is_open());
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"drv_open: CreateFile failed!\n"});
    uint32_t returned = 9;
    char out[8];
    EXPECT_EQ(drv_ioctl(1, "x", 1, out, sizeof out, &returned), -1);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(drv_event_value(reinterpret_cast<os_handle>(0x1000)), 0u);
}

TEST_F(DrvBackend, TheRegisteredBackendCarriesEveryRequest)
{
    drv_register_backend(&FAKE);
    ASSERT_EQ(drv_open(), 0);
    EXPECT_TRUE(drv_is_open());
    EXPECT_EQ(g_seen.opens, 1);

    char out[16] = {};
    uint32_t returned = 0;
    ASSERT_EQ(drv_ioctl(0x222004, "plug", 4, out, sizeof out, &returned), 0);
    EXPECT_EQ(g_seen.owner_of_request, 0x51u);
    EXPECT_EQ(g_seen.code, 0x222004u);
    EXPECT_EQ(g_seen.in, "plug");
    EXPECT_EQ(returned, 7u);
    EXPECT_STREQ(out, "answer");
    EXPECT_EQ(drv_ioctl(0xBAD, nullptr, 0, nullptr, 0, &returned), -1) << "a failed request is reported";

    const auto ev = reinterpret_cast<os_handle>(0x1000);
    EXPECT_EQ(drv_event_value(ev), 0x77u);
    EXPECT_EQ(g_seen.named, ev);

    drv_close();
    EXPECT_FALSE(drv_is_open());
    EXPECT_EQ(g_seen.closed, std::vector<uintptr_t>{0x51});
    EXPECT_TRUE(testlog::lines().empty());
}

TEST_F(DrvBackend, ABackendThatCannotOpenIsNoDriver)
{
    g_seen.next_owner = 0;
    drv_register_backend(&FAKE);
    EXPECT_EQ(drv_open(), -1);
    EXPECT_EQ(g_seen.opens, 1);
    EXPECT_FALSE(drv_is_open());
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"drv_open: CreateFile failed!\n"});
    drv_close();
    EXPECT_TRUE(g_seen.closed.empty()) << "nothing was open to close";
}

} // namespace
