// The agent's plain decisions: accepted-device entries, the trace buffer,
// the tray texts, host names, addresses, versions and the tray click rule.
#include "tests/zanthe/agent_fixture.h"

#include "zanthe/about.h"
#include "zanthe/agent_ids.h"
#include "zanthe/menu_model.h"
#include "zanthe/state_rules.h"
#include "zanthe/trace.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// One accepted-device entry and what ParseDeviceId must make of it. The vid and pid columns are
// compared just for rows with valid set, so in the other rows they pin nothing.
struct IdCase {
    const char* entry;
    bool valid;
    unsigned vid, pid;
};

// The digits are found by their place in the entry, not by searching for a prefix. In
// "XXXX2A5F-----101" the vendor digits stand at offset 4 and the product digits at offset 13, just
// as in "VID_2A5F&PID_0101", so both give 0x2a5f and 0x0101.
TEST(ZantheRules, ParseDeviceIdByPosition)
{
    const IdCase cases[] = {
        {"VID_2A5F&PID_0101", true, 0x2a5f, 0x0101},
        {"vid_2a5f&pid_0101", true, 0x2a5f, 0x0101},
        {"VID_17E9&PID_0206&REV_0100", true, 0x17e9, 0x0206}, // trailing part not examined
        {"XXXX2A5F-----101", true, 0x2a5f, 0x0101},           // prefix and separator not examined
        {"VID_2A5F", false, 0x2a5f, 0},                       // vendor only
        {"VID_2A5F&PID", false, 0x2a5f, 0},                   // too short to reach the product id
        {"VID_2A5F&PID_", false, 0x2a5f, 0},                  // product id without digits
        {"VID_", false, 0, 0},
        {"", false, 0, 0},
        {"VID_12345&PID_0101", false, 0x10000, 0x0101}, // vendor above 0xFFFF
        {"VID_2A5F&PID_10000", false, 0x2a5f, 0x10000}, // product above 0xFFFF
        {"VID_FFFFFFFFFFFF&PID_0101", false, 0x10000, 0x0101},
        {"VID_&PID_0101", false, 0, 0}, // vendor without digits: product starts at "_010"
    };
    for (const IdCase& c : cases) {
        // 99 is no expected id, so a valid row fails if the parser returns true without writing
        // its outputs.
        unsigned vid = 99, pid = 99;
        bool valid = ParseDeviceId(c.entry, vid, pid);
        EXPECT_EQ(valid, c.valid) << c.entry;
        if (c.valid) {
            EXPECT_EQ(vid, c.vid) << c.entry;
            EXPECT_EQ(pid, c.pid) << c.entry;
        }
    }
}

// Passes a variable argument list on to FormatTrace, which takes a va_list, and returns the result
// as a string that can be compared.
std::string Formatted(const char* fmt, ...)
{
    char out[TRACE_BUFFER];
    // With no zero byte in the buffer beforehand, the memchr check below can find just a
    // terminator that FormatTrace wrote itself.
    std::memset(out, 'x', sizeof out);
    va_list args;
    va_start(args, fmt);
    FormatTrace(out, fmt, args);
    va_end(args);
    EXPECT_NE(std::memchr(out, '\0', sizeof out), nullptr);
    return out;
}

TEST(ZantheRules, TraceCutsAt2047Characters)
{
    // The lengths stand on both sides of the limit: 2047 characters still fit, 2048 lose the last
    // one. For shorter texts substr returns the whole string, so one expectation serves every
    // length.
    const std::size_t lengths[] = {0, 1, 2046, 2047, 2048, 5000};
    for (std::size_t n : lengths) {
        std::string text(n, 'a');
        std::string out = Formatted("%s", text.c_str());
        EXPECT_EQ(out, text.substr(0, 2047)) << n;
    }
    EXPECT_EQ(Formatted(">>> Vid = 0x%x,Pid = 0x%x\n", 0x2a5fu, 0x101u), ">>> Vid = 0x2a5f,Pid = 0x101\n");
    EXPECT_EQ(Formatted("==== OnKOLUNotify ==== %d\n", -1), "==== OnKOLUNotify ==== -1\n");
}

TEST(ZantheRules, DebugTraceHandsOnOneCutText)
{
    agent_test::ResetAgent();
    std::string text(5000, 'c');
    // The 7 comes after 5000 characters, so it falls beyond the cut. The cut applies to the
    // finished text, and the rest does not arrive as a further trace, hence two traces for two
    // calls.
    DebugTrace("%s%d", text.c_str(), 7);
    DebugTrace("Checked g_nServerNum = %d", 3);
    auto traces = agent_test::Traces();
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0], text.substr(0, 2047));
    EXPECT_EQ(traces[1], "Checked g_nServerNum = 3");
}

TEST(ZantheRules, TooltipIsCutToItsFieldAndNeverFormatsItsTexts)
{
    char tip[TOOLTIP_BUFFER];
    FormatTooltip(tip, "zanthe", "Occupid by", "other-pc");
    EXPECT_STREQ(tip, "zanthe - Occupid by other-pc");
    // A null third text also drops the space before it, so the tooltip does not end in a blank.
    FormatTooltip(tip, "zanthe", "Connected", nullptr);
    EXPECT_STREQ(tip, "zanthe - Connected");
    // Texts from files and servers are arguments only.
    FormatTooltip(tip, "%s%n%s", "%d%s", "%n");
    // Used as a format, these texts would make %s read and %n write through arguments nobody
    // passed. They have to come out letter for letter.
    EXPECT_STREQ(tip, "%s%n%s - %d%s %n");
    std::string longText(300, 'b');
    FormatTooltip(tip, longText.c_str(), "x", nullptr);
    // The first text alone fills the 127 characters, so the separator and the state text are lost.
    EXPECT_EQ(std::string(tip), longText.substr(0, 127));
}

TEST(ZantheRules, DisplayTextsAndPictures)
{
    // Connected is the one display with its own balloon and icon; the other four share TIP3 and
    // 109 and differ in the status text.
    struct Row {
        Display d;
        TextId status, balloon;
        int icon;
    } rows[] = {
        {Display::NoDevice, T2, TIP3, 109},   {Display::Disconnected, T3, TIP3, 109},
        {Display::Occupied, T4, TIP3, 109},   {Display::Connected, T5, TIP2, 108},
        {Display::PoorSignal, T6, TIP3, 109},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(StatusText(r.d), r.status);
        EXPECT_EQ(BalloonText(r.d), r.balloon);
        EXPECT_EQ(DisplayIcon(r.d), r.icon);
    }
    // TEXT_COUNT is the bound of the text ids and no text itself, so a tip state of TIP_NONE has
    // no text to show.
    EXPECT_EQ(TipStateText(TIP_NONE), TEXT_COUNT);
    EXPECT_EQ(TipStateText(TIP_NO_DEVICE), T2);
    EXPECT_EQ(TipStateText(TIP_DISCONNECTED), T3);
    EXPECT_EQ(TipStateText(TIP_OCCUPIED), T4);
    EXPECT_EQ(TipStateText(TIP_CONNECTED), T5);
}

TEST(ZantheRules, HostNamesAreTerminatedAndComparedWithoutCase)
{
    _KOLU_DEVICE d = {};
    std::memset(d.hostName, 'H', sizeof d.hostName); // no terminator from the server
    char host[HOST_NAME_BUFFER];
    HostNameOf(d, host);
    EXPECT_EQ(std::string(host), std::string(32, 'H'));

    EXPECT_TRUE(SameHostName("PC-One", "pc-oNE"));
    EXPECT_TRUE(SameHostName("", ""));
    // The longer name is tried on either side, so a comparison that stops at the end of one
    // particular argument would fail here.
    EXPECT_FALSE(SameHostName("pc-one", "pc-one2"));
    EXPECT_FALSE(SameHostName("pc-one2", "pc-one"));
    EXPECT_FALSE(SameHostName("pc-one", ""));
}

TEST(ZantheRules, WebAddressFromTheFourNumbersOnly)
{
    char addr[WEB_ADDRESS_BUFFER];
    FormatWebAddress(addr, agent_test::kServerIp);
    EXPECT_STREQ(addr, "http://192.168.77.101");
    FormatWebAddress(addr, 0xffffffffu);
    EXPECT_STREQ(addr, "http://255.255.255.255");
}

TEST(ZantheRules, VersionTexts)
{
    char v[VERSION_BUFFER];
    // MAKELONG takes the low word first, and the text shows the high word first: (0, 1) gives
    // "1.0" and (8, 2) gives "2.8".
    FormatVersion(v, MAKELONG(0, 1), MAKELONG(8, 2));
    EXPECT_STREQ(v, "v1.0.2.8");
    // The words are unsigned, so all bits set must read 65535 and not -1. This is also the longest
    // text the four numbers can give.
    FormatVersion(v, 0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_STREQ(v, "v65535.65535.65535.65535");

    _KOLU_SERVER s = agent_test::MakeServer(KOLU_DEV_PLUGED);
    FirmwareVersion(v, &s, 1);
    EXPECT_STREQ(v, "v2.1.0.7");
    std::memset(s.version, '9', sizeof s.version); // unterminated, longer than the field
    FirmwareVersion(v, &s, 1);
    EXPECT_EQ(std::string(v), "v" + std::string(48, '9'));
    // A server count of 0 gives the placeholder although the pointer still leads to a filled
    // record.
    FirmwareVersion(v, &s, 0);
    EXPECT_STREQ(v, "v_._._._");
    // The version field is still full of nines, so it is the device count that brings the
    // placeholder.
    s.deviceCount = 0;
    FirmwareVersion(v, &s, 1);
    EXPECT_STREQ(v, "v_._._._");

    // No such file, and a file without version information.
    FileVersion(v, "C:\\windows\\system32\\drivers\\no-such-driver.sys");
    EXPECT_STREQ(v, "v_._._._");
    FileVersion(v, "C:\\windows\\win.ini");
    EXPECT_STREQ(v, "v_._._._");
    FileVersion(v, "");
    EXPECT_STREQ(v, "v_._._._");
    // The product version, not the file version (2.7.1.8) of a file whose two differ.
    FileVersion(v, KOLU_ZPOKE_EXE);
    EXPECT_STREQ(v, "v3.1.4.15");
}

// Sequences of tray callback messages, each at its time (ms), and the number
// of menus they open. CLOSED: the open menu closes (as TrackPopupMenu
// returns); messages before it arrive while the menu is open (nested).
TEST(ZantheRules, OneClickOpensOneMenu)
{
    // No row uses 0 as a message, so it can mark the moment the menu closes.
    constexpr unsigned CLOSED = 0;
    struct Step {
        unsigned msg, at;
    };
    // In the rows 512 is a mouse move, 513 and 514 are left button down and up, 516 and 517 the
    // right button, 123 is WM_CONTEXTMENU. After a right click, 123 still belongs to that click
    // exactly CLICK_CONTEXTMENU_MS after the menu closed, and one millisecond later it opens a
    // second menu. In the wrap row the menu closes at 5, which is 21 ms after 0xfffffff0, so times
    // have to be compared by unsigned difference.
    struct Row {
        const char* what;
        std::vector<Step> steps;
        int menus;
    } rows[] = {
        {"right click, Windows", {{516, 0}, {517, 90}, {CLOSED, 3000}}, 1},
        {"right click, Wine", {{516, 0}, {517, 90}, {123, 91}, {CLOSED, 3000}}, 1},
        {"right click, Wine, the rest after the menu closed",
         {{516, 0}, {CLOSED, 3000}, {517, 3001}, {123, 3002}},
         1},
        {"right click, Wine, WM_CONTEXTMENU after the menu closed",
         {{516, 0}, {517, 90}, {CLOSED, 3000}, {123, 3000 + CLICK_CONTEXTMENU_MS}},
         1},
        {"right click with moves",
         {{512, 0}, {516, 5}, {512, 10}, {517, 90}, {512, 95}, {123, 96}, {CLOSED, 2000}},
         1},
        {"left click", {{513, 0}, {514, 90}, {CLOSED, 2000}}, 1},
        {"double click", {{513, 0}, {514, 90}, {515, 200}, {514, 290}, {CLOSED, 2000}}, 1},
        {"context-menu key", {{123, 0}, {CLOSED, 2000}}, 1},
        {"two right clicks, Wine",
         {{516, 0},
          {517, 90},
          {123, 91},
          {CLOSED, 2000},
          {516, 3000},
          {517, 3090},
          {123, 3091},
          {CLOSED, 5000}},
         2},
        {"left then key", {{513, 0}, {514, 90}, {CLOSED, 2000}, {123, 2500}, {CLOSED, 4000}}, 2},
        // The menu key long after a right click, only moves between.
        {"right click, later the key",
         {{516, 0},
          {517, 90},
          {CLOSED, 2000},
          {512, 2500},
          {123, 2001 + CLICK_CONTEXTMENU_MS},
          {CLOSED, 6000}},
         2},
        {"right click, the key a minute later",
         {{516, 0}, {CLOSED, 2000}, {517, 2001}, {123, 62000}, {CLOSED, 64000}},
         2},
        // Nothing opens while a menu is open.
        {"clicks and the key while the menu is open",
         {{513, 0}, {514, 90}, {516, 500}, {517, 590}, {513, 900}, {123, 1500}, {CLOSED, 9000}},
         1},
        {"moves and other buttons", {{512, 0}, {514, 5}, {517, 10}, {519, 15}, {520, 20}}, 0},
        // The tick count wraps.
        {"right click across the wrap, then the key",
         {{516, 0xfffffff0u}, {517, 0xfffffffau}, {CLOSED, 5}, {123, 5000}, {CLOSED, 7000}},
         2},
    };
    for (const Row& r : rows) {
        // A fresh state for each row, so no click of one sequence can swallow a message of the
        // next.
        TrayClickState s;
        int menus = 0;
        for (const Step& st : r.steps) {
            if (st.msg == CLOSED) {
                // Checks the row as well as the rule: a close makes sense just after a step that
                // opened a menu.
                EXPECT_TRUE(s.menuOpen) << r.what << " at " << st.at;
                TrayMenuClosed(s, st.at);
            } else {
                // The result counts as 0 or 1. When it is true the state also has to be marked
                // open, which the next CLOSED step relies on.
                menus += TrayClickOpensMenu(s, st.msg, st.at);
            }
        }
        EXPECT_EQ(menus, r.menus) << r.what;
        // A menu left open here would mean a step opened one that the row does not close.
        EXPECT_FALSE(s.menuOpen) << r.what;
    }
    // The button-down messages count as menu messages and the button-up ones do not, so a plain
    // click has one message that can open a menu.
    EXPECT_TRUE(IsTrayMenuMessage(123) && IsTrayMenuMessage(513) && IsTrayMenuMessage(516));
    EXPECT_FALSE(IsTrayMenuMessage(514) || IsTrayMenuMessage(517) || IsTrayMenuMessage(512));
}

} // namespace
