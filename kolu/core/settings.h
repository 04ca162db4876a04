// The library's settings file, read by the set-up exports: its path (the
// running program's, with the extension ".ini") and integer keys read as
// GetPrivateProfileIntA reads them. settings_win32.cpp uses the system's
// profile functions; settings_posix.cpp reads the same format itself.
#pragma once

#include <cstddef>

// Fills buf with the settings file's path: the executable's path with the
// extension of its last component replaced by ".ini" (appended when it has
// none). false when the executable's path cannot be read or does not fit.
bool settings_ini_path(char* buf, std::size_t size);

// The integer value of key in [section] of the file at path, or def when
// the file, the section or the key is missing. A value is read as a signed
// number with an optional "0x" prefix for hexadecimal; text without digits
// gives 0. Sections and keys match regardless of letter case.
int settings_read_int(const char* path, const char* section, const char* key, int def);
