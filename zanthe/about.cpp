/*
 * Fills the About dialog with three version texts and handles its messages. Each refresh sends two
 * paths, the running executable's and the driver's below the system folder, through FileVersion
 * and FormatVersion, while the firmware text comes from a freshly taken server snapshot. One
 * buffer serves all three, so each text must reach its label before the next is read. A step that
 * fails ends in VERSION_UNKNOWN.
 */
#include "zanthe/about.h"

#include "zanthe/agent.h"
#include "zanthe/res/resource.h"
#include "zanthe/settings.h"
#include "zanthe/state.h"
#include "zanthe/texts.h"

#include <cstdio>
#include <cstring>
#include <shlobj.h>

namespace {

// Only the fixed part at the start of the version information is needed.
constexpr DWORD VERSION_BLOCK = 512;

void Refresh(HWND dialog)
{
    SetDlgItemTextA(dialog, IDC_APP_LABEL, Text(MSG4));
    SetDlgItemTextA(dialog, IDC_DRIVER_LABEL, Text(MSG5));
    SetDlgItemTextA(dialog, IDC_FIRMWARE_LABEL, Text(MSG6));

    char version[VERSION_BUFFER];
    char exe[AGENT_PATH];
    // A result equal to the buffer size means the path was cut, so it counts as a failure like 0;
    // the empty path then makes FileVersion give VERSION_UNKNOWN.
    DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    if (n == 0 || n >= sizeof exe)
        exe[0] = '\0';
    FileVersion(version, exe);
    SetDlgItemTextA(dialog, IDC_APP_VERSION, version);

    char system[MAX_PATH] = "";
    LPITEMIDLIST list = nullptr;
    if (SHGetSpecialFolderLocation(nullptr, CSIDL_SYSTEM, &list) == S_OK) {
        if (!SHGetPathFromIDListA(list, system))
            system[0] = '\0';
        ILFree(list);
    }
    char driver[AGENT_PATH + 32];
    int len = std::snprintf(driver, sizeof driver, "%s\\drivers\\orvane.sys", system);
    // Without a system folder the text would be "\drivers\orvane.sys", a path from the root of the
    // current drive, so it is emptied instead.
    if (system[0] == '\0' || len < 0 || std::size_t(len) >= sizeof driver)
        driver[0] = '\0';
    FileVersion(version, driver);
    SetDlgItemTextA(dialog, IDC_DRIVER_VERSION, version);

    RefreshSnapshot();
    // The watched server's firmware: record 0, or the remembered receiver
    // wherever it stands (none when it is absent).
    int w = WatchedRecord();
    // The count runs from the watched record on: record 2 of 5 passes 3. With no record the count
    // is 0, which keeps FirmwareVersion from reading the pointer.
    FirmwareVersion(version, g_Servers + (w >= 0 ? w : 0), w >= 0 ? g_nServerNum - w : 0);
    SetDlgItemTextA(dialog, IDC_FIRMWARE_VERSION, version);
}

} // namespace

void FormatVersion(char (&out)[VERSION_BUFFER], DWORD versionMS, DWORD versionLS)
{
    std::snprintf(out, sizeof out, "v%d.%d.%d.%d", HIWORD(versionMS), LOWORD(versionMS), HIWORD(versionLS),
                  LOWORD(versionLS));
}

// A file without readable version information shows VERSION_UNKNOWN, never
// what an earlier read left in a buffer.
void FileVersion(char (&out)[VERSION_BUFFER], const char* path)
{
    // Written first, so that each early return below leaves a valid text.
    std::snprintf(out, sizeof out, "%s", VERSION_UNKNOWN);
    if (!path || !path[0])
        return;
    alignas(8) char block[VERSION_BLOCK] = {};
    if (!GetFileVersionInfoA(path, 0, sizeof block, block))
        return;
    void* fixed = nullptr;
    UINT size = 0;
    if (!VerQueryValueA(block, "\\", &fixed, &size) || !fixed || size < sizeof(VS_FIXEDFILEINFO))
        return;
    // Points into block, so it may be used only while block lives.
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    if (info->dwSignature != 0xFEEF04BD)
        return;
    FormatVersion(out, info->dwProductVersionMS, info->dwProductVersionLS);
}

void FirmwareVersion(char (&out)[VERSION_BUFFER], const _KOLU_SERVER* servers, int n)
{
    if (n > 0 && servers[0].deviceCount > 0) {
        const char* v = servers[0].version;
        // The field may be filled to its end without a terminator, so both strnlen and the
        // precision limit the read.
        std::snprintf(out, sizeof out, "v%.*s", int(strnlen(v, sizeof servers[0].version)), v);
    } else {
        std::snprintf(out, sizeof out, "%s", VERSION_UNKNOWN);
    }
}

INT_PTR CALLBACK AboutDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        CenterDialog(dialog);
        return TRUE;
    case WM_ACTIVATE:
        Refresh(dialog);
        return TRUE;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(dialog, &ps);
        EndPaint(dialog, &ps);
        return FALSE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            // Hidden, not destroyed: WM_DESTROY below posts the quit message, which ends the
            // thread's message loop.
            ShowWindow(dialog, SW_HIDE);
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
