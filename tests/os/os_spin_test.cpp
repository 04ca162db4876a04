// The rule of the look before sleeping, driven with made-up wait lengths:
// which waits look, and what the looks that catch nothing cost against the
// time spent waiting.
#include "kolu/rudp/os_spin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t IDLE = SPIN_LONG_US; // a wait that timed out
constexpr uint32_t SHORT = 20;          // an answer already on its way
constexpr uint32_t LOOP = 60;           // a round trip on loopback

// Runs the rule over waits (each the time its answer takes): 'S' for a wait
// that looked, 'B' for one that blocked at once.
std::string decisions(SPIN_RULE& r, const std::vector<uint32_t>& waits)
{
    std::string out;
    for (uint32_t w : waits) {
        out += spin_decide(&r) ? 'S' : 'B';
        spin_record(&r, w);
    }
    return out;
}

std::vector<uint32_t> repeat(const std::vector<uint32_t>& cycle, int times)
{
    std::vector<uint32_t> out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), cycle.begin(), cycle.end());
    return out;
}

// A small fixed-seed generator, so that every run sees the same waits.
struct Lcg {
    uint32_t x = 12345;
    uint32_t next(uint32_t lo, uint32_t hi) // in [lo, hi]
    {
        x = x * 1664525u + 1013904223u;
        return lo + (x >> 8) % (hi - lo + 1);
    }
};

struct RuleCase {
    const char* name;
    std::vector<uint32_t> warmup; // waits the place has seen before
    std::vector<uint32_t> waits;
    const char* expect;
};

void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << c.name;
}

class SpinRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(SpinRule, Decisions)
{
    SPIN_RULE r;
    decisions(r, GetParam().warmup);
    EXPECT_EQ(decisions(r, GetParam().waits), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SpinRule,
    ::testing::Values(
        // Nothing learnt yet: block, however short the waits.
        RuleCase{"FreshPlaceBlocks", {}, {LOOP, LOOP, LOOP, LOOP}, "BBBB"},
        // Waits that were all short: look.
        RuleCase{"ShortWaitsLook", repeat({LOOP}, 100), {LOOP, LOOP, LOOP}, "SSS"},
        // Round trips of 1-5 ms never look.
        RuleCase{"SlowLinkNeverLooks", repeat({1500, 3000}, 50), {1200, 5000, 1000, 2400}, "BBBB"},
        // A short wait and a long one: look for the short one only.
        RuleCase{"ShortLongLooksForTheShort", repeat({SHORT, 2000}, 100), {SHORT, 2000, SHORT, 2000}, "SBSB"},
        RuleCase{"ShortShortLong", repeat({SHORT, SHORT, 2000}, 100), {SHORT, SHORT, 2000}, "SSB"},
        // Idle after short waits: the first idle wait looks (it cannot be
        // known), the next blocks.
        RuleCase{"IdleBlocksTheNextWait", repeat({LOOP}, 100), {IDLE, IDLE}, "SB"},
        // Just over the budget is a miss.
        RuleCase{"JustOverTheBudgetMisses",
                 repeat({LOOP, SPIN_BUDGET_US + 1}, 100),
                 {LOOP, SPIN_BUDGET_US + 1},
                 "SB"},
        // Answers that come within the budget but late (datagrams a slow
        // link paces apart): a catch there costs more than sleeping ...
        RuleCase{"LateCatchesDoNotPay", repeat({SPIN_PAYS_US + 50}, 100), {SPIN_PAYS_US + 50, LOOP}, "BB"},
        // ... and a place whose catches come early again looks again, once
        // its mean has come down from 150 to 100 us (six waits of 60 us).
        RuleCase{"EarlyCatchesLookAgain", repeat({SPIN_PAYS_US + 50}, 100), repeat({LOOP}, 30),
                 "BBBBBBSSSSSSSSSSSSSSSSSSSSSSSS"}),
    [](const ::testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

// What a pattern costs and gains: the CPU of looks that missed (each spends
// the whole budget) against all the time spent waiting, and the share of
// short waits that a look caught.
struct Cost {
    double missed_share = 0; // CPU of missed looks / total wait time
    double caught_share = 0; // short waits caught by a look / short waits
};

Cost cost(const std::vector<uint32_t>& waits)
{
    SPIN_RULE r;
    double missed_us = 0, total_us = 0;
    int shorts = 0, caught = 0;
    for (uint32_t w : waits) {
        const bool look = spin_decide(&r);
        const bool short_wait = w <= SPIN_BUDGET_US;
        if (look && !short_wait)
            missed_us += SPIN_BUDGET_US;
        caught += look && short_wait;
        shorts += short_wait;
        total_us += w == IDLE ? 100000 : w; // an idle wait: a 100 ms time-out
        spin_record(&r, w);
    }
    return {missed_us / total_us, shorts ? double(caught) / shorts : 0};
}

struct CostCase {
    std::string name;
    std::vector<uint32_t> waits;
    double min_caught; // share of the short waits that must be caught
};

void PrintTo(const CostCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<CostCase> cost_cases()
{
    std::vector<CostCase> cases;
    // Everything answers within the budget: it must pay off.
    cases.push_back({"Loopback", repeat({LOOP}, 3000), 0.95});
    Lcg g;
    std::vector<uint32_t> loop_mix;
    for (int i = 0; i < 3000; ++i)
        loop_mix.push_back(g.next(10, 150));
    cases.push_back({"LoopbackMixed", loop_mix, 0.95});
    // Two datagrams per answer over a slow link, short waits bunched.
    cases.push_back({"ShortLong", repeat({SHORT, 2000}, 1000), 0.9});
    cases.push_back({"ShortShortLong", repeat({SHORT, SHORT, 2000}, 1000), 0.9});
    for (int k = 2; k <= 8; ++k) {
        std::vector<uint32_t> cycle(k, SHORT);
        cycle.push_back(1000);
        cases.push_back({"Burst" + std::to_string(k) + "ThenLong", repeat(cycle, 600), 0.9});
    }
    std::vector<uint32_t> bursts;
    for (int i = 0; i < 1000; ++i) {
        bursts.insert(bursts.end(), g.next(2, 8), SHORT);
        bursts.push_back(g.next(1000, 3000));
    }
    cases.push_back({"BurstsOf2To8ThenLong", bursts, 0});
    // Round trips of 1-10 ms, one wait each, or with a short wait after each.
    std::vector<uint32_t> rtt, rtt_pairs;
    for (int i = 0; i < 2000; ++i) {
        rtt.push_back(g.next(1000, 10000));
        rtt_pairs.push_back(g.next(1000, 10000));
        rtt_pairs.push_back(g.next(5, 40));
    }
    cases.push_back({"RoundTrips1To10ms", rtt, 0});
    cases.push_back({"RoundTrips1To10msThenShort", rtt_pairs, 0.9});
    // A link that turns slow, idle waits between bursts, and a slow link
    // that turns fast.
    std::vector<uint32_t> turns = repeat({LOOP}, 1000);
    const std::vector<uint32_t> slow = repeat({3000}, 1000);
    turns.insert(turns.end(), slow.begin(), slow.end());
    cases.push_back({"LoopbackTurnsSlow", turns, 0.9});
    std::vector<uint32_t> idle;
    for (int i = 0; i < 50; ++i) {
        idle.insert(idle.end(), 50, LOOP);
        idle.push_back(IDLE);
    }
    cases.push_back({"IdleBetweenBursts", idle, 0.5});
    cases.push_back({"SlowTurnsFast",
                     [&] {
                         std::vector<uint32_t> w = repeat({4000}, 1000);
                         const std::vector<uint32_t> fast = repeat({LOOP}, 1000);
                         w.insert(w.end(), fast.begin(), fast.end());
                         return w;
                     }(),
                     0.9});
    return cases;
}

class SpinCost : public ::testing::TestWithParam<CostCase> {};

// The promise of the look: it never burns CPU where it cannot catch
// anything (missed looks under 2 % of the wait time), and it still catches
// where waits are short.
TEST_P(SpinCost, MissedLooksStayUnderTwoPercentOfTheWait)
{
    const Cost c = cost(GetParam().waits);
    EXPECT_LT(c.missed_share, 0.02);
    EXPECT_GE(c.caught_share, GetParam().min_caught);
}

INSTANTIATE_TEST_SUITE_P(Patterns, SpinCost, ::testing::ValuesIn(cost_cases()),
                         [](const ::testing::TestParamInfo<CostCase>& i) { return i.param.name; });

} // namespace
