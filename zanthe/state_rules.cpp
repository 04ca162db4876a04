#include "zanthe/state_rules.h"

#include "zanthe/res/resource.h"
#include "zanthe/trace.h"

#include <cstdio>
#include <cstring>

namespace {

void Show(Evaluation& ev, Display d)
{
    // Two places suffice: an evaluation shows at most a status display followed by No device
    // found.
    if (ev.shownCount < 2)
        ev.shown[ev.shownCount++] = d;
}

// Outcome No server (rescan on) and outcome No device (rescan off).
void NoDeviceOutcome(Evaluation& ev, AgentFlags& f, bool rescan)
{
    f.deviceFound = false;
    Show(ev, Display::NoDevice);
    f.refreshIcon = true;
    f.connected = false;
    f.rescan = rescan;
    f.tipState = TIP_NO_DEVICE;
    f.menuState = MENU_NO_DEVICE;
    // Allows the next free device to be shown as disconnected, even if a poor signal had switched
    // that display off.
    f.showDisconnected = true;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // The terminating zero also ends here, which stops the scan in HexNumber at the end of the
    // string.
    return -1;
}

// A hexadecimal number from s up to the first other character. False when
// it has no digit or exceeds 0xFFFF; end is where it stopped.
bool HexNumber(const char* s, unsigned& value, const char*& end)
{
    value = 0;
    bool ok = HexDigit(*s) >= 0;
    for (end = s; HexDigit(*end) >= 0; ++end) {
        // Growth stops once the value passes 0xFFFF, so it never exceeds 0xFFFFF and cannot
        // overflow. The loop still runs on to find the end of the digits.
        if (value <= 0xFFFF)
            value = value * 16 + unsigned(HexDigit(*end));
    }
    if (value > 0xFFFF)
        ok = false;
    return ok;
}

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

} // namespace

Evaluation EvaluateSnapshot(const _KOLU_SERVER* servers, int n, const char* computerName, AgentFlags& f,
                            const ListedFn& listed)
{
    return EvaluateSnapshot(servers, n, n > 0 ? 0 : -1, computerName, f, listed);
}

Evaluation EvaluateSnapshot(const _KOLU_SERVER* servers, int n, int watched, const char* computerName,
                            AgentFlags& f, const ListedFn& listed)
{
    Evaluation ev;
    DebugTrace("==== OnKOLUNotify ==== %d\n", n);
    // A remembered server that is absent counts as no server: No device
    // found, and the 5-second tick keeps scanning until it is back.
    if (n < 1 || watched < 0 || watched >= n) {
        NoDeviceOutcome(ev, f, true);
        return ev;
    }
    const _KOLU_SERVER& s = servers[watched];
    // The text of this trace is ours to choose: the device count of record 0.
    DebugTrace("deviceCount = %d\n", s.deviceCount);
    if (s.deviceCount <= 0) {
        NoDeviceOutcome(ev, f, false);
        return ev;
    }
    const _KOLU_DEVICE& d = s.devices[0];
    if (d.status == KOLU_DEV_PLUGED) {
        if (f.showDisconnected) {
            Show(ev, Display::Disconnected);
            f.refreshIcon = true;
            f.tipState = TIP_DISCONNECTED;
            f.menuState = MENU_DISCONNECTED;
            f.poorSignalArmed = true;
        }
        f.connected = false;
        f.rescan = f.autoConnect;
    } else if (d.status == KOLU_DEV_IMPORTED && f.autoConnect) {
        char host[HOST_NAME_BUFFER];
        HostNameOf(d, host);
        DebugTrace("Device hostname = %s\n", host);
        DebugTrace("Computer hostname = %s\n", computerName);
        if (SameHostName(host, computerName)) {
            Show(ev, Display::Connected);
            f.connected = true;
            f.tipState = TIP_CONNECTED;
            f.menuState = MENU_CONNECTED;
        } else {
            Show(ev, Display::Occupied);
            f.connected = false;
            f.tipState = TIP_OCCUPIED;
            f.menuState = MENU_OCCUPIED;
        }
        f.refreshIcon = true;
        f.rescan = false;
        f.showDisconnected = true;
        f.poorSignalArmed = true;
    }
    if (!listed(d, f.connected)) {
        NoDeviceOutcome(ev, f, false);
        return ev;
    }
    f.deviceFound = true;
    ev.accepted = true;
    if (d.status == KOLU_DEV_PLUGED && f.autoConnect && !f.delayImport) {
        f.delayImport = true;
        ev.armImport = true;
    }
    return ev;
}

bool DelayedImportDue(const _KOLU_SERVER* servers, int n, const AgentFlags& f)
{
    return DelayedImportDue(servers, n, n > 0 ? 0 : -1, f);
}

bool DelayedImportDue(const _KOLU_SERVER* servers, int n, int watched, const AgentFlags& f)
{
    if (watched < 0 || watched >= n)
        return false;
    const _KOLU_SERVER& s = servers[watched];
    return s.deviceCount > 0 && s.devices[0].status == KOLU_DEV_PLUGED && f.autoConnect;
}

ImportTarget WatchedDevice(const _KOLU_SERVER* servers)
{
    return WatchedDevice(servers, 0);
}

ImportTarget WatchedDevice(const _KOLU_SERVER* servers, int watched)
{
    return {servers[watched].id.ip, servers[watched].devices[0].deviceID};
}

bool StillDue(const _KOLU_SERVER* servers, int n, const AgentFlags& f, const ImportTarget& t)
{
    return StillDue(servers, n, n > 0 ? 0 : -1, f, t);
}

bool StillDue(const _KOLU_SERVER* servers, int n, int watched, const AgentFlags& f, const ImportTarget& t)
{
    if (!DelayedImportDue(servers, n, watched, f))
        return false;
    ImportTarget now = WatchedDevice(servers, watched);
    return now.ip == t.ip && now.deviceID == t.deviceID;
}

DelayDecision DecideDelayedImport(int bitRate, int rate, AgentFlags& f)
{
    DelayDecision dd;
    // With a threshold of 300, a rate of 200 gives poor signal and no import, while 300 is enough
    // to import. A threshold of 0 imports whatever the rate.
    if (bitRate != 0 && rate < bitRate) {
        f.showDisconnected = false;
        f.menuState = MENU_POOR_SIGNAL;
        // Shows the poor signal once. EvaluateSnapshot arms it again when it shows a disconnected
        // device or handles an imported one with auto-connect on.
        if (f.poorSignalArmed) {
            dd.showPoorSignal = true;
            f.poorSignalArmed = false;
        }
    } else {
        dd.import = true;
    }
    return dd;
}

TextId StatusText(Display d)
{
    switch (d) {
    case Display::NoDevice:
        return T2;
    case Display::Disconnected:
        return T3;
    case Display::Occupied:
        return T4;
    case Display::Connected:
        return T5;
    case Display::PoorSignal:
        break;
    }
    return T6;
}

TextId BalloonText(Display d)
{
    return d == Display::Connected ? TIP2 : TIP3;
}

int DisplayIcon(Display d)
{
    return d == Display::Connected ? IDI_TRAY_ON : IDI_TRAY_OFF;
}

TextId TipStateText(int tipState)
{
    switch (tipState) {
    case TIP_NO_DEVICE:
        return T2;
    case TIP_DISCONNECTED:
        return T3;
    case TIP_OCCUPIED:
        return T4;
    case TIP_CONNECTED:
        return T5;
    default:
        return TEXT_COUNT;
    }
}

void FormatTooltip(char (&out)[TOOLTIP_BUFFER], const char* title, const char* status, const char* holder)
{
    if (holder)
        std::snprintf(out, sizeof out, "%s - %s %s", title, status, holder);
    else
        std::snprintf(out, sizeof out, "%s - %s", title, status);
}

void HostNameOf(const _KOLU_DEVICE& d, char (&out)[HOST_NAME_BUFFER])
{
    // The record's name may fill its whole field without a terminator. The output is one byte
    // longer, so out[n] is always within it.
    std::size_t n = strnlen(d.hostName, sizeof d.hostName);
    std::memcpy(out, d.hostName, n);
    out[n] = '\0';
}

bool SameHostName(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b) {
        if (Lower(*a) != Lower(*b))
            return false;
    }
    // Equal only if both strings ended together: "abc" and "abcd" leave a zero against 'd' and
    // differ.
    return *a == *b;
}

void FormatWebAddress(char (&out)[WEB_ADDRESS_BUFFER], uint32_t ip)
{
    unsigned char b[4];
    std::memcpy(b, &ip, sizeof b);
    std::snprintf(out, sizeof out, "http://%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

// The vendor id begins after a four-character prefix, the product id five
// characters after the vendor id's end; the characters in between are not
// examined. A number without digits counts as no number (it cannot name a
// device), as does one above 0xFFFF or a product id beyond the entry's end.
bool ParseDeviceId(const char* entry, unsigned& vid, unsigned& pid)
{
    vid = pid = 0;
    std::size_t len = std::strlen(entry);
    if (len < 4)
        return false;
    const char* end;
    bool ok = HexNumber(entry + 4, vid, end);
    // For "VID_1234&PID_5678" the vendor digits end at index 8, so the product id is read from
    // index 13 of the 17 characters.
    std::size_t at = std::size_t(end - entry) + 5;
    if (at >= len)
        return false;
    const char* pidEnd;
    // HexNumber is called before ok is tested, so pid is filled in for the trace even when the
    // vendor id is invalid.
    return HexNumber(entry + at, pid, pidEnd) && ok;
}
