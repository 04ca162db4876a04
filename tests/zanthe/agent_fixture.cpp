#include "tests/zanthe/agent_fixture.h"

#include "zanthe/agent.h"
#include "zanthe/agent_ids.h"
#include "zanthe/menu.h"
#include "zanthe/receiver.h"
#include "zanthe/settings.h"
#include "zanthe/state.h"
#include "zanthe/texts.h"
#include "zanthe/trace.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <shellapi.h>

namespace agent_test {

namespace {

// Works depth first, because RemoveDirectoryA removes a directory only when it is empty.
void RemoveTree(const std::string& dir)
{
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string name = fd.cFileName;
            // Following these two entries would recurse into the same directory or its parent.
            if (name == "." || name == "..")
                continue;
            std::string full = dir + "\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(full);
            else
                DeleteFileA(full.c_str());
        } while (FindNextFileA(h, &fd));
        // The search handle keeps the directory in use, so it is closed before the removal below.
        FindClose(h);
    }
    RemoveDirectoryA(dir.c_str());
}

std::vector<std::string> g_traces;

void Capture(const char* text)
{
    g_traces.emplace_back(text);
    OutputDebugStringA(text);
}

} // namespace

std::vector<std::string> Traces()
{
    return g_traces;
}

TempDir::TempDir()
{
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    // The process id separates concurrent test runs and the counter separates folders within one
    // run: the second folder of process 1234 is zanthe-test-1234-2.
    static int serial = 0;
    path_ = std::string(base) + "zanthe-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++serial);
    CreateDirectoryA(path_.c_str(), nullptr);
}

TempDir::~TempDir()
{
    RemoveTree(path_);
}

void TempDir::Write(const std::string& rel, const std::string& text) const
{
    CreateDirectoryA((path_ + "\\lang").c_str(), nullptr);
    // Binary mode keeps "\n" as one byte, and opening truncates, so writing the same name again
    // replaces the file.
    std::ofstream f(path_ + "\\" + rel, std::ios::binary);
    f << text;
}

void ResetAgent()
{
    static bool once = [] {
        InitializeCriticalSection(&g_csState);
        // The agent's own icons: its executable loaded as a resource file.
        g_hInstance = LoadLibraryExA(KOLU_AGENT_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        return true;
    }();
    (void)once;
    SetTraceSink(Capture);
    g_traces.clear();
    fake_reset();
    StoreFlags(AgentFlags{});
    g_nServerNum = 0;
    g_bit_rate = 0;
    std::memset(g_Servers, 0, sizeof g_Servers);
    g_szWebAddress[0] = g_szDeviceMenu[0] = '\0';
    std::memset(&g_nid, 0, sizeof g_nid);
    ClearTexts();
    g_Languages.clear();
    g_nLangNum = 0;
    g_nCurLang = 0;
    g_bStartWin = TRUE;
    g_Receiver = ReceiverId{};
    std::snprintf(computerName, sizeof computerName, "%s", "pc-one");
}

HWND MainWindow()
{
    static HWND window = [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = MainWndProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "zanthe-test-main";
        RegisterClassA(&wc);
        return CreateWindowExA(0, wc.lpszClassName, "", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                               wc.hInstance, nullptr);
    }();
    return window;
}

_KOLU_SERVER MakeServer(int status, const char* holder, uint16_t vid, uint16_t pid, int deviceCount)
{
    // Only devices[0] is filled, whatever deviceCount says; the other records stay zero.
    _KOLU_SERVER s = {};
    s.infoValid = 1;
    s.id.ip = kServerIp;
    std::snprintf(s.version, sizeof s.version, "%s", "2.1.0.7");
    s.deviceCount = deviceCount;
    _KOLU_DEVICE& d = s.devices[0];
    d.deviceID = kDeviceId;
    d.idVendor = vid;
    d.idProduct = pid;
    d.status = status;
    std::snprintf(d.hostName, sizeof d.hostName, "%s", holder);
    return s;
}

void ServeOne(const _KOLU_SERVER& s)
{
    fake_set_servers(&s, 1);
}

std::vector<FakeCall> Calls()
{
    // The first call copies nothing and returns the count that sizes the vector; the second call
    // fills it.
    std::vector<FakeCall> calls(fake_calls(nullptr, 0));
    fake_calls(calls.data(), int(calls.size()));
    return calls;
}

int CountCalls(int fn)
{
    int n = 0;
    for (const FakeCall& c : Calls())
        n += c.fn == fn;
    return n;
}

// NIM_MODIFY succeeds only for an icon that the notification area holds.
bool IconShown(HWND window)
{
    NOTIFYICONDATAA nid = {};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = ID_TRAY_ICON;
    return Shell_NotifyIconA(NIM_MODIFY, &nid);
}

bool AddIcon(HWND window)
{
    g_nid.cbSize = sizeof g_nid;
    g_nid.hWnd = window;
    g_nid.uID = ID_TRAY_ICON;
    g_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    g_nid.uCallbackMessage = WM_TRAY_NOTIFY;
    g_nid.hIcon = LoadTrayIcon(109);
    std::snprintf(g_nid.szTip, sizeof g_nid.szTip, "%s", "zanthe - Disconnected");
    bool added = Shell_NotifyIconA(NIM_ADD, &g_nid);
    g_bTrayAdded = added;
    return added;
}

std::string SettingIni(const std::string& system)
{
    // The caller's lines come last so that they fall into [system].
    return "[lang]\nnum=1\nlang0=de\n[device]\nidnum=1\nid0=VID_2A5F&PID_0101\n[system]\n" + system;
}

void LoadFrom(const TempDir& dir)
{
    // LoadSettings runs last, when the old registry values are gone and the directory is set.
    CleanRegistry();
    SetAgentDirectory(dir.path().c_str());
    LoadSettings();
}

void CleanRegistry()
{
    RegDeleteKeyA(HKEY_CURRENT_USER, REG_AGENT_KEY);
    HKEY run;
    // The Run key is shared with other programs, so just the agent's value is deleted from it and
    // the key stays.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, REG_RUN_KEY, 0, KEY_ALL_ACCESS, &run) == ERROR_SUCCESS) {
        RegDeleteValueA(run, REG_RUN_VALUE);
        RegCloseKey(run);
    }
}

bool ReadDword(const char* key, const char* name, DWORD& value)
{
    DWORD size = sizeof value, type = 0;
    // RRF_RT_ANY lets every type through, so the type is checked here and a value that is not a
    // DWORD reads as absent.
    return RegGetValueA(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &type, &value, &size) == ERROR_SUCCESS &&
           type == REG_DWORD;
}

bool ReadString(const char* key, const char* name, std::string& value)
{
    char buf[1024];
    DWORD size = sizeof buf, type = 0;
    if (RegGetValueA(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &type, buf, &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    // The size reported for a string includes its terminator, which strnlen leaves out.
    value.assign(buf, strnlen(buf, size));
    return true;
}

} // namespace agent_test
