// The connection state against the scripted library: each evaluation's
// display, flags and calls; the delayed import driven through OnTimer; the
// commands, sleep and wake-up; one run with the real 3-second timer.
#include "tests/zanthe/agent_fixture.h"

#include "zanthe/agent.h"
#include "zanthe/settings.h"
#include "zanthe/state.h"
#include "zanthe/texts.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

using namespace agent_test;

namespace {

// Drives the agent's notification, timer, command and power handlers against a fake library and
// compares the tray data, the global flags and the recorded library calls with what is expected. A
// test sets the server that the next list call will report, lets OnKOLUNotify evaluate it, and
// then calls OnTimer itself to stand in for the armed import timer. All results live in globals,
// so the fixture resets the agent before each test, while inside a test each step builds on the
// flags left by the step before. The order of setting the server and calling the handler therefore
// matters. One test goes through the message queue and waits for the real timer instead.
enum PictureKind { None, Blue, Grey };

// Tells the two tray pictures apart by their pixels at 16 x 16: the
// Connected one is blue, the other the same picture in grey.
PictureKind Picture(HICON icon)
{
    ICONINFO ii;
    if (!icon || !GetIconInfo(icon, &ii))
        return None;
    // Asks for 16 rows of 32-bit pixels, which is exactly the 256 entries of px; the negative
    // height makes the rows run from the top down.
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = 16;
    bi.bmiHeader.biHeight = -16;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    uint32_t px[256] = {};
    HDC dc = GetDC(nullptr);
    // GetDIBits converts from whatever colour depth the icon has, so the pixel test below needs
    // only one format. Fewer than 16 copied rows give None.
    int lines = GetDIBits(dc, ii.hbmColor, 0, 16, px, &bi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    // GetIconInfo hands out new copies of both bitmaps, so they are deleted here, before the early
    // return, and the icon itself stays untouched.
    DeleteObject(ii.hbmColor);
    DeleteObject(ii.hbmMask);
    if (lines != 16)
        return None;
    int blue = 0, grey = 0;
    for (uint32_t p : px) {
        // Blue is the lowest byte of a 32-bit BI_RGB pixel and red the third.
        int b = p & 0xff, g = (p >> 8) & 0xff, r = (p >> 16) & 0xff;
        // With r=40 and b=120 a pixel is blue, as 120 > 100. With r=g=b=100 it is grey: the sum
        // 300 is above 60 and the channels are equal. Black pixels, such as an empty background,
        // count as neither.
        if (b > r + 60)
            ++blue;
        else if (r + g + b > 60 && std::abs(b - r) < 20 && std::abs(g - r) < 20)
            ++grey;
    }
    // Blue is tested first, so a blue picture that also has grey pixels still reads as Blue. More
    // than 10 of the 256 pixels must agree, which keeps a few stray ones from deciding.
    return blue > 10 ? Blue : grey > 10 ? Grey : None;
}

// Base of all tests here: a reset agent with its settings loaded from a temporary directory, and
// the window that the handlers take.
class ZantheState : public ::testing::Test {
protected:
    // Setting.ini has to be written before LoadFrom reads it. The text comes from the member
    // system, which a derived fixture may replace in its constructor, as that runs before SetUp.
    void SetUp() override
    {
        ResetAgent();
        dir.Write("Setting.ini", SettingIni(system));
        LoadFrom(dir);
        window = MainWindow();
    }
    // Evaluations of a free, listed device leave the import timer armed. When it is not armed,
    // KillTimer merely returns FALSE.
    void TearDown() override { KillTimer(window, IDT_DELAY_IMPORT); }

    std::string Tip() const { return g_nid.szTip; }

    TempDir dir;
    std::string system = "bitrate=0\n";
    HWND window = nullptr;
};

struct EvalRow {
    const char* what;
    int servers; // 0: empty list
    int status;  // of device 0
    const char* holder;
    uint16_t vid; // kVid: listed
    int deviceCount;
    bool autoConnect;
    bool showDisconnected, poorSignalArmed;
    // expected
    const char* tip; // nullptr: unchanged (stays "before")
    bool connected, rescan, deviceFound, delayImport;
    int menuState, tipState;
    bool showDisconnectedAfter, poorSignalArmedAfter;
};

// The transition table of one evaluation from the start-up flags, or from
// those after a Poor wireless signals display (Disconnected suppressed, the
// display used): which displays allow Disconnected and arm it again.
TEST_F(ZantheState, EvaluationTable)
{
    const EvalRow rows[] = {
        {"no server", 0, 0, "", kVid, 1, true, false, false, "zanthe - No device found", false, true, false,
         false, 3, 2, true, false},
        {"no device", 1, KOLU_DEV_PLUGED, "", kVid, 0, true, false, false, "zanthe - No device found", false,
         false, false, false, 3, 2, true, false},
        {"free, not listed", 1, KOLU_DEV_PLUGED, "", 0x1234, 1, true, true, false, "zanthe - No device found",
         false, false, false, false, 3, 2, true, true},
        {"free, listed", 1, KOLU_DEV_PLUGED, "", kVid, 1, true, true, false, "zanthe - Disconnected", false,
         true, true, true, 4, 3, true, true},
        {"free, listed, auto-connect off", 1, KOLU_DEV_PLUGED, "", kVid, 1, false, true, true,
         "zanthe - Disconnected", false, false, true, false, 4, 3, true, true},
        {"free, listed, Disconnected suppressed", 1, KOLU_DEV_PLUGED, "", kVid, 1, true, false, false,
         nullptr, false, true, true, true, 0, 0, false, false},
        {"held here", 1, KOLU_DEV_IMPORTED, "pc-one", kVid, 1, true, false, false, "zanthe - Connected", true,
         false, true, false, 1, 5, true, true},
        {"held here, other letter case, not listed", 1, KOLU_DEV_IMPORTED, "PC-ONE", 0x1234, 1, true, false,
         false, "zanthe - Connected", true, false, true, false, 1, 5, true, true},
        {"held elsewhere", 1, KOLU_DEV_IMPORTED, "other-pc", kVid, 1, true, false, false,
         "zanthe - Occupid by other-pc", false, false, true, false, 2, 4, true, true},
        {"held elsewhere, not listed", 1, KOLU_DEV_IMPORTED, "other-pc", 0x1234, 1, true, false, false,
         "zanthe - No device found", false, false, false, false, 3, 2, true, true},
        {"held, auto-connect off", 1, KOLU_DEV_IMPORTED, "other-pc", kVid, 1, false, false, false, nullptr,
         false, true, true, false, 0, 0, false, false},
        {"importing", 1, KOLU_DEV_IMPORTING, "", kVid, 1, true, false, false, nullptr, false, true, true,
         false, 0, 0, false, false},
        {"unplugged", 1, KOLU_DEV_UNPLUGED, "", kVid, 1, true, false, true, nullptr, false, true, true, false,
         0, 0, false, true},
    };
    for (const EvalRow& r : rows) {
        SCOPED_TRACE(r.what);
        ResetAgent();
        LoadSettings();
        AgentFlags f;
        f.autoConnect = r.autoConnect;
        f.showDisconnected = r.showDisconnected;
        f.poorSignalArmed = r.poorSignalArmed;
        f.menuState = 0;
        StoreFlags(f);
        std::snprintf(g_nid.szTip, sizeof g_nid.szTip, "%s", "before");
        if (r.servers)
            ServeOne(MakeServer(r.status, r.holder, r.vid, kPid, r.deviceCount));

        OnKOLUNotify(window);
        KillTimer(window, IDT_DELAY_IMPORT);

        EXPECT_EQ(Tip(), r.tip ? r.tip : "before");
        EXPECT_EQ(g_bConnected != 0, r.connected);
        EXPECT_EQ(g_bRescan != 0, r.rescan);
        EXPECT_EQ(g_bDeviceFound != 0, r.deviceFound);
        EXPECT_EQ(g_bDelayImport != 0, r.delayImport);
        EXPECT_EQ(g_nMenuState, r.menuState);
        EXPECT_EQ(g_nTipState, r.tipState);
        EXPECT_EQ(g_nServerNum, r.servers);
        EXPECT_EQ(g_bShowDisconnected != 0, r.showDisconnectedAfter);
        EXPECT_EQ(g_bPoorSignalArmed != 0, r.poorSignalArmedAfter);
        EXPECT_EQ(g_bRefreshIcon != 0, r.tip != nullptr);
        EXPECT_STREQ(g_szWebAddress, r.deviceFound ? "http://192.168.77.101" : "");
        EXPECT_STREQ(g_szDeviceMenu, r.deviceFound ? "Orvane" : "");
        // Evaluations never import by themselves and never raise a balloon.
        EXPECT_EQ(CountCalls(FAKE_IMPORT), 0);
        EXPECT_EQ(CountCalls(FAKE_PERF_TEST), 0);
        EXPECT_EQ(g_nid.uFlags & NIF_INFO, 0u);
    }
}

TEST_F(ZantheState, ConnectedUsesTheBluePictureAndItsBalloonText)
{
    dir.Write("lang\\DeriRov_de.ini", "[Tip]\ntip2=held here\ntip3=not held\n");
    // SetUp has already loaded the settings, so the language file written just now takes effect
    // only after another load.
    LoadSettings();
    ServeOne(MakeServer(KOLU_DEV_IMPORTED, "pc-one"));
    OnKOLUNotify(window);
    EXPECT_STREQ(g_nid.szInfo, "held here");
    EXPECT_EQ(Picture(g_nid.hIcon), Blue);
    // Evaluated with the connected state of the previous step still set, so this covers the change
    // from Connected to Disconnected.
    ServeOne(MakeServer(KOLU_DEV_PLUGED));
    OnKOLUNotify(window);
    EXPECT_STREQ(g_nid.szInfo, "not held");
    EXPECT_EQ(Picture(g_nid.hIcon), Grey);
    EXPECT_EQ(g_nid.uID, 106u);
    EXPECT_EQ(g_nid.uTimeout, 100u);
    EXPECT_EQ(g_nid.dwInfoFlags, DWORD(NIIF_INFO));
}

// The debugger output of one import, text by text (tools read these lines).
TEST_F(ZantheState, TracesOfAnImport)
{
    ResetAgent(); // forget the traces of the set-up
    ServeOne(MakeServer(KOLU_DEV_PLUGED));
    OnKOLUNotify(window);
    OnTimer(window, IDT_DELAY_IMPORT);
    ServeOne(MakeServer(KOLU_DEV_IMPORTED, "PC-One"));
    OnKOLUNotify(window);
    OnTimer(window, IDT_CHECK_SERVER);
    const std::vector<std::string> expected = {
        "==== OnKOLUNotify ==== 1\n",
        "deviceCount = 1\n",
        ">>> Start read ini!! \n",
        ">>> device id =VID_2A5F&PID_0101\n",
        ">>> Vid = 0x2a5f,Pid = 0x101\n",
        ">>> Start read ini!! bOk =1 \n",
        "Import : start timer IDT_DELAY_IMPORT============\n ",
        "Into Delay Import ============\n",
        "Start to Delay Import ============ get_bit_rate = 0\n",
        "Start to Delay Import ============ g_bit_rate = 0\n",
        // The device is checked against the list again just before the import.
        ">>> Start read ini!! \n",
        ">>> device id =VID_2A5F&PID_0101\n",
        ">>> Vid = 0x2a5f,Pid = 0x101\n",
        ">>> Start read ini!! bOk =1 \n",
        "==== OnKOLUNotify ==== 1\n",
        "deviceCount = 1\n",
        "Device hostname = PC-One\n",
        "Computer hostname = pc-one\n",
        "Checked g_nServerNum = 1",
    };
    EXPECT_EQ(Traces(), expected);

    ResetAgent();
    OnKOLUNotify(window);
    OnTimer(window, IDT_CHECK_SERVER);
    const std::vector<std::string> noServer = {"==== OnKOLUNotify ==== 0\n", "Checked g_nServerNum = 0",
                                               "Checked g_nServerNum = 0 start scan"};
    EXPECT_EQ(Traces(), noServer);
}

TEST_F(ZantheState, NegativeListCountIsNoServer)
{
    ServeOne(MakeServer(KOLU_DEV_PLUGED));
    // The server stays served; only the list call's return value is replaced, so the negative
    // count alone must lead to "No device found".
    fake_set_list_result(-1);
    OnKOLUNotify(window);
    EXPECT_EQ(Tip(), "zanthe - No device found");
    EXPECT_TRUE(g_bRescan);
    EXPECT_FALSE(g_bDelayImport);
}

TEST_F(ZantheState, FreeDeviceIsImportedOnceByTheDelayedTick)
{
    ServeOne(MakeServer(KOLU_DEV_PLUGED));
    for (int i = 0; i < 3; ++i)
        OnKOLUNotify(window); // notifications while armed arm nothing more
    EXPECT_TRUE(g_bDelayImport);
    int armed = 0;
    for (const std::string& t : Traces())
        armed += t == "Import : start timer IDT_DELAY_IMPORT============\n ";
    EXPECT_EQ(armed, 1);
    // The timer exists (KillTimer succeeds only on an armed timer); armed
    // again, the tick is driven directly and ends its one-shot timer.
    EXPECT_TRUE(KillTimer(window, IDT_DELAY_IMPORT));
    SetTimer(window, IDT_DELAY_IMPORT, DELAY_IMPORT_MS, nullptr);
    OnTimer(window, IDT_DELAY_IMPORT);
    EXPECT_FALSE(KillTimer(window, IDT_DELAY_IMPORT));
    EXPECT_FALSE(g_bDelayImport);
    auto calls = Calls();
    int imports = 0;
    for (const FakeCall& c : calls) {
        if (c.fn == FAKE_IMPORT) {
            ++imports;
            EXPECT_EQ(c.a, kServerIp);
            EXPECT_EQ(c.b, kDeviceId);
        }
    }
    EXPECT_EQ(imports, 1);
    EXPECT_EQ(CountCalls(FAKE_PERF_TEST), 0);
    EXPECT_EQ(CountCalls(FAKE_PERF_RESULT), 0); // no test: no rate read
    // The next free notification arms again.
    OnKOLUNotify(window);
    EXPECT_TRUE(g_bDelayImport);
}

TEST_F(ZantheState, DelayedTickImportsNothingWhenTheDeviceIsNoLongerFree)
{
    const int statuses[] = {KOLU_DEV_IMPORTED, KOLU_DEV_IMPORTING, KOLU_DEV_UNPLUGED};
    for (int status : statuses) {
        ResetAgent();
        LoadSettings();
        ServeOne(MakeServer(KOLU_DEV_PLUGED));
        OnKOLUNotify(window);
        // The device changes between arming and the tick. The tick must look at the current list
        // and not rely on what the notification saw.
        ServeOne(MakeServer(status, "other-pc"));
        OnTimer(window, IDT_DELAY_IMPORT);
        EXPECT_EQ(CountCalls(FAKE_IMPORT), 0) << status;
        EXPECT_FALSE(g_bDelayImport);
    }
    // Nor when the server has gone, nor after Disconnect cleared auto-connect.
    ResetAgent();
    LoadSettings();
    ServeOne(MakeServer(KOLU_DEV_PLUGED));
    OnKOLUNotify(window);
    fake_set_servers(nullptr, 0);
    OnTimer(window, IDT_DELAY_IMPORT);
    EXPECT_EQ(CountCalls(FAKE_IMPORT), 0);
    ServeOne(MakeServer(KOLU_DEV_PLUGED));
    OnKOLUNotify(window);
    // Here the device is still free, so only the cleared auto-connect flag can hold the import
    // back.
    InterlockedExchange(&g_bAutoConnect, 0);
    OnTimer(window, IDT_DELAY_IMPORT);
    EXPECT_EQ(CountCalls(FAKE_IMPORT), 0);
}

// The same fixture with a demanded rate of 5000, which makes the agent run a performance test
// before it imports. The constructor body runs before SetUp, so these lines are what gets written
// to Setting.ini.
class ZantheThreshold : public ZantheState {
protected:
    ZantheThreshold() { system = "bitrate=5000\ntransfersize=2048\n"; }
};

TEST_F(ZantheThreshold, PoorSignalShownOnceAndImportRetried)
{
    ServeOne(MakeServer(KOLU_DEV_PLUGED));
    fake_set_perf_result(1000);
    OnKOLUNotify(window);
    ASSERT_EQ(CountCalls(FAKE_PERF_TEST), 1);
    for (const FakeCall& c : Calls()) {
        if (c.fn == FAKE_PERF_TEST) {
            EXPECT_EQ(c.a, kServerIp);
            EXPECT_EQ(c.b, 2048u);
        }
    }
    EXPECT_EQ(g_bit_rate, 5000);
    OnTimer(window, IDT_DELAY_IMPORT);
    EXPECT_EQ(Tip(), "zanthe - Poor wireless signals");
    EXPECT_EQ(Picture(g_nid.hIcon), Grey);
    EXPECT_EQ(g_nMenuState, 0);
    EXPECT_EQ(CountCalls(FAKE_IMPORT), 0);

    // Free again: Disconnected stays suppressed, a new test is armed, and the
    // failed result does not show Poor wireless signals a second time.
    std::snprintf(g_nid.szTip, sizeof g_nid.szTip, "%s", "marker");
    OnKOLUNotify(window);
    EXPECT_EQ(Tip(), "marker");
    EXPECT_TRUE(g_bRescan);
    EXPECT_EQ(CountCalls(FAKE_PERF_TEST), 2);
    OnTimer(window, IDT_DELAY_IMPORT);
    EXPECT_EQ(Tip(), "marker");
    EXPECT_EQ(g_nMenuState, 0);
    EXPECT_EQ(CountCalls(FAKE_IMPORT), 0);

    // The server goes away and comes back: No device found, then
    // Disconnected again, and a failed test may show Poor wireless signals again.
    fake_set_servers(nullptr, 0);
    OnKOLUNotify(window);
    EXPECT_EQ(Tip(), "zanthe - No device found");
    ServeOne(MakeServer(KOLU_DEV_PLUGED));
    OnKOLUNotify(window);
    EXPECT_EQ(Tip(), "zanthe - Disconnected");
    EXPECT_TRUE(g_bPoorSignalArmed);
    EXPECT_EQ(g_nMenuState, MENU_DISCONNECTED);

    // A rate at the threshold imports.
    fake_set_perf_result(5000);
    OnKOLUNotify(window);
    OnTimer(window, IDT_DELAY_IMPORT);
    EXPECT_EQ(CountCalls(FAKE_IMPORT), 1);
}

TEST_F(ZantheThreshold, NoResultYetCountsAsFailedTest)
{
    ServeOne(MakeServer(KOLU_DEV_PLUGED));
    // The fake reports -1 as its rate, which is below any positive threshold and so ends like a
    // poor signal.
    fake_set_perf_result(-1);
    OnKOLUNotify(window);
    OnTimer(window, IDT_DELAY_IMPORT);
    EXPECT_EQ(CountCalls(FAKE_IMPORT), 0);
    EXPECT_EQ(Tip(), "zanthe - Poor wireless signals");
}

HWND g_notifyWindow;
_KOLU_SERVER g_listedMeanwhile; // what the library lists while the agent waits for the rate

DWORD WINAPI SendUnimportRequest(void*)
{
    SendMessageA(g_notifyWindow, WM_KOLU_NOTIFY, NOTIFY_UNIMPORT_REQUEST, 0);
    return 0;
}

// While the agent waits for the rate, the list changes and the library's
// control thread sends a notification. The agent handles it then, as a
// thread waiting in SendMessage handles the messages sent to it.
void ListChangesDuringTheRateQuery()
{
    ServeOne(g_listedMeanwhile);
    HANDLE sender = CreateThread(nullptr, 0, SendUnimportRequest, nullptr, 0, nullptr);
    MSG msg;
    while (MsgWaitForMultipleObjects(1, &sender, FALSE, 10000, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1)
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    CloseHandle(sender);
}

// The delayed tick changes only the flags of its own decision: an evaluation
// that ran during its library calls keeps what it decided. And it imports
// only the device it checked, if that one is still free and listed.
TEST_F(ZantheThreshold, EvaluationDuringTheRateQueryStands)
{
    _KOLU_SERVER otherId = MakeServer(KOLU_DEV_PLUGED);
    otherId.devices[0].deviceID = 0x0a0b0c0d;
    _KOLU_SERVER otherServer = MakeServer(KOLU_DEV_PLUGED);
    otherServer.id.ip = 0x664da8c0; // 192.168.77.102
    struct Row {
        const char* what;
        _KOLU_SERVER meanwhile;
        int imports; // of kServerIp, kDeviceId
    } rows[] = {
        {"held here now", MakeServer(KOLU_DEV_IMPORTED, "pc-one"), 0},
        {"another device first, not listed", MakeServer(KOLU_DEV_PLUGED, "", 0x1234), 0},
        {"the same server's first device has another id", otherId, 0},
        {"another server first", otherServer, 0},
        {"the same device, still free", MakeServer(KOLU_DEV_PLUGED), 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ResetAgent();
        LoadSettings();
        ServeOne(MakeServer(KOLU_DEV_PLUGED));
        fake_set_perf_result(5000);
        OnKOLUNotify(window);
        ASSERT_TRUE(g_bDelayImport);
        g_notifyWindow = window;
        g_listedMeanwhile = r.meanwhile;
        fake_set_perf_hook(ListChangesDuringTheRateQuery);
        OnTimer(window, IDT_DELAY_IMPORT);
        fake_set_perf_hook(nullptr);

        EXPECT_EQ(CountCalls(FAKE_LIST), 3); // the tick's and the nested evaluation's
        EXPECT_EQ(CountCalls(FAKE_IMPORT), r.imports);
        for (const FakeCall& c : Calls()) {
            if (c.fn == FAKE_IMPORT) {
                EXPECT_EQ(c.a, kServerIp);
                EXPECT_EQ(c.b, kDeviceId);
            }
        }
        EXPECT_FALSE(g_bDelayImport);
        if (r.meanwhile.devices[0].status == KOLU_DEV_IMPORTED) {
            // The nested evaluation's display and flags stand.
            EXPECT_TRUE(g_bConnected);
            EXPECT_FALSE(g_bRescan);
            EXPECT_EQ(g_nTipState, TIP_CONNECTED);
            EXPECT_EQ(g_nMenuState, MENU_CONNECTED);
            EXPECT_EQ(Tip(), "zanthe - Connected");
        }
    }
    // A failed test during which the same happens: the tick's own three flags change.
    ResetAgent();
    LoadSettings();
    ServeOne(MakeServer(KOLU_DEV_PLUGED));
    fake_set_perf_result(1000);
    OnKOLUNotify(window);
    g_listedMeanwhile = rows[0].meanwhile;
    fake_set_perf_hook(ListChangesDuringTheRateQuery);
    OnTimer(window, IDT_DELAY_IMPORT);
    fake_set_perf_hook(nullptr);
    EXPECT_TRUE(g_bConnected);
    EXPECT_FALSE(g_bRescan);
    EXPECT_EQ(g_nTipState, TIP_CONNECTED);
    EXPECT_EQ(g_nMenuState, MENU_POOR_SIGNAL);
    EXPECT_FALSE(g_bShowDisconnected);
    EXPECT_FALSE(g_bPoorSignalArmed); // armed again by Connected, then used
    EXPECT_EQ(Tip(), "zanthe - Poor wireless signals");
    EXPECT_EQ(CountCalls(FAKE_IMPORT), 0);
}

TEST_F(ZantheState, DisconnectReleasesAndStopsReconnecting)
{
    ServeOne(MakeServer(KOLU_DEV_IMPORTED, "pc-one"));
    OnKOLUNotify(window);
    ASSERT_TRUE(g_bConnected);
    // Clears auto-connect as well as releasing the device; otherwise the next notification would
    // find it free and arm a new import.
    OnDisconnect(window);
    EXPECT_FALSE(g_bAutoConnect);
    ASSERT_EQ(CountCalls(FAKE_UNIMPORT), 1);
    EXPECT_EQ(Tip(), "zanthe - Connected"); // until the next notification

    ServeOne(MakeServer(KOLU_DEV_PLUGED));
    OnKOLUNotify(window);
    EXPECT_EQ(Tip(), "zanthe - Disconnected");
    EXPECT_FALSE(g_bDelayImport);
    EXPECT_FALSE(g_bRescan);

    // Taken by another computer meanwhile: the display stays Disconnected.
    ServeOne(MakeServer(KOLU_DEV_IMPORTED, "other-pc"));
    OnKOLUNotify(window);
    EXPECT_EQ(Tip(), "zanthe - Disconnected");

    // Disconnect when not connected does nothing.
    OnDisconnect(window);
    // The count is still 1 from the first Disconnect, as g_bConnected is no longer set.
    EXPECT_EQ(CountCalls(FAKE_UNIMPORT), 1);

    // Connect: auto-connect on, evaluation runs (Occupied now), no scan with a server.
    OnConnect(window);
    EXPECT_TRUE(g_bAutoConnect);
    // No notification was sent since Connect, so the new tip shows that OnConnect evaluates by
    // itself.
    EXPECT_EQ(Tip(), "zanthe - Occupid by other-pc");
    EXPECT_EQ(CountCalls(FAKE_SCAN), 0);
}

TEST_F(ZantheState, ConnectWithoutServerScans)
{
    InterlockedExchange(&g_bAutoConnect, 0);
    OnConnect(window);
    EXPECT_TRUE(g_bAutoConnect);
    EXPECT_EQ(CountCalls(FAKE_SCAN), 1);
    // Connect while connected does nothing.
    ServeOne(MakeServer(KOLU_DEV_IMPORTED, "pc-one"));
    OnKOLUNotify(window);
    // Each evaluation reads the server list, so an unchanged count of list calls means that
    // Connect ran none.
    int lists = CountCalls(FAKE_LIST);
    OnConnect(window);
    EXPECT_EQ(CountCalls(FAKE_LIST), lists);
}

TEST_F(ZantheState, SuspendReleasesAndResumeImportsAgain)
{
    ServeOne(MakeServer(KOLU_DEV_IMPORTED, "pc-one"));
    OnKOLUNotify(window);
    OnPowerBroadcast(window, POWER_SUSPEND);
    EXPECT_EQ(CountCalls(FAKE_UNIMPORT), 1);
    EXPECT_FALSE(g_bAutoConnect);

    ServeOne(MakeServer(KOLU_DEV_PLUGED));
    KillTimer(window, IDT_CHECK_SERVER);
    OnPowerBroadcast(window, POWER_RESUME);
    EXPECT_TRUE(g_bAutoConnect);
    EXPECT_GE(CountCalls(FAKE_SCAN), 1);
    EXPECT_TRUE(g_bDelayImport);
    OnTimer(window, IDT_DELAY_IMPORT);
    EXPECT_EQ(CountCalls(FAKE_IMPORT), 1);
    EXPECT_TRUE(KillTimer(window, IDT_CHECK_SERVER)); // the 5-second timer started again

    // Other power events do nothing.
    int calls = int(Calls().size());
    OnPowerBroadcast(window, 10);
    EXPECT_EQ(int(Calls().size()), calls);
}

TEST_F(ZantheState, CheckServerTickScansAndRecreatesTheIcon)
{
    OnKOLUNotify(window); // no server: rescan on
    ASSERT_TRUE(g_bRefreshIcon);
    // Evaluations do not set NIF_INFO, so it is put in by hand to show that recreating the icon
    // strips it and raises no old balloon.
    g_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
    OnTimer(window, IDT_CHECK_SERVER);
    EXPECT_EQ(CountCalls(FAKE_SCAN), 1);
    EXPECT_FALSE(g_bRefreshIcon);
    EXPECT_EQ(g_nid.uFlags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP));

    ServeOne(MakeServer(KOLU_DEV_PLUGED, "", 0x1234)); // not listed: rescan off
    OnKOLUNotify(window);
    OnTimer(window, IDT_CHECK_SERVER);
    // Still 1: an unlisted device switched rescanning off, so the second tick adds no scan.
    EXPECT_EQ(CountCalls(FAKE_SCAN), 1);
    // Unknown timers do nothing.
    int calls = int(Calls().size());
    OnTimer(window, 12345);
    EXPECT_EQ(int(Calls().size()), calls);
}

TEST_F(ZantheState, LanguageRefreshShowsStatusWithoutHolder)
{
    ServeOne(MakeServer(KOLU_DEV_IMPORTED, "other-pc"));
    OnKOLUNotify(window);
    ASSERT_EQ(Tip(), "zanthe - Occupid by other-pc");
    // Rebuilds the tip from g_nTipState alone, which does not carry the holder's name, so
    // "other-pc" is missing until the next evaluation.
    RefreshTrayTip(window);
    EXPECT_EQ(Tip(), "zanthe - Occupid by");
    EXPECT_STREQ(g_nid.szInfo, "");

    g_nTipState = TIP_NONE;
    std::snprintf(g_nid.szTip, sizeof g_nid.szTip, "%s", "kept");
    RefreshTrayTip(window);
    EXPECT_EQ(Tip(), "kept");
}

// Through the window procedure and the real 3-second timer: the notification
// message arms it, the import follows when it fires (generous bounds).
TEST_F(ZantheState, RealDelayedImportTimer)
{
    ServeOne(MakeServer(KOLU_DEV_PLUGED));
    DWORD start = GetTickCount();
    // Posted and not called directly, so the message passes through the queue and the window
    // procedure.
    PostMessageA(window, WM_KOLU_NOTIFY, NOTIFY_CHANGED, 0);
    MSG msg;
    // The unsigned difference stays right even if the tick count wraps around during the wait.
    while (CountCalls(FAKE_IMPORT) == 0 && GetTickCount() - start < 30000) {
        if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        } else {
            // Wakes for any input, timer messages included, and after 100 ms at the latest, so the
            // 30-second limit is checked even when nothing arrives.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        }
    }
    DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(CountCalls(FAKE_IMPORT), 1);
    // The bound lies below 3000 to allow for the coarse steps of GetTickCount, yet still rules out
    // an immediate import.
    EXPECT_GE(elapsed, 2500u);
    EXPECT_FALSE(g_bDelayImport);
}

// IsListedDevice over the [device] list.
TEST_F(ZantheState, ListedDevices)
{
    // A [device] list, the ids looked up in it and the expected answer. 0x12A5F cut to 16 bits
    // would be 0x2A5F, so that row fails if the value is truncated before the range check. The
    // rows with a missing product or entry ask for 0, so a gap must not read as id 0. With a huge
    // idnum, id255 is found and id256 is not: the cut is at 256 entries.
    struct Row {
        const char* list;
        uint16_t vid, pid;
        bool listed;
    } rows[] = {
        {"idnum=1\nid0=VID_2A5F&PID_0101\n", 0x2a5f, 0x0101, true},
        {"idnum=1\nid0=vid_2a5f&pid_0101\n", 0x2a5f, 0x0101, true},
        {"idnum=2\nid0=VID_17E9&PID_0206\nid1=VID_2A5F&PID_0101\n", 0x2a5f, 0x0101, true},
        {"idnum=1\nid0=VID_2A5F&PID_0101\n", 0x2a5f, 0x0102, false},
        {"idnum=1\nid0=VID_2A5F\n", 0x2a5f, 0x0000, false},
        {"idnum=1\nid0=VID_2A5F&PID_\n", 0x2a5f, 0x0000, false},
        {"idnum=1\nid0=VID_12A5F&PID_0101\n", 0x2a5f, 0x0101, false}, // vendor above 0xFFFF
        {"idnum=1\nid0=VID_2A5F&PID_10101\n", 0x2a5f, 0x0101, false}, // product above 0xFFFF
        {"idnum=0\nid0=VID_2A5F&PID_0101\n", 0x2a5f, 0x0101, false},
        {"idnum=-3\nid0=VID_2A5F&PID_0101\n", 0x2a5f, 0x0101, false},
        {"idnum=2\nid0=VID_2A5F&PID_0101\n", 0x0000, 0x0000, false}, // id1 missing: empty entry
        {"", 0x2a5f, 0x0101, false},
        // A huge count is cut: the reads end, and entries past the cut do not count.
        {"idnum=2000000000\nid0=VID_17E9&PID_0206\n", 0x2a5f, 0x0101, false},
        {"idnum=2000000000\nid255=VID_2A5F&PID_0101\n", 0x2a5f, 0x0101, true},
        {"idnum=2000000000\nid256=VID_2A5F&PID_0101\n", 0x2a5f, 0x0101, false},
    };
    for (const Row& r : rows) {
        // The list is read from the file at each lookup, so no reload is needed between rows.
        dir.Write("Setting.ini", std::string("[device]\n") + r.list);
        _KOLU_DEVICE d = {};
        d.idVendor = r.vid;
        d.idProduct = r.pid;
        // The previous row left the flag at 1, which would accept any device and hide the result
        // of the list.
        InterlockedExchange(&g_bConnected, 0);
        EXPECT_EQ(IsListedDevice(d), r.listed) << r.list;
        // The device this computer holds is always accepted.
        InterlockedExchange(&g_bConnected, 1);
        EXPECT_TRUE(IsListedDevice(d)) << r.list;
    }
}

} // namespace
