"""The tray agent on a Wine desktop: from start-up to Connected, the tray
menu worked with real clicks, About, a second copy, Disconnect, another
computer holding the device, a failed throughput test, sleep and wake-up,
and Exit."""
import shutil
import signal
import time

import pytest

import winedesk
from agentlab import (ARMED, DELAY_TICK, DEV, DEV_HWID, DIALOG_CAPTION, EVALUATION, IDM_ABOUT,
                      IDM_CONNECT, PBT_APMRESUMESUSPEND, PBT_APMSUSPEND, SCAN_TICK, STORAGE_DEVICES, TICK,
                      Agent, need_agent)
from conftest import SERVER1, sim_config

SERVER_VERSION = "2.4.1"  # sim_config()'s version: the firmware field


@pytest.fixture
def agent_lab(request, make_lab):
    need_agent()

    def make(pcs=1, bitrate=0, servers=None):
        servers = servers or [sim_config(devices=STORAGE_DEVICES)]
        lab = make_lab(pcs=pcs, servers=servers, desktops=1)
        return lab, Agent(lab, lab.pc(1), winedesk.setting_ini([DEV_HWID], bitrate=bitrate), request.node.name)
    return make


def one_menu(agent, button):
    """A real click on the tray icon: exactly one menu opens (Wine delivers
    button down, button up and WM_CONTEXTMENU for one right click). Returns
    the menu window and its items' boxes."""
    agent.desk.click(*agent.icon.centre, button=button)
    menus = agent.desk.wait(agent.desk.menus, 15, "the tray menu")
    agent.desk.move(300, 300)  # off the icon and the menu: nothing highlighted, no tooltip
    shot = agent.screenshot("menu", clear=True)
    # A second menu would open at once, over the first: none has.
    assert len(agent.desk.menus()) == 1, agent.desk.menus()
    return menus[0], winedesk.menu_items(shot, menus[0])


def balloons(agent):
    return [w for w in agent.desk.tooltips() if w.style & winedesk.TTS_BALLOON]


def about(agent):
    shown = agent.desk.wait(lambda: [d for d in agent.desk.dialogs(DIALOG_CAPTION)
                                     if d.window.visible and 1003 in d.controls], 15, "the About dialog")
    return shown[0]


def test_start_connect_menu_about_second_copy_occupied_and_exit(agent_lab):
    # The server does not answer scans at first: the agent starts with No
    # device found and scans every 5 s.
    lab, agent = agent_lab(pcs=2, servers=[sim_config(devices=STORAGE_DEVICES, faults=["silent_discovery"])])
    sim, pc2 = lab.srv(), lab.pc(2)
    agent.start()
    first = agent.wait_trace(EVALUATION, 30)
    assert agent.traces()[first] == "==== OnKOLUNotify ==== 0\n"
    # The start-up balloon (tip1) shows until the first 5-second tick
    # re-creates the icon without it, well before the balloon's own end
    # (the shell shows one for 10 s at least).
    shown = agent.desk.wait(lambda: balloons(agent), 15, "the start-up balloon")
    assert [b.title for b in shown] == [agent.texts["tip1"]], shown
    assert agent.count(TICK) == 0
    agent.wait_trace(TICK, 15)
    agent.desk.wait(lambda: not balloons(agent), 3, "the start-up balloon gone at the first tick")
    agent.find_icon()
    agent.wait_display("t2", 20)
    grey, bar = agent.icon_image("no-device")
    assert grey.differing(bar) > 20, "the tray icon's area is empty"
    agent.scans_every_5_s(first)

    # Found: Disconnected and the delayed import armed once; Connected once
    # the import is done and the device is in the PC's hub.
    mark = agent.mark()
    sim.command("fault silent_discovery off")
    armed = agent.wait_trace(ARMED, 30, start=mark)
    tip = agent.tooltip()
    if not any(t.startswith("Device hostname = ") for t in agent.traces()[armed:]):
        # No evaluation has seen the device held yet: Disconnected throughout the read.
        assert tip == agent.status("t3"), tip
    agent.wait_device(sim, imported=True)
    agent.wait_display("t5", 20)
    assert agent.count(ARMED, mark) == 1
    agent.check_device_works()
    blue, bar = agent.icon_image("connected")
    assert blue.differing(bar) > 20
    assert winedesk.pixel_difference(grey, blue) > 0.1, "grey and blue icons look alike"
    assert winedesk.blueness(blue, bar) > winedesk.blueness(grey, bar) + 20

    # The menu by a real right click: Orvane >, Options >, About, Exit.
    menu, items = one_menu(agent, 3)
    assert len(items) == 4, items
    agent.desk.click(*items[2].centre)
    box = about(agent)
    agent.screenshot("about")
    assert agent.desk.menus() == []  # no second menu waiting behind the first
    texts = {i: c.text for i, c in box.controls.items()}
    assert texts[1003] == "v1.0.2.8"
    assert texts[1002] == "v1.0.0.12"  # softhub.sys installed as drivers\orvane.sys
    assert texts[1001] == "v" + SERVER_VERSION
    assert (texts[1009], texts[1010], texts[1011]) == (agent.texts["msg4"], agent.texts["msg5"],
                                                      agent.texts["msg6"])
    # OK hides it; shown again, it reads the driver file anew: with another
    # file in its place, that file's product version (not its file version).
    agent.desk.click(*box.controls[1].rect.centre)
    agent.desk.wait(lambda: not [d for d in agent.desk.dialogs(DIALOG_CAPTION) if d.window.visible], 15,
                    "the About dialog hidden")
    driver = lab.workdir / ("wine-" + agent.host.ns) / "prefix-0/drive_c/windows/system32/drivers/orvane.sys"
    kept = driver.with_name("orvane.sys.kept")
    driver.rename(kept)
    try:
        shutil.copyfile(agent.desk.zpoke, driver)
        agent.desk.command(IDM_ABOUT)
        agent.desk.wait(lambda: about(agent).controls[1002].text == "v3.1.4.15", 15, "the other driver version")
    finally:
        driver.unlink(missing_ok=True)
        kept.rename(driver)
    agent.desk.click(*about(agent).controls[1].rect.centre)

    # A second copy shows the already-running dialog and ends on OK.
    second = agent.start()
    dlg = agent.desk.wait(lambda: [d for d in agent.desk.dialogs(DIALOG_CAPTION)
                                   if d.window.visible and 1004 in d.controls], 30, "the already-running dialog")[0]
    assert len(agent.desk.tray_icons(agent.screenshot("already-running"))) == 1  # no second icon
    assert dlg.controls[1004].text == agent.texts["msg1"]
    agent.desk.click(*dlg.controls[1].rect.centre)
    assert second.wait(30) == 0, second.transcript()
    assert not any(EVALUATION.search(t) for t in agent.traces(second)), "the second copy evaluated"
    assert agent.proc.rc is None

    # Disconnect from the device submenu, by real clicks: released, and not
    # imported again (no scan, no import).
    menu, items = one_menu(agent, 3)
    agent.desk.move(*items[0].centre)  # the device submenu opens beside it
    sub = agent.desk.wait(lambda: [m for m in agent.desk.menus() if m.hwnd != menu.hwnd], 15,
                          "the device submenu")[0]
    agent.desk.move(sub.rect.left + 5, items[0].centre[1])  # into the submenu, level with "Orvane"
    sub_items = winedesk.menu_items(agent.screenshot("device-menu", clear=True), sub)
    assert len(sub_items) == 2, sub_items  # Disconnect, Settings...
    mark = agent.mark()
    agent.desk.click(*sub_items[0].centre)
    agent.wait_device(sim, imported=False)
    agent.wait_trace(EVALUATION, 15, start=mark)
    agent.wait_trace(TICK, 15, start=agent.wait_trace(EVALUATION, 15, start=mark) + 1)
    agent.wait_display("t3", 20)
    assert agent.count(ARMED, mark) == 0 and agent.count(SCAN_TICK, mark) == 0
    assert sim.device_line(DEV).split()[4] == "pluged"

    # Another computer takes it: with auto-connect off the display stays
    # Disconnected; Connect shows Occupied by that computer.
    holder = pc2.start("import", SERVER1, DEV, "--wait", 30)
    holder.wait_line(r"^imported 192\.168\.77\.101 01020304 holder %s$" % pc2.name, 40)
    mark = agent.mark()
    agent.wait_trace(EVALUATION, 15)
    assert agent.tooltip() == agent.status("t3")
    agent.desk.command(IDM_CONNECT)
    agent.wait_display("t4", 20, holder=pc2.name)
    assert "Device hostname = %s\n" % pc2.name in agent.traces()[mark:]
    assert agent.count(ARMED, mark) == 0

    # It lets go: the agent takes it.
    holder.signal(signal.SIGINT)
    assert holder.wait(30) == 0, holder.transcript()
    agent.wait_device(sim, imported=True)
    agent.wait_display("t5", 20)

    # Exit from the menu by real clicks: released, and the process ends
    # about 3 s after the icon went.
    menu, items = one_menu(agent, 1)
    assert len(items) == 4, items
    clicked = time.monotonic()
    agent.desk.click(*items[3].centre)
    agent.desk.wait(lambda: agent.desk.windows(winedesk.MAIN_CLASS) == [], 15, "the main window gone")
    gone = time.monotonic()
    # Released by the Exit command itself, not by closing the library,
    # which comes 3 s later, just before the process ends.
    agent.wait_device(sim, imported=False, timeout=15)
    assert agent.proc.rc is None, "the device was released only as the agent ended"
    assert agent.proc.wait(30) == 0, agent.proc.transcript()
    assert 2.5 <= agent.proc.ended - clicked and agent.proc.ended - gone <= 15, (clicked, gone, agent.proc.ended)


def test_poor_signal_then_sleep_and_wake_up(agent_lab):
    # A threshold far above what the server gives: the test fails, Poor
    # wireless signals, no import, and the test is tried again.
    lab, agent = agent_lab(bitrate=2**31 - 1)
    sim = lab.srv()
    agent.start()
    agent.find_icon()
    first = agent.wait_trace(ARMED, 30)
    agent.wait_trace(DELAY_TICK, 15, start=first)
    agent.wait_display("t6", 20)
    again = agent.wait_trace(ARMED, 30, start=first + 1)
    rates = [t for t in agent.traces() if t.startswith("Start to Delay Import ============ g_bit_rate = ")]
    assert rates and all(t.endswith("= %d\n" % (2**31 - 1)) for t in rates), rates
    assert sim.device_line(DEV).split()[4] == "pluged"
    assert agent.tooltip() == agent.status("t6")  # a free device does not turn it into Disconnected

    # The threshold is read at each arming: 0 connects without a test.
    (agent.dir / "Setting.ini").write_bytes(winedesk.setting_ini([DEV_HWID], bitrate=0).encode())
    agent.wait_device(sim, imported=True, timeout=60)
    agent.wait_display("t5", 20)
    assert agent.count(ARMED, again) >= 1

    # Sleep releases the device; wake-up takes it again.
    mark = agent.mark()
    agent.desk.power(PBT_APMSUSPEND)
    agent.wait_device(sim, imported=False)
    agent.desk.power(PBT_APMRESUMESUSPEND)
    agent.wait_device(sim, imported=True)
    agent.wait_display("t5", 20)
    assert agent.count(ARMED, mark) == 1
    agent.check_device_works()
