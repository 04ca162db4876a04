"""Soak of the tray agent under Wine: the agent recovers, cycle after cycle,
from the control channel closed, the device unplugged and plugged again, a
server restart, the server gone and back, the PC's link down and up, and
sleep and wake-up; its menu is opened and closed by real clicks (in every
cycle) and its language switched. Every cycle ends Connected, and there:

- the test hub holds exactly the imported device, up, and the server lists
  only that device as held, by this PC, and one control channel (no ghost);
- the agent's figures are taken from outside it: threads, kernel handles
  and GDI objects (zpoke probe), its windows, and its private memory (the Wine
  process's anonymous resident pages: Wine reports no private bytes); and
  the same of the driver host processes that run softhub.sys;
- the delays the agent and library keep were kept: the delayed import 3 s
  after the device is free, scans every 5 s while no server is known, a
  silent server's channel closed after about 12 s (generous bounds).

After a warm-up every figure must stay flat within its bound (BOUNDS).

Short form (the test command): SHORT_CYCLES cycles. Long form:
KOLU_SOAK_CYCLES=N or KOLU_SOAK_SECONDS=S (whichever is given; cycles
run whole), KOLU_SOAK_REPORT=FILE gets the table of figures per block of
cycles as plain text (also printed)."""
import os
import re
from collections import Counter
import statistics
import subprocess
import time

import pytest

import winedesk
from agentlab import (ARMED, DELAY_TICK, DEV, DEV_HWID, DEV_USB, PBT_APMRESUMESUSPEND, PBT_APMSUSPEND,
                      SCAN_TICK, SOFTHUB_HOST, STORAGE_DEVICES, DIST, Agent, need_agent)
from conftest import sim_config

# A warm-up of one cycle of each kind, then eight compared: a leak of one
# object a cycle moves the median of the last three five cycles after that
# of the first three, past every noise bound below.
SHORT_CYCLES = 16
CYCLES = int(os.environ.get("KOLU_SOAK_CYCLES", "0") or 0)
SECONDS = float(os.environ.get("KOLU_SOAK_SECONDS", "0") or 0)
REPORT = os.environ.get("KOLU_SOAK_REPORT", "")
LONG = bool(CYCLES or SECONDS)

# Cycles before the figures count: the first of each kind loads what the
# agent and Wine keep for good (code pages, the menu's and the second
# language's resources, the tunnel's first buffers).
# A short warm-up (two cycles) was not enough on a two-core machine: the
# first channel close, unplug, restart and server loss each still added
# their threads' and events' handles for good (74 -> 79), after which the
# figures were flat.
WARMUP = 8
BLOCK = 20 if LONG else 2  # cycles per row of the table

# Growth allowed from the warm-up's end to the run's end: a noise part
# (measured: the spread of each figure over a steady run of this test) and
# a part per 100 cycles that is far below one lost object per cycle. A
# leak of one handle, thread or window per cycle, or of 64 KiB per cycle,
# breaks them within a short run. Compared: the median of the first and of
# the last COMPARE figures after the warm-up, so that a single noisy sample
# does not decide.
COMPARE = 3 if not LONG else 10
# Measured (60 and 24 cycles, 2027-01-04): after the warm-up threads 6,
# windows 13 and GDI objects 104 throughout, handles 78 then 79 from cycle
# 17 on, private memory 18252 then 18264 KiB, the driver hosts 17 threads,
# 120 handles and 22272-22276 KiB; the short form's first cycles still add
# up to 2 handles and 40 KiB (the first restart, the first link drop).
BOUNDS = {  # figure: (noise, per 100 cycles)
    "threads": (1, 0),
    "handles": (3, 1),
    "windows": (0, 0),
    "gdi": (3, 1),
    "private_kib": (256, 64),
    "hub_threads": (1, 0),
    "hub_handles": (3, 1),
    "hub_kib": (256, 64),
}
FIGURES = ("threads", "handles", "windows", "gdi", "private_kib", "hub_threads", "hub_handles", "hub_kib")
SHOWN = ("shell_handles", "shell_gdi", "shell_windows")

# Delays kept by the agent and the library, with generous bounds.
DELAY_IMPORT_S = (2.0, 8.0)  # armed to the delayed-import tick (3 s)
# Link down to "no server": the keep-alive closes a silent channel about 12 s
# after its last frame (its 1 s tick adds up to 1 s), and while the link was
# up a frame came at least every 3 s: 8-13 s (measured: 8.8-9.0 s).
SILENT_CLOSE_S = (6.0, 20.0)
RECONNECT_MAX_S = 45.0  # restored or freed to Connected again
# The server's end of a channel that the PC closed while its link was down,
# from the link up until TCP's resent close reaches the server.
STALE_CHANNEL_MAX_S = 60.0


class Cycle:
    """One cycle's events, shown when it fails."""

    def __init__(self, n, kind):
        self.n, self.kind, self.t0 = n, kind, time.monotonic()
        self.events = []
        self.timings = {}

    def event(self, what):
        self.events.append((time.monotonic() - self.t0, what))

    def text(self):
        return "cycle %d (%s):\n%s" % (self.n, self.kind,
                                       "\n".join("  %6.2f s %s" % (t, w) for t, w in self.events))


class Soak:
    def __init__(self, lab, agent):
        self.lab, self.agent = lab, agent
        self.sim = lab.srv()
        self.host = agent.host
        self.de = winedesk.lang_texts(DIST, "de")
        self.rows = []  # per cycle: dict of figures and timings
        # The server's end of the control channel from before the PC's link
        # went down: the PC closed its end while the link was down, and the
        # close reaches the server only when TCP resends it over the link
        # that is up again (seen: 9 s after). Peer address -> when it must
        # be gone at the latest.
        self.stale = {}
        self.channel = None

    # --- checks at the steady state ---

    def hub_lines(self):
        rc, out = self.host.call(["wine", SOFTHUB_HOST, "list"], 60)
        assert rc == 0, "softhub-host list: %s %s" % (rc, out)
        return [line for line in out if line.strip()]

    def no_ghost(self, cycle):
        """The hub holds exactly one device, up, and it is the one the
        server lists as imported by this PC; the server lists no other
        device as held (by anyone: this PC is the only host) and one control
        channel, from this PC (a second would be a channel the library lost
        track of)."""
        hub = self.hub_lines()
        status = self.sim.command("status")
        cycle.event("hub: %s" % hub)
        cycle.event("server: %s" % [s for s in status if s.startswith(("device ", "client "))])
        held = [(f[1], f[4], f[5:]) for f in (line.split() for line in status if line.startswith("device "))
                if f[4] != "pluged" and f[4] != "unpluged"]
        assert held == [(DEV, "imported", [self.host.name])], "the server lists as held: %s\n%s" % (
            held, cycle.text())
        clients = {f[2] for f in (line.split() for line in status if line.startswith("client "))}
        now = time.monotonic()
        for peer, deadline in list(self.stale.items()):
            if peer not in clients:
                del self.stale[peer]
            else:
                assert now <= deadline, "the control channel from %s from before the link went down is still " \
                    "open on the server\n%s" % (peer, cycle.text())
        current = sorted(clients - set(self.stale))
        assert len(current) == 1 and current[0].startswith(self.host.address + ":"), \
            "the server's control channels: %s\n%s" % (sorted(clients), cycle.text())
        self.channel = current[0]
        up = [m.group(1) for m in (re.search(r" state=2/\d+ ([0-9a-f]{4}:[0-9a-f]{4}) ", x) for x in hub) if m]
        assert len(hub) == 1 and up == [DEV_USB], "ghost in the hub: %s\n%s" % (hub, cycle.text())
        return len(hub)

    def hub_emptied(self, cycle, why):
        """With no tunnel the hub lets go of every device (none left
        behind in any state)."""
        self.agent.desk.wait(lambda: not self.hub_lines(), 30, "the hub empty (%s)" % why)
        cycle.event("hub empty")

    def figures(self, cycle):
        rc, out = self.agent.desk._zpoke("probe")
        m = re.match(r"^probe pid (\d+) threads (-?\d+) handles (-?\d+) private_bytes (-?\d+) gdi (-?\d+) "
                     r"user (-?\d+) windows (-?\d+)$", out[0] if out else "")
        assert m and int(m.group(5)) > 0, "zpoke probe: %s" % out
        f = {"threads": int(m.group(2)), "handles": int(m.group(3)), "windows": int(m.group(7)),
             "gdi": int(m.group(5)), "user": int(m.group(6)), "private_bytes": int(m.group(4))}
        rc, status = self.host.call(["cat", "/proc/%d/status" % self.agent.proc.pid])
        anon = [int(x.split()[1]) for x in status if x.startswith("RssAnon:")]
        assert rc == 0 and anon, "no memory figures of the agent: %s" % status
        f["private_kib"] = anon[0]
        # The test hub's driver runs in Wine's driver host processes: what it
        # keeps shows there.
        _, out = self.agent.desk._zpoke("probe", "winedevice.exe")
        hosts = [re.match(r"^probe pid \d+ threads (\d+) handles (-?\d+) ", x) for x in out]
        assert hosts and all(hosts), "zpoke probe winedevice.exe: %s" % out
        f["hub_threads"] = sum(int(m.group(1)) for m in hosts)
        f["hub_handles"] = sum(int(m.group(2)) for m in hosts)
        rc, pids = self.host.call(["pgrep", "-f", "winedevice"])
        kib = 0
        for pid in pids:
            rc, status = self.host.call(["cat", "/proc/%s/status" % pid.strip()])
            kib += sum(int(x.split()[1]) for x in status if x.startswith("RssAnon:"))
        assert len(pids) == len(hosts) and kib > 0, "driver hosts: %s, %s" % (pids, out)
        f["hub_kib"] = kib
        # The desktop's shell (taskbar and tray) is Wine's explorer.exe. Shown,
        # not bounded: Wine 8's tray keeps a tooltip window (and its GDI
        # objects) of every icon that is removed and added again, as the
        # agent does after each display change.
        _, out = self.agent.desk._zpoke("probe", "explorer.exe")
        m = re.match(r"^probe pid (\d+) threads (\d+) handles (-?\d+) private_bytes -?\d+ gdi (-?\d+) user -?\d+ "
                     r"windows (-?\d+)$", out[0] if out else "")
        assert len(out) == 1 and m, "zpoke probe explorer.exe: %s" % out
        f["shell_handles"], f["shell_gdi"], f["shell_windows"] = int(m.group(3)), int(m.group(4)), int(m.group(5))
        cycle.event("figures %s" % f)
        return f

    def handle_kinds(self):
        """The agent's handles counted by type and name."""
        _, out = self.agent.desk._zpoke("handles")
        return Counter(line.split(" ", 2)[2] for line in out if line.startswith("handle "))

    def steady(self, cycle):
        """Connected, and the device works through the tunnel."""
        self.agent.wait_device(self.sim, imported=True, timeout=RECONNECT_MAX_S)
        self.agent.wait_display("t5", 20)
        self.agent.check_device_works()
        cycle.event("connected")

    # --- the delays ---

    def delayed_import(self, cycle, mark):
        """The import armed once the device was seen free, the tick 3 s later."""
        armed = self.agent.wait_trace(ARMED, RECONNECT_MAX_S, start=mark)
        tick = self.agent.wait_trace(DELAY_TICK, 15, start=armed + 1)
        times = self.agent.trace_times()
        dt = times[tick] - times[armed]
        cycle.event("delayed import after %.2f s" % dt)
        assert DELAY_IMPORT_S[0] <= dt <= DELAY_IMPORT_S[1], "delayed import after %.2f s\n%s" % (dt, cycle.text())
        cycle.timings["delay_import_s"] = dt

    def reconnect(self, cycle, mark, since):
        self.delayed_import(cycle, mark)
        self.steady(cycle)
        cycle.timings["reconnect_s"] = time.monotonic() - since
        assert cycle.timings["reconnect_s"] <= RECONNECT_MAX_S, cycle.text()

    def lost_and_back(self, cycle, lose, restore, silent):
        """Out of reach: No device found, a scan every 5 s; back: connected
        again by itself."""
        mark = self.agent.mark()
        lost_at = time.monotonic()
        lose()
        cycle.event("lost")
        try:
            gone = self.agent.wait_trace("==== OnKOLUNotify ==== 0\n", SILENT_CLOSE_S[1] + 5, start=mark)
            dt = self.agent.trace_times()[gone] - lost_at
            cycle.event("no server after %.2f s" % dt)
            # A stopped server closes the channel at once; behind a link
            # that went down it falls silent.
            if silent:
                cycle.timings["no_server_s"] = dt
                assert SILENT_CLOSE_S[0] <= dt <= SILENT_CLOSE_S[1], cycle.text()
            self.agent.wait_display("t2", 20)
            self.hub_emptied(cycle, "no server")
            s1 = self.agent.wait_trace(SCAN_TICK, 15, start=gone)
            s2 = self.agent.wait_trace(SCAN_TICK, 15, start=s1 + 1)
            times = self.agent.trace_times()
            cycle.timings["scan_s"] = times[s2] - times[s1]
            cycle.event("scans %.2f s apart" % cycle.timings["scan_s"])
            assert 3 <= cycle.timings["scan_s"] <= 8, cycle.text()
        finally:
            mark = self.agent.mark()
            restored = time.monotonic()
            restore()
            cycle.event("restored")
        self.reconnect(cycle, mark, restored)

    # --- the cycles ---

    def channel_closed(self, cycle):
        mark, t = self.agent.mark(), time.monotonic()
        self.sim.command("close")
        cycle.event("server closed the control channel")
        self.reconnect(cycle, mark, t)

    def unplugged(self, cycle):
        mark = self.agent.mark()
        self.sim.command("unplug %s" % DEV)
        cycle.event("unplugged")
        self.agent.desk.wait(lambda: self.sim.device_line(DEV).split()[4] == "unpluged"
                             and DEV_USB not in self.agent.hub_devices(), 30, "the device gone")
        cycle.event("gone from the server's list and the hub")
        self.hub_emptied(cycle, "unplugged")
        t = time.monotonic()
        self.sim.command("plug %s" % DEV)
        cycle.event("plugged")
        self.reconnect(cycle, mark, t)

    def server_restart(self, cycle):
        mark, t = self.agent.mark(), time.monotonic()
        self.sim.restart()
        self.stale.clear()
        cycle.event("server restarted")
        self.reconnect(cycle, mark, t)

    def server_gone(self, cycle):
        def restart():
            self.sim.restart()
            self.stale.clear()
        self.lost_and_back(cycle, self.sim.stop, restart, silent=False)

    def link_down(self, cycle):
        ns = self.host.ns

        def down():
            subprocess.run(["ip", "-n", ns, "link", "set", "eth0", "down"], check=True)

        def up():
            subprocess.run(["ip", "-n", ns, "link", "set", "eth0", "up"], check=True)
            subprocess.run(["ip", "-n", ns, "route", "replace", "default", "dev", "eth0"], check=True)
            if self.channel:
                self.stale[self.channel] = time.monotonic() + STALE_CHANNEL_MAX_S
        self.lost_and_back(cycle, down, up, silent=True)

    def suspend(self, cycle):
        self.agent.desk.power(PBT_APMSUSPEND)
        cycle.event("suspend")
        self.agent.wait_device(self.sim, imported=False)
        cycle.event("released")
        self.hub_emptied(cycle, "released before sleep")
        mark, t = self.agent.mark(), time.monotonic()
        self.agent.desk.power(PBT_APMRESUMESUSPEND)
        cycle.event("resume")
        self.reconnect(cycle, mark, t)

    def shot(self):
        """A screenshot without a tooltip, overwritten each time (a long run
        would otherwise keep thousands)."""
        return self.agent.desk.clear_screenshot(self.lab.workdir / "soak-shot.png")

    def open_menu(self, cycle, button=3):
        """A real click on the icon: exactly one menu; its items."""
        desk = self.agent.desk
        desk.click(*self.agent.icon.centre, button=button)
        menus = desk.wait(desk.menus, 15, "the tray menu")
        desk.move(300, 300)  # off the icon and the menu: nothing highlighted, no tooltip
        items = winedesk.menu_items(self.shot(), menus[0])
        cycle.event("menu open at %s, %d items" % (menus[0].rect, len(items)))
        assert len(desk.menus()) == 1 and len(items) == 4, cycle.text()  # Orvane, Option, About, Exit
        return menus[0], items

    def submenu(self, cycle, parents, item, count):
        """Hovers over a popup item of the lowest of the open menus
        (parents): the submenu that opens beside it, and its items, read
        while the mouse still rests on the item (so that nothing in the
        submenu is highlighted)."""
        desk = self.agent.desk
        known = {m.hwnd for m in parents}
        desk.move(*item.centre)
        sub = desk.wait(lambda: [m for m in desk.menus() if m.hwnd not in known], 15, "a submenu")[0]
        items = winedesk.menu_items(self.shot(), sub)
        cycle.event("submenu at %s, %d items" % (sub.rect, len(items)))
        assert len(items) == count, cycle.text()
        return sub, items

    def menu_opened_and_closed(self, cycle, button):
        """Opened by a real click on the icon, closed by a real click on
        the desktop beside it."""
        desk = self.agent.desk
        self.open_menu(cycle, button)
        desk.click(300, 300)
        desk.wait(lambda: not desk.menus(), 15, "the menu closed")
        cycle.event("menu closed")

    def menu(self, cycle):
        self.menu_opened_and_closed(cycle, 1)  # the left button opens it too
        self.steady(cycle)

    def language(self, cycle):
        """Switched to German and back by real clicks (Option > Language;
        Setting.ini lists en, de): the tooltip follows at once."""
        desk = self.agent.desk
        for index, texts in ((1, self.de), (0, self.agent.texts)):
            main, items = self.open_menu(cycle)
            option, option_items = self.submenu(cycle, [main], items[1], 2)  # Language, Start with Windows
            _, languages = self.submenu(cycle, [main, option], option_items[0], 2)  # English, Deutsch
            desk.click(*languages[index].centre)
            desk.wait(lambda: not desk.menus(), 15, "the menu closed")
            want = "%s - %s" % (texts["t1"], texts["t5"])
            desk.wait(lambda: self.agent.tooltip() == want, 20, "tooltip %r" % want, interval=0.5)
            cycle.event("tooltip %r" % want)
        self.steady(cycle)

    # The language first: its first switch loads the second language's
    # texts and fonts for good (measured: GDI objects 90 -> 104 at the first
    # switch, then flat over the next ones), within the short form's warm-up.
    KINDS = ("language", "menu", "channel_closed", "unplugged", "server_restart", "server_gone", "link_down",
             "suspend")

    def run_cycle(self, n):
        kind = self.KINDS[n % len(self.KINDS)]
        cycle = Cycle(n, kind)
        try:
            getattr(self, kind)(cycle)
            # Every cycle builds and destroys a menu at least once: cheap,
            # and a leak per menu then shows as one per cycle.
            if kind != "menu":
                self.menu_opened_and_closed(cycle, 3)
            hub = self.no_ghost(cycle)
            row = dict(self.figures(cycle), cycle=n, kind=kind, hub=hub, seconds=time.monotonic() - cycle.t0,
                       at=time.monotonic())
            row.update(cycle.timings)
        except AssertionError as e:
            raise AssertionError("%s\n%s\ntraces:\n%s" % (e, cycle.text(), "".join(self.agent.traces()[-80:])))
        self.rows.append(row)
        return row


def growth(rows, fig):
    """Median of the last COMPARE figures minus that of the first COMPARE
    after the warm-up."""
    vals = [r[fig] for r in rows[WARMUP:]]
    k = min(COMPARE, max(1, len(vals) // 2))
    return statistics.median(vals[-k:]) - statistics.median(vals[:k])


def allowed(rows, fig):
    noise, per100 = BOUNDS[fig]
    return noise + per100 * max(0, len(rows) - WARMUP) / 100.0


def handle_changes(before, after):
    """What the handles that came and went since the warm-up's end are."""
    diff = [(n, k) for k, n in (after - before).items()] + [(-n, k) for k, n in (before - after).items()]
    return ["  %+d %s" % (d, k) for d, k in sorted(diff)] or ["  none"]


def table(rows, started):
    """Figures per block of cycles: the last cycle's figures of the block,
    the slowest delays in it."""
    head = ("cycles", "minutes", "threads", "handles", "windows", "GDI", "private KiB", "hub devices", "hub threads",
            "hub handles", "hub KiB", "import delay s", "reconnect s max", "silent close s max", "scan s max",
            "shell windows", "shell GDI")
    out = ["%-9s %7s %7s %7s %7s %5s %11s %11s %11s %11s %7s %14s %15s %18s %10s %13s %9s" % head]
    for i in range(0, len(rows), BLOCK):
        block = rows[i:i + BLOCK]
        last = block[-1]

        def worst(key):
            vals = [r[key] for r in block if key in r]
            return "%.2f" % max(vals) if vals else "-"
        out.append("%-9s %7.1f %7d %7d %7d %5d %11d %11d %11d %11d %7d %14s %15s %18s %10s %13d %9d" % (
            "%d-%d" % (block[0]["cycle"] + 1, last["cycle"] + 1), (last["at"] - started) / 60, last["threads"],
            last["handles"], last["windows"], last["gdi"], last["private_kib"], max(r["hub"] for r in block),
            last["hub_threads"], last["hub_handles"], last["hub_kib"],
            worst("delay_import_s"), worst("reconnect_s"), worst("no_server_s"), worst("scan_s"),
            last["shell_windows"], last["shell_gdi"]))
    lines = ["growth after %d warm-up cycles (median of the last %d minus the first %d), bound:" % (
        WARMUP, COMPARE, COMPARE)]
    for fig in FIGURES:
        lines.append("  %-12s %+8.1f  <= %.1f" % (fig, growth(rows, fig), allowed(rows, fig)))
    other = sorted({(r["user"], r["private_bytes"]) for r in rows})
    lines.append("USER objects and private bytes as the system reports them: %s (-1: not available)" % other)
    return "\n".join(out + lines) + "\n"


@pytest.fixture
def soak_lab(make_lab):
    need_agent()
    lab = make_lab(servers=[sim_config(devices=STORAGE_DEVICES)], desktops=1)
    agent = Agent(lab, lab.pc(1), winedesk.setting_ini([DEV_HWID], langs=("en", "de")), "soak")
    agent.start()
    agent.find_icon()
    return lab, agent


def test_agent_cycles_stay_flat_without_ghosts(soak_lab):
    lab, agent = soak_lab
    soak = Soak(lab, agent)
    first = Cycle(-1, "start")
    soak.steady(first)
    started = time.monotonic()
    n = 0
    handles_before = None
    try:
        while True:
            if CYCLES and n >= CYCLES:
                break
            if SECONDS and time.monotonic() - started >= SECONDS:
                break
            if not LONG and n >= SHORT_CYCLES:
                break
            if agent.proc.rc is not None:
                pytest.fail("the agent ended: %s" % agent.proc.transcript()[-3000:])
            row = soak.run_cycle(n)
            if n + 1 == WARMUP:
                handles_before = soak.handle_kinds()
            if LONG:
                print("cycle %d %s %.1f s %s" % (n + 1, row["kind"], row["seconds"],
                                                 " ".join("%s=%s" % (f, row[f]) for f in FIGURES + SHOWN)),
                      flush=True)
            n += 1
    except AssertionError as e:
        # The figures up to the failing cycle still go into the report.
        if REPORT and soak.rows:
            with open(REPORT, "w") as f:
                f.write(table(soak.rows, started) + "stopped in cycle %d: %s\n" % (n + 1, str(e).splitlines()[0]))
        raise
    report = table(soak.rows, started)
    if handles_before is not None:
        report += "\n".join(["handles since the warm-up's end, by type and name:"] +
                            handle_changes(handles_before, soak.handle_kinds())) + "\n"
    print("\n" + report)
    if REPORT:
        with open(REPORT, "w") as f:
            f.write(report)
    assert len(soak.rows) > WARMUP + 1, "too few cycles to compare: %d" % len(soak.rows)
    over = ["%s grew by %+.1f (bound %.1f)" % (fig, growth(soak.rows, fig), allowed(soak.rows, fig))
            for fig in FIGURES if growth(soak.rows, fig) > allowed(soak.rows, fig)]
    assert not over, "; ".join(over) + "\n" + report
