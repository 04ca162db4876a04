"""Two PCs and one server: holding, asking for and handing over a device."""
import json
import os
import signal

import pytest

from conftest import KOLUCTL, SERVER1, WINE, device_of, list_json

DEV = "01020304"


def request_lines(proc):
    """The five lines of the release request that follow its notify line."""
    i, _, _ = proc.wait_line(r"^notify NOTIFY_UNIMPORT_REQUEST$", 30)
    proc.wait_line(r".", 10, start=i + 5)
    return proc.stdout[i + 1:i + 6]


def expected_request(requester):
    # requester, server name, server address, product, and the device id as
    # the 32-bit number its four bytes make in memory (little-endian here).
    return [requester, "Living room receiver", SERVER1, "USB flash disk",
            str(int.from_bytes(bytes.fromhex(DEV), "little"))]


def test_second_host_asks_and_takes_over(make_lab):
    lab = make_lab(pcs=2)
    pc1, pc2 = lab.pc(1), lab.pc(2)
    holder = pc1.start("import", SERVER1, DEV, "--wait", 30)
    holder.wait_line(r"^imported 192\.168\.77\.101 01020304 holder %s$" % pc1.name, 40)

    # The second host sees who holds it, and cannot take it.
    d = device_of(list_json(pc2), SERVER1, DEV)
    assert (d["status"], d["holder"]) == ("imported", pc1.name), d
    p = pc2.run("import", SERVER1, DEV, "--wait", 20)
    assert p.rc == 1 and "koluctl: device 01020304 on 192.168.77.101 is imported by %s, not free" % pc1.name in p.stderr, \
        p.transcript()
    # The holder's host does not ask itself.
    p = pc1.run("request-release", SERVER1, DEV, "--wait", 20)
    assert p.rc == 1 and any("(this host holds it)" in line for line in p.stderr), p.transcript()

    # The request reaches the holder as the five-line text.
    p = pc2.run("request-release", SERVER1, DEV, "--wait", 20)
    assert p.rc == 0, p.transcript()
    assert p.stdout == ["request-release 192.168.77.101 01020304 holder %s" % pc1.name]
    assert request_lines(holder) == expected_request(pc2.name)
    assert holder.rc is None  # asking is not taking: the holder decides
    p = pc2.run("request-release", SERVER1, DEV, "--json", "--wait", 20)
    assert p.rc == 0 and [json.loads(line) for line in p.stdout] == [
        {"event": "request-release", "address": SERVER1, "device": DEV, "holder": pc1.name}], p.transcript()

    # Once the first host releases, the second one imports.
    holder.signal(signal.SIGINT)
    assert holder.wait(30) == 0, holder.transcript()
    taker = pc2.start("import", SERVER1, DEV, "--wait", 30, "--release-on-request")
    taker.wait_line(r"^imported 192\.168\.77\.101 01020304 holder %s$" % pc2.name, 40)
    d = device_of(list_json(pc1), SERVER1, DEV)
    assert (d["status"], d["holder"]) == ("imported", pc2.name), d

    # With --release-on-request the holder gives it up when asked.
    p = pc1.run("request-release", SERVER1, DEV, "--wait", 20)
    assert p.rc == 0, p.transcript()
    assert request_lines(taker) == expected_request(pc1.name)
    assert taker.wait(30) == 0, taker.transcript()
    assert taker.stdout[-1] == "released 192.168.77.101 01020304"
    p = pc1.run("import", SERVER1, DEV, "--wait", 30, "--hold", 1, timeout=90)
    assert p.rc == 0, p.transcript()
    assert "imported 192.168.77.101 01020304 holder %s" % pc1.name in p.stdout


# "| head -2" through a Windows pipe (tests/pipehead), under Wine.
PIPEHEAD = os.environ.get("KOLU_E2E_PIPEHEAD", "")


def start_with_head(pc, lines, *args):
    """koluctl with a reader of its first `lines` lines that then goes away.
    Natively the host's agent closes the pipe. Under Wine the program writes
    into a Unix pipe there, whose state no Win32 call can see; so it writes
    into the Windows pipe of pipehead.exe, as in a Windows shell."""
    if not WINE:
        return pc.start(*args, stdout_lines=lines)
    assert PIPEHEAD and os.path.isfile(PIPEHEAD), "KOLU_E2E_PIPEHEAD does not name a file: %r" % PIPEHEAD
    argv = pc.koluctl_argv(args)
    exe = argv.index(KOLUCTL)
    argv[exe:exe + 1] = [PIPEHEAD, str(lines), "Z:" + KOLUCTL.replace("/", "\\")]
    return pc.start_argv(argv)


# As "koluctl import ... | head -2": the reader leaves after the "imported"
# line. The holder sees it go and releases by itself: while it writes
# nothing more (it watches its standard output), or at the next line it
# writes (the write fails). The second case only where the first cannot
# happen: under Wine with a Unix pipe, whose state cannot be seen.
@pytest.mark.parametrize("next_line", [False, True], ids=["nothing-more-written", "next-line"])
def test_holder_whose_reader_went_away_releases(make_lab, next_line):
    if next_line and not WINE:
        pytest.skip("natively the holder sees the reader go before any next line")
    lab = make_lab(pcs=2 if next_line else 1)
    pc1 = lab.pc(1)
    sim = lab.srv()
    args = ("import", SERVER1, DEV, "--wait", 30, "--hold", 600)
    holder = pc1.start(*args, stdout_lines=2) if next_line else start_with_head(pc1, 2, *args)
    holder.wait_line(r"^imported 192\.168\.77\.101 01020304 holder %s$" % pc1.name, 40)
    if next_line:
        # The next line to write is the other host's request.
        p = lab.pc(2).run("request-release", SERVER1, DEV, "--wait", 20)
        assert p.rc == 0, p.transcript()
    # Not ended by SIGPIPE (natively) nor holding on: the device was given
    # back and the program ended by itself, long before its hold time.
    assert holder.wait(60) == 0, holder.transcript()
    assert holder.stdout == ["importing 192.168.77.101 01020304",
                             "imported 192.168.77.101 01020304 holder %s" % pc1.name], holder.transcript()
    assert " pluged" in sim.device_line(DEV)
