// The registry: lookups, status texts, snapshots for the caller, and the
// sweeps with the clock passed in.
#include "kolu/core/library.h"
#include "kolu/core/registry.h"
#include "kolu/discovery/discovery.h"
#include "tests/common/log_capture.h"
#include "tests/core/kolu_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fixture for tests that drive the registry functions directly on the test thread. The harness
// empties the registry before each test and removes every server after it, so entries made by
// with_devices need no clean-up in the test body. An entry that is never listed is out of its
// reach and has to be freed by the test.
struct Registry : ::testing::Test {
    kt::control_harness h;
    void SetUp() override { testlog::clear(); }

    // Lists a server that has no channel and gives it count plugged devices with the ids 0x100,
    // 0x101 and so on. Count must not exceed the size of info.devices, as nothing here checks it.
    server_entry* with_devices(uint32_t ip, int count)
    {
        server_entry* se = kt::add_server(ip, nullptr);
        se->info.deviceCount = count;
        for (int i = 0; i < count; ++i) {
            se->info.devices[i].deviceID = 0x100u + static_cast<uint32_t>(i);
            // Points into the library's own entry; the snapshot tests rely on this to see that a
            // copy gets pointers of its own.
            se->info.devices[i].server = &se->info;
            se->info.devices[i].status = KOLU_DEV_PLUGED;
        }
        return se;
    }

    // Links an import to the device in the given slot, without touching the device's status: a
    // test that needs importing or imported sets it itself. The id is copied from the slot, so the
    // slot must be filled first. The port is stored uncut, even above 65535.
    import_entry* add_import(server_entry* se, int slot, int port)
    {
        auto* imp = new import_entry();
        imp->server = se;
        imp->device = &se->info.devices[slot];
        imp->device_id = imp->device->deviceID;
        imp->port = port;
        dlist_add_tail(&se->imports, &imp->node);
        return imp;
    }
};

} // namespace

TEST(Status, NamesAndTexts)
{
    // Each text stands at the index of its status value, so the loop checks both directions of the
    // mapping.
    const char* texts[] = {"unpluged", "pluged", "importing", "imported"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(status_name(i), texts[i]);
        testlog::clear();
        EXPECT_EQ(device_status_atoi(texts[i]), i);
        EXPECT_TRUE(testlog::lines().empty());
    }
    // Values past either end of the table read as plugged.
    EXPECT_STREQ(status_name(7), "pluged");
    EXPECT_STREQ(status_name(-1), "pluged");
    // The match is exact: another case, an empty text, a trailing blank or a mere prefix all count
    // as unknown, which gives plugged and one log line.
    for (const char* bad : {"Imported", "", "imported ", "plug"}) {
        testlog::clear();
        EXPECT_EQ(device_status_atoi(bad), KOLU_DEV_PLUGED) << bad;
        EXPECT_EQ(testlog::lines(), std::vector<std::string>{"device_status_atoi: unknown status!"}) << bad;
    }
}

TEST_F(Registry, Lookups)
{
    // Flipping different bits of one random address gives three that surely differ: a, b and the
    // unlisted one looked up below.
    uint32_t a = kt::random_loopback(), b = a ^ 0x01000000u;
    server_entry* sa = with_devices(a, 3);
    server_entry* sb = with_devices(b, 1);
    EXPECT_EQ(find_server(a), sa);
    EXPECT_EQ(find_server(b), sb);
    EXPECT_EQ(find_server(a ^ 0x02000000u), nullptr);

    EXPECT_EQ(find_kolu_device(sa, 0x102), &sa->info.devices[2]);
    sa->info.deviceCount = 2; // slots beyond the count are not valid
    EXPECT_EQ(find_kolu_device(sa, 0x102), nullptr);

    // The excess is in the stored port here (71536 is 6000 in its low 16 bits) and in the argument
    // for the second import (137073 is 6001), so both sides of the comparison must be cut.
    add_import(sa, 0, 0x10000 + 6000);
    import_entry* second = add_import(sa, 1, 6001);
    EXPECT_EQ(find_import(sa, 0x101), second);
    EXPECT_EQ(find_import(sa, 0x105), nullptr);
    EXPECT_EQ(find_import_by_port(sa, 6000), find_import(sa, 0x100)); // compared as 16-bit values
    EXPECT_EQ(find_import_by_port(sa, 0x20000 + 6001), second);
    EXPECT_EQ(find_import_by_port(sa, 6002), nullptr);

    // Two imports are listed by now, but both devices are still plugged: the device status
    // decides, not the import list.
    EXPECT_EQ(has_imported_device(sa), 0);
    sa->info.devices[1].status = KOLU_DEV_IMPORTED;
    EXPECT_EQ(has_imported_device(sa), 1);
    EXPECT_EQ(has_imported_device(sb), 0);
}

TEST_F(Registry, SnapshotsInOrderOfDiscovery)
{
    uint32_t ips[3] = {kt::random_loopback(), kt::random_loopback(), kt::random_loopback()};
    ips[1] ^= 0x00010000u;
    ips[2] ^= 0x00020000u;
    for (int i = 0; i < 3; ++i)
        with_devices(ips[i], i + 1);
    _KOLU_SERVER buf[3];
    // The fill pattern reveals writes: with room for 0 the first slot must keep it, with room for
    // 2 the third.
    std::memset(buf, 0xAB, sizeof buf);
    EXPECT_EQ(copy_server_list(buf, 0), 0);
    EXPECT_EQ(static_cast<unsigned char>(reinterpret_cast<char*>(buf)[0]), 0xAB);
    ASSERT_EQ(copy_server_list(buf, 2), 2);
    EXPECT_EQ(buf[0].id.ip, ips[0]);
    EXPECT_EQ(buf[1].id.ip, ips[1]);
    EXPECT_EQ(static_cast<unsigned char>(reinterpret_cast<char*>(&buf[2])[0]), 0xAB);
    ASSERT_EQ(buf[1].deviceCount, 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(buf[1].devices[i].server, &buf[1]); // into the copy, not the library
    EXPECT_EQ(copy_server_list(buf, 3), 3);
}

// A buffer smaller than the list gets the earliest found servers, and the
// library says so once for each new shortfall (the agent re-reads the list
// after every notification with room for 8).
TEST_F(Registry, ServersThatDoNotFitTheBufferAreLoggedOnce)
{
    uint32_t base = kt::random_loopback();
    for (int i = 0; i < 3; ++i)
        with_devices(base ^ (uint32_t(i + 1) << 16), 1);
    const std::string two_of_three = "copy_server_list: 3 servers listed, 2 fit the caller's buffer!\n";
    const std::string one_of_three = "copy_server_list: 3 servers listed, 1 fit the caller's buffer!\n";
    struct Call {
        int room;
        const std::string* line; // logged by this call, or none
    };
    // The line appears when the shortfall changes, not on each short call: room 2 logs, 2 again is
    // silent, 1 logs, 1 again is silent. After a call where all three fit, room 2 is news again.
    const Call calls[] = {{3, nullptr}, {2, &two_of_three}, {2, nullptr},      {1, &one_of_three},
                          {1, nullptr}, {3, nullptr},       {2, &two_of_three}};
    _KOLU_SERVER buf[3];
    for (const Call& c : calls) {
        testlog::clear();
        EXPECT_EQ(copy_server_list(buf, c.room), std::min(c.room, 3));
        if (c.line)
            EXPECT_EQ(testlog::lines(), std::vector<std::string>{*c.line}) << c.room;
        else
            EXPECT_TRUE(testlog::lines().empty()) << c.room;
    }
}

TEST_F(Registry, ServersThatDidNotAnswerAreGoneUnlessWeHoldADevice)
{
    // Four servers, one for each outcome: only the first is in the scan's results, and the other
    // three differ in what we hold of them.
    uint32_t base = kt::random_loopback();
    server_entry* answered = with_devices(base, 1);
    server_entry* holding = with_devices(base ^ 0x00010000u, 1);
    server_entry* silent = with_devices(base ^ 0x00020000u, 1);
    server_entry* importing = with_devices(base ^ 0x00030000u, 1);
    add_import(holding, 0, 6000);
    holding->info.devices[0].status = KOLU_DEV_IMPORTED;
    add_import(importing, 0, 6000);
    // An import still under way does not keep its server, although an import entry exists just as
    // for the holding one.
    importing->info.devices[0].status = KOLU_DEV_IMPORTING;

    // The result list is filled by hand and made the current scan, so the sweep has answers to
    // compare with and no datagram is sent.
    scan_ctx* scan = scan_ctx_new(0, 0, nullptr, 0);
    add_found_server(scan, &answered->info.id);
    discovery_set_current(scan);

    server_gone_sweep();
    EXPECT_EQ(testlog::count("server gone!\n"), 2u);
    EXPECT_TRUE(server_listed(answered));
    EXPECT_TRUE(server_listed(holding));
    EXPECT_FALSE(server_listed(silent));
    EXPECT_FALSE(server_listed(importing));
    // Two servers went in one sweep, yet the caller gets a single notification.
    EXPECT_EQ(h.notifications(), 1u);

    testlog::clear();
    // Nothing is left to remove, so the sweep stays silent; the count is a running total and
    // remains 1.
    server_gone_sweep();
    EXPECT_TRUE(testlog::lines().empty());
    EXPECT_EQ(h.notifications(), 1u);
}

TEST_F(Registry, KeepAliveOnAChannelNotYetUp)
{
    server_entry* se = with_devices(kt::random_loopback(), 0); // connecting: next_ping 0, no socket
    // The deadline 0 has passed, so a ping is tried. Its failure still counts as a missed ping and
    // moves the deadline to 1000 + 3000 = 4000; the sweep at 3999 is one tick too early.
    keep_alive_sweep(1000);
    EXPECT_EQ(testlog::lines(), std::vector<std::string>{"ping: send failed!\n"});
    EXPECT_EQ(se->missed_pings.load(), 1);
    EXPECT_EQ(se->next_ping.load(), 4000u);
    testlog::clear();
    keep_alive_sweep(3999);
    EXPECT_TRUE(testlog::lines().empty());
    // Deadlines are reached across the wrap of the tick count.
    se->next_ping.store(0xFFFFFF00u);
    // In 32-bit unsigned arithmetic 0x10 - 0xFFFFFF00 is 0x110, so the deadline passed 272 ms ago.
    // A plain comparison would take it to be far ahead and send no ping.
    keep_alive_sweep(0x10u);
    EXPECT_EQ(se->missed_pings.load(), 2);
    EXPECT_EQ(se->next_ping.load(), 0x10u + 3000);
}

TEST_F(Registry, RemovingAnUnlistedServerDoesNothing)
{
    // The list is circular and its head is no entry, so an empty list, whose head points to
    // itself, counts 0.
    auto count = [](const dlist* head) {
        std::size_t n = 0;
        for (dlist* p = head->next; p != head; p = p->next)
            ++n;
        return n;
    };
    const uint32_t ip = kt::random_loopback();
    server_entry* listed = with_devices(ip, 1);
    // An entry for the same address that was never listed, with a channel
    // and an import of its own: lists, channel and import stay as they are.
    kt::tcp_pair pair;
    ASSERT_NE(pair.local, SOCK_INVALID);
    // It shares its address with the listed server, so a removal that went by address would take
    // out the wrong entry.
    server_entry* stray = server_entry_alloc(&listed->info.id);
    stray->fd = pair.local;
    stray->sock.store(pair.local);
    // The socket now belongs to the stray entry alone; the pair must not close it too.
    pair.local = SOCK_INVALID;
    stray->info.deviceCount = 1;
    stray->info.devices[0].deviceID = 0x100;
    import_entry* imp = add_import(stray, 0, 6000);
    remove_server(stray);
    EXPECT_TRUE(server_listed(listed));
    EXPECT_EQ(find_server(ip), listed);
    EXPECT_EQ(count(&g_lib.servers), 1u);
    EXPECT_TRUE(dlist_empty(&g_lib.retired));
    EXPECT_EQ(stray->closed.load(), 0);
    EXPECT_NE(stray->sock.load(), SOCK_INVALID);
    EXPECT_EQ(find_import(stray, 0x100), imp);
    // The stray is on neither list, so the tear-down would not find it.
    server_entry_free(stray);

    // A retired entry: removing it again does not list it twice.
    remove_server(listed);
    // Removal moves the entry from the server list to the retired list; the second call must
    // notice that it is no longer listed and leave both lists alone.
    EXPECT_FALSE(server_listed(listed));
    EXPECT_EQ(count(&g_lib.retired), 1u);
    remove_server(listed);
    EXPECT_EQ(count(&g_lib.retired), 1u);
    EXPECT_TRUE(dlist_empty(&g_lib.servers));
    EXPECT_TRUE(testlog::lines().empty());
}
