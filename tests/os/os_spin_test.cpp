// The rule of the look before sleeping, driven with made-up wait lengths and
// sleep costs: which waits look, what the looks that catch nothing cost
// against the time spent waiting, and over a link what the looks cost
// against the sleeps they save.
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

// One wait of w us as the waiting places run it: a look that catches
// records what it cost, a blocking wait the CPU its sleep took (sleep_ns).
bool one_wait(SPIN_RULE& r, uint32_t w, uint32_t sleep_ns)
{
    const bool look = spin_decide(&r);
    if (!look || w > SPIN_BUDGET_US)
        spin_record_sleep(&r, sleep_ns, w);
    spin_record(&r, w, look);
    return look;
}

// Runs the rule over waits (each the time its answer takes): 'S' for a wait
// that looked, 'B' for one that blocked at once.
std::string decisions(SPIN_RULE& r, const std::vector<uint32_t>& waits, uint32_t sleep_ns = 10000)
{
    std::string out;
    for (uint32_t w : waits)
        out += one_wait(r, w, sleep_ns) ? 'S' : 'B';
    return out;
}

// While it lives the process has a connection whose peer is not on this
// machine: the link's rule holds.
struct OverLink {
    SPIN_RULE conn;
    OverLink() { spin_peer_open(&conn, false); }
    ~OverLink() { spin_peer_close(&conn); }
};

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
        const bool look = one_wait(r, w, 10000);
        const bool short_wait = w <= SPIN_BUDGET_US;
        if (look && !short_wait)
            missed_us += SPIN_BUDGET_US;
        caught += look && short_wait;
        shorts += short_wait;
        total_us += w == IDLE ? 100000 : w; // an idle wait: a 100 ms time-out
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

// The promise of the look where every peer is on this machine: it never
// burns CPU where it cannot catch anything (missed looks under 2 % of the
// wait time), and it still catches where waits are short.
TEST_P(SpinCost, MissedLooksStayUnderTwoPercentOfTheWait)
{
    const Cost c = cost(GetParam().waits);
    EXPECT_LT(c.missed_share, 0.02);
    EXPECT_GE(c.caught_share, GetParam().min_caught);
}

INSTANTIATE_TEST_SUITE_P(Patterns, SpinCost, ::testing::ValuesIn(cost_cases()),
                         [](const ::testing::TestParamInfo<CostCase>& i) { return i.param.name; });

// Over a link: the look's expected CPU against the measured sleep.
struct LinkCase {
    const char* name;
    std::vector<uint32_t> warmup; // waits the place has seen before
    std::vector<uint32_t> waits;
    uint32_t sleep_ns; // what a sleep costs at the place
    const char* expect;
};

void PrintTo(const LinkCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<uint32_t> lcg_waits(int n, uint32_t lo, uint32_t hi)
{
    Lcg g;
    std::vector<uint32_t> w;
    for (int i = 0; i < n; ++i)
        w.push_back(g.next(lo, hi));
    return w;
}

class SpinLinkRule : public ::testing::TestWithParam<LinkCase> {};

TEST_P(SpinLinkRule, Decisions)
{
    OverLink link;
    SPIN_RULE r;
    decisions(r, GetParam().warmup, GetParam().sleep_ns);
    EXPECT_EQ(decisions(r, GetParam().waits, GetParam().sleep_ns), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SpinLinkRule,
    ::testing::Values(
        // A LAN's round trips: catches of 20-60 us where a sleep costs 5 us
        // sleep (where every peer is on this machine they look).
        LinkCase{"LanRoundTripsSleep", lcg_waits(200, 20, 60), {30, 45, 60, 20}, 5000, "BBBB"},
        // Datagrams bunched 5 us apart where a sleep costs 8 us: look.
        LinkCase{"BunchedDatagramsLook", repeat({5}, 400), {5, 5, 5}, 8000, "SSS"},
        // Catches that turn long: the first long one stops the look.
        LinkCase{"CatchesTurnLongStopLooking", repeat({5}, 400), {60, 60, 60, 60}, 8000, "SBBB"},
        // Short waits bunched before a long one: look for the short ones.
        LinkCase{"BunchThenLong", repeat({5, 5, 5, 2000}, 400), {5, 5, 5, 2000}, 8000, "SSSB"},
        // Nothing learnt yet (no sleep measured, no share): block.
        LinkCase{"FreshPlaceBlocks", {}, {5, 5, 5}, 8000, "BBB"}),
    [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

// Which rule holds follows the connections: one to a peer on this machine
// keeps the loopback rule, one across a link turns on the link's, and its
// close turns it off again.
TEST(SpinPeers, OneRemotePeerTurnsTheLinksRuleOn)
{
    SPIN_RULE local;
    spin_peer_open(&local, true);
    const std::vector<uint32_t> lan = lcg_waits(200, 20, 60);
    SPIN_RULE a;
    decisions(a, lan, 5000);
    EXPECT_EQ(decisions(a, {30, 45}, 5000), "SS");
    {
        OverLink link;
        EXPECT_EQ(decisions(a, {30, 45}, 5000), "BB");
    }
    decisions(a, lan, 5000);
    EXPECT_EQ(decisions(a, {30, 45}, 5000), "SS");
    spin_peer_close(&local);
}

// Catch times turned long are learnt again: a place that stopped looking
// for 60 us catches looks again within SPIN_RELEARN_WAITS waits once its
// answers come after 5 us.
TEST(SpinLinkRule, EarlyCatchesAreLearntAgain)
{
    OverLink link;
    SPIN_RULE r;
    decisions(r, repeat({5}, 400), 8000);
    decisions(r, repeat({60}, 100), 8000);
    const std::string d = decisions(r, repeat({5}, SPIN_RELEARN_WAITS), 8000);
    EXPECT_EQ(d.substr(0, 10), "BBBBBBBBBB");
    EXPECT_EQ(d.substr(d.size() - 10), "SSSSSSSSSS");
}

// The goal over a link: the CPU of a pattern's waits with the look (a catch
// costs its length, a miss the budget and the sleep after it, a wait that
// did not look its sleep) at most 1.05 x the CPU without it (every wait a
// sleep), and still the share of short waits caught where looks pay.
struct LinkCostCase {
    std::string name;
    std::vector<uint32_t> waits;
    uint32_t sleep_ns;
    double min_caught;
};

void PrintTo(const LinkCostCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<LinkCostCase> link_cost_cases()
{
    std::vector<LinkCostCase> cases;
    cases.push_back({"Lan60usRoundTrips", lcg_waits(5000, 20, 85), 8000, 0});
    cases.push_back({"LanEventsWithTheWakeCall", lcg_waits(5000, 25, 90), 18000, 0});
    // A short wait costs three quarters of the waits here, and the shares
    // take about 200 waits of each place to learn.
    cases.push_back({"BunchesBeforeARoundTrip", repeat({5, 7, 6, 60}, 1500), 8000, 0.55});
    cases.push_back({"FastPeerWithDearSleeps", lcg_waits(5000, 4, 12), 15000, 0.95});
    // Jitter bunches a Wi-Fi link's datagrams: most 5-10 us apart, one in
    // eight after 0.2-2 ms.
    Lcg g;
    std::vector<uint32_t> jitter;
    for (int i = 0; i < 8000; ++i)
        jitter.push_back(g.next(0, 7) == 0 ? g.next(SPIN_BUDGET_US + 1, 2000) : g.next(5, 10));
    cases.push_back({"JitterBunchedWifi", jitter, 6000, 0});
    std::vector<uint32_t> rare_misses;
    for (int i = 0; i < 8000; ++i)
        rare_misses.push_back(g.next(0, 19) == 0 ? 1000 : 5);
    cases.push_back({"OneMissInTwenty", rare_misses, 8000, 0});
    std::vector<uint32_t> idle;
    for (int i = 0; i < 50; ++i) {
        idle.insert(idle.end(), 50, 5);
        idle.push_back(IDLE);
    }
    // One miss in 51 waits pays where a catch saves 10 us of a 15 us sleep.
    cases.push_back({"IdleBetweenBursts", idle, 15000, 0.5});
    return cases;
}

class SpinLinkCost : public ::testing::TestWithParam<LinkCostCase> {};

TEST_P(SpinLinkCost, LooksCostAtMostFivePercentMoreThanSleeping)
{
    OverLink link;
    SPIN_RULE r;
    const double sleep_us = GetParam().sleep_ns / 1000.0;
    double with_look = 0;
    int shorts = 0, caught = 0;
    for (uint32_t w : GetParam().waits) {
        const bool look = one_wait(r, w, GetParam().sleep_ns);
        const bool short_wait = w <= SPIN_BUDGET_US;
        with_look += !look ? sleep_us : short_wait ? w : SPIN_BUDGET_US + sleep_us;
        shorts += short_wait;
        caught += look && short_wait;
    }
    const double without = sleep_us * static_cast<double>(GetParam().waits.size());
    EXPECT_LE(with_look / without, 1.05);
    EXPECT_GE(shorts ? double(caught) / shorts : 0, GetParam().min_caught);
}

INSTANTIATE_TEST_SUITE_P(Patterns, SpinLinkCost, ::testing::ValuesIn(link_cost_cases()),
                         [](const ::testing::TestParamInfo<LinkCostCase>& i) { return i.param.name; });

} // namespace
