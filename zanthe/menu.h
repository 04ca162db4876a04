// The tray menu and the commands: the menu built afresh at each click, the
// command table, the settings page and the exit sequence.
#pragma once

#include <windows.h>

// The model of the current state.
struct MenuInputs;
MenuInputs CurrentMenuInputs();

// Root menu holding the main menu as its popup "menu"; nullptr on failure.
// The caller destroys the root (and with it everything).
HMENU BuildTrayMenu();
// The main menu of a root, with its first item made the default.
HMENU ShownMenu(HMENU root);

// A tray callback message (lParam of WM_TRAY_NOTIFY). Returns whether the
// window procedure handled it (123, 513, 516), so that it returns 0.
bool OnTrayMessage(HWND window, unsigned mouseMsg);
LRESULT OnTrayNotify(HWND window, unsigned mouseMsg);
void OnCommand(HWND window, unsigned id);
void OnSettingsPage();
// The receiver submenu's commands: remember the server shown as item i, or
// forget (IDM_RECEIVER_ANY); then evaluate at once.
void OnReceiverSelect(HWND window, unsigned id);
void OnExit(HWND window);

// Whether the tray icon is in the notification area (added at start-up,
// removed at exit): a restarted taskbar gets it back only then.
extern bool g_bTrayAdded;
