// The agent's numbers in one table: window messages, timers, the tray icon,
// menu commands, periods and the library's discovery filters. Plain values,
// no system header, so the decision code and the tests can use them.
#pragma once

// Window messages of the main window.
inline constexpr unsigned WM_KOLU_NOTIFY = 32868; // the library's notification (handed to KOLUOpen)
inline constexpr unsigned WM_TRAY_NOTIFY = 33068; // callback message of the tray icon

// Mouse messages that the tray callback carries in lParam.
inline constexpr unsigned TRAY_CONTEXTMENU = 123; // WM_CONTEXTMENU
inline constexpr unsigned TRAY_LBUTTONDOWN = 513; // WM_LBUTTONDOWN
inline constexpr unsigned TRAY_RBUTTONDOWN = 516; // WM_RBUTTONDOWN
inline constexpr unsigned TRAY_RBUTTONUP = 517;   // WM_RBUTTONUP

// Timers of the main window.
inline constexpr unsigned IDT_CHECK_SERVER = 33268; // periodic: rescan, re-create the icon
inline constexpr unsigned IDT_DELAY_IMPORT = 33468; // one shot: the delayed import
inline constexpr unsigned CHECK_SERVER_PERIOD_MS = 5000;
inline constexpr unsigned DELAY_IMPORT_MS = 3000;
// Pause between the end of the message loop and KOLUClose.
inline constexpr unsigned EXIT_WAIT_MS = 3000;

// The agent's single tray icon.
inline constexpr unsigned ID_TRAY_ICON = 106;

// Menu commands.
inline constexpr unsigned IDM_CONNECT = 40001;
inline constexpr unsigned IDM_SETTINGS = 40002;
inline constexpr unsigned IDM_EXIT = 40003;
inline constexpr unsigned IDM_ABOUT = 40004;
inline constexpr unsigned IDM_DISCONNECT = 40005;
inline constexpr unsigned IDM_START_WIN = 40006;
inline constexpr unsigned IDM_LANG_FIRST = 40007; // + language entry index (at most 64 entries)
// The receiver submenu, above every language command: forget the chosen
// receiver, or choose server i of the snapshot the menu showed. They act
// only after a menu that showed the submenu.
inline constexpr unsigned IDM_RECEIVER_ANY = 40200;
inline constexpr unsigned IDM_RECEIVER_FIRST = 40201; // + server index (at most 8)

// Power events (wParam of WM_POWERBROADCAST).
inline constexpr unsigned POWER_SUSPEND = 4; // PBT_APMSUSPEND
inline constexpr unsigned POWER_RESUME = 7;  // PBT_APMRESUMESUSPEND

// KOLUOpen filters: product ids 3000 to 3999, any vendor.
inline constexpr int KOLU_PID_FILTER = 3000;
inline constexpr int KOLU_VID_FILTER = 0;

// Room of the server snapshot (KOLUGetServerList's maxCount) while no
// receiver is remembered; the Receiver submenu lists as many.
inline constexpr int MAX_SERVERS = 8;
// With a remembered receiver the snapshot takes this many records, so that
// the receiver is found wherever it stands on a network of many kits: the
// library lists the servers in the order it found them, and the user's own
// may well be the ninth.
inline constexpr int RECEIVER_SEARCH_ROOM = 64;

// The device's product name: caption of the device submenu.
inline constexpr const char* PRODUCT_NAME = "Orvane";
