"""tools/netlab's impaired link carries each direction with its own rate and
queue: a stream that fills one direction's queue leaves the other way
(where its acknowledgements travel) as fast as the link's delay allows.
Both hosts share this machine's monotonic clock, so one-way times are
measured directly."""
import os
import statistics
import subprocess

from conftest import TOOLS

# One program for both ends. "flood": sends 1472-byte datagrams, each
# stamped with the time it left, at twice the link's rate to the server,
# and reads the server's probes (their one-way time). "sink": reads the
# flood (its one-way time) and sends a small stamped probe every 20 ms back.
# Each ends by itself after SECONDS and prints the one-way times it measured
# once the queue had had half a second to fill.
PROGRAM = r"""
import select, socket, struct, sys, time
role, peer, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 9000))
s.setblocking(False)
start = time.monotonic()
got = []
next_send = start
while time.monotonic() - start < seconds:
    now = time.monotonic()
    if now >= next_send:
        if role == "flood":
            s.sendto(struct.pack("d", now) + bytes(1464), (peer, 9000))
            next_send += 1472 * 8 / 16e6
        else:
            s.sendto(struct.pack("d", now), (peer, 9000))
            next_send += 0.020
    readable, _, _ = select.select([s], [], [], max(0.0, min(next_send - time.monotonic(), 0.005)))
    while readable:
        try:
            data = s.recv(2048)
        except BlockingIOError:
            break
        sent = struct.unpack("d", data[:8])[0]
        if sent - start > 0.5:
            got.append(time.monotonic() - sent)
print(" ".join("%.4f" % t for t in got))
"""

SECONDS = 2.5


def test_a_full_queue_one_way_leaves_the_other_way_free():
    lab = "nlq%d" % (os.getpid() % 100000)
    up = subprocess.run([str(TOOLS / "netlab"), "up", lab, "--link", "delay=1,jitter=0,loss=0,rate=8"],
                        capture_output=True, text=True, timeout=60)
    try:
        assert up.returncode == 0, up.stderr
        hosts = dict(line.split() for line in up.stdout.splitlines() if not line.startswith("link "))
        pc, srv = hosts[lab + "-pc1"], hosts[lab + "-srv1"]

        def start(ns, role, peer):
            return subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", PROGRAM, role, peer,
                                     str(SECONDS)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        sink = start(lab + "-srv1", "sink", pc)
        flood = start(lab + "-pc1", "flood", srv)
        outs = [p.communicate(timeout=30) for p in (sink, flood)]
        for p, (_, err) in zip((sink, flood), outs):
            assert p.returncode == 0, err
        forward = [float(t) for t in outs[0][0].split()]
        back = [float(t) for t in outs[1][0].split()]
        assert forward and len(back) >= 50, (len(forward), len(back))
        # At twice the rate the flood's queue is full: 64 KiB at 8 Mbit/s
        # holds its datagrams about 65 ms.
        assert statistics.median(forward) > 0.040, statistics.median(forward)
        # The probes the other way wait for the 1 ms delay and their own
        # few bytes only; behind the flood's queue they took as long as it.
        assert statistics.median(back) < 0.015, statistics.median(back)
    finally:
        subprocess.run([str(TOOLS / "netlab"), "down", lab], capture_output=True, timeout=60)
