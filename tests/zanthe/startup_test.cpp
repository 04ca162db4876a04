// The start-up with a library that cannot be opened: the message box before
// any tray icon, then the exit path, and the end about 3 s later.
#include "tests/zanthe/agent_fixture.h"

#include "zanthe/agent.h"
#include "zanthe/agent_ids.h"
#include "zanthe/menu.h"
#include "zanthe/settings.h"
#include "zanthe/state.h"
#include "zanthe/texts.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

using namespace agent_test;

namespace {

// What the helper thread saw of the message box, and what it had to do.
struct BoxSeen {
    DWORD uiThread = 0;
    HWND box = nullptr;
    HWND owner = nullptr;
    std::string caption, text;
    bool trayAdded = true;
    DWORD dismissedAt = 0;
    HANDLE returned = nullptr; // set once AgentMain has returned
    bool forcedExit = false;
} g_seen;

BOOL CALLBACK FindBox(HWND w, LPARAM)
{
    char cls[32] = "";
    GetClassNameA(w, cls, sizeof cls);
    if (std::string(cls) != "#32770" || !IsWindowVisible(w))
        return TRUE;
    g_seen.box = w;
    return FALSE;
}

// Finds the box on the UI thread, reads it and presses OK; then gives
// AgentMain 20 s to end, after which it asks for the exit itself (the
// program would never end by itself). An AgentMain that does not end even
// then ends the test program with a failure rather than leaving it hanging.
DWORD WINAPI WorkTheBox(void*)
{
    for (int i = 0; i < 300 && !g_seen.box; ++i) {
        EnumThreadWindows(g_seen.uiThread, FindBox, 0);
        if (!g_seen.box)
            Sleep(50);
    }
    if (g_seen.box) {
        char text[512] = "";
        GetWindowTextA(g_seen.box, text, sizeof text);
        g_seen.caption = text;
        text[0] = '\0';
        GetDlgItemTextA(g_seen.box, 0xFFFF, text, sizeof text); // the box's text control
        g_seen.text = text;
        g_seen.owner = GetWindow(g_seen.box, GW_OWNER);
        g_seen.trayAdded = g_bTrayAdded;
        g_seen.dismissedAt = GetTickCount();
        PostMessageA(g_seen.box, WM_COMMAND, IDOK, 0);
    }
    if (WaitForSingleObject(g_seen.returned, 20000) != WAIT_OBJECT_0) {
        g_seen.forcedExit = true;
        PostMessageA(g_hMainWnd, WM_COMMAND, IDM_EXIT, 0);
        if (WaitForSingleObject(g_seen.returned, 10000) != WAIT_OBJECT_0) {
            fprintf(stderr, "FAILED: AgentMain did not return after the exit command\n");
            fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 1);
        }
    }
    return 0;
}

// Setting.ini and a language file beside the test program, where AgentMain
// looks for them, for the length of one test.
class FilesBesideTheProgram {
public:
    FilesBesideTheProgram()
    {
        char exe[MAX_PATH];
        GetModuleFileNameA(nullptr, exe, sizeof exe);
        dir_ = exe;
        dir_.resize(dir_.rfind('\\'));
        CreateDirectoryA((dir_ + "\\lang").c_str(), nullptr);
        Write("Setting.ini", "[lang]\nnum=1\nlang0=de\n");
        Write("lang\\DeriRov_de.ini", "[Title]\nt1=Titel\n[Message]\nmsg2=Kein Treiber\n");
    }
    ~FilesBesideTheProgram()
    {
        DeleteFileA((dir_ + "\\lang\\DeriRov_de.ini").c_str());
        RemoveDirectoryA((dir_ + "\\lang").c_str());
        DeleteFileA((dir_ + "\\Setting.ini").c_str());
    }

private:
    void Write(const std::string& rel, const std::string& text)
    {
        HANDLE h = CreateFileA((dir_ + "\\" + rel).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD done = 0;
        WriteFile(h, text.data(), DWORD(text.size()), &done, nullptr);
        CloseHandle(h);
    }
    std::string dir_;
};

TEST(ZantheStartup, LibraryThatCannotBeOpenedShowsTheBoxAndEndsAbout3sLater)
{
    ResetAgent();
    CleanRegistry();
    FilesBesideTheProgram files;
    fake_set_open_result(1);
    g_seen = BoxSeen{};
    g_seen.uiThread = GetCurrentThreadId();
    g_seen.returned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE helper = CreateThread(nullptr, 0, WorkTheBox, nullptr, 0, nullptr);

    EXPECT_EQ(AgentMain(g_hInstance), 0);
    DWORD returnedAt = GetTickCount();
    SetEvent(g_seen.returned);
    WaitForSingleObject(helper, INFINITE);
    CloseHandle(helper);
    CloseHandle(g_seen.returned);
    // AgentMain deleted the state lock and its windows posted quit messages:
    // back to what the other tests expect.
    InitializeCriticalSection(&g_csState);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    CleanRegistry();

    ASSERT_NE(g_seen.box, nullptr) << "no message box";
    EXPECT_EQ(g_seen.caption, "Titel");
    EXPECT_EQ(g_seen.text, "Kein Treiber");
    EXPECT_EQ(g_seen.owner, g_hMainWnd);
    EXPECT_FALSE(g_seen.trayAdded); // shown before any tray icon, and none came
    EXPECT_FALSE(g_bTrayAdded);
    EXPECT_FALSE(g_seen.forcedExit) << "the agent did not end by itself after the box";
    EXPECT_FALSE(IsWindow(g_hMainWnd));
    // About 3 s from the box to the end (a generous lower bound only).
    EXPECT_GE(returnedAt - g_seen.dismissedAt, 2500u);
    // The library: opened with the agent's filters first, closed last; no
    // scan, import or release was asked of it (only About reads the list).
    std::vector<FakeCall> calls = Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front().fn, FAKE_OPEN);
    EXPECT_EQ(calls.front().a, WM_KOLU_NOTIFY);
    EXPECT_EQ(calls.front().b, unsigned(KOLU_PID_FILTER) << 16 | unsigned(KOLU_VID_FILTER));
    EXPECT_EQ(calls.back().fn, FAKE_CLOSE);
    EXPECT_EQ(CountCalls(FAKE_CLOSE), 1);
    for (int fn : {FAKE_SCAN, FAKE_IMPORT, FAKE_UNIMPORT, FAKE_PERF_TEST})
        EXPECT_EQ(CountCalls(fn), 0) << fn;
}

} // namespace
