// Start-up, the main window and its dispatch, the already-running dialog.
// Everything runs on the one thread that runs AgentMain.
#include "zanthe/agent.h"

#include "kolu.h"
#include "zanthe/about.h"
#include "zanthe/agent_ids.h"
#include "zanthe/menu.h"
#include "zanthe/receiver.h"
#include "zanthe/res/resource.h"
#include "zanthe/settings.h"
#include "zanthe/state.h"
#include "zanthe/texts.h"

#include <cstdio>
#include <cstring>

// Runs one instance of the agent from start to exit: settings and texts load first, then the
// single-instance check, then the window, the device library, the tray icon and the message loop.
// MainWndProc hands each message to a handler in another module, and those handlers share g_nid
// and the state flags with this code. Both the main window and the already-running dialog end
// their loop by posting the quit message from WM_DESTROY.
HINSTANCE g_hInstance;
HWND g_hMainWnd;
HWND g_hAbout;
CRITICAL_SECTION g_csState;
// Stays filled after AddTrayIcon: later updates change fields in place and send it again, so hWnd
// and uID must keep naming the same icon.
NOTIFYICONDATAA g_nid;

namespace {

constexpr int TITLE_BUFFER = 100;
// String 1 of the resources; the same text when the executable carries no
// string table, so that the class name (the single-instance key) is never
// empty.
constexpr const char* APP_TITLE = "Ridovade VI";

// The message a restarted taskbar broadcasts; 0 when it could not be registered.
UINT TaskbarCreatedMessage()
{
    static const UINT message = RegisterWindowMessageA("TaskbarCreated");
    return message;
}

void RunMessageLoop()
{
    MSG msg;
    // GetMessageA gives 0 for the quit message and -1 for an error; testing for > 0 ends the loop
    // on both.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

void LoadTitle(char (&out)[TITLE_BUFFER])
{
    if (LoadStringA(g_hInstance, IDS_APP_TITLE, out, TITLE_BUFFER) <= 0)
        std::snprintf(out, sizeof out, "%s", APP_TITLE);
}

void ShowAlreadyRunning()
{
    // The dialog is modeless, so it needs the loop below, which RunningDlgProc ends.
    HWND dialog =
        CreateDialogParamA(g_hInstance, MAKEINTRESOURCEA(IDD_ALREADY_RUNNING), nullptr, RunningDlgProc, 0);
    if (!dialog)
        return; // no dialog resource: nothing to wait for
    SetDlgItemTextA(dialog, IDC_ERROR_TEXT, Text(MSG1));
    ShowWindow(dialog, SW_SHOW);
    RunMessageLoop();
}

void AddTrayIcon(HWND window)
{
    std::memset(&g_nid, 0, sizeof g_nid);
    g_nid.cbSize = sizeof g_nid;
    g_nid.hWnd = window;
    g_nid.uID = ID_TRAY_ICON;
    g_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
    g_nid.uCallbackMessage = WM_TRAY_NOTIFY;
    g_nid.hIcon = LoadTrayIcon(IDI_TRAY_OFF);
    CopyText(g_nid.szTip, Text(T1));
    CopyText(g_nid.szInfoTitle, Text(T1));
    CopyText(g_nid.szInfo, Text(TIP1));
    g_nid.dwInfoFlags = NIIF_INFO;
    g_nid.uTimeout = 100;
    Shell_NotifyIconA(NIM_ADD, &g_nid);
    g_bTrayAdded = true;
}

// A restarted taskbar has lost the icon: add it again with the current
// picture and tooltip, without a balloon.
void ReaddTrayIcon()
{
    // The broadcast can arrive before the icon exists, or after KOLUOpen failed, when g_nid is
    // still all zero.
    if (!g_bTrayAdded)
        return;
    g_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    Shell_NotifyIconA(NIM_ADD, &g_nid);
}

} // namespace

HICON LoadTrayIcon(int id)
{
    // LR_SHARED leaves the handle with the system, so callers may load repeatedly and must not
    // destroy the icon.
    return static_cast<HICON>(LoadImageA(g_hInstance, MAKEINTRESOURCEA(id), IMAGE_ICON, 16, 16, LR_SHARED));
}

int AgentMain(HINSTANCE instance)
{
    g_hInstance = instance;
    char className[TITLE_BUFFER];
    char title[TITLE_BUFFER];
    LoadTitle(className);
    LoadTitle(title);
    GetAgentDirectory();
    // Must precede the instance check, because the already-running dialog shows a loaded text.
    LoadSettings();

    if (FindWindowA(className, nullptr)) {
        ShowAlreadyRunning();
        return 0;
    }
    LoadReceiver();

    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = MainWndProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(IDI_APP));
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = className;
    RegisterClassExA(&wc);

    HWND window = CreateWindowExA(0, className, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    if (!window)
        return 0;
    g_hMainWnd = window;
    // Must precede KOLUOpen, which is given the window to notify: OnKOLUNotify enters this
    // section.
    InitializeCriticalSection(&g_csState);

    if (KOLUOpen(window, WM_KOLU_NOTIFY, KOLU_PID_FILTER, KOLU_VID_FILTER) != 0) {
        MessageBoxA(window, Text(MSG2), Text(T1), MB_ICONERROR);
        // Posted, so it is handled once a message loop runs; no icon or timer has been set up on
        // this path.
        PostMessageA(window, WM_COMMAND, IDM_EXIT, 0);
    } else {
        AddTrayIcon(window);
        g_bRefreshIcon = TRUE;
        KOLUManualScan();
        SetTimer(window, IDT_CHECK_SERVER, CHECK_SERVER_PERIOD_MS, nullptr);
        // Evaluates the first snapshot without waiting for a notification. The icon must already
        // be added, since the evaluation updates it with NIM_MODIFY.
        OnKOLUNotify(window);
    }

    g_hAbout = CreateDialogParamA(instance, MAKEINTRESOURCEA(IDD_ABOUT), window, AboutDlgProc, 0);
    if (g_hAbout)
        ShowWindow(g_hAbout, SW_HIDE);

    RunMessageLoop();

    // Deleted only after the loop, which dispatches the notifications that enter it.
    DeleteCriticalSection(&g_csState);
    Sleep(EXIT_WAIT_MS);
    KOLUClose();
    return 0;
}

LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_COMMAND:
        OnCommand(window, LOWORD(wParam));
        return 0;
    case WM_TIMER:
        OnTimer(window, wParam);
        return 0;
    case WM_POWERBROADCAST:
        OnPowerBroadcast(window, wParam);
        return 0;
    case WM_KOLU_NOTIFY:
        OnKOLUNotify(window);
        return 0;
    case WM_TRAY_NOTIFY:
        // For a tray callback lParam carries the mouse message; what OnTrayMessage declines goes
        // to the default procedure.
        if (OnTrayMessage(window, unsigned(lParam)))
            return 0;
        break;
    default:
        // The number is assigned at run time, so it cannot be a case label. Without the zero test,
        // a failed registration would make WM_NULL match.
        if (message == TaskbarCreatedMessage() && message != 0) {
            ReaddTrayIcon();
            return 0;
        }
        break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

INT_PTR CALLBACK RunningDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        CenterDialog(dialog);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            ShowWindow(dialog, SW_HIDE);
            // A modeless dialog is ended with DestroyWindow, not EndDialog; the resulting
            // WM_DESTROY stops the loop.
            DestroyWindow(dialog);
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY:
        PostQuitMessage(0);
        return FALSE;
    default:
        return FALSE;
    }
}

void CenterDialog(HWND dialog)
{
    HWND owner = GetParent(dialog);
    if (!owner)
        owner = GetDesktopWindow();
    RECT o, d;
    GetWindowRect(owner, &o);
    GetWindowRect(dialog, &d);
    // Half the spare width is added to the owner's left edge: an owner from 100 to 900 and a
    // dialog 300 wide give 100 + (800 - 300) / 2 = 350. A dialog wider than its owner starts left
    // of it.
    int x = o.left + ((o.right - o.left) - (d.right - d.left)) / 2;
    int y = o.top + ((o.bottom - o.top) - (d.bottom - d.top)) / 2;
    SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}
