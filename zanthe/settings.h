// Settings of the agent: the agent directory, Setting.ini, the two registry
// values with the Run value, and the language files with the language
// table. LoadSettings runs at start-up and at each language switch.
#pragma once

#include <cstddef>
#include <string>
#include <vector>
#include <windows.h>

inline constexpr const char* REG_AGENT_KEY = "Software\\Malvex\\MalvexTV";
inline constexpr const char* REG_RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* REG_RUN_VALUE = "zanthe";
inline constexpr const char* REG_STARTWIN = "startwin";
inline constexpr const char* REG_LANG = "lang";
inline constexpr const char* DEFAULT_LANG = "de";

// Paths are at most 259 characters (the platform's MAX_PATH less one).
inline constexpr std::size_t AGENT_PATH = 260;
// The registry "lang" value is read into a buffer of this size.
inline constexpr std::size_t LANG_VALUE_BUFFER = 260;
// Language codes and display names, without the terminator.
inline constexpr std::size_t LANG_CODE_LIMIT = 9;
inline constexpr std::size_t LANG_NAME_LIMIT = 49;
// More languages than anyone ships: a larger [lang] num is cut to this many,
// so a damaged Setting.ini neither allocates absurdly nor makes commands
// beyond the menu's identifier range.
inline constexpr int MAX_LANGUAGES = 64;
// Accepted-device entries are at most 49 characters.
inline constexpr std::size_t DEVICE_ID_LIMIT = 49;
// [device] idnum is read at every evaluation; a damaged value must not make
// the UI thread read the file two billion times, so at most this many.
inline constexpr int MAX_DEVICE_IDS = 256;

struct LangEntry {
    char code[LANG_CODE_LIMIT + 1];
    char name[LANG_NAME_LIMIT + 1];
};

// The language table and the values that other modules read.
extern std::vector<LangEntry> g_Languages;
extern int g_nLangNum;
extern int g_nCurLang;
extern BOOL g_bStartWin;

// A holder of at most one open registry key.
class RegKey {
public:
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() { Close(); }

    LONG Open(HKEY root, const char* subKey, REGSAM access);
    LONG SetDword(const char* name, DWORD value);
    LONG SetString(const char* name, const char* text);
    LONG Query(const char* name, void* buffer, DWORD* size);
    // The same, telling the value's type as well.
    LONG Query(const char* name, void* buffer, DWORD* size, DWORD* type);
    LONG SetBinary(const char* name, const void* data, DWORD size);
    LONG DeleteValue(const char* name);
    void Close();

private:
    HKEY key_ = nullptr;
};

// The directory of the running executable (at start-up), or the one set.
void GetAgentDirectory();
// Points the agent at another directory (tests keep their files there).
void SetAgentDirectory(const char* dir);
const char* AgentDirectory();
// "<agent directory>\Setting.ini", empty when that path would be too long.
const char* SettingsPath();
// The language file of the current code, empty when it would be too long.
const char* LanguagePath();

// Setting.ini reads; an empty path reads as a missing file (the default).
int SettingInt(const char* section, const char* key, int fallback);
void SettingString(const char* section, const char* key, char* out, std::size_t size);

bool LoadSettings();
void OnLanguageSelect(HWND window, unsigned identifier);
void OnStartWithWindows();
