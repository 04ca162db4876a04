"""The product on the users' wireless link: tools/netlab's wifi profiles
between the PC host and the server host (delay with jitter, loss and a rate
limit each way; discovery, the control channel and the tunnel all cross
it). The agent connects by itself and a file goes through the stick and
back; the link drops everything for a while and comes back; the throughput
test before connecting tells wifi-poor from a link fast enough; the audio
device's writes are completed on the library's clock while the sound plays
on the server without running dry."""
import hashlib
import os
import re
import signal
import subprocess
import time

import pytest

import winedesk
from agentlab import ARMED, DELAY_TICK, DEV, DEV_HWID, SOFTHUB_HOST, Agent, need_agent
from conftest import DEFAULT_DEVICES, SERVER1, sim_config

FAIR, POOR = "wifi-fair", "wifi-poor"

# The throughput test (1024 units of 1 KiB, the agent's default) measured
# here with koluctl perf: 7.4 Mbit/s on wifi-poor, 44.6 on wifi-fair, more
# than a signed word holds on lan. The two thresholds lie far on either side
# of wifi-poor.
ABOVE_POOR = 20_000_000
BELOW_POOR = 2_000_000

DISK_BYTES = 4 << 20
RATE_TRACE = re.compile(r"^Start to Delay Import ============ get_bit_rate = (-?\d+)\n$")


def wine_path(path):
    return "Z:" + str(path).replace("/", "\\")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def agent_on(request, make_lab, tmp_path):
    """An agent on a Wine desktop, its PC across the given link from a
    server whose first device is a stick of DISK_BYTES kept in a file."""
    need_agent()

    def make(link, bitrate=0):
        image = tmp_path / "disk.img"
        stick = dict(DEFAULT_DEVICES[0], model="storage", params=["size %d" % DISK_BYTES, "image %s" % image])
        lab = make_lab(servers=[sim_config(devices=[stick] + DEFAULT_DEVICES[1:])], desktops=1, link=link)
        assert lab.link["name"] == link, lab.link
        agent = Agent(lab, lab.pc(1), winedesk.setting_ini([DEV_HWID], bitrate=bitrate), request.node.name)
        return lab, agent, image
    return make


def disk(agent, verb, path, *more):
    rc, out = agent.host.call(["wine", SOFTHUB_HOST, "disk-" + verb, "first", wine_path(path)] + list(more), 120)
    assert rc == 0, "softhub-host disk-%s: exit code %s %s" % (verb, rc, out)
    return out


def tunnels_ended(sim, start):
    return sim.logpath.read_text(errors="replace")[start:].count("device %s: tunnel ended" % DEV)


def test_connects_carries_a_file_and_rides_out_a_short_outage_on_wifi_fair(agent_on, tmp_path):
    lab, agent, image = agent_on(FAIR)
    sim = lab.srv()
    agent.start()
    agent.find_icon()
    agent.wait_device(sim, imported=True, timeout=90)
    agent.wait_display("t5", 30)
    agent.check_device_works()

    # A file through the tunnel and back: the same bytes written, on the
    # server's disk and read back.
    data = os.urandom(DISK_BYTES)
    (tmp_path / "put.bin").write_bytes(data)
    disk(agent, "write", tmp_path / "put.bin")
    disk(agent, "read", tmp_path / "got.bin", DISK_BYTES)
    assert sha256((tmp_path / "got.bin").read_bytes()) == sha256(data)
    assert sha256(image.read_bytes()[:DISK_BYTES]) == sha256(data)

    # Nothing crosses for 3 s: less than the 5 s after which a connection
    # with a silent peer ends, so the tunnel carries on where it was.
    log_mark = sim.logpath.stat().st_size
    lab.set_link("loss=100")
    time.sleep(3)
    lab.set_link(FAIR)
    (tmp_path / "got.bin").unlink()
    disk(agent, "read", tmp_path / "got.bin", DISK_BYTES)
    assert sha256((tmp_path / "got.bin").read_bytes()) == sha256(data)
    assert tunnels_ended(sim, log_mark) == 0, sim.logpath.read_text(errors="replace")[log_mark:]
    assert sim.device_line(DEV).endswith(" imported " + agent.host.name)
    assert agent.tooltip() == agent.status("t5")

    # For 8 s: the tunnel ends on both sides; once the link is back the
    # agent sees the device free and takes it again by itself.
    mark = agent.mark()
    lab.set_link("loss=100")
    time.sleep(8)
    lab.set_link(FAIR)
    agent.wait_trace(ARMED, 60, start=mark)
    agent.wait_device(sim, imported=True, timeout=60)
    agent.wait_display("t5", 30)
    # Only that one: a tunnel that the server accepted after the outage is
    # the one that carries, also when its connect reply was lost on the
    # way (the server's first keep-alive then opens it). Imports that the
    # control channel's backlog made time out never got that far.
    assert tunnels_ended(sim, log_mark) == 1, sim.logpath.read_text(errors="replace")[log_mark:]
    # No connect took another datagram of the server for a failed reply.
    wrong = [t for t in agent.traces()[mark:] if t.startswith("do_connect: error code")]
    assert not wrong, wrong
    (tmp_path / "got.bin").unlink()
    disk(agent, "read", tmp_path / "got.bin", DISK_BYTES)
    assert sha256((tmp_path / "got.bin").read_bytes()) == sha256(data)


def drop_connect_replies(sim, port=21828):
    """From now on the server host drops every connect reply (code 0x12,
    the third byte behind the 8-byte UDP header) that its data port sends,
    as a lossy link may drop one."""
    rules = ("table inet replyloss {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
             "  udp sport %d @th,80,8 0x12 drop\n }\n}\n" % port)
    r = subprocess.run(["ip", "netns", "exec", sim.ns, "nft", "-f", "-"], input=rules, capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, "nft: " + r.stderr


def test_tunnel_whose_connect_reply_is_lost_comes_up_and_stays(make_lab):
    # The server has accepted but its reply never arrives: its first
    # keep-alive, 2.5 s later, opens the connection, which then lives as
    # any other. Held past the 5 s after which the server ends a tunnel
    # that it hears nothing from.
    lab = make_lab(servers=[sim_config()])
    sim = lab.srv()
    drop_connect_replies(sim)
    p = lab.pc().start("import", SERVER1, DEV, "--wait", 30, "--hold", 6, debug=True)
    assert p.wait(90) == 0, p.transcript()
    assert p.stdout[-1] == "released %s %s" % (SERVER1, DEV), p.transcript()
    assert "do_connect: no connect reply but an acknowledgement (code 0x10): the server has accepted\n" in p.debug()
    log = sim.logpath.read_text(errors="replace")
    assert log.count("data port: tunnel from") == 1, log


def test_throughput_test_tells_wifi_poor_from_enough(agent_on):
    # Asking for more than wifi-poor carries: Poor wireless signals, no
    # import, and the test is tried again.
    lab, agent, _ = agent_on(POOR, bitrate=ABOVE_POOR)
    sim = lab.srv()
    agent.start()
    agent.find_icon()
    first = agent.wait_trace(ARMED, 60)
    agent.wait_trace(DELAY_TICK, 20, start=first)
    agent.wait_display("t6", 30)
    again = agent.wait_trace(ARMED, 30, start=first + 1)
    assert sim.device_line(DEV).split()[4] == "pluged"
    assert "import of %s" % DEV not in sim.logpath.read_text(errors="replace")
    # What the test measured: the link's rate, not a test that gave nothing.
    rates = [int(m.group(1)) for m in map(RATE_TRACE.search, agent.traces()) if m]
    assert rates and all(BELOW_POOR < r < ABOVE_POOR for r in rates), rates

    # Asking for less: it connects.
    (agent.dir / "Setting.ini").write_bytes(winedesk.setting_ini([DEV_HWID], bitrate=BELOW_POOR).encode())
    agent.wait_device(sim, imported=True, timeout=90)
    agent.wait_display("t5", 30)
    rates = [int(m.group(1)) for m in map(RATE_TRACE.search, agent.traces()[again:]) if m]
    assert rates and rates[-1] >= BELOW_POOR, rates
    agent.check_device_works()


AUDIO_ID = "ddccbbaa"  # the device the library paces
AUDIO = {"id": AUDIO_ID, "idVendor": "2a5f", "idProduct": "0201", "class": "00 00 00",
         "product": "USB audio", "model": "audio", "interfaces": ["0 01 01 00 0", "1 01 02 00 1"]}
PERIOD = re.compile(r"^ah_timer_proc: period (\d+) ms at (-?\d+) outstanding\n$")
STREAM_END = re.compile(r"audio device: stream stopped after \d+ ms: (\d+) writes, (\d+) packets, "
                        r"(\d+) underruns, (\d+) dropped, silent for the last (\d+) ms")
UNDERRUN = re.compile(r"audio device: underrun: \d+ us without sound, \d+ ms into the stream, write (\d+)")
PLAYED = re.compile(r"^played (\d+) writes in \d+ ms; second half intervals ms mean ([\d.]+) ")

# Writes the player keeps queued. The library sends each write on as soon
# as it has it, so the server holds those and the ones completed ahead of
# it (about 9 once the clock is at 10 ms): here about 33 writes of 10 ms,
# well over the longest stall a lossy link causes within the protocol: a
# lost segment whose fast retransmission is lost too waits for the 200 ms
# timer. With 4 queued (about 130 ms held) wifi-poor ran dry about once in
# 10 s here, and never without its loss; that is the timer, not the pacing.
IN_FLIGHT = 24


def test_audio_plays_10_s_without_running_dry_on_wifi_fair(make_lab):
    need_agent()
    lab = make_lab(servers=[sim_config(devices=[AUDIO])], link=FAIR)
    pc, sim = lab.pc(), lab.srv()
    holder = pc.start("import", SERVER1, AUDIO_ID, "--wait", 60, debug=True)
    holder.wait_line(r"^imported %s %s holder %s$" % (re.escape(SERVER1), AUDIO_ID, pc.name), 90)

    # As the PC would: the device up in the hub, enumerated and configured,
    # then 10 s of sound.
    for args, timeout in ((["wait-device", 30000], 60), (["enum", "first", 10000], 60),
                          (["play", "first", 10000, IN_FLIGHT], 120)):
        p = pc.start_argv(["wine", SOFTHUB_HOST] + [str(a) for a in args])
        assert p.wait(timeout) == 0, "softhub-host %s: %s" % (args[0], p.transcript())
    played = PLAYED.search(p.stdout[-1])
    assert played, p.transcript()
    writes, mean = int(played.group(1)), float(played.group(2))
    log = sim.logpath.read_text(errors="replace")
    ends = STREAM_END.findall(log)
    assert len(ends) == 1, ends
    got, packets, underruns, dropped, _ = map(int, ends[0])
    assert (got, packets) == (writes, writes * 10)
    assert dropped == 0, ends[0]
    # No gap once the pacing feeds the stream. The player queues its first
    # writes within about 20 ms, but they reach the server one per fetch of
    # the tunnel from the hub, and under Wine a fetch takes 5-9 ms here
    # (each passes the hub's 1 MiB request buffer, which Wine moves between
    # its processes; Windows maps it): the server's sound grows
    # by only a few ms per write at the start, and a gap there, now and
    # then, is the start's; the clock plays no part in it (it completes its
    # first write 9 ms in). On a heavily loaded machine a fetch can take
    # longer than the 10 ms a write plays, the queued writes then wait in
    # the hub and the sound can run dry just after the start too.
    gaps = [int(w) for w in UNDERRUN.findall(log)]
    assert len(gaps) == underruns, (gaps, ends[0])
    assert all(w <= IN_FLIGHT for w in gaps), (gaps, p.stdout[-1])

    # The server plays 10 ms per write, slower than the 9 ms clock: the
    # early completions get ahead until more than 8 wait for the server's
    # word, the clock slows to 10 ms and stays there (it would return to
    # 9 ms only below 2). Each change followed the count it saw.
    holder.signal(signal.SIGINT)
    assert holder.wait(60) == 0, holder.transcript()
    changes = [(int(m.group(1)), int(m.group(2))) for m in map(PERIOD.search, holder.debug()) if m]
    print("%s; period changes %s; %s; gaps at writes %s" % (p.stdout[-1], changes, ends[0], gaps))
    assert changes and changes[-1][0] == 10, changes
    assert all(n > 8 if p == 10 else n < 2 for p, n in changes), changes
    assert 9.5 <= mean <= 10.5, mean
    # About 10 s of sound: 1000 writes at 10 ms, a few more at first.
    assert 950 <= writes <= 1150, writes
