// Setting.ini is read with the private-profile functions at the moment a key
// is needed; the registry key holds "startwin" and "lang"; the Run value
// mirrors "startwin"; lang\DeriRov_<code>.ini holds the texts.
#include "zanthe/settings.h"

#include "zanthe/agent_ids.h"
#include "zanthe/state.h"
#include "zanthe/texts.h"
#include "zanthe/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

std::vector<LangEntry> g_Languages;
int g_nLangNum = 0;
int g_nCurLang = 0;
BOOL g_bStartWin = TRUE;

namespace {

char g_szAgentDir[AGENT_PATH];
char g_szSettingPath[AGENT_PATH];
char g_szLangPath[AGENT_PATH];

// Formats a path under the agent directory; a result that does not fit
// counts as no path at all (a cut path would name another file).
bool FormatPath(char (&out)[AGENT_PATH], const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool FormatPath(char (&out)[AGENT_PATH], const char* fmt, ...)
{
    // Without an agent directory, "\Setting.ini" would name a file in the
    // drive's root: no directory, no path.
    if (g_szAgentDir[0] == '\0') {
        out[0] = '\0';
        return false;
    }
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(out, sizeof out, fmt, args);
    va_end(args);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof out) {
        out[0] = '\0';
        return false;
    }
    return true;
}

void ProfileString(const char* file, const char* section, const char* key, const char* fallback, char* out,
                   std::size_t size)
{
    if (file[0] == '\0') {
        std::snprintf(out, size, "%s", fallback);
        return;
    }
    GetPrivateProfileStringA(section, key, fallback, out, static_cast<DWORD>(size), file);
}

// The quoted full path of the running executable, as the Run value holds it.
bool QuotedExePath(char (&out)[AGENT_PATH + 2])
{
    char exe[AGENT_PATH];
    DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    if (n == 0 || n >= sizeof exe)
        return false;
    std::snprintf(out, sizeof out, "\"%s\"", exe);
    return true;
}

void WriteRunValue(bool on)
{
    RegKey run;
    if (run.Open(HKEY_CURRENT_USER, REG_RUN_KEY, KEY_ALL_ACCESS) != ERROR_SUCCESS)
        return;
    char quoted[AGENT_PATH + 2];
    if (!on)
        run.DeleteValue(REG_RUN_VALUE);
    else if (QuotedExePath(quoted))
        run.SetString(REG_RUN_VALUE, quoted);
}

// "startwin": a value that does not fit in 4 bytes fails the read, so it
// counts as missing; a shorter one reads as the bytes it has.
bool ReadStartWin(RegKey& key, DWORD& value)
{
    value = 0;
    DWORD size = sizeof value;
    return key.Query(REG_STARTWIN, &value, &size) == ERROR_SUCCESS;
}

// "lang": read into the 260-byte buffer. A value without its terminator
// inside the buffer is as over-long as one that does not fit.
bool ReadLang(RegKey& key, char (&value)[LANG_VALUE_BUFFER])
{
    std::memset(value, 0, sizeof value);
    DWORD size = sizeof value;
    if (key.Query(REG_LANG, value, &size) != ERROR_SUCCESS)
        return false;
    return std::memchr(value, '\0', sizeof value) != nullptr;
}

} // namespace

LONG RegKey::Open(HKEY root, const char* subKey, REGSAM access)
{
    Close();
    return RegCreateKeyExA(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key_,
                           nullptr);
}

LONG RegKey::SetDword(const char* name, DWORD value)
{
    return RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG RegKey::SetString(const char* name, const char* text)
{
    return RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(std::strlen(text) + 1));
}

LONG RegKey::Query(const char* name, void* buffer, DWORD* size)
{
    return RegQueryValueExA(key_, name, nullptr, nullptr, static_cast<BYTE*>(buffer), size);
}

LONG RegKey::Query(const char* name, void* buffer, DWORD* size, DWORD* type)
{
    return RegQueryValueExA(key_, name, nullptr, type, static_cast<BYTE*>(buffer), size);
}

LONG RegKey::SetBinary(const char* name, const void* data, DWORD size)
{
    return RegSetValueExA(key_, name, 0, REG_BINARY, static_cast<const BYTE*>(data), size);
}

LONG RegKey::DeleteValue(const char* name)
{
    return RegDeleteValueA(key_, name);
}

void RegKey::Close()
{
    if (key_) {
        RegCloseKey(key_);
        key_ = nullptr;
    }
}

void GetAgentDirectory()
{
    char exe[AGENT_PATH];
    DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    if (n >= sizeof exe)
        n = 0;
    exe[n] = '\0';
    if (char* slash = std::strrchr(exe, '\\'))
        *slash = '\0';
    SetAgentDirectory(exe);
}

void SetAgentDirectory(const char* dir)
{
    std::snprintf(g_szAgentDir, sizeof g_szAgentDir, "%s", dir);
}

const char* AgentDirectory()
{
    return g_szAgentDir;
}

const char* SettingsPath()
{
    return g_szSettingPath;
}

const char* LanguagePath()
{
    return g_szLangPath;
}

int SettingInt(const char* section, const char* key, int fallback)
{
    if (g_szSettingPath[0] == '\0')
        return fallback;
    return static_cast<int>(GetPrivateProfileIntA(section, key, fallback, g_szSettingPath));
}

void SettingString(const char* section, const char* key, char* out, std::size_t size)
{
    ProfileString(g_szSettingPath, section, key, "", out, size);
}

bool LoadSettings()
{
    FormatPath(g_szSettingPath, "%s\\Setting.ini", g_szAgentDir);

    RegKey key;
    if (key.Open(HKEY_CURRENT_USER, REG_AGENT_KEY, KEY_ALL_ACCESS) != ERROR_SUCCESS)
        return false;
    DWORD startWin;
    if (!ReadStartWin(key, startWin)) {
        key.SetDword(REG_STARTWIN, 1);
        if (!ReadStartWin(key, startWin))
            return false;
    }
    char lang[LANG_VALUE_BUFFER];
    if (!ReadLang(key, lang)) {
        key.SetString(REG_LANG, DEFAULT_LANG);
        if (!ReadLang(key, lang))
            return false;
    }
    key.Close();
    DebugTrace("win value = %d", static_cast<int>(startWin));

    g_bStartWin = startWin == 1;
    WriteRunValue(g_bStartWin);

    // A code that makes the path too long leaves it empty: a missing file.
    FormatPath(g_szLangPath, "%s\\lang\\DeriRov_%s.ini", g_szAgentDir, lang);

    g_nLangNum = SettingInt("lang", "num", 0);
    if (g_nLangNum <= 0)
        return false;
    if (g_nLangNum > MAX_LANGUAGES)
        g_nLangNum = MAX_LANGUAGES;

    g_Languages.assign(static_cast<std::size_t>(g_nLangNum), LangEntry{});
    for (int i = 0; i < g_nLangNum; ++i) {
        LangEntry& e = g_Languages[static_cast<std::size_t>(i)];
        char key_name[16];
        std::snprintf(key_name, sizeof key_name, "lang%d", i);
        SettingString("lang", key_name, e.code, sizeof e.code);
        std::snprintf(key_name, sizeof key_name, "L%d", i + 1);
        ProfileString(g_szLangPath, "Languages", key_name, "", e.name, sizeof e.name);
        if (std::strcmp(e.code, lang) == 0)
            g_nCurLang = i;
    }
    // An unmatched code keeps the index. Kept from a longer table, it names
    // no entry now, which is right: the texts come from the code's own file,
    // not from any entry's, so no entry is checked. The index is only ever
    // compared, never used to look an entry up.

    for (int id = 0; id < TEXT_COUNT; ++id) {
        const TextDef& def = kTextDefs[id];
        char text[TEXT_BUFFER];
        ProfileString(g_szLangPath, def.section, def.key, def.fallback, text, def.limit + 1);
        SetText(static_cast<TextId>(id), text);
    }
    return true;
}

void OnLanguageSelect(HWND window, unsigned identifier)
{
    if (identifier < IDM_LANG_FIRST || g_nLangNum <= 0 || identifier - IDM_LANG_FIRST >= unsigned(g_nLangNum))
        return;
    std::size_t i = identifier - IDM_LANG_FIRST;
    // g_nLangNum comes from the last load that read it; the table from the
    // last one that had entries.
    if (i >= g_Languages.size())
        return;
    RegKey key;
    if (key.Open(HKEY_CURRENT_USER, REG_AGENT_KEY, KEY_ALL_ACCESS) == ERROR_SUCCESS)
        key.SetString(REG_LANG, g_Languages[i].code);
    key.Close();
    LoadSettings();
    RefreshTrayTip(window);
}

void OnStartWithWindows()
{
    g_bStartWin = !g_bStartWin;
    RegKey key;
    if (key.Open(HKEY_CURRENT_USER, REG_AGENT_KEY, KEY_ALL_ACCESS) == ERROR_SUCCESS)
        key.SetDword(REG_STARTWIN, g_bStartWin ? 1 : 0);
    key.Close();
    WriteRunValue(g_bStartWin);
}
