// The About dialog: the agent's, the driver's and the server's versions,
// refreshed at every activation.
#pragma once

#include "kolu.h"

#include <cstddef>
#include <windows.h>

inline constexpr std::size_t VERSION_BUFFER = 50; // at most 49 characters
// Shown when a version is not known: no server, or no readable driver file.
inline constexpr const char* VERSION_UNKNOWN = "v_._._._";

// "v%d.%d.%d.%d" from a product version's two words.
void FormatVersion(char (&out)[VERSION_BUFFER], DWORD versionMS, DWORD versionLS);
// A file's product version, or VERSION_UNKNOWN without readable version information.
void FileVersion(char (&out)[VERSION_BUFFER], const char* path);
// "v<version>" of record 0 when it lists a device, else VERSION_UNKNOWN.
void FirmwareVersion(char (&out)[VERSION_BUFFER], const _KOLU_SERVER* servers, int n);

INT_PTR CALLBACK AboutDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
