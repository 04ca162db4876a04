"""The agent stays with the user's own receiver: two servers with the same
accepted device on one network, the second one (a rogue, or a neighbour's
kit) answering discovery first because the first is told to answer late.
Nothing remembered: the first answer wins, as it always did; remembered:
the agent imports only from its own receiver, wherever it stands in the
list, also while it is away; the Receiver submenu chooses and forgets by
real clicks; two PCs with two kits each keep their own. Each server's log
shows which hosts asked it for a device."""
import re

import pytest

import winedesk
from agentlab import DEV, DEV_HWID, DEV_USB, STORAGE_DEVICES, Agent, need_agent
from conftest import sim_config

IDM_EXIT = 40003
# The user's receiver answers discovery this long after the other server:
# inside the scan's one quiet second, so both are found, the other first.
LATE_MS = 400
OWN = dict(name="TVRX-lab-1", hwid="020000a1b2c3")
OTHER = dict(name="TVRX-lab-2", hwid="020000d4e5f6")
REG_KEY = r"HKCU\Software\Malvex\MalvexTV"


def kit(who, late=False):
    return sim_config(name=who["name"], hwid=who["hwid"], devices=STORAGE_DEVICES,
                      extra=["discovery_delay_ms %d" % LATE_MS] if late else [])


def remember(host, who):
    """Stores a receiver as the agent does (before the agent starts)."""
    for argv in (["/v", "receiver_hwid", "/t", "REG_BINARY", "/d", who["hwid"]],
                 ["/v", "receiver_name", "/t", "REG_SZ", "/d", who["name"]]):
        rc, out = host.call(["wine", "reg", "add", REG_KEY] + argv + ["/f"])
        assert rc == 0, out


def remembered(host):
    """(hwID, name) stored under the agent's key, None when nothing is."""
    values = {}
    for name in ("receiver_hwid", "receiver_name"):
        rc, out = host.call(["wine", "reg", "query", REG_KEY, "/v", name])
        m = [re.match(r"^\s*%s\s+REG_\w+\s+(.*)$" % name, line, re.I) for line in out] if rc == 0 else []
        values[name] = next((x.group(1).strip() for x in m if x), None)
    if values["receiver_hwid"] is None and values["receiver_name"] is None:
        return None
    return (values["receiver_hwid"] or "").lower(), values["receiver_name"]


def requests_from(sim, host, since):
    """Import requests that reached sim from host after log offset since."""
    text = sim.logpath.read_text(errors="replace")[since:]
    return re.findall(r"import request for \w+ by %s$" % re.escape(host.name), text, re.M)


def log_mark(sim):
    return len(sim.logpath.read_text(errors="replace"))


def holds(agent, own, other, timeout=60):
    """Waits until own's device is imported by the agent's host and in its
    hub, and other's is not held by that host."""
    def state():
        mine = own.device_line(DEV)
        theirs = other.device_line(DEV)
        return (mine.endswith(" imported " + agent.host.name) and not theirs.endswith(" " + agent.host.name)
                and DEV_USB in agent.hub_devices())
    agent.desk.wait(state, timeout, "the device of %s held by %s" % (own.ns, agent.host.name), interval=0.5)


def start(lab, host, tag):
    agent = Agent(lab, host, winedesk.setting_ini([DEV_HWID]), tag)
    agent.start()
    agent.find_icon()
    return agent


def stop(agent):
    """Exit, as the menu's Exit does; waits for the process to end."""
    agent.desk.command(IDM_EXIT)
    assert agent.proc.wait(30) == 0, agent.proc.transcript()[-3000:]


@pytest.fixture(scope="module")
def kits(make_module_lab):
    need_agent()
    lab = make_module_lab(servers=[kit(OWN, late=True), kit(OTHER)], desktops=1)
    return lab, lab.srv(1), lab.srv(2), {}  # the last: what one test leaves to the next


def submenu(agent, known, item):
    """Hovers over a menu item that opens a submenu; returns the new menu
    window and its items (boxes, from a screenshot)."""
    agent.desk.move(*item.centre)
    # The submenu stands beside its item; another one that an earlier hover
    # opened (Language, passing over it) stands beside its own item.
    y = item.centre[1]
    sub = agent.desk.wait(lambda: [m for m in agent.desk.menus()
                                   if m.hwnd not in known and m.rect.top <= y <= m.rect.bottom], 15, "a submenu")[0]
    y = min(max(item.centre[1], sub.rect.top + 5), sub.rect.bottom - 5)
    agent.desk.move(sub.rect.left + 5, y)  # into the submenu: it stays open
    return sub, winedesk.menu_items(agent.screenshot("submenu", clear=True), sub)


def receiver_menu(agent):
    """Opens Option > Receiver by real clicks and hovers; returns the items
    of the Receiver submenu (servers in list order, then Any receiver)."""
    agent.desk.click(*agent.icon.centre, button=3)
    main = agent.desk.wait(agent.desk.menus, 15, "the tray menu")[0]
    agent.desk.move(300, 300)
    items = winedesk.menu_items(agent.screenshot("menu", clear=True), main)
    assert len(items) == 4, items  # Orvane >, Option >, About, Exit
    option, option_items = submenu(agent, {main.hwnd}, items[1])
    assert len(option_items) == 3, option_items  # Language >, Start with Windows, Receiver >
    _, receiver_items = submenu(agent, {main.hwnd, option.hwnd}, option_items[2])
    return receiver_items


def test_nothing_remembered_takes_the_first_server(kits):
    lab, own, other, _ = kits
    pc = lab.pc(1)
    assert remembered(pc) is None
    mark = log_mark(other)
    agent = start(lab, pc, "trust-first")
    # The other kit answered first: as ever, its device is taken...
    holds(agent, other, own)
    agent.wait_display("t5", 20)
    # (the server's log names the agent's request: the check the tests below
    # make on it can see one)
    assert requests_from(other, pc, mark), other.logpath.read_text(errors="replace")[mark:]
    assert not any(t.startswith("Receiver ") for t in agent.traces()), agent.traces()
    # ...and after that first Connected it is the one remembered.
    agent.desk.wait(lambda: remembered(pc) == (OTHER["hwid"], OTHER["name"]), 15, "the receiver stored")
    stop(agent)


def running(kits):
    """The agent that the test before left running."""
    agent = kits[3].get("agent")
    if agent is None or agent.proc.rc is not None:
        pytest.fail("the agent of the test before is not running")
    return agent


def test_remembered_receiver_is_kept_though_another_answers_first(kits):
    lab, own, other, shared = kits
    pc = lab.pc(1)
    remember(pc, OWN)
    shared["mark"] = mark = log_mark(other)
    agent = shared["agent"] = start(lab, pc, "trust-remembered")
    holds(agent, own, other)
    agent.wait_display("t5", 20)
    traces = agent.traces()
    assert "Remembered receiver TVRX-lab-1 (hwID 020000a1b2c3)\n" in traces
    assert "Receiver TVRX-lab-1 is server 1 of 2\n" in traces  # the other kit stands first
    assert requests_from(other, pc, mark) == []
    agent.check_device_works()


def test_remembered_receiver_away_and_back(kits):
    lab, own, other, shared = kits
    pc = lab.pc(1)
    agent = running(kits)
    # Switched off: No device found, scanning, the other kit left alone.
    own.stop()
    try:
        agent.wait_display("t2", 60)
        agent.wait_trace(re.compile(r"^Receiver TVRX-lab-1 not among 1 server\(s\)\n$"), 30)
        agent.scans_every_5_s(agent.mark())
        assert other.device_line(DEV).split()[4] == "pluged"
        assert DEV_USB not in agent.hub_devices()
    finally:
        own.restart()
    # Back: connected again, with no user action.
    holds(agent, own, other, timeout=90)
    agent.wait_display("t5", 20)
    assert requests_from(other, pc, shared["mark"]) == []


def test_choosing_and_forgetting_in_the_receiver_submenu(kits):
    lab, own, other, _ = kits
    pc = lab.pc(1)
    agent = running(kits)
    agent.wait_display("t5", 20)

    items = receiver_menu(agent)
    assert len(items) == 3, items  # the other kit, the own one, Any receiver
    agent.desk.click(*items[0].centre)
    # The own kit's device is let go, the chosen one's taken.
    holds(agent, other, own)
    agent.wait_display("t5", 20)
    assert own.device_line(DEV).split()[4] == "pluged"
    assert remembered(pc) == (OTHER["hwid"], OTHER["name"])
    assert "Receiver TVRX-lab-2 (hwID 020000d4e5f6) chosen\n" in agent.traces()

    # Any receiver: forgotten. The other kit is the first server, so its
    # device stays.
    items = receiver_menu(agent)
    assert len(items) == 3, items
    agent.desk.click(*items[2].centre)
    agent.wait_trace("Receiver forgotten\n", 15)
    assert remembered(pc) is None
    holds(agent, other, own)
    agent.wait_display("t5", 20)
    stop(agent)


def test_two_pcs_two_kits_each_keeps_its_own(make_lab):
    need_agent()
    lab = make_lab(pcs=2, servers=[kit(OWN, late=True), kit(OTHER)], desktops=2)
    kit1, kit2 = lab.srv(1), lab.srv(2)
    pc1, pc2 = lab.pc(1), lab.pc(2)
    remember(pc1, OWN)
    remember(pc2, OTHER)
    marks = (log_mark(kit1), log_mark(kit2))
    # First one after the other (each holds its own before the next starts),
    # then the other order with both starting at once.
    for order, one_by_one in (((pc1, pc2), True), ((pc2, pc1), False)):
        agents = {}
        for pc in order:
            agents[pc.ns] = start(lab, pc, "trust-two-%s-%s" % (order[0].ns[-3:], pc.ns[-3:]))
            if one_by_one:
                mine, theirs = (kit1, kit2) if pc is pc1 else (kit2, kit1)
                holds(agents[pc.ns], mine, theirs)
        holds(agents[pc1.ns], kit1, kit2)
        holds(agents[pc2.ns], kit2, kit1)
        for pc in order:
            stop(agents[pc.ns])
    assert requests_from(kit2, pc1, marks[1]) == []
    assert requests_from(kit1, pc2, marks[0]) == []
