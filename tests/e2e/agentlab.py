"""The tray agent in a lab: zanthe.exe on a PC host's Wine desktop, watched
through its debug output, its tray tooltip and icon, and the device's state
on the server (sim) and in the PC's test hub (softhub-host.exe).

Environment (set by tests/e2e/CMakeLists.txt):
  KOLU_E2E_ZANTHE        zanthe.exe
  KOLU_E2E_KOLU_DLL      kolu.dll
  KOLU_E2E_ZPOKE         zpoke.exe (tests/agent_tools)
  KOLU_E2E_SOFTHUB_HOST  softhub-host.exe
  KOLU_E2E_DIST          the shipped files (lang folder)
  KOLU_E2E_ARTIFACTS     where screenshots go
"""
import os
import re
import shutil
from pathlib import Path

import pytest

import winedesk
from conftest import DEFAULT_DEVICES, WINE

ZANTHE = os.environ.get("KOLU_E2E_ZANTHE", "")
KOLU_DLL = os.environ.get("KOLU_E2E_KOLU_DLL", "")
ZPOKE = os.environ.get("KOLU_E2E_ZPOKE", "")
SOFTHUB_HOST = os.environ.get("KOLU_E2E_SOFTHUB_HOST", "")
DIST = os.environ.get("KOLU_E2E_DIST", "")
ARTIFACTS = Path(os.environ.get("KOLU_E2E_ARTIFACTS", "/tmp/kolu-e2e-artifacts"))

# The device the agent watches: the first device of sim_config()'s defaults,
# here served by sim's mass-storage model, so that it enumerates in the hub.
DEV = "01020304"
STORAGE_DEVICES = [dict(DEFAULT_DEVICES[0], model="storage", params=["size 1M"])] + DEFAULT_DEVICES[1:]
DEV_HWID = "VID_2A5F&PID_0101"
DEV_USB = "2a5f:0101"

# Menu commands and power events.
IDM_CONNECT, IDM_ABOUT = 40001, 40004
PBT_APMSUSPEND, PBT_APMRESUMESUSPEND = 4, 7

DIALOG_CAPTION = "Orvane"
# Agent traces.
EVALUATION = re.compile(r"^==== OnKOLUNotify ==== (-?\d+)\n$")
ARMED = "Import : start timer IDT_DELAY_IMPORT============\n "
DELAY_TICK = "Into Delay Import ============\n"
TICK = re.compile(r"^Checked g_nServerNum = -?\d+$")
SCAN_TICK = re.compile(r"^Checked g_nServerNum = -?\d+ start scan$")


def need_agent():
    problems = [] if WINE else ["the agent runs in the Windows build only"]
    for name, path in (("KOLU_E2E_ZANTHE", ZANTHE), ("KOLU_E2E_KOLU_DLL", KOLU_DLL), ("KOLU_E2E_ZPOKE", ZPOKE),
                       ("KOLU_E2E_SOFTHUB_HOST", SOFTHUB_HOST)):
        if not path or not Path(path).is_file():
            problems.append("%s does not name a file: %r" % (name, path))
    if not DIST or not (Path(DIST) / "lang").is_dir():
        problems.append("KOLU_E2E_DIST has no lang folder: %r" % DIST)
    if problems:
        pytest.skip("; ".join(problems))


class Agent:
    """zanthe.exe in a folder of its own on a host with a desktop."""

    def __init__(self, lab, host, setting, tag):
        self.lab, self.host, self.tag = lab, host, tag
        self.dir = winedesk.prepare_agent_dir(lab.workdir / ("agent-" + host.ns), ZANTHE, KOLU_DLL, DIST, setting)
        self.desk = winedesk.Desk(host.call, ZPOKE)
        self.texts = winedesk.lang_texts(DIST, "en")
        self.proc = None
        self.icon = None
        self.shots = 0
        shutil.rmtree(ARTIFACTS / tag, ignore_errors=True)  # this run's pictures only

    # --- the process and its traces ---

    def start(self):
        """Starts zanthe.exe (one more instance when one runs) and returns
        its Proc."""
        p = self.host.start_argv(["wine", str(self.dir / "zanthe.exe")], env=winedesk.AGENT_ENV)
        if self.proc is None:
            self.proc = p
        return p

    def traces(self, proc=None):
        return winedesk.debug_texts((proc or self.proc).stderr)

    def trace_times(self, proc=None):
        """When each trace arrived (monotonic), by trace index."""
        proc = proc or self.proc
        with proc.cond:
            lines = [(t, x) for t, s, x in proc.lines if s == "stderr"]
        return [t for t, x in lines if winedesk.debug_texts([x])]

    def mark(self):
        """Index of the next trace: wait_trace(..., start=mark()) sees only
        what comes later."""
        return len(self.traces())

    def wait_trace(self, want, timeout, start=0, proc=None):
        """Waits for a trace at or after index start that equals want (a
        text) or matches it (a compiled pattern); returns its index."""
        proc = proc or self.proc

        def find():
            for i, t in enumerate(self.traces(proc)[start:], start):
                if (want.search(t) if isinstance(want, re.Pattern) else t == want):
                    return i + 1  # true also for index 0
            return None
        return proc.wait_for(find, timeout, "trace %r" % (want,)) - 1

    def count(self, want, start=0):
        return sum(1 for t in self.traces()[start:]
                   if (want.search(t) if isinstance(want, re.Pattern) else t == want))

    def scans_every_5_s(self, start):
        """Two scans of the 5-second tick at or after trace start, about 5 s
        apart (generous bounds: the timer is the platform's)."""
        s1 = self.wait_trace(SCAN_TICK, 15, start=start)
        s2 = self.wait_trace(SCAN_TICK, 15, start=s1 + 1)
        times = self.trace_times()
        assert 3 <= times[s2] - times[s1] <= 8, (times[s1], times[s2])

    # --- what the user sees ---

    def status(self, key, holder=None):
        """The tooltip of a display: t2 no device, t3 disconnected, t4
        occupied (with the holder), t5 connected, t6 poor signal."""
        text = "%s - %s" % (self.texts["t1"], self.texts[key])
        return text + " " + holder if holder else text

    def screenshot(self, name, clear=False):
        """A screenshot kept as an artifact; clear: with no tooltip over it."""
        self.shots += 1
        path = ARTIFACTS / self.tag / ("%02d-%s.png" % (self.shots, name))
        return self.desk.clear_screenshot(path) if clear else self.desk.screenshot(path)

    def find_icon(self, timeout=30):
        def look():
            try:
                return self.desk.tray_icon(self.screenshot("tray"))
            except AssertionError:
                return None
        self.icon = self.desk.wait(look, timeout, "the agent's tray icon", interval=0.5)
        return self.icon

    def icon_image(self, name):
        """The icon's area of a fresh screenshot, with the taskbar colour."""
        shot = self.screenshot(name)
        bar = shot.crop(self.desk.taskbar())
        return shot.crop(self.icon), bar.mode_colour()

    def tooltip(self):
        if self.icon is None:
            self.find_icon()
        return self.desk.tooltip(self.icon)

    def wait_display(self, key, timeout, holder=None):
        """Waits until the tray tooltip reads that display."""
        want = self.status(key, holder)
        seen = []

        def shown():
            seen.append(self.tooltip())
            return seen[-1] == want
        try:
            self.desk.wait(shown, timeout, "tooltip %r" % want, interval=0.5)
        except AssertionError as e:
            raise AssertionError("%s; tooltips seen: %s; traces:\n%s" % (e, sorted(set(seen)),
                                                                        "".join(self.traces()[-60:])))

    # --- the device ---

    def hub_devices(self):
        """The test hub's devices that are up, as "vvvv:pppp"."""
        rc, out = self.host.call(["wine", SOFTHUB_HOST, "list"], 60)
        assert rc == 0, "softhub-host list: %s %s" % (rc, out)
        return [m.group(1) for m in (re.search(r"state=2/\d+ ([0-9a-f]{4}:[0-9a-f]{4})", line) for line in out) if m]

    def check_device_works(self):
        """The hub's device enumerates through the tunnel: its descriptors
        come from the server's storage model (STORAGE_DEVICES)."""
        rc, out = self.host.call(["wine", SOFTHUB_HOST, "enum", "first", 10000], 60)
        assert rc == 0, "softhub-host enum: exit code %s %s" % (rc, out)
        assert out and out[0].startswith("device %s configuration " % DEV_USB), out
        assert "interface 0 alt 0 class 08/06/50" in out, out

    def wait_device(self, sim, imported, timeout=40):
        """Waits until the server lists the device as imported by this host
        and the hub has it up (imported), or the server lists it free and
        the hub has none (not imported)."""
        want = "device %s port " % DEV

        def state():
            line = sim.device_line(DEV)
            assert line.startswith(want), line
            hub = self.hub_devices()
            if imported:
                return line.endswith(" imported " + self.host.name) and DEV_USB in hub
            return line.split()[4] == "pluged" and DEV_USB not in hub
        self.desk.wait(state, timeout, "device %s %s" % (DEV, "imported by this host" if imported else "free"),
                       interval=0.5)

