// The rule of the look before sleeping, driven with made-up wait lengths:
// when a wait spins, and that slow or idle waits switch the spin off.
#include "kolu/rudp/os_spin.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t IDLE = SPIN_LONG_US; // a wait that timed out

// Runs the rule over waits (each the time its answer takes): 'S' for a wait
// that spun, 'B' for one that blocked at once.
std::string decisions(const std::vector<uint32_t>& waits)
{
    SPIN_RULE r;
    std::string out;
    for (uint32_t w : waits) {
        const bool spun = spin_decide(&r);
        out += spun ? 'S' : 'B';
        spin_record(&r, spun, w);
    }
    return out;
}

struct RuleCase {
    const char* name;
    std::vector<uint32_t> waits;
    const char* expect;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << c.name;
}

class SpinRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(SpinRule, Decisions)
{
    EXPECT_EQ(decisions(GetParam().waits), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SpinRule,
    ::testing::Values(
        // Nothing measured yet: block, then spin while answers come fast.
        RuleCase{"ShortWaitsSpinAfterTheFirst", {30, 30, 30, SPIN_BUDGET_US}, "BSSS"},
        // Round trips of 1-5 ms never spin.
        RuleCase{"SlowLinkNeverSpins", {1500, 3000, 1200, 5000, 1000, 2400}, "BBBBBB"},
        // Just over the budget: a blocking wait that long does not turn the spin on.
        RuleCase{"WaitOverTheBudgetBlocks", {SPIN_BUDGET_US + 1, 30, SPIN_BUDGET_US + 1, 30}, "BBSB"},
        // The idle wait spins once (it cannot know), misses, and the next blocks.
        RuleCase{"IdleBlocksTheNextWait", {30, 30, IDLE, IDLE, 30, 30}, "BSSBBS"},
        // Misses block 1, then 3 following waits; a catch resets that.
        RuleCase{"MissesBackOffACatchResets",
                 {20, 2000, 20, 2000, 20, 20, 20, 20, 20, 2000, 20, 20},
                 "BSBSBBBSSSBS"}),
    [](const ::testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

// An answer in two datagrams over a slow link: a short wait, then a whole
// round trip. Spinning after the short one always misses; the back-off
// makes that rare instead of once per round trip.
TEST(SpinRuleBackoff, ShortThenLongWaitsSpinRarely)
{
    std::vector<uint32_t> waits;
    for (int i = 0; i < 2000; ++i)
        waits.push_back(i % 2 ? 2000 : 20);
    const std::string d = decisions(waits);
    int spins = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (d[i] == 'S') {
            ++spins;
            EXPECT_EQ(waits[i], 2000u) << "the short waits come only after a long one";
        }
    }
    EXPECT_GT(spins, 0) << "a pattern that may turn short again is still tried";
    EXPECT_LE(spins, int(waits.size() / SPIN_BACKOFF_MAX) + 8);
}

} // namespace
