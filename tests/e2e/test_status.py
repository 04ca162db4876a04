"""Status changes, imports and their undoing as the caller sees them."""
import json
import os
import pwd
import re
import shutil
import signal
import tempfile
import time
from pathlib import Path

import pytest

from conftest import SERVER1, WINE, sim_config

DEV = "01020304"


def list_events(proc):
    """The watch --json list events so far, as (index, servers)."""
    out = []
    for i, line in enumerate(proc.stdout):
        ev = json.loads(line)
        if ev["event"] == "list":
            out.append((i, ev["servers"]))
    return out


def wait_device_status(proc, dev, status, timeout, start=0):
    """Waits for a watch --json list event (at or after stdout line `start`)
    in which the device has that status; returns the event's line index."""
    def find():
        for i, servers in list_events(proc):
            if i >= start and any(d["id"] == dev and d["status"] == status
                                  for s in servers for d in s["devices"]):
                return (i,)
        return None
    return proc.wait_for(find, timeout, "list with %s %s" % (dev, status))[0]


def test_watch_sees_status_changes(make_lab):
    lab = make_lab()
    pc, sim = lab.pc(), lab.srv()
    w = pc.start("watch", "--json", "--seconds", 120)
    i = wait_device_status(w, DEV, "pluged", 30)
    sim.command("unplug %s" % DEV)
    j = wait_device_status(w, DEV, "unpluged", 20, start=i + 1)
    sim.command("plug %s" % DEV)
    k = wait_device_status(w, DEV, "pluged", 20, start=j + 1)
    sim.command("plug 05060708")
    wait_device_status(w, "05060708", "pluged", 20, start=k + 1)
    # The changes came as notifications, each list right after its notify.
    events = [json.loads(line) for line in w.stdout]
    assert events[0] == {"event": "list", "servers": []}  # the list at the start
    for n in (j, k):
        assert events[n - 1] == {"event": "notify", "reason": "NOTIFY_CHANGED"}, events
    # Ctrl-C ends it cleanly.
    w.signal(signal.SIGINT)
    assert w.wait(30) == 0, w.transcript()


def test_refused_import_is_undone_by_the_timeout(make_lab):
    lab = make_lab(servers=[sim_config(faults=["refuse_imports 7"])])
    pc, sim = lab.pc(), lab.srv()
    p = pc.start("import", SERVER1, DEV, "--wait", 30, debug=True)
    _, t_importing, _ = p.wait_line(r"^importing 192\.168\.77\.101 01020304$", 40)
    _, t_failed, _ = p.wait_line(r"^koluctl: import of 01020304 failed: the device is pluged$", 30,
                                 stream="stderr")
    assert p.wait(30) == 1, p.transcript()
    # The library's import time-out (2 s, swept every second) undid it.
    assert 1.5 <= t_failed - t_importing <= 8, p.transcript()
    p.wait_debug("import device timeout!\n")
    assert "imported" not in p.text()
    assert " pluged" in sim.device_line(DEV)


# Ctrl-C, a kill, and (natively) the terminal closing: each lets go of the device.
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_import_holds_until_interrupted(make_lab, sig):
    if WINE and sig != signal.SIGINT:
        pytest.skip("a Windows console program learns only of Ctrl-C from these")
    lab = make_lab()
    pc, sim = lab.pc(), lab.srv()
    p = pc.start("import", SERVER1, DEV, "--wait", 30)
    p.wait_line(r"^imported 192\.168\.77\.101 01020304 holder %s$" % pc.name, 40)
    line = sim.device_line(DEV)
    assert " imported " in line and line.endswith(pc.name), line
    # Attached: still holding a while later.
    time.sleep(2)
    assert p.rc is None, p.transcript()
    p.signal(sig)
    assert p.wait(30) == 0, p.transcript()
    assert p.stdout == ["importing 192.168.77.101 01020304", "imported 192.168.77.101 01020304 holder %s" % pc.name,
                        "released 192.168.77.101 01020304"]
    assert_free_soon(sim, DEV)


def test_import_hold_ends_by_itself_and_release_from_the_same_host(make_lab):
    lab = make_lab()
    pc, sim = lab.pc(), lab.srv()
    p = pc.run("import", SERVER1, DEV, "--wait", 30, "--hold", 1, timeout=90)
    assert p.rc == 0, p.transcript()
    assert p.stdout[-1] == "released 192.168.77.101 01020304"
    assert_free_soon(sim, DEV)

    # koluctl release on the holder's host asks the holding koluctl to let go.
    holder = pc.start("import", SERVER1, DEV, "--wait", 30)
    holder.wait_line(r"^imported ", 40)
    r = pc.run("release", SERVER1, DEV, "--wait", 20, timeout=90)
    assert r.rc == 0, r.transcript() + "\n--- holder:\n" + holder.transcript()
    assert r.stdout == ["released 192.168.77.101 01020304"]
    assert holder.wait(30) == 0, holder.transcript()
    assert holder.stdout[-1] == "released 192.168.77.101 01020304"
    assert_free_soon(sim, DEV)


def test_import_reports_a_device_taken_away(make_lab):
    lab = make_lab()
    pc, sim = lab.pc(), lab.srv()
    p = pc.start("import", SERVER1, DEV, "--wait", 30)
    p.wait_line(r"^imported ", 40)
    sim.command("unplug %s" % DEV)
    # The tunnel's end frees the device here at once ("pluged"); the
    # server's own word ("unpluged") may come first or second.
    p.wait_line(r"^lost 192\.168\.77\.101 01020304 status (un)?pluged$", 20)
    assert p.wait(30) == 1, p.transcript()
    assert re.fullmatch(r"koluctl: device 01020304 was lost: it is (un)?pluged", p.stderr[-1]), p.transcript()


def assert_free_soon(sim, dev, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        line = sim.device_line(dev)
        if " pluged" in line:
            return
        assert time.monotonic() < deadline, "still held on the server: " + line
        time.sleep(0.2)


# --- koluctl release reaches only the same user's koluctl import -------------

def _as_nobody(*paths):
    nobody = pwd.getpwnam("nobody")
    for p in paths:
        os.lchown(p, nobody.pw_uid, nobody.pw_gid)


@pytest.fixture
def shared_tmp():
    """A temporary folder like /tmp (world-writable, sticky, reachable by
    every user) for this test, and the environment that points koluctl at it."""
    tmp = Path(tempfile.mkdtemp(prefix="kolu-e2e-tmp-"))
    os.chmod(tmp, 0o1777)
    yield tmp, {"TMPDIR": str(tmp), "XDG_RUNTIME_DIR": ""}
    shutil.rmtree(tmp, ignore_errors=True)


@pytest.mark.skipif(WINE, reason="Wine runs every program as the one user of its prefix")
def test_another_user_cannot_release_the_device(make_lab, shared_tmp):
    lab = make_lab()
    pc, sim = lab.pc(), lab.srv()
    tmp, env = shared_tmp
    # Another user prepared a request folder that everybody may write to.
    (tmp / "koluctl").mkdir()
    os.chmod(tmp / "koluctl", 0o777)
    _as_nobody(tmp / "koluctl")
    holder = pc.start("import", SERVER1, DEV, "--wait", 30, env=env)
    holder.wait_line(r"^imported ", 40)
    other = pc.start_argv(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                           pc.koluctl_argv([])[0], "release", SERVER1, DEV, "--wait", "6"], env)
    assert other.wait(60) == 5, other.transcript() + "\n--- holder:\n" + holder.transcript()
    assert holder.rc is None and " imported " in sim.device_line(DEV), holder.transcript()
    # The holder's own user still can.
    r = pc.run("release", SERVER1, DEV, "--wait", 20, env=env, timeout=90)
    assert r.rc == 0, r.transcript() + "\n--- holder:\n" + holder.transcript()
    assert holder.wait(30) == 0, holder.transcript()


def test_release_never_writes_through_a_planted_link(make_lab, shared_tmp):
    lab = make_lab()
    pc, sim = lab.pc(), lab.srv()
    victim = lab.workdir / "victim"
    victim.write_text("precious\n")
    request = "release-%s-%s-%s" % (pc.name, SERVER1, DEV)
    if WINE:
        # The request folder of the prefix's user (%LOCALAPPDATA%\koluctl),
        # where the holder looks for its request: a link planted there.
        user = lab.workdir / ("wine-" + pc.ns) / "prefix-0" / "drive_c" / "users" / \
            pwd.getpwuid(os.getuid()).pw_name
        shared, env = user / "AppData" / "Local" / "koluctl", {}
        planted = None
    else:
        tmp, env = shared_tmp
        shared = tmp / "koluctl"
        # Another user's folder where this user's private one would be.
        planted = tmp / "nobodys"
        planted.mkdir()
        os.chmod(planted, 0o777)
        (tmp / ("koluctl-%d" % os.geteuid())).symlink_to(planted)
        _as_nobody(planted, tmp / ("koluctl-%d" % os.geteuid()))
    holder = pc.start("import", SERVER1, DEV, "--wait", 30, env=env)
    holder.wait_line(r"^imported ", 40)
    # After the holder has started, a link to this user's file appears in
    # the shared folder, under the request's name.
    shared.mkdir(parents=True, exist_ok=True)
    os.chmod(shared, 0o777)
    (shared / request).unlink(missing_ok=True)
    (shared / request).symlink_to(victim)
    r = pc.run("release", SERVER1, DEV, "--wait", 20, env=env, timeout=90)
    assert victim.is_file() and victim.read_text() == "precious\n", r.transcript()
    # Refused: nothing written, and the holder keeps the device.
    assert r.rc == 1, r.transcript()
    if WINE:
        # Wine shows the link as the file it names: not a request, so the
        # name is taken.
        assert re.fullmatch(r"koluctl: cannot ask the holder to release: cannot make .*\\koluctl\\%s: "
                            r"something else is there" % re.escape(request), r.stderr[-1]), r.transcript()
    else:
        # The private folder is a link: refused by both.
        assert re.fullmatch(r"koluctl: cannot ask the holder to release: .*/koluctl-0 is not a folder "
                            r"\(a link or a file\)", r.stderr[-1]), r.transcript()
        assert any("koluctl release cannot reach this import" in line for line in holder.stderr), \
            holder.transcript()
        assert list(planted.iterdir()) == []
    assert holder.rc is None and " imported " in sim.device_line(DEV), holder.transcript()
    holder.signal(signal.SIGINT)
    assert holder.wait(30) == 0, holder.transcript()
    # Nor did the holder, removing what it took for its request, go through the link.
    assert victim.is_file() and victim.read_text() == "precious\n", holder.transcript()
    assert_free_soon(sim, DEV)
