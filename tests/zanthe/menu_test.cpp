// The tray menu: the model for each state, and the real menus built from it
// (items, identifiers, grey and check states, default item, submenus).
#include "tests/zanthe/agent_fixture.h"

#include "zanthe/agent.h"
#include "zanthe/agent_ids.h"
#include "zanthe/menu.h"
#include "zanthe/menu_model.h"
#include "zanthe/settings.h"
#include "zanthe/state.h"
#include "zanthe/texts.h"

#include <gtest/gtest.h>
#include <string>

using namespace agent_test;

namespace {

// Each test starts with three languages and German captions already loaded. The folder lives as
// long as the fixture, so a test can replace a file and load the settings again.
class ZantheMenu : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetAgent();
        // Both files must exist before LoadFrom, which reads them.
        dir.Write("Setting.ini", "[lang]\nnum=3\nlang0=de\nlang1=en\nlang2=fr\n");
        dir.Write("lang\\DeriRov_de.ini",
                  "[Languages]\nL1=Deutsch\nL2=Englisch\nL3=Franzoesisch\n"
                  "[Menu]\nM1=Verbinden\nM2=Trennen\nM3=Beenden\nM4=Info\n"
                  "M5=Sprache\nM6=Mit Windows starten\nM7=Einstellungen...\nM8=Optionen\n");
        LoadFrom(dir);
    }
    TempDir dir;
};

std::string Caption(HMENU menu, UINT pos)
{
    // The buffer starts empty, so a failed read gives an empty caption. Texts longer than 127
    // characters are cut.
    char text[128] = "";
    GetMenuStringA(menu, pos, text, sizeof text, MF_BYPOSITION);
    return text;
}

struct ItemInfo {
    UINT type, state, id;
    HMENU sub;
};

ItemInfo Info(HMENU menu, UINT pos)
{
    MENUITEMINFOA mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU;
    // gtest's ASSERT macros need a void function, so a failure is only noted here and the zeroed
    // fields are returned.
    EXPECT_TRUE(GetMenuItemInfoA(menu, pos, TRUE, &mii));
    return {mii.fType, mii.fState, mii.wID, mii.hSubMenu};
}

// Checks a real menu against the model, recursively.
void ExpectMenuMatches(HMENU menu, const std::vector<MenuItem>& model)
{
    // Checked first, so that the loop does not ask for positions the menu lacks. A failed ASSERT
    // leaves this call only; the caller carries on.
    ASSERT_EQ(GetMenuItemCount(menu), int(model.size()));
    for (UINT i = 0; i < model.size(); ++i) {
        const MenuItem& m = model[i];
        ItemInfo info = Info(menu, i);
        // Captions stack up through the recursion, so a failure in a submenu shows the path that
        // led to it.
        SCOPED_TRACE(m.caption);
        // A separator has no caption, state or identifier worth comparing, so its type is enough.
        if (m.kind == MenuItem::Separator) {
            EXPECT_TRUE(info.type & MFT_SEPARATOR);
            continue;
        }
        EXPECT_EQ(Caption(menu, i), m.caption);
        EXPECT_EQ((info.state & MFS_GRAYED) != 0, m.grey);
        EXPECT_EQ((info.state & MFS_CHECKED) != 0, m.check);
        if (m.kind == MenuItem::Popup) {
            // The recursion needs a real submenu handle, so a missing one stops the comparison
            // here.
            ASSERT_NE(info.sub, nullptr);
            ExpectMenuMatches(info.sub, m.items);
        } else {
            EXPECT_EQ(info.sub, nullptr);
            // Identifiers are compared for commands only; Flatten likewise prints none for a
            // submenu.
            EXPECT_EQ(info.id, m.id);
        }
    }
}

// One row: the flags, then the main menu as "caption:id:flags" lines, submenus indented.
struct MenuRow {
    const char* what;
    bool deviceFound, connected;
    // Goes into g_nMenuState. The rows use 3 for no device, 4 for disconnected, 2 for occupied, 0
    // for poor signal and 1 for connected.
    int menuState;
    bool startWin;
    int curLang;
    std::vector<std::string> expected;
};

// Turns the tree into lines that compare as plain text. Each level adds two spaces, so the third
// language, two levels down, becomes "    Franzoesisch:40009". Lines are appended to out, and
// "grey" comes before "check".
void Flatten(const std::vector<MenuItem>& items, const std::string& indent, std::vector<std::string>& out)
{
    for (const MenuItem& m : items) {
        if (m.kind == MenuItem::Separator) {
            out.push_back(indent + "-");
            continue;
        }
        std::string line = indent + m.caption;
        if (m.kind == MenuItem::Command)
            line += ":" + std::to_string(m.id);
        if (m.grey)
            line += " grey";
        if (m.check)
            line += " check";
        out.push_back(line);
        if (m.kind == MenuItem::Popup)
            Flatten(m.items, indent + "  ", out);
    }
}

TEST_F(ZantheMenu, ModelAndRealMenuPerState)
{
    // The part of the menu that does not depend on the device. Language identifiers count up from
    // 40007 by table index, so index 2 is 40009.
    const std::vector<std::string> options = {"Optionen",
                                              "  Sprache",
                                              "    Deutsch:40007 check",
                                              "    Englisch:40008",
                                              "    Franzoesisch:40009",
                                              "  Mit Windows starten:40006 check",
                                              "Info:40004",
                                              "-",
                                              "Beenden:40003"};
    // Puts the device submenu and its separator in front of the common part; head is a copy, so
    // options stays unchanged for the next row.
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), options.begin(), options.end());
        return head;
    };
    const MenuRow rows[] = {
        {"no device", false, false, 3, true, 0, options},
        {"disconnected", true, false, 4, true, 0,
         with({"Orvane", "  Verbinden:40001", "  Einstellungen...:40002", "-"})},
        {"occupied", true, false, 2, true, 0,
         with({"Orvane", "  Verbinden:40001 grey", "  Einstellungen...:40002", "-"})},
        {"poor signal", true, false, 0, true, 0,
         with({"Orvane", "  Verbinden:40001 grey", "  Einstellungen...:40002", "-"})},
        {"connected", true, true, 1, true, 0,
         with({"Orvane", "  Trennen:40005", "  Einstellungen...:40002", "-"})},
        {"no start with Windows, second language",
         false,
         false,
         3,
         false,
         1,
         {"Optionen", "  Sprache", "    Deutsch:40007", "    Englisch:40008 check", "    Franzoesisch:40009",
          "  Mit Windows starten:40006", "Info:40004", "-", "Beenden:40003"}},
    };
    // Every row sets all the globals it depends on, so no row inherits a state from the one
    // before.
    for (const MenuRow& r : rows) {
        SCOPED_TRACE(r.what);
        g_bDeviceFound = r.deviceFound;
        InterlockedExchange(&g_bConnected, r.connected);
        g_nMenuState = r.menuState;
        g_bStartWin = r.startWin;
        g_nCurLang = r.curLang;
        // Set even in the rows without a device, which shows that a name alone does not bring up
        // the device submenu.
        std::snprintf(g_szDeviceMenu, sizeof g_szDeviceMenu, "%s", "Orvane");

        // The check has two stages: the model against the expected text, then the real menu
        // against the model. A failure thus tells whether the decision or the building went wrong.
        std::vector<MenuItem> model = MainMenuModel(CurrentMenuInputs());
        std::vector<std::string> lines;
        Flatten(model, "", lines);
        EXPECT_EQ(lines, r.expected);

        HMENU root = BuildTrayMenu();
        ASSERT_NE(root, nullptr);
        // The root is only a holder with the single item "menu"; what the user sees is the submenu
        // under it.
        ASSERT_EQ(GetMenuItemCount(root), 1);
        EXPECT_EQ(Caption(root, 0), "menu");
        HMENU main = ShownMenu(root);
        ASSERT_EQ(main, GetSubMenu(root, 0));
        ExpectMenuMatches(main, model);
        // The first item is the default: the device submenu, or Option without it.
        EXPECT_EQ(GetMenuDefaultItem(main, TRUE, 0), 0u);
        EXPECT_EQ(Caption(main, 0), r.deviceFound ? "Orvane" : "Optionen");
        // DestroyMenu also destroys the submenus, so the root is the only handle to release.
        EXPECT_TRUE(DestroyMenu(root));
    }
}

TEST_F(ZantheMenu, BuiltInCaptionsAndEmptyLanguageMenu)
{
    // A language file without [Menu] gives the built-in captions.
    dir.Write("lang\\DeriRov_de.ini", "[Languages]\nL1=Deutsch\n");
    // The directory from SetUp is still set, so this rereads the replaced language file.
    LoadSettings();
    std::vector<std::string> lines;
    Flatten(MainMenuModel(CurrentMenuInputs()), "", lines);
    // L2 and L3 are missing now, but num=3 still gives three entries, so two have empty captions
    // and keep their identifiers.
    const std::vector<std::string> builtIn = {"Option",      "  Language", "    Deutsch:40007 check",
                                              "    :40008",  "    :40009", "  Start with Windows:40006 check",
                                              "About:40004", "-",          "Exit:40003"};
    EXPECT_EQ(lines, builtIn);

    // [lang] num 0: the language submenu is empty.
    g_nLangNum = 0;
    // Flatten appends, so the earlier lines have to go first.
    lines.clear();
    Flatten(MainMenuModel(CurrentMenuInputs()), "", lines);
    EXPECT_EQ(lines[1], "  Language");
    // This line directly follows "  Language", so no language entry stands between them.
    EXPECT_EQ(lines[2], "  Start with Windows:40006 check");
    HMENU root = BuildTrayMenu();
    HMENU option = GetSubMenu(ShownMenu(root), 0);
    // GetMenuItemCount returns -1 for an invalid handle, so 0 proves that the submenu exists and
    // is empty.
    EXPECT_EQ(GetMenuItemCount(GetSubMenu(option, 0)), 0);
    DestroyMenu(root);
}

TEST_F(ZantheMenu, CommandsThroughTheWindowProcedure)
{
    // SendMessageA returns after the window procedure has handled the message, so each effect can
    // be checked on the next line.
    HWND window = MainWindow();
    // Start with Windows toggles the setting, the registry and the Run value.
    ASSERT_TRUE(g_bStartWin);
    SendMessageA(window, WM_COMMAND, MAKEWPARAM(IDM_START_WIN, 0), 0);
    EXPECT_FALSE(g_bStartWin);
    // Starts at 9 so that a value that was never read cannot pass for 0 or 1.
    DWORD v = 9;
    EXPECT_TRUE(ReadDword(REG_AGENT_KEY, REG_STARTWIN, v));
    EXPECT_EQ(v, 0u);
    std::string run;
    EXPECT_FALSE(ReadString(REG_RUN_KEY, REG_RUN_VALUE, run));
    SendMessageA(window, WM_COMMAND, MAKEWPARAM(IDM_START_WIN, 1), 0); // high word ignored
    EXPECT_TRUE(g_bStartWin);
    EXPECT_TRUE(ReadDword(REG_AGENT_KEY, REG_STARTWIN, v));
    EXPECT_EQ(v, 1u);
    EXPECT_TRUE(ReadString(REG_RUN_KEY, REG_RUN_VALUE, run));

    // A language identifier past the table does nothing; one inside switches.
    SendMessageA(window, WM_COMMAND, IDM_LANG_FIRST + 3, 0);
    // The table has indexes 0 to 2, so the message just sent names the first one past its end and
    // "de" must remain.
    std::string lang;
    EXPECT_TRUE(ReadString(REG_AGENT_KEY, REG_LANG, lang));
    EXPECT_EQ(lang, "de");
    SendMessageA(window, WM_COMMAND, IDM_LANG_FIRST + 2, 0);
    EXPECT_TRUE(ReadString(REG_AGENT_KEY, REG_LANG, lang));
    EXPECT_EQ(lang, "fr");
    EXPECT_EQ(g_nCurLang, 2);

    // Connect and Disconnect reach the state.
    InterlockedExchange(&g_bAutoConnect, 0);
    // The flag was cleared just before, so it can be true afterwards only through this command.
    SendMessageA(window, WM_COMMAND, IDM_CONNECT, 0);
    EXPECT_TRUE(g_bAutoConnect);
    // Counts from ResetAgent on, so this also shows that the earlier commands started no scan.
    EXPECT_EQ(CountCalls(FAKE_SCAN), 1);
    // Unknown identifiers do nothing.
    int calls = int(Calls().size());
    // One identifier lies below the menu's range and one above the three languages; comparing
    // totals catches a library call of any recorded kind.
    SendMessageA(window, WM_COMMAND, 39999, 0);
    SendMessageA(window, WM_COMMAND, 40100, 0);
    EXPECT_EQ(int(Calls().size()), calls);
}

int g_menuLoops, g_menuIdles;
constexpr UINT_PTR kStopTimer = 77;

// The agent's window procedure, watched: counts the menus that open and,
// once the first is open and idle, hands it a tray click as the shell's
// message arrives inside the menu's loop; then closes whatever is open.
LRESULT CALLBACK WatchedProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_ENTERMENULOOP)
        ++g_menuLoops;
    if (message == WM_ENTERIDLE && wParam == MSGF_MENU) {
        if (++g_menuIdles == 1)
            CallWindowProcA(MainWndProc, window, WM_TRAY_NOTIFY, ID_TRAY_ICON, TRAY_LBUTTONDOWN);
        EndMenu();
    }
    if (message == WM_TIMER && wParam == kStopTimer)
        EndMenu(); // a menu that never went idle still ends
    return MainWndProc(window, message, wParam, lParam);
}

TEST_F(ZantheMenu, TrayClickInsideTheOpenMenuOpensNoSecond)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = WatchedProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "zanthe-test-watched";
    RegisterClassA(&wc);
    HWND window = CreateWindowExA(0, wc.lpszClassName, "", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                  nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    SetTimer(window, kStopTimer, 10000, nullptr);
    g_menuLoops = g_menuIdles = 0;
    EXPECT_EQ(SendMessageA(window, WM_TRAY_NOTIFY, ID_TRAY_ICON, TRAY_RBUTTONDOWN), 0);
    KillTimer(window, kStopTimer);
    EXPECT_GE(g_menuIdles, 1); // the nested click did arrive while the menu was open
    EXPECT_EQ(g_menuLoops, 1);
    // Closed, the next click opens a menu again.
    g_menuIdles = -1; // no nested click this time
    SendMessageA(window, WM_TRAY_NOTIFY, ID_TRAY_ICON, TRAY_LBUTTONDOWN);
    EXPECT_EQ(g_menuLoops, 2);
    DestroyWindow(window);
}

int g_iconAtDestroy = -1;

// The agent's window procedure, noting whether its tray icon is still there
// as the window goes (the shell may drop the icons of windows that are gone).
LRESULT CALLBACK ExitWatchedProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DESTROY)
        g_iconAtDestroy = IconShown(window);
    return MainWndProc(window, message, wParam, lParam);
}

TEST_F(ZantheMenu, ExitReleasesTheHeldDeviceAndEndsTheWindow)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = ExitWatchedProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "zanthe-test-exit";
    RegisterClassA(&wc);
    HWND window = CreateWindowExA(0, wc.lpszClassName, "", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                  nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    // Held by another computer: Exit still asks for the release.
    ServeOne(MakeServer(KOLU_DEV_IMPORTED, "other-pc"));
    ASSERT_TRUE(AddIcon(window));
    OnKOLUNotify(window);
    ASSERT_FALSE(g_bConnected);
    ASSERT_TRUE(IconShown(window));
    g_iconAtDestroy = -1;
    SendMessageA(window, WM_COMMAND, IDM_EXIT, 0);
    EXPECT_EQ(g_iconAtDestroy, 0); // removed before the window went: no ghost icon
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(CountCalls(FAKE_UNIMPORT), 1);
    EXPECT_FALSE(g_bAutoConnect);
    EXPECT_EQ(g_nid.uFlags, 0u);
    EXPECT_TRUE(g_Languages.empty());
    MSG msg;
    EXPECT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)); // WM_DESTROY posted the quit
}

} // namespace
