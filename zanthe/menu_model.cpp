/*
 * Turns a MenuInputs into a tree of menu items and decides which tray messages may open a menu.
 * Neither part calls the system: state and time come in as arguments, and the caller makes the
 * real menus. A TrayClickOpensMenu that returns true must be followed by TrayMenuClosed, or no
 * further menu opens.
 */
#include "zanthe/menu_model.h"

#include "zanthe/agent_ids.h"
#include "zanthe/state_rules.h"
#include "zanthe/texts.h"

namespace {

MenuItem Cmd(unsigned id, TextId caption, bool grey = false, bool check = false)
{
    MenuItem m;
    m.kind = MenuItem::Command;
    m.id = id;
    m.caption = Text(caption);
    m.grey = grey;
    m.check = check;
    return m;
}

MenuItem Separator()
{
    MenuItem m;
    m.kind = MenuItem::Separator;
    return m;
}

MenuItem Popup(std::string caption, std::vector<MenuItem> items)
{
    MenuItem m;
    m.kind = MenuItem::Popup;
    m.caption = std::move(caption);
    m.items = std::move(items);
    return m;
}

constexpr unsigned WM_MOUSEMOVE_MSG = 512;

} // namespace

std::vector<MenuItem> MainMenuModel(const MenuInputs& in)
{
    std::vector<MenuItem> main;
    if (in.deviceFound) {
        std::vector<MenuItem> device;
        // Only one of the two commands is offered; Connect stays visible but grey while the signal
        // is poor or the device is occupied.
        if (in.connected)
            device.push_back(Cmd(IDM_DISCONNECT, M2));
        else
            device.push_back(
                Cmd(IDM_CONNECT, M1, in.menuState == MENU_POOR_SIGNAL || in.menuState == MENU_OCCUPIED));
        device.push_back(Cmd(IDM_SETTINGS, M7));
        main.push_back(Popup(in.deviceMenu, std::move(device)));
        main.push_back(Separator());
    }
    std::vector<MenuItem> language;
    for (std::size_t i = 0; i < in.languages.size(); ++i) {
        MenuItem m;
        // The index becomes the command number, so the order must match the language table: entry
        // 2 is 40009. The kind is left at its default, Command.
        m.id = IDM_LANG_FIRST + unsigned(i);
        m.caption = in.languages[i];
        m.check = int(i) == in.curLang;
        language.push_back(std::move(m));
    }
    std::vector<MenuItem> option;
    option.push_back(Popup(Text(M5), std::move(language)));
    option.push_back(Cmd(IDM_START_WIN, M6, false, in.startWin));
    if (in.showReceivers) {
        std::vector<MenuItem> receiver;
        for (std::size_t i = 0; i < in.receivers.size(); ++i) {
            MenuItem m;
            m.id = IDM_RECEIVER_FIRST + unsigned(i);
            m.caption = in.receivers[i].caption;
            m.check = in.receivers[i].check;
            receiver.push_back(std::move(m));
        }
        // The list is empty when a remembered receiver is absent and no server is found; the
        // command to forget it then stands alone, without a separator.
        if (!receiver.empty())
            receiver.push_back(Separator());
        receiver.push_back(Cmd(IDM_RECEIVER_ANY, M10, false, in.anyReceiver));
        option.push_back(Popup(Text(M9), std::move(receiver)));
    }
    main.push_back(Popup(Text(M8), std::move(option)));
    main.push_back(Cmd(IDM_ABOUT, M4));
    main.push_back(Separator());
    main.push_back(Cmd(IDM_EXIT, M3));
    return main;
}

bool IsTrayMenuMessage(unsigned msg)
{
    return msg == TRAY_CONTEXTMENU || msg == TRAY_LBUTTONDOWN || msg == TRAY_RBUTTONDOWN;
}

bool TrayClickOpensMenu(TrayClickState& s, unsigned msg, unsigned now)
{
    // Leaves the state untouched, so moves between a button-up and its WM_CONTEXTMENU do not part
    // the two.
    if (msg == WM_MOUSEMOVE_MSG)
        return false;
    unsigned before = s.last;
    // Unsigned subtraction survives the wrap of the tick count: from 0xFFFFFF00 to 0x100 is 512
    // ms.
    unsigned since = now - s.lastAt;
    // Recorded even while a menu is open, since the button-up of the opening click may arrive
    // then.
    s.last = msg;
    s.lastAt = now;
    if (s.menuOpen || !IsTrayMenuMessage(msg))
        return false;
    // Right button down at 1000 opens, up at 1080 is recorded, the menu closes at 5000. A
    // WM_CONTEXTMENU at 5010 is 10 ms after that and refused; one at 6500 opens.
    if (msg == TRAY_CONTEXTMENU && before == TRAY_RBUTTONUP && since <= CLICK_CONTEXTMENU_MS)
        return false;
    s.menuOpen = true;
    return true;
}

void TrayMenuClosed(TrayClickState& s, unsigned now)
{
    s.menuOpen = false;
    // Only the time moves; the last message stays, so a recorded button-up still counts.
    s.lastAt = now;
}
