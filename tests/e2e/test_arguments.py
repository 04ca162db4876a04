"""koluctl's command line: errors are clear and end with the right code."""
import re
import subprocess

import pytest

from conftest import SERVER1, WINE, sim_config

SILENT = "192.168.77.102"

# (arguments, exit code, the error message)
CASES = [
    ([], 2, "no command given"),
    (["frobnicate"], 2, "unknown command 'frobnicate'"),
    (["list", "--bogus"], 2, "unknown option --bogus"),
    (["list", "--wait"], 2, "--wait wants a value"),
    (["list", "--wait", "soon"], 2, "--wait wants a number of seconds, not 'soon'"),
    (["list", "--wait", "-1"], 2, "--wait wants a number of seconds, not '-1'"),
    (["list", "--wait=inf"], 2, "--wait wants a number of seconds, not 'inf'"),
    (["list", "--hold", "3"], 2, "option --hold does not apply to list"),
    (["list", "extra"], 2, "usage: koluctl list [--wait SECONDS] [--json]"),
    (["import"], 2, "usage: koluctl import SERVER DEVICE"),
    (["import", SERVER1], 2, "usage: koluctl import SERVER DEVICE"),
    (["import", SERVER1, "01020304", "more"], 2, "usage: koluctl import SERVER DEVICE"),
    (["import", "192.168.77", "01020304"], 2, "'192.168.77' is not a dotted IPv4 address"),
    (["import", "192.168.77.256", "01020304"], 2, "'192.168.77.256' is not a dotted IPv4 address"),
    (["import", "pc.example", "01020304"], 2, "'pc.example' is not a dotted IPv4 address"),
    (["import", SERVER1, "01020304", "--json"], 2, "option --json does not apply to import"),
    (["release", SERVER1, "0102030"], 2, "'0102030' is not a device id of 8 hex digits"),
    (["request-release", SERVER1, "0102030g"], 2, "'0102030g' is not a device id of 8 hex digits"),
    (["perf"], 2, "usage: koluctl perf SERVER"),
    (["perf", SERVER1, "--size", "0"], 2, "--size wants a number from 1 to 65535, not '0'"),
    (["perf", SERVER1, "--size", "65536"], 2, "--size wants a number from 1 to 65535, not '65536'"),
    (["watch", "--rescan", "0.5"], 2, "--rescan wants a number of seconds, at least 1, not '0.5'"),
    (["watch", "--seconds", "1", "--size", "4"], 2, "option --size does not apply to watch"),
    (["list", "--pid", "70000"], 2, "--pid wants a number from 0 to 65535, not '70000'"),
    (["list", "--vid", "0xgg"], 2, "--vid wants a number from 0 to 65535, not '0xgg'"),
    # These open the library and look at the lab's servers.
    (["import", "192.168.77.200", "01020304", "--wait", "4"], 4, "server 192.168.77.200 not found"),
    (["perf", "192.168.77.200", "--wait", "4"], 4, "server 192.168.77.200 not found"),
    (["import", SERVER1, "0a0b0c0d", "--wait", "15"], 4, "server 192.168.77.101 has no device 0a0b0c0d"),
    (["import", SERVER1, "05060708", "--wait", "15"], 1, "device 05060708 on 192.168.77.101 is unpluged, not free"),
    (["release", SERVER1, "01020304", "--wait", "15"], 1,
     "device 01020304 on 192.168.77.101 is not imported by this host (it is pluged)"),
    (["request-release", SERVER1, "01020304", "--wait", "15"], 1,
     "device 01020304 on 192.168.77.101 is pluged; only a device imported by another host can be asked for"),
    (["import", SILENT, "01020304", "--wait", "5"], 5, "server 192.168.77.102 found but it sent no information in time"),
]


def test_bad_command_lines(make_lab):
    lab = make_lab(servers=[sim_config(), sim_config(name="TVRX-mute", hwid="020000a1b2c5",
                                                     faults=["silent_control"])])
    pc = lab.pc()
    runs = [(args, rc, msg, pc.start(*args)) for args, rc, msg in CASES]
    for args, rc, msg, p in runs:
        p.wait(120)
        last = p.stderr[-1] if p.stderr else ""
        assert p.rc == rc and last.startswith("koluctl: " + msg), (args, p.transcript())
        assert last.endswith(" (try koluctl --help)") == (rc == 2), (args, p.transcript())
        assert p.stdout == [], (args, p.transcript())


def test_help_documents_the_formats(make_lab):
    pc = make_lab(servers=[]).pc()
    for args in (["--help"], ["list", "-h"], ["import", SERVER1, "--help"]):
        p = pc.run(*args)
        assert p.rc == 0 and p.stderr == [], p.transcript()
        text = p.text()
        assert text.startswith("Usage: koluctl COMMAND")
        for must in ("server ADDRESS name \"NAME\" hwid HEX12", "device ADDRESS DEVICE VVVV:PPPP status STATUS",
                     "notify NOTIFY_UNIMPORT_REQUEST", "perf ADDRESS size N bits_per_second RATE",
                     "4 unknown server or device"):
            assert must in text, must


@pytest.mark.skipif(not WINE, reason="natively the library always has its in-process hub")
def test_failed_open_without_the_driver(make_lab):
    pc = make_lab().pc()
    stop = pc.start_argv(["wine", "net", "stop", "orvane"])
    stop.wait(60)
    p = pc.run("list", "--wait", 2)
    assert p.rc == 3, p.transcript()
    assert re.search(r"^koluctl: cannot open the library \(KOLUOpen failed", p.stderr[-1]), p.transcript()
    assert p.stdout == []
