// Settings in the Wine prefix's real registry and in files of a temporary
// agent directory: first run, start with Windows, over-long values, the
// language table and switch, missing files.
#include "tests/zanthe/agent_fixture.h"

#include "zanthe/agent.h"
#include "zanthe/menu.h"
#include "zanthe/menu_model.h"
#include "zanthe/settings.h"
#include "zanthe/state.h"
#include "zanthe/texts.h"

#include <gtest/gtest.h>
#include <string>

using namespace agent_test;

namespace {

class ZantheSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetAgent();
        CleanRegistry();
        SetAgentDirectory(dir.path().c_str());
    }
    void TearDown() override { CleanRegistry(); }

    static std::string QuotedExe()
    {
        char exe[MAX_PATH];
        GetModuleFileNameA(nullptr, exe, sizeof exe);
        return std::string("\"") + exe + "\"";
    }
    static void SetRaw(const char* name, DWORD type, const void* data, DWORD size)
    {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, REG_AGENT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(key);
    }

    TempDir dir;
};

const char* kTwoLanguages = "[lang]\nnum=2\nlang0=de\nlang1=en\n";

TEST_F(ZantheSettings, FirstRunWritesDefaultsAndTheRunValue)
{
    dir.Write("Setting.ini", kTwoLanguages);
    dir.Write("lang\\DeriRov_de.ini", "[Languages]\nL1=Deutsch\nL2=Englisch\n[Title]\nt3=Getrennt\n");
    EXPECT_TRUE(LoadSettings());
    EXPECT_EQ(Traces(), std::vector<std::string>{"win value = 1"});
    DWORD startWin = 0;
    EXPECT_TRUE(ReadDword(REG_AGENT_KEY, REG_STARTWIN, startWin));
    EXPECT_EQ(startWin, 1u);
    std::string lang, run;
    EXPECT_TRUE(ReadString(REG_AGENT_KEY, REG_LANG, lang));
    EXPECT_EQ(lang, "de");
    EXPECT_TRUE(ReadString(REG_RUN_KEY, REG_RUN_VALUE, run));
    EXPECT_EQ(run, QuotedExe());
    EXPECT_TRUE(g_bStartWin);
    EXPECT_EQ(std::string(SettingsPath()), dir.path() + "\\Setting.ini");
    EXPECT_EQ(std::string(LanguagePath()), dir.path() + "\\lang\\DeriRov_de.ini");

    ASSERT_EQ(g_nLangNum, 2);
    EXPECT_STREQ(g_Languages[0].code, "de");
    EXPECT_STREQ(g_Languages[0].name, "Deutsch");
    EXPECT_STREQ(g_Languages[1].code, "en");
    EXPECT_STREQ(g_Languages[1].name, "Englisch");
    EXPECT_EQ(g_nCurLang, 0);
    // Texts from the file where it has them, built-in defaults for Title and
    // Menu elsewhere, empty Message and Tip texts.
    EXPECT_STREQ(Text(T3), "Getrennt");
    for (int id = 0; id < TEXT_COUNT; ++id) {
        if (id != T3) {
            EXPECT_STREQ(Text(TextId(id)), kTextDefs[id].fallback) << kTextDefs[id].key;
        }
    }
    EXPECT_STREQ(Text(T4), "Occupid by");
    EXPECT_STREQ(Text(M7), "Settings...");
}

TEST_F(ZantheSettings, StartWinOtherThanOneRemovesTheRunValue)
{
    dir.Write("Setting.ini", kTwoLanguages);
    EXPECT_TRUE(LoadSettings()); // writes the Run value
    DWORD two = 2;
    SetRaw(REG_STARTWIN, REG_DWORD, &two, sizeof two);
    EXPECT_TRUE(LoadSettings());
    EXPECT_FALSE(g_bStartWin);
    std::string run;
    EXPECT_FALSE(ReadString(REG_RUN_KEY, REG_RUN_VALUE, run));
    DWORD v = 0;
    EXPECT_TRUE(ReadDword(REG_AGENT_KEY, REG_STARTWIN, v));
    EXPECT_EQ(v, 2u); // left as it is

    // The toggle turns it on again: "startwin" 1 and the Run value.
    OnStartWithWindows();
    EXPECT_TRUE(g_bStartWin);
    EXPECT_TRUE(ReadDword(REG_AGENT_KEY, REG_STARTWIN, v));
    EXPECT_EQ(v, 1u);
    EXPECT_TRUE(ReadString(REG_RUN_KEY, REG_RUN_VALUE, run));
    EXPECT_EQ(run, QuotedExe());
}

TEST_F(ZantheSettings, OverLongValuesCountAsMissing)
{
    dir.Write("Setting.ini", kTwoLanguages);
    dir.Write("lang\\DeriRov_de.ini", "[Title]\nt2=Kein Geraet\n");
    struct Row {
        const char* what;
        bool textStartWin; // "startwin" as a long REG_SZ
        std::size_t langLength;
        bool terminated = true; // stored with its terminating zero
    } rows[] = {
        {"startwin as a long text", true, 0},
        {"lang of 260 characters", false, 260},
        {"lang of 400 characters", false, 400},
        // Fits the buffer exactly, so nothing terminates it there.
        {"lang of 260 characters without its terminator", false, 260, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        CleanRegistry();
        std::string text(r.textStartWin ? 40 : r.langLength, 'x');
        if (r.textStartWin)
            SetRaw(REG_STARTWIN, REG_SZ, text.c_str(), DWORD(text.size() + 1));
        else if (r.terminated)
            SetRaw(REG_LANG, REG_SZ, text.c_str(), DWORD(text.size() + 1));
        else // one more character after it: RegSetValueExA would count a zero that follows
            SetRaw(REG_LANG, REG_SZ, (text + "y").c_str(), DWORD(text.size()));
        EXPECT_TRUE(LoadSettings());
        DWORD v = 0;
        std::string lang;
        EXPECT_TRUE(ReadDword(REG_AGENT_KEY, REG_STARTWIN, v));
        EXPECT_EQ(v, 1u);
        EXPECT_TRUE(ReadString(REG_AGENT_KEY, REG_LANG, lang));
        EXPECT_EQ(lang, "de");
        EXPECT_STREQ(Text(T2), "Kein Geraet");
    }
}

TEST_F(ZantheSettings, LangCodeMakingTheFilePathTooLongIsAMissingFile)
{
    dir.Write("Setting.ini", kTwoLanguages);
    dir.Write("lang\\DeriRov_de.ini", "[Title]\nt2=Kein Geraet\n[Message]\nmsg1=laeuft schon\n");
    // Fits the 260-byte buffer, but the path beside it would not fit.
    std::string code(250, 'q');
    SetRaw(REG_LANG, REG_SZ, code.c_str(), DWORD(code.size() + 1));
    SetText(T2, "left over");
    SetText(MSG1, "left over");
    EXPECT_TRUE(LoadSettings());
    EXPECT_STREQ(LanguagePath(), "");
    EXPECT_STREQ(Text(T2), "No device found");
    EXPECT_STREQ(Text(MSG1), "");
    std::string lang;
    EXPECT_TRUE(ReadString(REG_AGENT_KEY, REG_LANG, lang));
    EXPECT_EQ(lang, code); // the user's value stays
}

TEST_F(ZantheSettings, LanguageSwitchStoresTheCodeAndReloads)
{
    dir.Write("Setting.ini", kTwoLanguages);
    dir.Write("lang\\DeriRov_de.ini",
              "[Languages]\nL1=Deutsch\nL2=Englisch\n[Title]\nt1=zanthe\nt3=Getrennt\n");
    dir.Write("lang\\DeriRov_en.ini",
              "[Languages]\nL1=German\nL2=English\n[Title]\nt1=zanthe\nt3=Not connected\n");
    ASSERT_TRUE(LoadSettings());
    g_nTipState = TIP_DISCONNECTED;
    HWND window = MainWindow();
    OnLanguageSelect(window, IDM_LANG_FIRST + 1);
    std::string lang;
    EXPECT_TRUE(ReadString(REG_AGENT_KEY, REG_LANG, lang));
    EXPECT_EQ(lang, "en");
    EXPECT_EQ(g_nCurLang, 1);
    EXPECT_STREQ(g_Languages[0].name, "German");
    EXPECT_STREQ(Text(T3), "Not connected");
    EXPECT_STREQ(g_nid.szTip, "zanthe - Not connected");

    // Choosing the checked language again reloads the same texts.
    OnLanguageSelect(window, IDM_LANG_FIRST + 1);
    EXPECT_EQ(g_nCurLang, 1);
    EXPECT_STREQ(Text(T3), "Not connected");
    // Outside the table: nothing.
    OnLanguageSelect(window, IDM_LANG_FIRST + 2);
    OnLanguageSelect(window, IDM_LANG_FIRST - 1);
    EXPECT_TRUE(ReadString(REG_AGENT_KEY, REG_LANG, lang));
    EXPECT_EQ(lang, "en");
}

TEST_F(ZantheSettings, UnmatchedCodeKeepsTheIndex)
{
    dir.Write("Setting.ini", "[lang]\nnum=3\nlang0=de\nlang1=en\nlang2=fr\n");
    SetRaw(REG_LANG, REG_SZ, "fr", 3);
    ASSERT_TRUE(LoadSettings());
    EXPECT_EQ(g_nCurLang, 2);
    // The code is no longer listed and the table is shorter: the texts still
    // come from the code's file, so no entry of the table is the one in use
    // and none takes the check mark (entry 0 would claim texts it did not give).
    dir.Write("Setting.ini", "[lang]\nnum=2\nlang0=de\nlang1=en\n");
    ASSERT_TRUE(LoadSettings());
    EXPECT_EQ(g_nLangNum, 2);
    EXPECT_EQ(g_nCurLang, 2);
    EXPECT_STREQ(LanguagePath(), (dir.path() + "\\lang\\DeriRov_fr.ini").c_str());
    for (const MenuItem& m : MainMenuModel(CurrentMenuInputs())[0].items[0].items)
        EXPECT_FALSE(m.check) << m.caption;
    // Unmatched but in range: the index stays.
    g_nCurLang = 1;
    ASSERT_TRUE(LoadSettings());
    EXPECT_EQ(g_nCurLang, 1);
}

TEST_F(ZantheSettings, HugeLanguageCountIsCut)
{
    dir.Write("Setting.ini", "[lang]\nnum=2000000000\nlang0=de\n");
    EXPECT_TRUE(LoadSettings());
    EXPECT_EQ(g_nLangNum, MAX_LANGUAGES);
    EXPECT_EQ(g_Languages.size(), std::size_t(MAX_LANGUAGES));
    EXPECT_STREQ(g_Languages[0].code, "de");
    EXPECT_STREQ(g_Languages[1].code, "");
}

TEST_F(ZantheSettings, NoSettingsFileLoadsNoTexts)
{
    const char* files[] = {nullptr, "[lang]\nnum=0\n", "[lang]\nnum=-4\n"};
    for (const char* file : files) {
        SCOPED_TRACE(file ? file : "no Setting.ini");
        ResetAgent();
        if (file)
            dir.Write("Setting.ini", file);
        dir.Write("lang\\DeriRov_de.ini", "[Title]\nt1=Titel\n");
        EXPECT_FALSE(LoadSettings());
        for (int id = 0; id < TEXT_COUNT; ++id)
            EXPECT_STREQ(Text(TextId(id)), "") << kTextDefs[id].key;
        EXPECT_TRUE(g_Languages.empty());
        // Registry values and the Run value were still handled.
        std::string run;
        EXPECT_TRUE(ReadString(REG_RUN_KEY, REG_RUN_VALUE, run));
        // And the agent still evaluates: empty texts, no crash.
        OnKOLUNotify(MainWindow());
        EXPECT_STREQ(g_nid.szTip, " - ");
    }
}

TEST_F(ZantheSettings, AgentDirectoryIsTheExecutablesFolder)
{
    GetAgentDirectory();
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string dirOfExe(exe);
    dirOfExe.resize(dirOfExe.rfind('\\'));
    EXPECT_EQ(std::string(AgentDirectory()), dirOfExe);
    // A directory whose Setting.ini path would be too long reads as no file.
    SetAgentDirectory(std::string(255, 'd').c_str());
    EXPECT_FALSE(LoadSettings());
    EXPECT_STREQ(SettingsPath(), "");
    // So does no directory (an executable path too long to read).
    SetAgentDirectory("");
    EXPECT_FALSE(LoadSettings());
    EXPECT_STREQ(SettingsPath(), "");
    EXPECT_STREQ(LanguagePath(), "");
}

} // namespace
