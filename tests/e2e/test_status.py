"""Status changes, imports and their undoing as the caller sees them."""
import json
import re
import signal
import time

from conftest import SERVER1, sim_config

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


def test_import_holds_until_interrupted(make_lab):
    lab = make_lab()
    pc, sim = lab.pc(), lab.srv()
    p = pc.start("import", SERVER1, DEV, "--wait", 30)
    p.wait_line(r"^imported 192\.168\.77\.101 01020304 holder %s$" % pc.name, 40)
    line = sim.device_line(DEV)
    assert " imported " in line and line.endswith(pc.name), line
    # Attached: still holding a while later.
    time.sleep(2)
    assert p.rc is None, p.transcript()
    p.signal(signal.SIGINT)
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
