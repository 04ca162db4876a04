#include "zanthe/menu.h"

#include "zanthe/agent.h"
#include "zanthe/agent_ids.h"
#include "zanthe/menu_model.h"
#include "zanthe/settings.h"
#include "zanthe/state.h"
#include "zanthe/texts.h"

#include <shellapi.h>

bool g_bTrayAdded = false;

namespace {

TrayClickState g_trayClick;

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
    return in;
}

HMENU BuildTrayMenu()
{
    EnterCriticalSection(&g_csState);
    std::vector<MenuItem> root(1);
    root[0].kind = MenuItem::Popup;
    root[0].caption = "menu";
    root[0].items = MainMenuModel(CurrentMenuInputs());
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
        TrayMenuClosed(g_trayClick, GetTickCount());
    }
    return IsTrayMenuMessage(mouseMsg);
}

LRESULT OnTrayNotify(HWND window, unsigned)
{
    HMENU root = BuildTrayMenu();
    if (!root)
        return 0;
    if (HMENU main = ShownMenu(root)) {
        SetForegroundWindow(window);
        POINT pt;
        GetCursorPos(&pt);
        TrackPopupMenu(main, TPM_BOTTOMALIGN, pt.x, pt.y, 0, window, nullptr);
    }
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
    default:
        OnLanguageSelect(window, id);
        break;
    }
}

// g_szWebAddress is only ever "http://" and the four numbers of the server's
// address (FormatWebAddress), so the shell is never handed outside text.
void OnSettingsPage()
{
    ShellExecuteA(nullptr, "open", g_szWebAddress, nullptr, nullptr, SW_SHOWNORMAL);
}

void OnExit(HWND window)
{
    KillTimer(window, IDT_CHECK_SERVER);
    g_nid.uFlags = 0;
    Shell_NotifyIconA(NIM_DELETE, &g_nid);
    g_bTrayAdded = false;
    g_Languages.clear();
    g_Languages.shrink_to_fit();
    g_nLangNum = 0;
    InterlockedExchange(&g_bConnected, 1);
    OnDisconnect(window);
    if (g_hAbout)
        DestroyWindow(g_hAbout);
    DestroyWindow(window);
}
