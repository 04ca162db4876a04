"""koluctl's command line: errors are clear and end with the right code."""
import json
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
    (["list", "--release-on-request"], 2, "option --release-on-request does not apply to list"),
    # "--" ends the options: what follows is taken as words.
    (["--", "--help"], 2, "unknown command '--help'"),
    (["list", "--", "--json"], 2, "usage: koluctl list [--wait SECONDS] [--json]"),
    (["import", SERVER1, "--", "-0102030"], 2, "'-0102030' is not a device id of 8 hex digits"),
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
    for args in (["--version"], ["list", "--version"]):
        p = pc.run(*args)
        assert p.rc == 0 and p.stderr == [], p.transcript()
        assert len(p.stdout) == 2 and re.fullmatch(r"koluctl \d+\.\d+\.\d+", p.stdout[0]) and \
            re.fullmatch(r"kolu \d+\.\d+\.\d+", p.stdout[1]), p.transcript()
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


# Quotes, a backslash, control characters, DEL, Latin-1 letters and bytes
# that are not UTF-8: what a server we did not write may well send.
HOSTILE = b'a"b\\c\x01\x1b\x7f\xe9\xff\xc3(z'
HOSTILE_TEXT = HOSTILE.decode("latin-1")


def test_json_output_stays_valid_whatever_the_server_sends(make_lab):
    conf = sim_config(name="@H@", devices=[{"id": "01020304", "idVendor": "2a5f", "idProduct": "0101",
                                            "manufacturer": "@H@", "product": "@H@",
                                            "interfaces": ["0 08 06 50 2"]}],
                      extra=["manufacturer @H@"]).encode().replace(b"@H@", HOSTILE)
    pc = make_lab(servers=[conf]).pc()

    def records(p):
        assert p.rc == 0, p.transcript()
        assert p.stdout, p.transcript()
        return [json.loads(line) for line in p.stdout]  # each line one document

    (doc,) = records(pc.run("list", "--json", "--wait", 8, timeout=90))
    (server,) = doc["servers"]
    assert server["name"] == server["manufacturer"] == HOSTILE_TEXT, server
    assert server["devices"][0]["product"] == server["devices"][0]["manufacturer"] == HOSTILE_TEXT
    # The text form keeps one record a line.
    p = pc.run("list", "--wait", 8, timeout=90)
    assert p.rc == 0 and [line.split()[0] for line in p.stdout] == ["server", "device"], p.transcript()
    assert 'name "a\\"b\\\\c\\x01\\x1b\\x7f\\xe9\\xff\\xc3(z"' in p.stdout[0], p.transcript()

    events = records(pc.run("watch", "--json", "--seconds", 4, timeout=90))
    lists = [e["servers"] for e in events if e["event"] == "list" and e["servers"]]
    assert lists and lists[-1][0]["name"] == HOSTILE_TEXT, events

    events = records(pc.run("import", SERVER1, "01020304", "--json", "--wait", 30, "--hold", 1, timeout=90))
    target = {"address": SERVER1, "device": "01020304"}
    assert events == [dict(target, event="importing"), dict(target, event="imported", holder=pc.name),
                      dict(target, event="released")], events

    holder = pc.start("import", SERVER1, "01020304", "--json", "--wait", 30)
    holder.wait_line(r'"event":"imported"', 40)
    assert records(pc.run("release", SERVER1, "01020304", "--json", "--wait", 20, timeout=90)) == \
        [dict(target, event="released")]
    assert holder.wait(30) == 0, holder.transcript()
    assert [e["event"] for e in records(holder)] == ["importing", "imported", "released"]
