/*
 * Keeps the chosen server in g_Receiver and in two registry values, and finds it again in later
 * snapshots. ReceiverOf makes the one form that is both saved and compared. LoadReceiver reads the
 * values and leaves the verdict to ParseReceiver; anything malformed means nothing is remembered.
 * Choosing and forgetting change memory before the registry, so they hold for this run even if the
 * key cannot be opened.
 */
#include "zanthe/receiver.h"

#include "zanthe/agent_ids.h"
#include "zanthe/settings.h"
#include "zanthe/trace.h"

#include <cstdio>
#include <cstring>
#include <windows.h>

ReceiverId g_Receiver;

// OnCommand tells commands apart by number alone, so the ranges must not meet: 64 languages end at
// 40070.
static_assert(IDM_LANG_FIRST + MAX_LANGUAGES <= IDM_RECEIVER_ANY, "receiver commands above the languages'");
static_assert(IDM_RECEIVER_FIRST + MAX_SERVERS <= 0xFFFF, "command identifiers fit WM_COMMAND's low word");

namespace {

// For the traces: the hwID as 12 hexadecimal digits.
void HwText(char (&out)[2 * RECEIVER_HWID_SIZE + 1], const uint8_t* hw)
{
    // Each round writes two digits and a terminator, which the next round overwrites; the last one
    // fills the extra byte.
    for (std::size_t i = 0; i < RECEIVER_HWID_SIZE; ++i)
        std::snprintf(out + 2 * i, 3, "%02x", hw[i]);
}

} // namespace

ReceiverId ReceiverOf(const MIRO_SERVER_ID& id)
{
    ReceiverId r;
    r.set = true;
    std::memcpy(r.hwID, id.hwID, sizeof r.hwID);
    // The name may lack a terminator, so the scan stops at the field's end; a name too long for
    // the record is cut to leave room for one.
    std::size_t n = strnlen(id.name, sizeof id.name);
    if (n >= sizeof r.name)
        n = sizeof r.name - 1;
    std::memcpy(r.name, id.name, n);
    r.name[n] = '\0';
    return r;
}

bool SameReceiver(const ReceiverId& r, const MIRO_SERVER_ID& id)
{
    if (!r.set)
        return false;
    // Converted first so that both names are cut alike; otherwise an overlong name would never
    // match its saved form. The address is not compared, so a server that changes it is still
    // recognised.
    ReceiverId other = ReceiverOf(id);
    return std::memcmp(r.hwID, other.hwID, sizeof r.hwID) == 0 && std::strcmp(r.name, other.name) == 0;
}

// Gives an index, or -1 for none. A remembered receiver that is absent gives -1 and not record 0,
// so no other server takes its place. Among equal records the first wins.
int WatchedServer(const _KOLU_SERVER* servers, int n, const ReceiverId& r)
{
    if (n < 1)
        return -1;
    if (!r.set)
        return 0;
    for (int i = 0; i < n && i < RECEIVER_SEARCH_ROOM; ++i) {
        if (SameReceiver(r, servers[i].id))
            return i;
    }
    return -1;
}

ReceiverId ParseReceiver(bool hwFound, unsigned long hwType, const uint8_t* hw, std::size_t hwSize,
                         bool nameFound, unsigned long nameType, const char* name, std::size_t nameSize,
                         bool& ok)
{
    ReceiverId r;
    ok = true;
    // Neither value present is the normal state of no choice, so ok stays true; a single one fails
    // the test below.
    if (!hwFound && !nameFound)
        return r;
    // A registry string may be stored without its terminator, so one is demanded within the stored
    // bytes before the name is read as text below.
    ok = hwFound && nameFound && hwType == REG_BINARY && hwSize == RECEIVER_HWID_SIZE && nameType == REG_SZ &&
         nameSize >= 1 && nameSize <= RECEIVER_NAME_BUFFER && std::memchr(name, '\0', nameSize) != nullptr;
    if (!ok)
        return r;
    r.set = true;
    std::memcpy(r.hwID, hw, RECEIVER_HWID_SIZE);
    std::snprintf(r.name, sizeof r.name, "%s", name);
    return r;
}

void LoadReceiver()
{
    g_Receiver = ReceiverId{};
    RegKey key;
    if (key.Open(HKEY_CURRENT_USER, REG_AGENT_KEY, KEY_ALL_ACCESS) != ERROR_SUCCESS)
        return;
    // One byte more than a valid value holds: a longer one reads as too long.
    uint8_t hw[RECEIVER_HWID_SIZE + 1] = {};
    DWORD hwSize = sizeof hw, hwType = 0;
    LONG hr = key.Query(REG_RECEIVER_HWID, hw, &hwSize, &hwType);
    char name[RECEIVER_NAME_BUFFER + 1] = {};
    DWORD nameSize = sizeof name, nameType = 0;
    LONG nr = key.Query(REG_RECEIVER_NAME, name, &nameSize, &nameType);
    // ERROR_MORE_DATA: present but larger than any valid value.
    bool hwFound = hr == ERROR_SUCCESS || hr == ERROR_MORE_DATA;
    bool nameFound = nr == ERROR_SUCCESS || nr == ERROR_MORE_DATA;
    // The full buffer size is one above the largest valid size, so ParseReceiver refuses the value
    // whatever size the query reported.
    if (hr == ERROR_MORE_DATA)
        hwSize = sizeof hw;
    if (nr == ERROR_MORE_DATA)
        nameSize = sizeof name;
    bool ok;
    g_Receiver = ParseReceiver(hwFound, hwType, hw, hwSize, nameFound, nameType, name, nameSize, ok);
    if (!ok) {
        DebugTrace("LoadReceiver: stored receiver malformed, nothing remembered!\n");
    } else if (g_Receiver.set) {
        TraceReceiver("Remembered receiver %s (hwID %s)\n", g_Receiver);
    }
}

void RememberReceiver(const MIRO_SERVER_ID& id)
{
    g_Receiver = ReceiverOf(id);
    RegKey key;
    if (key.Open(HKEY_CURRENT_USER, REG_AGENT_KEY, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
        key.SetBinary(REG_RECEIVER_HWID, g_Receiver.hwID, sizeof g_Receiver.hwID);
        key.SetString(REG_RECEIVER_NAME, g_Receiver.name);
    }
}

// The format must take exactly two strings, the name and then the hwID digits.
void TraceReceiver(const char* format, const ReceiverId& r)
{
    char hex[2 * RECEIVER_HWID_SIZE + 1];
    HwText(hex, r.hwID);
    DebugTrace(format, r.name, hex);
}

void ForgetReceiver()
{
    g_Receiver = ReceiverId{};
    RegKey key;
    if (key.Open(HKEY_CURRENT_USER, REG_AGENT_KEY, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
        // Both values must go: one left behind would read as malformed at the next load.
        key.DeleteValue(REG_RECEIVER_HWID);
        key.DeleteValue(REG_RECEIVER_NAME);
    }
    DebugTrace("Receiver forgotten\n");
}

std::string ReceiverCaption(const MIRO_SERVER_ID& id)
{
    ReceiverId r = ReceiverOf(id);
    // The name comes from the network: a '&' would mark a mnemonic.
    std::string caption;
    // "A&B" becomes "A&&B", which the menu shows as "A&B".
    for (const char* c = r.name; *c; ++c)
        caption += *c == '&' ? std::string("&&") : std::string(1, *c);
    unsigned char b[4];
    // The bytes are taken in memory order, which is the order shown. Four three-digit numbers make
    // 18 characters, so the buffer suffices.
    std::memcpy(b, &id.ip, sizeof b);
    char address[24];
    std::snprintf(address, sizeof address, " (%d.%d.%d.%d)", b[0], b[1], b[2], b[3]);
    return caption + address;
}

bool ShowReceiverMenu(const _KOLU_SERVER* servers, int n, const ReceiverId& r)
{
    // A single server gives no choice, unless another one is remembered: the submenu is then the
    // way to forget it, even with no server at all.
    return n >= 2 || (r.set && WatchedServer(servers, n, r) < 0);
}
