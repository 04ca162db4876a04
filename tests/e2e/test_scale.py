"""A network of many kits: 40 servers with 8 devices each on one LAN. The
PC lists every server with every device, and one import among them works."""
import time

from conftest import SUBNET, device_of, list_json, sim_config

SERVERS = 40


def eight_devices(i):
    """The kit's storage device and seven more, each on a data port of its own."""
    devices = [{"id": "01020304", "idVendor": "2a5f", "idProduct": "0101", "class": "00 00 00",
                "manufacturer": "Example Storage", "product": "USB flash disk", "model": "storage",
                "params": ["size 4M"], "port": 5001, "interfaces": ["0 08 06 50 2"]}]
    for n in range(1, 8):
        devices.append({"id": "0a0b0c%02x" % n, "idVendor": "17e9", "idProduct": "%04x" % (0x0200 + n),
                        "class": "ff 00 00", "product": "Device %d of kit %d" % (n, i), "port": 5001 + n,
                        "interfaces": ["0 ff 00 00 2"]})
    return devices


def test_forty_servers_all_listed_and_one_import_works(make_lab):
    configs = [sim_config(name="TVRX-kit-%02d" % i, hwid="0200%08x" % (0xa1b20000 + i), pid=3000 + i,
                          devices=eight_devices(i)) for i in range(1, SERVERS + 1)]
    lab = make_lab(servers=configs)
    pc = lab.pc()

    t0 = time.monotonic()
    servers = list_json(pc, wait=30)
    took = time.monotonic() - t0
    addresses = sorted(s["address"] for s in servers)
    want = sorted("%s.%d" % (SUBNET, 100 + i) for i in range(1, SERVERS + 1))
    assert addresses == want, "missing: %s" % sorted(set(want) - set(addresses))
    for s in servers:
        assert s["info_valid"], s
        assert len(s["devices"]) == 8, s
        assert all(d["status"] == "pluged" for d in s["devices"]), s
    print("[ scale ] %d servers with 8 devices listed by koluctl in %.1f s (library open to exit)" % (
        len(servers), took))

    # One import among them: the storage device of a server in the middle.
    address = "%s.%d" % (SUBNET, 100 + 23)
    holder = pc.start("import", address, "01020304", "--wait", 30)
    holder.wait_line(r"^imported %s 01020304 holder %s$" % (address.replace(".", r"\."), pc.name), 60)
    servers = list_json(pc, wait=30)
    assert len(servers) == SERVERS
    d = device_of(servers, address, "01020304")
    assert (d["status"], d["holder"]) == ("imported", pc.name), d
    others = [(s["address"], x["id"]) for s in servers for x in s["devices"]
              if x["status"] != "pluged" and (s["address"], x["id"]) != (address, "01020304")]
    assert others == []
    status = lab.srv(23).command("status")
    assert any(line.startswith("device 01020304 ") and line.endswith(" imported " + pc.name)
               for line in status), status
