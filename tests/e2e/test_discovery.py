"""Discovery and the server list as koluctl list shows them."""
import json
from conftest import SERVER1, sim_config

SERVER2 = "192.168.77.102"


def test_list_shows_servers_devices_and_states(make_lab):
    lab = make_lab(servers=[sim_config(), sim_config(name="TVRX-other", hwid="020000a1b2c4", pid=4000, vid=7)])
    pc = lab.pc()

    p = pc.run("list", "--json", "--wait", 20, timeout=90)
    assert p.rc == 0, p.transcript()
    servers = json.loads(p.text())["servers"]
    # The default filter (pid 3000, any vendor) keeps 3000-3999 only.
    assert [s["address"] for s in servers] == [SERVER1]
    s = servers[0]
    assert (s["name"], s["hwid"], s["pid"], s["vid"], s["info_valid"]) == ("TVRX-lab-1", "020000a1b2c3", 3001, 0, True)
    assert (s["manufacturer"], s["model_name"], s["device_name"], s["version"], s["date"]) == (
        "Example Networks", "TVRX-100", "Living room receiver", "2.4.1", "2023-11-05")
    got = [(d["id"], d["vendor_id"], d["product_id"], d["product"], d["status"], d["status_code"], d["holder"])
           for d in s["devices"]]
    assert got == [("01020304", "2a5f", "0101", "USB flash disk", "pluged", 1, ""),
                   ("05060708", "17e9", "0206", "USB display adapter", "unpluged", 0, "")]
    assert s["devices"][0]["interfaces"] == [{"number": 0, "class": 8, "subclass": 6, "protocol": 0x50,
                                              "endpoints": 2}]

    # It returned once the list had settled, long before --wait ran out...
    _, t_list, _ = p.wait_line(r"^\{", 1)
    assert t_list - p.started < 15, p.transcript()
    # ...and KOLUClose, with a server listed and its channel up, was prompt
    # (the list is printed before the library is closed).
    assert p.ended - t_list < 5, p.transcript()

    # The text form, line by line.
    p = pc.run("list", "--wait", 20, timeout=90)
    assert p.rc == 0, p.transcript()
    assert p.stdout == [
        'server 192.168.77.101 name "TVRX-lab-1" hwid 020000a1b2c3 pid 3001 vid 0 version "2.4.1" info yes devices 2',
        'device 192.168.77.101 01020304 2a5f:0101 status pluged holder "" product "USB flash disk"',
        'device 192.168.77.101 05060708 17e9:0206 status unpluged holder "" product "USB display adapter"',
    ]


# (filter arguments, servers expected)
FILTERS = [
    (["--pid", "0"], [SERVER1, SERVER2]),
    (["--pid", "4000", "--vid", "7"], [SERVER2]),
    (["--pid", "0x0fa0", "--vid", "0x7"], [SERVER2]),
    (["--pid", "3001"], [SERVER1]),
    (["--pid", "0", "--vid", "7"], [SERVER2]),
    (["--pid", "3005"], []),  # not a multiple of 1000: exactly 3005
    (["--pid", "3000", "--vid", "7"], []),
]


def test_discovery_filters(make_lab):
    lab = make_lab(servers=[sim_config(), sim_config(name="TVRX-other", hwid="020000a1b2c4", pid=4000, vid=7)])
    pc = lab.pc()
    runs = [(args, want, pc.start("list", "--json", "--wait", 8, *args)) for args, want in FILTERS]
    for args, want, p in runs:
        assert p.wait(90) == 0, p.transcript()
        got = sorted(s["address"] for s in json.loads(p.text())["servers"])
        assert got == sorted(want), (args, p.transcript())
        if not want:
            assert "koluctl: no servers found" in p.stderr
