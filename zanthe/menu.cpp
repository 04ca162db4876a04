/*
 * Builds the tray menu from the shared state and carries out its commands. A tray message passes
 * the click rule in OnTrayMessage; OnTrayNotify then builds, shows and destroys one menu, and the
 * chosen item comes back to OnCommand as a number. BuildTrayMenu copies the state under g_csState
 * and makes the system menus after releasing it. The receiver commands depend on the list saved by
 * the last build, so they must follow one.
 */
#include "zanthe/menu.h"

#include "zanthe/agent.h"
#include "zanthe/agent_ids.h"
#include "zanthe/menu_model.h"
#include "zanthe/receiver.h"
#include "zanthe/settings.h"
#include "zanthe/state.h"
#include "zanthe/texts.h"

#include <cstring>
#include <shellapi.h>

bool g_bTrayAdded = false;

namespace {

// Lives across tray messages, as the click rule judges a message by the one before it and by
// whether a menu is open.
TrayClickState g_trayClick;
// The servers of the receiver submenu last built, by command index: the
// snapshot may change while the menu is open, the command names what was shown.
std::vector<MIRO_SERVER_ID> g_shownReceivers;
bool g_receiverMenuShown = false;

// Appends the model's items to menu; false when a submenu could not be made.
bool FillMenu(HMENU menu, const std::vector<MenuItem>& items)
{
    for (const MenuItem& m : items) {
        switch (m.kind) {
        case MenuItem::Separator:
            AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
            break;
        case MenuItem::Command:
            AppendMenuA(menu, MF_STRING | (m.grey ? MF_GRAYED : 0) | (m.check ? MF_CHECKED : 0), m.id,
                        m.caption.c_str());
            break;
        case MenuItem::Popup: {
            HMENU sub = CreateMenu();
            if (!sub)
                return false;
            // A submenu belongs to its parent only once AppendMenuA has attached it. Until then
            // destroying the parent would not free it, so a failure at either step destroys it
            // here.
            if (!FillMenu(sub, m.items) || !AppendMenuA(menu, MF_STRING | MF_POPUP,
                                                        reinterpret_cast<UINT_PTR>(sub), m.caption.c_str())) {
                DestroyMenu(sub);
                return false;
            }
            break;
        }
        }
    }
    return true;
}

} // namespace

// Takes no lock itself; BuildTrayMenu calls it while holding g_csState, so that all the values
// belong to the same moment.
MenuInputs CurrentMenuInputs()
{
    MenuInputs in;
    in.deviceFound = g_bDeviceFound;
    in.connected = g_bConnected != 0;
    in.menuState = g_nMenuState;
    in.deviceMenu = g_szDeviceMenu;
    for (int i = 0; i < g_nLangNum && std::size_t(i) < g_Languages.size(); ++i)
        in.languages.emplace_back(g_Languages[std::size_t(i)].name);
    in.curLang = g_nCurLang;
    in.startWin = g_bStartWin;
    // The snapshot may hold up to RECEIVER_SEARCH_ROOM records while a receiver is remembered, but
    // the submenu has only MAX_SERVERS commands: 12 records list the first 8.
    int n = g_nServerNum < 0 ? 0 : g_nServerNum > MAX_SERVERS ? MAX_SERVERS : g_nServerNum;
    in.showReceivers = ShowReceiverMenu(g_Servers, n, g_Receiver);
    if (in.showReceivers) {
        for (int i = 0; i < n; ++i)
            in.receivers.push_back(
                {ReceiverCaption(g_Servers[i].id), SameReceiver(g_Receiver, g_Servers[i].id)});
    }
    in.anyReceiver = !g_Receiver.set;
    return in;
}

HMENU BuildTrayMenu()
{
    EnterCriticalSection(&g_csState);
    // The main menu is wrapped as the only popup of a root, from which ShownMenu takes it for
    // TrackPopupMenu.
    std::vector<MenuItem> root(1);
    root[0].kind = MenuItem::Popup;
    root[0].caption = "menu";
    MenuInputs in = CurrentMenuInputs();
    root[0].items = MainMenuModel(in);
    g_receiverMenuShown = in.showReceivers;
    g_shownReceivers.clear();
    // Same order and limit as in CurrentMenuInputs and under the same lock, so entry i is the
    // server behind IDM_RECEIVER_FIRST + i: command 40203 means entry 2.
    for (int i = 0; in.showReceivers && i < g_nServerNum && i < MAX_SERVERS; ++i)
        g_shownReceivers.push_back(g_Servers[i].id);
    LeaveCriticalSection(&g_csState);

    HMENU menu = CreateMenu();
    if (menu && !FillMenu(menu, root)) {
        DestroyMenu(menu);
        menu = nullptr;
    }
    return menu;
}

HMENU ShownMenu(HMENU root)
{
    // The default is set by position: item 0 is the device popup when a device is found, else the
    // options popup.
    HMENU main = GetSubMenu(root, 0);
    if (main)
        SetMenuDefaultItem(main, 0, TRUE);
    return main;
}

bool OnTrayMessage(HWND window, unsigned mouseMsg)
{
    // Open from here until the menu has closed: SetForegroundWindow and the
    // menu's loop both hand this thread the messages the shell sent meanwhile.
    if (TrayClickOpensMenu(g_trayClick, mouseMsg, GetTickCount())) {
        OnTrayNotify(window, mouseMsg);
        // Reached also when no menu could be made. Without it the state would stay open and refuse
        // every later click.
        TrayMenuClosed(g_trayClick, GetTickCount());
    }
    // Depends on the message alone, so a click that was refused a menu still counts as handled.
    return IsTrayMenuMessage(mouseMsg);
}

LRESULT OnTrayNotify(HWND window, unsigned)
{
    HMENU root = BuildTrayMenu();
    if (!root)
        return 0;
    if (HMENU main = ShownMenu(root)) {
        // Without the foreground window the menu would stay open when the user clicks elsewhere.
        SetForegroundWindow(window);
        POINT pt;
        GetCursorPos(&pt);
        // Returns only after the menu has closed. As TPM_RETURNCMD is not given, the choice
        // reaches window as WM_COMMAND.
        TrackPopupMenu(main, TPM_BOTTOMALIGN, pt.x, pt.y, 0, window, nullptr);
    }
    // The root is attached to no window, so nothing else would free it; its submenus go with it.
    DestroyMenu(root);
    return 0;
}

void OnCommand(HWND window, unsigned id)
{
    switch (id) {
    case IDM_CONNECT:
        OnConnect(window);
        break;
    case IDM_SETTINGS:
        OnSettingsPage();
        break;
    case IDM_EXIT:
        OnExit(window);
        break;
    case IDM_ABOUT:
        if (g_hAbout) {
            ShowWindow(g_hAbout, SW_SHOW);
            SetActiveWindow(g_hAbout);
        }
        break;
    case IDM_DISCONNECT:
        OnDisconnect(window);
        break;
    case IDM_START_WIN:
        OnStartWithWindows();
        break;
    case IDM_RECEIVER_ANY:
        OnReceiverSelect(window, id);
        break;
    default:
        // Receiver items are 40201 to 40208. A number that matches neither this range nor a case
        // above goes on to OnLanguageSelect.
        if (id >= IDM_RECEIVER_FIRST && id < IDM_RECEIVER_FIRST + MAX_SERVERS) {
            OnReceiverSelect(window, id);
            break;
        }
        OnLanguageSelect(window, id);
        break;
    }
}

void OnReceiverSelect(HWND window, unsigned id)
{
    if (!g_receiverMenuShown)
        return;
    const MIRO_SERVER_ID* chosen = nullptr;
    if (id != IDM_RECEIVER_ANY) {
        // The list may be shorter than the command range: with 3 servers shown, 40204 gives index
        // 3 and is refused.
        if (id < IDM_RECEIVER_FIRST || id - IDM_RECEIVER_FIRST >= g_shownReceivers.size())
            return;
        chosen = &g_shownReceivers[id - IDM_RECEIVER_FIRST];
    }
    // The device this PC holds, by the last snapshot.
    int before = WatchedRecord();
    // Must be worked out before the choice changes, since WatchedRecord depends on the remembered
    // receiver.
    bool held = g_bConnected && before >= 0 && g_Servers[before].deviceCount > 0 &&
                g_Servers[before].devices[0].status == KOLU_DEV_IMPORTED;
    MIRO_SERVER_ID heldServer = held ? g_Servers[before].id : MIRO_SERVER_ID{};
    uint32_t heldDevice = held ? g_Servers[before].devices[0].deviceID : 0;

    if (chosen) {
        RememberReceiver(*chosen);
        TraceReceiver("Receiver %s (hwID %s) chosen\n", g_Receiver);
    } else {
        ForgetReceiver();
    }

    // A device of a server that is no longer the watched one is let go, so
    // that the evaluation below can take the chosen server's.
    int after = WatchedRecord();
    // If server A's device is held and B is chosen, the records differ and A's device is released;
    // choosing A again keeps it. A chosen server that has left the snapshot gives -1, which also
    // releases.
    bool same = after >= 0 && g_Servers[after].id.ip == heldServer.ip &&
                std::memcmp(g_Servers[after].id.hwID, heldServer.hwID, sizeof heldServer.hwID) == 0;
    if (held && !same) {
        KOLUUnimportDevice(heldServer.ip, heldDevice);
        InterlockedExchange(&g_bConnected, 0);
    }
    OnKOLUNotify(window);
}

// g_szWebAddress is only ever "http://" and the four numbers of the server's
// address (FormatWebAddress), so the shell is never handed outside text.
void OnSettingsPage()
{
    ShellExecuteA(nullptr, "open", g_szWebAddress, nullptr, nullptr, SW_SHOWNORMAL);
}

void OnExit(HWND window)
{
    // Stopped before the icon is removed, because this timer's work includes creating the icon
    // again.
    KillTimer(window, IDT_CHECK_SERVER);
    g_nid.uFlags = 0;
    Shell_NotifyIconA(NIM_DELETE, &g_nid);
    // Keeps a restarted taskbar from getting the icon back during the rest of the exit.
    g_bTrayAdded = false;
    g_Languages.clear();
    g_Languages.shrink_to_fit();
    g_nLangNum = 0;
    // OnDisconnect is entered with the flag at 1 even if nothing was connected.
    InterlockedExchange(&g_bConnected, 1);
    OnDisconnect(window);
    if (g_hAbout)
        DestroyWindow(g_hAbout);
    // Last, because OnDisconnect is still given this window.
    DestroyWindow(window);
}
