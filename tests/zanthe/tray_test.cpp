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

TEST(ZantheTray, RestartedTaskbarGetsTheIconBack)
{
    ResetAgent();
    HWND window = MainWindow();
    ASSERT_TRUE(AddIcon(window));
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
