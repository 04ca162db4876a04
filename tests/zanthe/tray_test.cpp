// The tray icon in the prefix's real notification area: a restarted taskbar
// (its "TaskbarCreated" broadcast) gets the icon back with the current
// picture and tooltip, and only while the agent shows one.
#include "tests/zanthe/agent_fixture.h"

#include "zanthe/agent.h"
#include "zanthe/agent_ids.h"
#include "zanthe/menu.h"
#include "zanthe/state.h"

#include <gtest/gtest.h>

using namespace agent_test;

namespace {

// NIM_MODIFY succeeds only for an icon that the notification area holds.
bool IconShown(HWND window)
{
    NOTIFYICONDATAA nid = {};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = ID_TRAY_ICON;
    return Shell_NotifyIconA(NIM_MODIFY, &nid);
}

TEST(ZantheTray, RestartedTaskbarGetsTheIconBack)
{
    ResetAgent();
    HWND window = MainWindow();
    g_nid.cbSize = sizeof g_nid;
    g_nid.hWnd = window;
    g_nid.uID = ID_TRAY_ICON;
    g_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    g_nid.uCallbackMessage = WM_TRAY_NOTIFY;
    g_nid.hIcon = LoadTrayIcon(109);
    std::snprintf(g_nid.szTip, sizeof g_nid.szTip, "%s", "zanthe - Disconnected");
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &g_nid));
    g_bTrayAdded = true;
    ASSERT_TRUE(IconShown(window));

    // The taskbar went away with the icon and came back.
    NOTIFYICONDATAA gone = g_nid;
    ASSERT_TRUE(Shell_NotifyIconA(NIM_DELETE, &gone));
    ASSERT_FALSE(IconShown(window));
    UINT taskbarCreated = RegisterWindowMessageA("TaskbarCreated");
    ASSERT_NE(taskbarCreated, 0u);
    EXPECT_EQ(SendMessageA(window, taskbarCreated, 0, 0), 0);
    EXPECT_TRUE(IconShown(window));
    EXPECT_EQ(g_nid.uFlags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP)); // no balloon again

    // After Exit removed the icon, a restarted taskbar does not bring it back.
    Shell_NotifyIconA(NIM_DELETE, &gone);
    g_bTrayAdded = false;
    SendMessageA(window, taskbarCreated, 0, 0);
    EXPECT_FALSE(IconShown(window));
}

} // namespace
