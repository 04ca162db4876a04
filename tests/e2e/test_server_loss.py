"""Servers that go quiet, stop answering scans or fail a throughput test."""
import json
import signal

from conftest import SERVER1, sim_config


def list_events(proc):
    return [(i, json.loads(line)["servers"]) for i, line in enumerate(proc.stdout)
            if json.loads(line)["event"] == "list"]


def wait_list(proc, cond, timeout, what, start=0):
    """Waits for a watch --json list event that satisfies cond(servers);
    returns (line index, arrival time)."""
    def find():
        for i, servers in list_events(proc):
            if i >= start and cond(servers):
                return (i, proc.lines_time("stdout", i))
        return None
    return proc.wait_for(find, timeout, what)


def listed(servers, info=None):
    return any(s["address"] == SERVER1 and (info is None or s["info_valid"] == info) for s in servers)


def test_silent_server_is_dropped_after_the_keepalive_timeout(make_lab):
    lab = make_lab(servers=[sim_config(faults=["silent_control"])])
    w = lab.pc().start("watch", "--json", "--seconds", 120, debug=True)
    i, t_found = wait_list(w, lambda s: listed(s, info=False), 30, "the silent server listed")
    _, t_gone = wait_list(w, lambda s: not listed(s), 40, "the silent server removed", start=i + 1)
    # Pings at about 3, 6 and 9 s, the channel closed at about 12 s.
    assert 8 <= t_gone - t_found <= 25, w.transcript()
    w.wait_debug("server keep alive timeout !\n")
    w.signal(signal.SIGINT)
    assert w.wait(30) == 0, w.transcript()


def test_server_that_stops_answering_scans_goes_at_the_next_scan_end(make_lab):
    lab = make_lab()
    sim = lab.srv()
    w = lab.pc().start("watch", "--json", "--seconds", 120, "--rescan", 3, debug=True)
    i, _ = wait_list(w, lambda s: listed(s, info=True), 30, "the server listed")
    sim.command("fault silent_discovery on")
    j, _ = wait_list(w, lambda s: not listed(s), 30, "the server removed after a scan", start=i + 1)
    w.wait_debug("server gone!\n")
    # Answering again, it is found by the next scan.
    sim.command("fault silent_discovery off")
    wait_list(w, lambda s: listed(s, info=True), 30, "the server back", start=j + 1)
    w.signal(signal.SIGINT)
    assert w.wait(30) == 0, w.transcript()


def test_failed_performance_test_ends_the_servers_registration(make_lab):
    lab = make_lab(servers=[sim_config(faults=["stall_perf 65536"])])
    pc = lab.pc()
    p = pc.run("perf", SERVER1, "--size", 1024, "--wait", 20, debug=True, timeout=120)
    assert p.rc == 1, p.transcript()
    assert ("koluctl: performance test on 192.168.77.101 failed: the test data stopped and the library "
            "dropped the server") in p.stderr
    p.wait_debug(">> performance test timeout( or error). ret=0\n")
    p.wait_debug("server_thread: down\n")
    assert p.stdout == []


def test_performance_test_reports_a_rate(make_lab):
    lab = make_lab()
    p = lab.pc().run("perf", SERVER1, "--size", 16384, "--json", "--wait", 20, timeout=120)
    assert p.rc == 0, p.transcript()
    r = json.loads(p.text())
    assert r["server"] == SERVER1 and r["size"] == 16384
    # A rate in bits per second, whole thousands by the library's rule.
    # (or the int's ceiling, where the library caps a rate it cannot hold).
    bps = r["bits_per_second"]
    assert (bps > 0 and bps % 1000 == 0) or bps == 2**31 - 1, bps
