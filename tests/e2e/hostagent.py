#!/usr/bin/python3
"""Runs programs on one lab host for the end-to-end tests.

Started once per host inside the host's network namespace (and, for the
Windows build, inside one tools/wine-run environment, so that every program
of the host shares one warm wineserver). It reads requests from stdin and
reports on stdout, one JSON object a line:

  {"op": "start", "id": N, "argv": [...], "env": {...}, "quiet": false,
   "stdout_lines": None}
      -> {"ev": "started", "id": N, "pid": P}
      (quiet: output discarded and stdin held open, for a process that only
      has to stay alive; stdout_lines: N closes the program's stdout after
      its first N lines, as "| head -N" does)
         {"ev": "line", "id": N, "stream": "stdout"|"stderr", "text": ...}
         {"ev": "exit", "id": N, "rc": RC}
  {"op": "signal", "id": N, "sig": S}
  {"op": "quit"}  (or end of input): kills what still runs -> {"ev": "bye"}

With --hostname NAME it names the host first (it runs in a UTS namespace
of its own), so that every host of a lab has its own computer name.
"""
import json
import os
import socket
import subprocess
import sys
import threading

lock = threading.Lock()


def emit(obj):
    with lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def forward(key, stream, name, limit=None):
    count = 0
    for raw in iter(stream.readline, b""):
        emit({"ev": "line", "id": key, "stream": name,
              "text": raw.decode("latin-1").rstrip("\r\n")})
        count += 1
        if limit is not None and count >= limit:
            break
    stream.close()


def watch(key, proc, readers):
    rc = proc.wait()
    # What the program wrote is in the pipe by now. The pipe itself may stay
    # open for longer: Wine's system processes, started on the program's
    # behalf, inherit its streams.
    for t in readers:
        t.join(2)
    emit({"ev": "exit", "id": key, "rc": rc})


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "--hostname":
        socket.sethostname(args[1])
    procs = {}
    watchers = []
    for line in sys.stdin:
        req = json.loads(line)
        op, key = req.get("op"), req.get("id")
        if op == "start":
            env = dict(os.environ)
            env.update(req.get("env") or {})
            quiet = bool(req.get("quiet"))
            try:
                p = subprocess.Popen(req["argv"], env=env,
                                     stdin=subprocess.PIPE if quiet else subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL if quiet else subprocess.PIPE,
                                     stderr=subprocess.DEVNULL if quiet else subprocess.PIPE)
            except OSError as e:
                emit({"ev": "line", "id": key, "stream": "stderr", "text": "hostagent: %s" % e})
                emit({"ev": "exit", "id": key, "rc": 127})
                continue
            procs[key] = p
            emit({"ev": "started", "id": key, "pid": p.pid})
            limit = req.get("stdout_lines")
            streams = () if quiet else ((p.stdout, "stdout", limit), (p.stderr, "stderr", None))
            readers = [threading.Thread(target=forward, args=(key, s, n, k), daemon=True) for s, n, k in streams]
            for t in readers:
                t.start()
            w = threading.Thread(target=watch, args=(key, p, readers), daemon=True)
            w.start()
            watchers.append(w)
        elif op == "signal" and key in procs:
            if procs[key].poll() is None:
                procs[key].send_signal(int(req["sig"]))
        elif op == "quit":
            break
    for p in procs.values():
        if p.poll() is None:
            p.kill()
    for w in watchers:
        w.join(10)
    emit({"ev": "bye"})


if __name__ == "__main__":
    main()
