#include "zanthe/state.h"

#include "zanthe/agent.h"
#include "zanthe/receiver.h"
#include "zanthe/settings.h"
#include "zanthe/trace.h"

#include <cstdio>

volatile LONG g_bConnected = 0;
volatile LONG g_bAutoConnect = 1;
BOOL g_bRescan = TRUE;
BOOL g_bShowDisconnected = TRUE;
BOOL g_bPoorSignalArmed = TRUE;
int g_nMenuState = MENU_NO_DEVICE;
int g_nTipState = TIP_NONE;
BOOL g_bRefreshIcon = FALSE;
BOOL g_bDelayImport = FALSE;
BOOL g_bDeviceFound = FALSE;
int g_nServerNum = 0;
int g_bit_rate = 0;
char g_szWebAddress[WEB_ADDRESS_BUFFER];
char g_szDeviceMenu[DEVICE_MENU_BUFFER];
_KOLU_SERVER g_Servers[RECEIVER_SEARCH_ROOM];

namespace {

// The server address of the watched record (record 0 unless a receiver is
// remembered). The device record's server pointer names the caller's record
// after KOLUGetServerList; the agent reads the record's address directly
// rather than follow a pointer out of a snapshot.
unsigned ServerAddress()
{
    int w = WatchedRecord();
    return g_Servers[w >= 0 ? w : 0].id.ip;
}

void ShowDisplay(HWND window, Display d, const char* holder)
{
    // Set before UpdateTrayIcon, which sends g_nid with whatever icon it holds.
    g_nid.hIcon = LoadTrayIcon(DisplayIcon(d));
    char tip[TOOLTIP_BUFFER];
    FormatTooltip(tip, Text(T1), Text(StatusText(d)), d == Display::Occupied ? holder : nullptr);
    UpdateTrayIcon(window, NIIF_INFO, tip, Text(BalloonText(d)), false);
}

} // namespace

int RefreshSnapshot()
{
    g_nServerNum = KOLUGetServerList(g_Servers, g_Receiver.set ? RECEIVER_SEARCH_ROOM : MAX_SERVERS);
    return g_nServerNum;
}

int WatchedRecord()
{
    return WatchedServer(g_Servers, g_nServerNum, g_Receiver);
}

// The result is a copy: changes to it have no effect until StoreFlags.
AgentFlags CurrentFlags()
{
    AgentFlags f;
    f.connected = g_bConnected != 0;
    f.autoConnect = g_bAutoConnect != 0;
    f.rescan = g_bRescan;
    f.showDisconnected = g_bShowDisconnected;
    f.poorSignalArmed = g_bPoorSignalArmed;
    f.menuState = g_nMenuState;
    f.tipState = g_nTipState;
    f.refreshIcon = g_bRefreshIcon;
    f.delayImport = g_bDelayImport;
    f.deviceFound = g_bDeviceFound;
    return f;
}

// Writes every flag, so a global changed after the matching CurrentFlags call is overwritten with
// the older value.
void StoreFlags(const AgentFlags& f)
{
    InterlockedExchange(&g_bConnected, f.connected);
    InterlockedExchange(&g_bAutoConnect, f.autoConnect);
    g_bRescan = f.rescan;
    g_bShowDisconnected = f.showDisconnected;
    g_bPoorSignalArmed = f.poorSignalArmed;
    g_nMenuState = f.menuState;
    g_nTipState = f.tipState;
    g_bRefreshIcon = f.refreshIcon;
    g_bDelayImport = f.delayImport;
    g_bDeviceFound = f.deviceFound;
}

void OnKOLUNotify(HWND window)
{
    EnterCriticalSection(&g_csState);
    int n = RefreshSnapshot();
    int w = WatchedRecord();
    // Traced only where the choice differs from the first server's.
    if (w > 0)
        DebugTrace("Receiver %s is server %d of %d\n", g_Receiver.name, w, n);
    else if (w < 0 && n > 0)
        DebugTrace("Receiver %s not among %d server(s)\n", g_Receiver.name, n);
    AgentFlags f = CurrentFlags();
    bool wasConnected = f.connected;
    Evaluation ev =
        EvaluateSnapshot(g_Servers, n, w, computerName, f, [](const _KOLU_DEVICE& d, bool connected) {
            // IsListedDevice reads g_bConnected: the evaluation's value so far.
            InterlockedExchange(&g_bConnected, connected);
            return IsListedDevice(d);
        });
    StoreFlags(f);
    // The first Connected with nothing remembered makes that server the
    // user's receiver: from then on the agent stays with it.
    if (f.connected && !wasConnected && !g_Receiver.set && w >= 0)
        RememberReceiver(g_Servers[w].id);

    char holder[HOST_NAME_BUFFER] = "";
    if (w >= 0 && g_Servers[w].deviceCount > 0)
        HostNameOf(g_Servers[w].devices[0], holder);
    for (int i = 0; i < ev.shownCount; ++i)
        ShowDisplay(window, ev.shown[i], holder);

    if (ev.accepted) {
        CopyText(g_szDeviceMenu, PRODUCT_NAME);
        FormatWebAddress(g_szWebAddress, ServerAddress());
    }
    if (ev.armImport) {
        DebugTrace("Import : start timer IDT_DELAY_IMPORT============\n ");
        g_bit_rate = SettingInt("system", "bitrate", 0);
        if (g_bit_rate > 0)
            KOLUDoPerformanceTest(ServerAddress(), unsigned(SettingInt("system", "transfersize", 1024)));
        SetTimer(window, IDT_DELAY_IMPORT, DELAY_IMPORT_MS, nullptr);
    }
    LeaveCriticalSection(&g_csState);
}

bool IsListedDevice(const _KOLU_DEVICE& device)
{
    // A device this computer already holds is accepted without consulting the list.
    if (g_bConnected)
        return true;
    DebugTrace(">>> Start read ini!! \n");
    int m = SettingInt("device", "idnum", 0);
    if (m <= 0)
        return false;
    if (m > MAX_DEVICE_IDS)
        m = MAX_DEVICE_IDS;
    bool ok = false;
    // The keys count from 0: idnum 2 reads id0 and id1. The search stops at the first match.
    for (int i = 0; i < m && !ok; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "id%d", i);
        char entry[DEVICE_ID_LIMIT + 1];
        SettingString("device", key, entry, sizeof entry);
        DebugTrace(">>> device id =%s\n", entry);
        unsigned vid, pid;
        bool valid = ParseDeviceId(entry, vid, pid);
        DebugTrace(">>> Vid = 0x%x,Pid = 0x%x\n", vid, pid);
        // The valid flag is needed because a rejected entry can leave zeros or partly read numbers
        // in vid and pid.
        ok = valid && vid == device.idVendor && pid == device.idProduct;
    }
    DebugTrace(">>> Start read ini!! bOk =%d \n", ok ? 1 : 0);
    return ok;
}

void OnTimer(HWND window, UINT_PTR id)
{
    if (id == IDT_CHECK_SERVER) {
        DebugTrace("Checked g_nServerNum = %d", g_nServerNum);
        if (g_bRescan) {
            DebugTrace("Checked g_nServerNum = %d start scan", g_nServerNum);
            KOLUManualScan();
        }
        if (g_bRefreshIcon) {
            g_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
            g_bRefreshIcon = FALSE;
            Shell_NotifyIconA(NIM_DELETE, &g_nid);
            Shell_NotifyIconA(NIM_ADD, &g_nid);
        }
    } else if (id == IDT_DELAY_IMPORT) {
        KillTimer(window, IDT_DELAY_IMPORT);
        DebugTrace("Into Delay Import ============\n");
        int n = RefreshSnapshot();
        // Only the watched server's device is imported: with a remembered
        // receiver, another server at record 0 is never asked.
        if (DelayedImportDue(g_Servers, n, WatchedRecord(), CurrentFlags())) {
            // Taken before the rate query: while this thread waits for the
            // library, the messages sent to it are handled, and an evaluation
            // may refresh g_Servers with another record 0.
            const ImportTarget target = WatchedDevice(g_Servers, WatchedRecord());
            int rate = g_bit_rate != 0 ? KOLUGetPerformanceResult(target.ip) : 0;
            DebugTrace("Start to Delay Import ============ get_bit_rate = %d\n", rate);
            DebugTrace("Start to Delay Import ============ g_bit_rate = %d\n", g_bit_rate);
            // The flags as they are now: messages sent to this thread while
            // it waited for the library may have run an evaluation. Only the
            // three flags of this decision are written back.
            AgentFlags f = CurrentFlags();
            DelayDecision dd = DecideDelayedImport(g_bit_rate, rate, f);
            g_bShowDisconnected = f.showDisconnected;
            g_nMenuState = f.menuState;
            g_bPoorSignalArmed = f.poorSignalArmed;
            if (dd.showPoorSignal)
                ShowDisplay(window, Display::PoorSignal, nullptr);
            // The device checked above, only while the snapshot as it is now
            // shows it still free and it is on the list: the snapshot may
            // also have changed in the three seconds since the arming.
            int w = WatchedRecord();
            if (dd.import && StillDue(g_Servers, g_nServerNum, w, CurrentFlags(), target) &&
                IsListedDevice(g_Servers[w].devices[0]))
                KOLUImportDevice(target.ip, target.deviceID);
            else if (dd.import)
                DebugTrace("Delay Import: the device is no longer the free listed one, no import\n");
        }
        g_bDelayImport = FALSE;
    }
}

void OnConnect(HWND window)
{
    if (g_bConnected)
        return;
    // Has to be on before the evaluation, which arms an import only with auto-connect set.
    InterlockedExchange(&g_bAutoConnect, 1);
    OnKOLUNotify(window);
    if (g_nServerNum <= 0)
        KOLUManualScan();
}

void OnDisconnect(HWND)
{
    if (!g_bConnected)
        return;
    InterlockedExchange(&g_bAutoConnect, 0);
    int w = WatchedRecord();
    if (w >= 0 && g_Servers[w].deviceCount > 0 && g_Servers[w].devices[0].status == KOLU_DEV_IMPORTED)
        KOLUUnimportDevice(g_Servers[w].id.ip, g_Servers[w].devices[0].deviceID);
}

void OnPowerBroadcast(HWND window, WPARAM event)
{
    if (event == POWER_SUSPEND) {
        OnDisconnect(window);
    } else if (event == POWER_RESUME) {
        // OnConnect returns at once while this is set, so it is cleared first.
        InterlockedExchange(&g_bConnected, 0);
        g_nServerNum = 0;
        KOLUManualScan();
        OnConnect(window);
        // The same window and id replace a timer that is still running; no second one is created.
        SetTimer(window, IDT_CHECK_SERVER, CHECK_SERVER_PERIOD_MS, nullptr);
    }
}

void UpdateTrayIcon(HWND window, DWORD infoFlags, const char* text, const char* balloon, bool showBalloon)
{
    g_nid.dwInfoFlags = infoFlags;
    g_nid.hWnd = window;
    g_nid.uID = ID_TRAY_ICON;
    g_nid.uTimeout = 100;
    CopyText(g_nid.szTip, text);
    // The title field is shorter than the tooltip (64 against 128 bytes), so CopyText may cut the
    // same text earlier here.
    CopyText(g_nid.szInfoTitle, text);
    CopyText(g_nid.szInfo, balloon);
    g_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | (showBalloon ? NIF_INFO : 0);
    Shell_NotifyIconA(NIM_MODIFY, &g_nid);
}

void RefreshTrayTip(HWND window)
{
    // TEXT_COUNT means that no evaluation has set a status yet; the tooltip then stays as it is.
    TextId status = TipStateText(g_nTipState);
    if (status == TEXT_COUNT)
        return;
    char tip[TOOLTIP_BUFFER];
    FormatTooltip(tip, Text(T1), Text(status), nullptr);
    UpdateTrayIcon(window, NIIF_INFO, tip, "", false);
}
