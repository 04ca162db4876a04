// The start-up and main-window module: the entry routine, the main window's
// dispatch, the already-running dialog, and the process-wide values that the
// other modules share (instance, main window, tray record, state lock).
#pragma once

#include <windows.h>
// after windows.h
#include <shellapi.h>

extern HINSTANCE g_hInstance;
extern HWND g_hMainWnd;
extern HWND g_hAbout;
// Held by the state evaluation and the menu build.
extern CRITICAL_SECTION g_csState;
// The tray icon record, kept for the whole run.
extern NOTIFYICONDATAA g_nid;

// The full-size record: it carries the balloon-icon handle.
static_assert(sizeof(NOTIFYICONDATAA) == offsetof(NOTIFYICONDATAA, hBalloonIcon) + sizeof(HICON),
              "NOTIFYICONDATAA in its full size");

int AgentMain(HINSTANCE instance);
LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK RunningDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
void CenterDialog(HWND dialog);

// Tray icon picture (108 or 109) at 16 x 16 as a shared image.
HICON LoadTrayIcon(int id);
