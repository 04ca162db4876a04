// Settings file on Windows: GetModuleFileNameA and GetPrivateProfileIntA.
#include "kolu/core/settings.h"

#include <windows.h>

#include <cstring>
#include <mbstring.h>

bool settings_ini_path(char* buf, std::size_t size)
{
    char exe[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    if (n == 0 || n >= sizeof exe)
        return false;
    // Multi-byte aware: a trail byte of a double-byte character may look
    // like '\' or '.'.
    auto* base = reinterpret_cast<unsigned char*>(exe);
    unsigned char* slash = _mbsrchr(base, '\\');
    unsigned char* dot = _mbsrchr(base, '.');
    std::size_t keep = dot && (!slash || dot > slash) ? static_cast<std::size_t>(dot - base) : n;
    if (keep + sizeof ".ini" > size)
        return false;
    std::memcpy(buf, exe, keep);
    std::memcpy(buf + keep, ".ini", sizeof ".ini");
    return true;
}

int settings_read_int(const char* path, const char* section, const char* key, int def)
{
    return static_cast<int>(GetPrivateProfileIntA(section, key, def, path));
}
