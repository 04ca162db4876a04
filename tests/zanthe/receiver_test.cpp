// The remembered receiver: the stored values and their checks, which
// server is watched, the evaluation and the delayed import with a second
// server in the list, the receiver submenu and its commands.
#include "tests/zanthe/agent_fixture.h"

#include "zanthe/agent.h"
#include "zanthe/agent_ids.h"
#include "zanthe/menu.h"
#include "zanthe/menu_model.h"
#include "zanthe/receiver.h"
#include "zanthe/settings.h"
#include "zanthe/state.h"
#include "zanthe/texts.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace agent_test;

namespace {

constexpr uint32_t kRogueIp = 0x664da8c0; // 192.168.77.102
const uint8_t kOwnHw[6] = {0x02, 0x00, 0x00, 0xa1, 0xb2, 0xc3};
const uint8_t kRogueHw[6] = {0x02, 0x00, 0x00, 0xd4, 0xe5, 0xf6};

_KOLU_SERVER Named(_KOLU_SERVER s, uint32_t ip, const uint8_t (&hw)[6], const char* name)
{
    s.id.ip = ip;
    std::memcpy(s.id.hwID, hw, sizeof hw);
    std::snprintf(s.id.name, sizeof s.id.name, "%s", name);
    return s;
}

_KOLU_SERVER Own(int status, const char* holder = "")
{
    return Named(MakeServer(status, holder), kServerIp, kOwnHw, "TVRX-own");
}

_KOLU_SERVER Rogue(int status, const char* holder = "")
{
    return Named(MakeServer(status, holder), kRogueIp, kRogueHw, "TVRX-rogue");
}

void Serve(std::initializer_list<_KOLU_SERVER> list)
{
    std::vector<_KOLU_SERVER> v(list);
    fake_set_servers(v.data(), int(v.size()));
}

std::vector<FakeCall> CallsOf(int fn)
{
    std::vector<FakeCall> out;
    for (const FakeCall& c : Calls())
        if (c.fn == fn)
            out.push_back(c);
    return out;
}

bool StoredHw(std::vector<uint8_t>& out)
{
    uint8_t buf[64];
    DWORD size = sizeof buf, type = 0;
    if (RegGetValueA(HKEY_CURRENT_USER, REG_AGENT_KEY, REG_RECEIVER_HWID, RRF_RT_ANY, &type, buf, &size) !=
            ERROR_SUCCESS ||
        type != REG_BINARY)
        return false;
    out.assign(buf, buf + size);
    return true;
}

void SetValue(const char* name, DWORD type, const void* data, DWORD size)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, REG_AGENT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

bool Traced(const std::string& text)
{
    std::vector<std::string> t = Traces();
    return std::find(t.begin(), t.end(), text) != t.end();
}

class ZantheReceiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetAgent();
        dir.Write("Setting.ini", SettingIni());
        LoadFrom(dir);
        window = MainWindow();
    }
    void TearDown() override
    {
        KillTimer(window, IDT_DELAY_IMPORT);
        CleanRegistry();
    }
    void RememberOwn() { RememberReceiver(Own(KOLU_DEV_PLUGED).id); }

    TempDir dir;
    HWND window = nullptr;
};

} // namespace

TEST(ZantheReceiverRules, StoredValuesAreCheckedBeforeUse)
{
    const uint8_t hw[7] = {1, 2, 3, 4, 5, 6, 7};
    char name32[32];
    std::memset(name32, 'n', sizeof name32); // no terminator inside the field
    struct Row {
        const char* what;
        bool hwFound;
        unsigned long hwType;
        std::size_t hwSize;
        bool nameFound;
        unsigned long nameType;
        const char* name;
        std::size_t nameSize;
        bool ok, set;
    } rows[] = {
        {"both absent", false, 0, 0, false, 0, "", 0, true, false},
        {"valid", true, REG_BINARY, 6, true, REG_SZ, "TVRX", 5, true, true},
        {"valid, empty name", true, REG_BINARY, 6, true, REG_SZ, "", 1, true, true},
        {"valid, 31 characters", true, REG_BINARY, 6, true, REG_SZ, "1234567890123456789012345678901", 32,
         true, true},
        {"hwID only", true, REG_BINARY, 6, false, 0, "", 0, false, false},
        {"name only", false, 0, 0, true, REG_SZ, "TVRX", 5, false, false},
        {"hwID of 5 bytes", true, REG_BINARY, 5, true, REG_SZ, "TVRX", 5, false, false},
        {"hwID of 7 bytes", true, REG_BINARY, 7, true, REG_SZ, "TVRX", 5, false, false},
        {"hwID as text", true, REG_SZ, 6, true, REG_SZ, "TVRX", 5, false, false},
        {"name as binary", true, REG_BINARY, 6, true, REG_BINARY, "TVRX", 5, false, false},
        {"name without terminator", true, REG_BINARY, 6, true, REG_SZ, name32, 32, false, false},
        {"name longer than the field", true, REG_BINARY, 6, true, REG_SZ, name32, 33, false, false},
        {"name of no bytes", true, REG_BINARY, 6, true, REG_SZ, "", 0, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        bool ok = !r.ok;
        ReceiverId id =
            ParseReceiver(r.hwFound, r.hwType, hw, r.hwSize, r.nameFound, r.nameType, r.name, r.nameSize, ok);
        EXPECT_EQ(ok, r.ok);
        EXPECT_EQ(id.set, r.set);
        if (r.set) {
            EXPECT_EQ(std::memcmp(id.hwID, hw, 6), 0);
            EXPECT_STREQ(id.name, r.name);
        }
    }
}

TEST(ZantheReceiverRules, WatchedServer)
{
    _KOLU_SERVER list[3] = {Rogue(KOLU_DEV_PLUGED), Own(KOLU_DEV_PLUGED), Rogue(KOLU_DEV_PLUGED)};
    ReceiverId none;
    ReceiverId own = ReceiverOf(list[1].id);
    ReceiverId renamed = own;
    std::snprintf(renamed.name, sizeof renamed.name, "%s", "TVRX-own2");
    ReceiverId otherHw = own;
    otherHw.hwID[5] ^= 1;
    EXPECT_EQ(WatchedServer(list, 3, none), 0);
    EXPECT_EQ(WatchedServer(list, 0, none), -1);
    EXPECT_EQ(WatchedServer(list, 3, own), 1);
    EXPECT_EQ(WatchedServer(list, 1, own), -1);
    EXPECT_EQ(WatchedServer(list, 3, renamed), -1); // the name is half of the identity
    EXPECT_EQ(WatchedServer(list, 3, otherHw), -1);
    // An unterminated name from the list compares by the field's 31 characters.
    std::memset(list[0].id.name, 'x', sizeof list[0].id.name);
    ReceiverId cut = ReceiverOf(list[0].id);
    EXPECT_EQ(std::strlen(cut.name), 31u);
    EXPECT_EQ(WatchedServer(list, 3, cut), 0);

    EXPECT_FALSE(ShowReceiverMenu(list, 1, none));
    EXPECT_FALSE(ShowReceiverMenu(list + 1, 1, own)); // one kit, remembered
    EXPECT_TRUE(ShowReceiverMenu(list, 1, own));      // remembered one absent
    EXPECT_TRUE(ShowReceiverMenu(list, 0, own));
    EXPECT_FALSE(ShowReceiverMenu(list, 0, none));
    EXPECT_TRUE(ShowReceiverMenu(list, 2, none));

    _KOLU_SERVER amp = list[1];
    std::snprintf(amp.id.name, sizeof amp.id.name, "%s", "A&B");
    EXPECT_EQ(ReceiverCaption(amp.id), "A&&B (192.168.77.101)");
}

TEST_F(ZantheReceiver, RegistryValuesAreReadBackWithTheirChecks)
{
    LoadReceiver();
    EXPECT_FALSE(g_Receiver.set);
    RememberOwn();
    std::vector<uint8_t> hw;
    ASSERT_TRUE(StoredHw(hw));
    EXPECT_EQ(hw, std::vector<uint8_t>(kOwnHw, kOwnHw + 6));
    std::string name;
    EXPECT_TRUE(ReadString(REG_AGENT_KEY, REG_RECEIVER_NAME, name));
    EXPECT_EQ(name, "TVRX-own");
    // Beside the specified values, which stay as they were.
    std::string lang;
    EXPECT_TRUE(ReadString(REG_AGENT_KEY, REG_LANG, lang));
    EXPECT_EQ(lang, "de");

    g_Receiver = ReceiverId{};
    ResetAgent();
    LoadReceiver();
    ASSERT_TRUE(g_Receiver.set);
    EXPECT_EQ(std::memcmp(g_Receiver.hwID, kOwnHw, 6), 0);
    EXPECT_STREQ(g_Receiver.name, "TVRX-own");
    EXPECT_EQ(Traces(), std::vector<std::string>{"Remembered receiver TVRX-own (hwID 020000a1b2c3)\n"});

    // Malformed: nothing remembered, and said so.
    struct Bad {
        const char* what;
        const char* value;
        DWORD type;
        std::string data;
    } bad[] = {
        {"hwID too long", REG_RECEIVER_HWID, REG_BINARY, std::string("\x02\x00\x00\xa1\xb2\xc3\x07", 7)},
        {"hwID as text", REG_RECEIVER_HWID, REG_SZ, std::string("abcdef", 6)},
        {"name of 40 characters", REG_RECEIVER_NAME, REG_SZ, std::string(40, 'n') + '\0'},
        {"name as a number", REG_RECEIVER_NAME, REG_DWORD, std::string("\x01\x00\x00\x00", 4)},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        RememberOwn();
        SetValue(b.value, b.type, b.data.data(), DWORD(b.data.size()));
        ResetAgent();
        LoadReceiver();
        EXPECT_FALSE(g_Receiver.set);
        EXPECT_EQ(Traces(),
                  std::vector<std::string>{"LoadReceiver: stored receiver malformed, nothing remembered!\n"});
    }

    ForgetReceiver();
    EXPECT_FALSE(StoredHw(hw));
    EXPECT_FALSE(ReadString(REG_AGENT_KEY, REG_RECEIVER_NAME, name));
    ResetAgent();
    LoadReceiver();
    EXPECT_FALSE(g_Receiver.set);
    EXPECT_TRUE(Traces().empty());
}

// Nothing remembered: the first server is taken, and the first Connected
// remembers it; later Connected displays do not store again.
TEST_F(ZantheReceiver, FirstConnectedRemembersTheFirstServer)
{
    Serve({Rogue(KOLU_DEV_PLUGED), Own(KOLU_DEV_PLUGED)});
    OnKOLUNotify(window);
    OnTimer(window, IDT_DELAY_IMPORT);
    auto imports = CallsOf(FAKE_IMPORT);
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].a, kRogueIp);
    EXPECT_FALSE(g_Receiver.set);
    std::vector<uint8_t> hw;
    EXPECT_FALSE(StoredHw(hw));

    Serve({Rogue(KOLU_DEV_IMPORTED, "pc-one"), Own(KOLU_DEV_PLUGED)});
    OnKOLUNotify(window);
    EXPECT_STREQ(g_nid.szTip, "zanthe - Connected");
    ASSERT_TRUE(g_Receiver.set);
    EXPECT_STREQ(g_Receiver.name, "TVRX-rogue");
    ASSERT_TRUE(StoredHw(hw));
    EXPECT_EQ(hw, std::vector<uint8_t>(kRogueHw, kRogueHw + 6));

    // Forgotten while connected: nothing is stored until the next Connected.
    ForgetReceiver();
    OnKOLUNotify(window);
    EXPECT_FALSE(g_Receiver.set);
    EXPECT_FALSE(StoredHw(hw));
}

// Remembered A; B stands first with the same device: A's device is the
// watched one, B is never asked for anything, not even when A is gone.
TEST_F(ZantheReceiver, RememberedServerWhereverItStands)
{
    RememberOwn();
    Serve({Rogue(KOLU_DEV_PLUGED), Own(KOLU_DEV_PLUGED)});
    OnKOLUNotify(window);
    EXPECT_STREQ(g_nid.szTip, "zanthe - Disconnected");
    EXPECT_STREQ(g_szWebAddress, "http://192.168.77.101");
    EXPECT_TRUE(g_bDelayImport);
    OnTimer(window, IDT_DELAY_IMPORT);
    auto imports = CallsOf(FAKE_IMPORT);
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].a, kServerIp);
    EXPECT_EQ(imports[0].b, kDeviceId);
    EXPECT_TRUE(Traced("Receiver TVRX-own is server 1 of 2\n"));

    // Held by another computer: Occupied by that one, from A's record.
    Serve({Rogue(KOLU_DEV_PLUGED), Own(KOLU_DEV_IMPORTED, "pc-two")});
    OnKOLUNotify(window);
    EXPECT_STREQ(g_nid.szTip, "zanthe - Occupid by pc-two");

    // Held here, then Disconnect: the release goes to A.
    Serve({Rogue(KOLU_DEV_PLUGED), Own(KOLU_DEV_IMPORTED, "pc-one")});
    OnKOLUNotify(window);
    EXPECT_STREQ(g_nid.szTip, "zanthe - Connected");
    OnDisconnect(window);
    auto releases = CallsOf(FAKE_UNIMPORT);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].a, kServerIp);
    InterlockedExchange(&g_bAutoConnect, 1);

    // A gone, B free and accepted: No device found, scanning on, no import
    // armed, and a delayed tick armed earlier imports nothing.
    ResetAgent();
    LoadSettings();
    RememberOwn();
    Serve({Own(KOLU_DEV_PLUGED)});
    OnKOLUNotify(window); // arms the tick
    Serve({Rogue(KOLU_DEV_PLUGED)});
    OnKOLUNotify(window);
    EXPECT_STREQ(g_nid.szTip, "zanthe - No device found");
    EXPECT_TRUE(g_bRescan);
    EXPECT_FALSE(g_bDeviceFound);
    OnTimer(window, IDT_DELAY_IMPORT);
    EXPECT_EQ(CountCalls(FAKE_IMPORT), 0);
    EXPECT_TRUE(Traced("Receiver TVRX-own not among 1 server(s)\n"));
    OnTimer(window, IDT_CHECK_SERVER);
    EXPECT_EQ(CountCalls(FAKE_SCAN), 1);

    // A back: taken again without a user action.
    Serve({Rogue(KOLU_DEV_PLUGED), Own(KOLU_DEV_PLUGED)});
    OnKOLUNotify(window);
    EXPECT_STREQ(g_nid.szTip, "zanthe - Disconnected");
    OnTimer(window, IDT_DELAY_IMPORT);
    imports = CallsOf(FAKE_IMPORT);
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].a, kServerIp);
}

// A network of many kits: the remembered receiver is found beyond the eight
// records of the first-server snapshot, and imported from; with nothing
// remembered the agent reads the eight records as always.
TEST_F(ZantheReceiver, RememberedServerBeyondTheFirstEight)
{
    std::vector<_KOLU_SERVER> many;
    for (int i = 0; i < 11; ++i) {
        uint8_t hw[6] = {0x02, 0x00, 0x00, 0x10, 0x20, uint8_t(i)};
        char name[16];
        std::snprintf(name, sizeof name, "TVRX-%02d", i);
        many.push_back(Named(MakeServer(KOLU_DEV_PLUGED), 0x0a4da8c0u + (uint32_t(i) << 24), hw, name));
    }
    many.push_back(Own(KOLU_DEV_PLUGED));
    fake_set_servers(many.data(), int(many.size()));

    OnKOLUNotify(window);
    ASSERT_FALSE(CallsOf(FAKE_LIST).empty());
    EXPECT_EQ(CallsOf(FAKE_LIST).back().a, unsigned(MAX_SERVERS));
    EXPECT_EQ(g_nServerNum, MAX_SERVERS);

    ResetAgent();
    LoadSettings();
    RememberOwn();
    fake_set_servers(many.data(), int(many.size()));
    OnKOLUNotify(window);
    EXPECT_EQ(CallsOf(FAKE_LIST).back().a, unsigned(RECEIVER_SEARCH_ROOM));
    EXPECT_EQ(g_nServerNum, 12);
    EXPECT_STREQ(g_nid.szTip, "zanthe - Disconnected");
    EXPECT_TRUE(Traced("Receiver TVRX-own is server 11 of 12\n"));
    OnTimer(window, IDT_DELAY_IMPORT);
    auto imports = CallsOf(FAKE_IMPORT);
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].a, kServerIp);
    EXPECT_EQ(CallsOf(FAKE_LIST).back().a, unsigned(RECEIVER_SEARCH_ROOM));
}

// The submenu under Option: hidden with one kit, shown with a choice;
// choosing releases the other server's device and takes the chosen one's;
// Any receiver forgets.
TEST_F(ZantheReceiver, SubmenuAndItsCommands)
{
    auto optionItems = [] {
        std::vector<MenuItem> main = MainMenuModel(CurrentMenuInputs());
        auto it = std::find_if(main.begin(), main.end(), [](const MenuItem& m) {
            return m.kind == MenuItem::Popup && m.caption == "Option";
        });
        return it == main.end() ? std::vector<MenuItem>{} : it->items;
    };
    Serve({Own(KOLU_DEV_IMPORTED, "pc-one")});
    OnKOLUNotify(window);
    ASSERT_TRUE(g_Receiver.set);
    EXPECT_EQ(optionItems().size(), 2u); // Language, Start with Windows: as with one kit always

    Serve({Rogue(KOLU_DEV_PLUGED), Own(KOLU_DEV_IMPORTED, "pc-one")});
    OnKOLUNotify(window);
    std::vector<MenuItem> option = optionItems();
    ASSERT_EQ(option.size(), 3u);
    const MenuItem& sub = option[2];
    EXPECT_EQ(sub.kind, MenuItem::Popup);
    EXPECT_EQ(sub.caption, "Receiver");
    ASSERT_EQ(sub.items.size(), 4u);
    EXPECT_EQ(sub.items[0].caption, "TVRX-rogue (192.168.77.102)");
    EXPECT_EQ(sub.items[0].id, IDM_RECEIVER_FIRST);
    EXPECT_FALSE(sub.items[0].check);
    EXPECT_EQ(sub.items[1].caption, "TVRX-own (192.168.77.101)");
    EXPECT_EQ(sub.items[1].id, IDM_RECEIVER_FIRST + 1);
    EXPECT_TRUE(sub.items[1].check);
    EXPECT_EQ(sub.items[2].kind, MenuItem::Separator);
    EXPECT_EQ(sub.items[3].caption, "Any receiver (first found)");
    EXPECT_EQ(sub.items[3].id, IDM_RECEIVER_ANY);
    EXPECT_FALSE(sub.items[3].check);

    // The real menu holds the same under Option.
    HMENU root = BuildTrayMenu();
    ASSERT_TRUE(root);
    HMENU optionMenu = GetSubMenu(ShownMenu(root), 2); // after Orvane and the separator
    ASSERT_TRUE(optionMenu);
    HMENU receiverMenu = GetSubMenu(optionMenu, 2);
    ASSERT_TRUE(receiverMenu);
    EXPECT_EQ(GetMenuItemCount(receiverMenu), 4);
    EXPECT_EQ(GetMenuItemID(receiverMenu, 0), IDM_RECEIVER_FIRST);
    EXPECT_EQ(GetMenuState(receiverMenu, 1, MF_BYPOSITION) & MF_CHECKED, UINT(MF_CHECKED));
    EXPECT_EQ(GetMenuItemID(receiverMenu, 3), IDM_RECEIVER_ANY);
    DestroyMenu(root);

    // The list changes while the menu is open: the command names the
    // server that was shown, not whatever stands there now.
    Serve({Own(KOLU_DEV_IMPORTED, "pc-one"), Rogue(KOLU_DEV_PLUGED)});
    OnKOLUNotify(window);
    int before = int(Calls().size());
    SendMessageA(window, WM_COMMAND, IDM_RECEIVER_FIRST, 0); // the rogue, as shown
    EXPECT_STREQ(g_Receiver.name, "TVRX-rogue");
    std::vector<FakeCall> all = Calls();
    std::vector<FakeCall> after(all.begin() + before, all.end());
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0].fn, FAKE_UNIMPORT); // the own receiver's device let go first
    EXPECT_EQ(after[0].a, kServerIp);
    EXPECT_EQ(after[0].b, kDeviceId);
    EXPECT_EQ(after[1].fn, FAKE_LIST); // then the evaluation at once
    EXPECT_STREQ(g_nid.szTip, "zanthe - Disconnected");
    EXPECT_FALSE(g_bConnected);
    OnTimer(window, IDT_DELAY_IMPORT);
    auto imports = CallsOf(FAKE_IMPORT);
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].a, kRogueIp);
    std::vector<uint8_t> hw;
    ASSERT_TRUE(StoredHw(hw));
    EXPECT_EQ(hw, std::vector<uint8_t>(kRogueHw, kRogueHw + 6));

    // Choosing the one already held releases nothing.
    Serve({Own(KOLU_DEV_PLUGED), Rogue(KOLU_DEV_IMPORTED, "pc-one")});
    OnKOLUNotify(window);
    DestroyMenu(BuildTrayMenu());
    SendMessageA(window, WM_COMMAND, IDM_RECEIVER_FIRST + 1, 0);
    EXPECT_EQ(CountCalls(FAKE_UNIMPORT), 1);
    EXPECT_STREQ(g_nid.szTip, "zanthe - Connected");

    // Any receiver: forgotten, and the first server is watched again, so
    // the device held on the second is let go.
    DestroyMenu(BuildTrayMenu());
    SendMessageA(window, WM_COMMAND, IDM_RECEIVER_ANY, 0);
    EXPECT_FALSE(g_Receiver.set);
    EXPECT_FALSE(StoredHw(hw));
    auto releases = CallsOf(FAKE_UNIMPORT);
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[1].a, kRogueIp);
    EXPECT_STREQ(g_nid.szTip, "zanthe - Disconnected");
    EXPECT_TRUE(optionItems()[2].items.back().check); // Any receiver checked

    // Without a menu that showed the submenu, the commands do nothing.
    Serve({Own(KOLU_DEV_PLUGED)});
    OnKOLUNotify(window);
    DestroyMenu(BuildTrayMenu());
    before = int(Calls().size());
    SendMessageA(window, WM_COMMAND, IDM_RECEIVER_FIRST, 0);
    SendMessageA(window, WM_COMMAND, IDM_RECEIVER_ANY, 0);
    EXPECT_EQ(int(Calls().size()), before);
    EXPECT_FALSE(g_Receiver.set);
}

namespace {
// What the library sends while the agent waits for the rate: a refresh.
void ReorderedDuringTheRateQuery()
{
    Serve({Own(KOLU_DEV_PLUGED), Rogue(KOLU_DEV_PLUGED)});
    OnKOLUNotify(MainWindow());
}
void OwnGoneDuringTheRateQuery()
{
    Serve({Rogue(KOLU_DEV_PLUGED)});
    OnKOLUNotify(MainWindow());
}
} // namespace

// With a throughput test, the rate and the import are about the remembered
// server's device, wherever a refresh meanwhile has put it; gone, nothing.
TEST_F(ZantheReceiver, DelayedImportWithATestFollowsTheRememberedServer)
{
    dir.Write("Setting.ini", SettingIni("bitrate=10\n"));
    LoadSettings();
    fake_set_perf_result(1000);
    for (auto hook : {ReorderedDuringTheRateQuery, OwnGoneDuringTheRateQuery}) {
        SCOPED_TRACE(hook == ReorderedDuringTheRateQuery ? "reordered" : "gone");
        ResetAgent();
        LoadSettings();
        fake_set_perf_result(1000);
        RememberOwn();
        Serve({Rogue(KOLU_DEV_PLUGED), Own(KOLU_DEV_PLUGED)});
        OnKOLUNotify(window);
        auto tests = CallsOf(FAKE_PERF_TEST);
        ASSERT_EQ(tests.size(), 1u);
        EXPECT_EQ(tests[0].a, kServerIp);
        fake_set_perf_hook(hook);
        OnTimer(window, IDT_DELAY_IMPORT);
        fake_set_perf_hook(nullptr);
        auto results = CallsOf(FAKE_PERF_RESULT);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].a, kServerIp);
        auto imports = CallsOf(FAKE_IMPORT);
        if (hook == ReorderedDuringTheRateQuery) {
            ASSERT_EQ(imports.size(), 1u);
            EXPECT_EQ(imports[0].a, kServerIp);
            EXPECT_EQ(imports[0].b, kDeviceId);
        } else {
            EXPECT_TRUE(imports.empty());
            EXPECT_TRUE(Traced("Delay Import: the device is no longer the free listed one, no import\n"));
        }
    }
}
