// The decisions of the connection state, as plain functions over plain data:
// the evaluation of a server snapshot, the delayed-import tick, the texts of
// the displays and the accepted-device entries. No window, no library call:
// the callers in state.cpp do those with what these functions return.
#pragma once

#include "kolu.h"

#include <cstddef>
#include <cstdint>
#include <functional>

#include "zanthe/texts.h"

// The five status displays of the tray icon.
enum class Display { NoDevice, Disconnected, Occupied, Connected, PoorSignal };

// g_nMenuState values; the menu greys Connect in MENU_POOR_SIGNAL and MENU_OCCUPIED.
inline constexpr int MENU_POOR_SIGNAL = 0;
inline constexpr int MENU_CONNECTED = 1;
inline constexpr int MENU_OCCUPIED = 2;
inline constexpr int MENU_NO_DEVICE = 3;
inline constexpr int MENU_DISCONNECTED = 4;

// g_nTipState values: the status text that an evaluation showed last.
inline constexpr int TIP_NONE = 0;
inline constexpr int TIP_NO_DEVICE = 2;
inline constexpr int TIP_DISCONNECTED = 3;
inline constexpr int TIP_OCCUPIED = 4;
inline constexpr int TIP_CONNECTED = 5;

// Field sizes of the tray record and of the agent's own texts.
inline constexpr std::size_t TOOLTIP_BUFFER = 128;      // szTip
inline constexpr std::size_t BALLOON_TITLE_BUFFER = 64; // szInfoTitle
inline constexpr std::size_t BALLOON_BUFFER = 256;      // szInfo
inline constexpr std::size_t WEB_ADDRESS_BUFFER = 128;
inline constexpr std::size_t DEVICE_MENU_BUFFER = 64;
// A host name from the snapshot, terminated.
inline constexpr std::size_t HOST_NAME_BUFFER = sizeof(_KOLU_DEVICE::hostName) + 1;

// The flags of the state, with their initial values.
struct AgentFlags {
    bool connected = false;
    bool autoConnect = true;
    bool rescan = true;
    bool showDisconnected = true;
    bool poorSignalArmed = true;
    int menuState = MENU_NO_DEVICE;
    int tipState = TIP_NONE;
    bool refreshIcon = false;
    bool delayImport = false;
    bool deviceFound = false;
};

// What one evaluation decided besides the flags.
struct Evaluation {
    Display shown[2] = {};  // displays shown, in order (a device off the list
    int shownCount = 0;     // ends as No device found after its status display)
    bool accepted = false;  // the watched device is on the list: submenu and address
    bool armImport = false; // arm the delayed import now
};

// Whether the watched device is accepted; told whether this computer holds it.
using ListedFn = std::function<bool(const _KOLU_DEVICE& device, bool connected)>;

// The evaluation of a snapshot of n servers (n < 1: none) that watches
// the first server. Updates f.
Evaluation EvaluateSnapshot(const _KOLU_SERVER* servers, int n, const char* computerName, AgentFlags& f,
                            const ListedFn& listed);
// The same watching record `watched` (WatchedServer, receiver.h); -1: the
// watched server is not in the list, which is shown as no server at all.
Evaluation EvaluateSnapshot(const _KOLU_SERVER* servers, int n, int watched, const char* computerName,
                            AgentFlags& f, const ListedFn& listed);

// The delayed-import tick: whether the device is still free with auto-connect
// on, so that the rate is read and the decision below made.
bool DelayedImportDue(const _KOLU_SERVER* servers, int n, const AgentFlags& f);
// The same for record `watched` (-1: none, so never due).
bool DelayedImportDue(const _KOLU_SERVER* servers, int n, int watched, const AgentFlags& f);

// The device that a delayed import is about: the server address and the
// device id of the watched device (record 0's first device).
struct ImportTarget {
    uint32_t ip = 0;
    uint32_t deviceID = 0;
};
ImportTarget WatchedDevice(const _KOLU_SERVER* servers);
// The same of record `watched` (a remembered receiver's; >= 0).
ImportTarget WatchedDevice(const _KOLU_SERVER* servers, int watched);
// Whether the snapshot still shows that device as the watched one, free,
// with auto-connect on.
bool StillDue(const _KOLU_SERVER* servers, int n, const AgentFlags& f, const ImportTarget& t);
// The same with the watched record (-1: none, so not due).
bool StillDue(const _KOLU_SERVER* servers, int n, int watched, const AgentFlags& f, const ImportTarget& t);

struct DelayDecision {
    bool import = false;         // KOLUImportDevice
    bool showPoorSignal = false; // show Poor wireless signals
};
// bitRate is the threshold (0: no test), rate the measured one. Updates f.
DelayDecision DecideDelayedImport(int bitRate, int rate, AgentFlags& f);

// Texts and picture of a display.
TextId StatusText(Display d);
TextId BalloonText(Display d);
int DisplayIcon(Display d);
// The status text of g_nTipState for a re-render, or TEXT_COUNT for none.
TextId TipStateText(int tipState);

// "%s - %s" with title and status, or "%s - %s %s" with the holder as well;
// cut to 127 characters. Texts are arguments only, never the format.
void FormatTooltip(char (&out)[TOOLTIP_BUFFER], const char* title, const char* status, const char* holder);

// The device's host name, terminated whatever the record holds.
void HostNameOf(const _KOLU_DEVICE& d, char (&out)[HOST_NAME_BUFFER]);
// Host names compared without ASCII letter case.
bool SameHostName(const char* a, const char* b);

// "http://a.b.c.d" from an IPv4 address in network byte order.
void FormatWebAddress(char (&out)[WEB_ADDRESS_BUFFER], uint32_t ip);

// An accepted-device entry "VID_vvvv&PID_pppp", parsed by position. Returns
// whether it can match a device; vid and pid are what was read (for the trace).
bool ParseDeviceId(const char* entry, unsigned& vid, unsigned& pid);
