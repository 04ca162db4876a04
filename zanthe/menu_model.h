// The tray menu as plain data: the items of the main menu with their
// identifiers, captions, grey and check states and submenus, built from the
// state; menu.cpp turns the model into menus. Also the rule that decides
// which tray mouse messages open the menu.
#pragma once

#include <string>
#include <vector>

struct MenuItem {
    enum Kind { Command, Separator, Popup };
    Kind kind = Command;
    unsigned id = 0; // Command only
    std::string caption;
    bool grey = false;
    bool check = false;
    std::vector<MenuItem> items; // Popup only
};

// One server of the receiver submenu.
struct ReceiverEntry {
    std::string caption; // "NAME (a.b.c.d)"
    bool check = false;  // the remembered receiver
};

struct MenuInputs {
    bool deviceFound = false;
    bool connected = false;
    int menuState = 0;
    std::string deviceMenu;
    std::vector<std::string> languages; // display names, in table order
    int curLang = 0;
    bool startWin = false;
    // The receiver submenu, shown only when there is a choice (receiver.h).
    bool showReceivers = false;
    std::vector<ReceiverEntry> receivers; // the snapshot's servers, in order
    bool anyReceiver = true;              // nothing remembered
};

// The main menu's items, in order (captions are the current language texts).
std::vector<MenuItem> MainMenuModel(const MenuInputs& in);

// Which tray callback messages open the menu. The specified ones are
// WM_CONTEXTMENU (123), WM_LBUTTONDOWN (513) and WM_RBUTTONDOWN (516).
// The shell sends the tray messages to this thread; every wait for messages
// hands them to the window procedure, also inside the menu: SetForegroundWindow
// before the menu, and TrackPopupMenu's modal loop while it is open (a click
// on the icon then arrives as a nested call). One click must open one menu:
//  - while a menu is being opened or is open, no tray message opens another
//    (without this a click on the icon nests a second menu in the first);
//  - a WM_CONTEXTMENU straight after WM_RBUTTONUP belongs to the right click
//    whose button-down opened the menu already (a shell may follow the
//    button messages of a right click with WM_CONTEXTMENU; Windows does so
//    only for icons that asked for it with NIM_SETVERSION), even when it
//    arrives after that menu has closed, so it opens none. It comes at once:
//    within CLICK_CONTEXTMENU_MS of the button-up or of the menu's closing.
// A WM_CONTEXTMENU on its own (the keyboard) still opens the menu, also one
// that follows a right click with only mouse moves between, once that time
// is over. Mouse moves do not count as the message before.
inline constexpr unsigned CLICK_CONTEXTMENU_MS = 1000;
struct TrayClickState {
    bool menuOpen = false;
    unsigned last = 0;   // the last tray message other than a mouse move
    unsigned lastAt = 0; // when it came, or when the menu closed after it (ms)
};
// Records msg at now (milliseconds of a wrapping tick count) and says
// whether it opens the menu now; if so, the menu counts as open from now on.
bool TrayClickOpensMenu(TrayClickState& s, unsigned msg, unsigned now);
// The menu that a tray message opened has closed at now.
void TrayMenuClosed(TrayClickState& s, unsigned now);
// Whether msg is one of the three the window procedure handles (returns 0).
bool IsTrayMenuMessage(unsigned msg);
