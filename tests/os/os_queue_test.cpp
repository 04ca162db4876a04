// The first-in first-out queue, the tick comparison and the tick count.
#include "kolu/rudp/os.h"
#include "tests/os/os_test_util.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace {

// The link sits at the very start of the struct, so the OS_QUEUE_NODE pointer that os_queue_get
// returns can be cast straight back to its Item. With another field in front of the link, the cast
// in the script test would read the wrong bytes.
struct Item {
    OS_QUEUE_NODE node; // first member: the queue's link
    char name;
};

// A non-null address with no object behind it. The tests store it where an old link could linger,
// so a stale value shows up as a mismatch with nullptr.
OS_QUEUE_NODE* poisoned_link()
{
    return reinterpret_cast<OS_QUEUE_NODE*>(static_cast<uintptr_t>(0xDEADBEEF));
}

} // namespace

TEST(OsQueue, EmptyGetReturnsNoneAndChangesNothing)
{
    OS_QUEUE q;
    os_queue_init(&q);
    EXPECT_EQ(os_queue_get(&q), nullptr);
    EXPECT_EQ(q.head, nullptr);
    EXPECT_EQ(q.tail, nullptr);
    EXPECT_EQ(q.count, 0);
}

TEST(OsQueue, InitEmptiesAnyState)
{
    OS_QUEUE q;
    q.head = q.tail = poisoned_link();
    q.count = 7;
    os_queue_init(&q);
    EXPECT_EQ(q.head, nullptr);
    EXPECT_EQ(q.tail, nullptr);
    EXPECT_EQ(q.count, 0);
}

// A script of operations: an upper-case letter puts that item, '-' gets one
// and expects the next character of `gets` ('.' for none).
struct QueueCase {
    const char* name;
    const char* ops;
    const char* gets;
};

// Names the case in test listings.
void PrintTo(const QueueCase& c, std::ostream* os)
{
    *os << c.name;
}

class OsQueueScript : public testing::TestWithParam<QueueCase> {};

TEST_P(OsQueueScript, KeepsOrderCountAndEnds)
{
    const QueueCase& c = GetParam();
    // One item per letter, so 'C' is items[2]. The vector is sized once and never grows, which
    // keeps the node addresses valid while the queue links them.
    std::vector<Item> items(26);
    for (int i = 0; i < 26; ++i)
        items[i] = Item{{poisoned_link()}, static_cast<char>('A' + i)};

    OS_QUEUE q;
    os_queue_init(&q);
    std::string got;
    int expected_count = 0;
    // Traced for "A-BC-D---": the gets return A, then B, then C and D, and the last finds the
    // queue empty, giving "ABCD.".
    for (const char* op = c.ops; *op; ++op) {
        if (*op == '-') {
            OS_QUEUE_NODE* n = os_queue_get(&q);
            if (n) {
                EXPECT_EQ(n->next, nullptr) << "handed out with its link cleared";
                got += reinterpret_cast<Item*>(n)->name;
                --expected_count;
            } else {
                got += '.';
            }
        } else {
            // A node's stale link must not leak into the queue.
            Item& it = items[*op - 'A'];
            it.node.next = poisoned_link();
            os_queue_put(&q, &it.node);
            ++expected_count;
            EXPECT_EQ(q.tail, &it.node);
            EXPECT_EQ(q.tail->next, nullptr);
        }
        EXPECT_EQ(q.count, expected_count) << "after op " << (op - c.ops);
        // Both ends must be null exactly when the count is 0. A get that takes the last node has
        // to clear the tail too, not just the head.
        EXPECT_EQ(q.head == nullptr, q.count == 0);
        EXPECT_EQ(q.tail == nullptr, q.count == 0);
    }
    EXPECT_EQ(got, c.gets);
}

// In the last case A goes in again while B is still queued, which is allowed because the get
// before it had already taken A out.
INSTANTIATE_TEST_SUITE_P(Cases, OsQueueScript,
                         testing::Values(QueueCase{"ThreeInOrderThenNone", "ABC----", "ABC."},
                                         QueueCase{"Interleaved", "A-BC-D---", "ABCD."},
                                         QueueCase{"RefilledAfterEmpty", "A--BC---", "A.BC."},
                                         QueueCase{"NodeReusedAfterGet", "AB-A---", "ABA."}),
                         [](const testing::TestParamInfo<QueueCase>& i) {
                             return std::string(i.param.name);
                         });

struct TickCase {
    const char* name;
    uint32_t now;
    uint32_t t;
    bool reached;
};

// Names the case in test listings.
void PrintTo(const TickCase& c, std::ostream* os)
{
    *os << c.name;
}

class OsTickReached : public testing::TestWithParam<TickCase> {};

TEST_P(OsTickReached, ComparesAcrossTheWrap)
{
    EXPECT_EQ(os_tick_reached(GetParam().now, GetParam().t), GetParam().reached);
}

// The expectations follow the unsigned difference now - t, taken modulo 2^32. 0x10 - 0xFFFFFFF0 is
// 0x20, a small step, so reached; the reverse is 0xFFFFFFE0, so not yet. The largest difference
// that counts as reached is 0x7FFFFFFE.
INSTANTIATE_TEST_SUITE_P(
    Cases, OsTickReached,
    testing::Values(TickCase{"Equal", 1000, 1000, true}, TickCase{"JustAfter", 1001, 1000, true},
                    TickCase{"JustBefore", 999, 1000, false},
                    TickCase{"EqualAtTop", 0xFFFFFFFFu, 0xFFFFFFFFu, true},
                    TickCase{"AfterTheWrap", 0x00000010u, 0xFFFFFFF0u, true},
                    TickCase{"BeforeTheWrap", 0xFFFFFFF0u, 0x00000010u, false},
                    TickCase{"OneStepOverTheWrap", 0u, 0xFFFFFFFFu, true},
                    TickCase{"LongestReach", 0x7FFFFFFEu, 0u, true},
                    TickCase{"HalfWayCountsAsNotYet", 0x7FFFFFFFu, 0u, false},
                    TickCase{"LongestReachAcrossTheWrap", 0x7FFFFFEEu, 0xFFFFFFF0u, true},
                    TickCase{"DeadlineFarAhead", 5u, 0x80000005u, false}));

TEST(OsTick, AdvancesWithSleep)
{
    uint32_t start = os_tick_ms();
    os_sleep_ms(100);
    uint32_t now = os_tick_ms();
    // Asking for 60 of the 100 ms leaves room for a coarse tick. start + 60 may wrap past zero,
    // which the comparison allows for.
    EXPECT_TRUE(os_tick_reached(now, start + 60)) << now - start;
    EXPECT_FALSE(os_tick_reached(now, start + 10000)) << now - start;
}
