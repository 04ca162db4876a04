// The connection state and its tray presentation: the evaluation of each
// notification, the two timers, connect and disconnect, sleep and wake-up.
// The decisions are in state_rules; this file does the calls they ask for.
#pragma once

#include "kolu.h"
#include "zanthe/agent_ids.h"
#include "zanthe/state_rules.h"

#include <windows.h>

extern volatile LONG g_bConnected;
extern volatile LONG g_bAutoConnect;
extern BOOL g_bRescan;
extern BOOL g_bShowDisconnected;
extern BOOL g_bPoorSignalArmed;
extern int g_nMenuState;
extern int g_nTipState;
extern BOOL g_bRefreshIcon;
extern BOOL g_bDelayImport;
extern BOOL g_bDeviceFound;
extern int g_nServerNum;
extern int g_bit_rate;
extern char g_szWebAddress[WEB_ADDRESS_BUFFER];
extern char g_szDeviceMenu[DEVICE_MENU_BUFFER];
extern _KOLU_SERVER g_Servers[RECEIVER_SEARCH_ROOM];

// The flags as one record, and back (tests set up states this way).
AgentFlags CurrentFlags();
void StoreFlags(const AgentFlags& f);

// Reads the server list into g_Servers and g_nServerNum (8 records, or with
// a remembered receiver as many as RECEIVER_SEARCH_ROOM); the count.
int RefreshSnapshot();
// The index of the watched record in the last snapshot, -1 for none.
int WatchedRecord();

void OnKOLUNotify(HWND window);
bool IsListedDevice(const _KOLU_DEVICE& device);
void OnTimer(HWND window, UINT_PTR id);
void OnConnect(HWND window);
void OnDisconnect(HWND window);
void OnPowerBroadcast(HWND window, WPARAM event);
void UpdateTrayIcon(HWND window, DWORD infoFlags, const char* text, const char* balloon, bool showBalloon);
void RefreshTrayTip(HWND window);
