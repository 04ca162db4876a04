"""Lab fixtures of the end-to-end tests.

Each test builds its own lab of network namespaces (tools/netlab) with a
unique name, starts sim on the server hosts and runs koluctl on the PC hosts
through tests/e2e/hostagent.py; everything is removed again, also when the
test fails. Nothing runs in the root namespace.

Environment (set by tests/e2e/CMakeLists.txt):
  KOLU_E2E_KOLUCTL  koluctl or koluctl.exe to test
  KOLU_E2E_SIM      the native sim program
  KOLU_E2E_WINE     1: koluctl is a Windows program, run under Wine
  KOLU_E2E_SOFTHUB  softhub.sys, installed into every PC host's Wine prefix
"""
import codecs
import fcntl
import hashlib
import itertools
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
TOOLS = ROOT / "tools"
sys.path.insert(0, str(TOOLS / "lib"))
import winedesk  # noqa: E402
import builds  # noqa: E402
PYTHON = "/usr/bin/python3"
AGENT = HERE / "hostagent.py"
builds.fill_environment(ROOT)

KOLUCTL = os.environ.get("KOLU_E2E_KOLUCTL", "")
SIM = os.environ.get("KOLU_E2E_SIM", "")
WINE = os.environ.get("KOLU_E2E_WINE") == "1"
SOFTHUB = os.environ.get("KOLU_E2E_SOFTHUB", "")

SUBNET = "192.168.77"
SERVER1 = SUBNET + ".101"


# Lab names: kc<token of the pytest run>-<n>. Runs may sit in pid and mount
# namespaces of their own (tools/test runs everything inside tools/wine-run),
# so a run is told apart by a random token, and told alive by the lock it
# holds on /run/kolu-e2e/<token>.lock for as long as it runs: labs whose run
# holds no lock any more were left behind by a killed run and are removed.
LAB_PREFIX = "kc"
LOCK_DIR = Path("/run/kolu-e2e")
RUN_TOKEN = secrets.token_hex(3)
_run_lock = None


def pytest_configure(config):
    global _run_lock
    LOCK_DIR.mkdir(parents=True, exist_ok=True)
    _run_lock = open(LOCK_DIR / ("%s.lock" % RUN_TOKEN), "w")
    fcntl.flock(_run_lock, fcntl.LOCK_EX)

    # ctest ends a test that runs too long with SIGTERM: turn it into an
    # interruption, so that the fixtures still take their labs down.
    def interrupt(signum, frame):
        raise KeyboardInterrupt("SIGTERM")
    signal.signal(signal.SIGTERM, interrupt)


def pytest_unconfigure(config):
    if _run_lock:
        (LOCK_DIR / ("%s.lock" % RUN_TOKEN)).unlink(missing_ok=True)
        _run_lock.close()


def _run_alive(token):
    if token == RUN_TOKEN:
        return True
    path = LOCK_DIR / ("%s.lock" % token)
    try:
        fd = os.open(path, os.O_RDWR)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return True  # locked: its run is alive
    finally:
        os.close(fd)
    path.unlink(missing_ok=True)
    return False


def _remove_stale_labs():
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
    labs, tpls = set(), set()
    for line in r.stdout.splitlines():
        m = re.match(r"^(%s([0-9a-f]{6})-(\d+|tpl))(-(sw|pc\d+|srv\d+))?\b" % LAB_PREFIX, line)
        if m and not _run_alive(m.group(2)):
            (tpls if m.group(3) == "tpl" else labs).add(m.group(1))
    for lab in sorted(labs):
        subprocess.run([str(TOOLS / "netlab"), "down", lab], capture_output=True, timeout=60)
    for ns in sorted(tpls):
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    for etc in Path("/etc/netns").glob(LAB_PREFIX + "*"):
        m = re.match(r"^%s([0-9a-f]{6})-" % LAB_PREFIX, etc.name)
        if m and not _run_alive(m.group(1)):
            shutil.rmtree(etc, ignore_errors=True)


def pytest_collection_modifyitems(config, items):
    problems = []
    if os.geteuid() != 0:
        problems.append("network namespaces need root")
    if not KOLUCTL or not Path(KOLUCTL).is_file():
        problems.append("KOLU_E2E_KOLUCTL does not name a program: %r" % KOLUCTL)
    if not SIM or not Path(SIM).is_file():
        problems.append("KOLU_E2E_SIM does not name the sim program: %r" % SIM)
    if WINE and (not SOFTHUB or not Path(SOFTHUB).is_file()):
        problems.append("KOLU_E2E_SOFTHUB does not name softhub.sys: %r" % SOFTHUB)
    if problems:
        # ctest counts this exit code as "skipped" rather than passed.
        pytest.exit("end-to-end tests skipped: " + "; ".join(problems), returncode=77)
    _remove_stale_labs()


# --- programs on a lab host ------------------------------------------------

class Proc:
    """One program started on a host: its output as it arrives, its end."""

    def __init__(self, host, key, argv):
        self.host, self.key, self.argv = host, key, argv
        self.started = time.monotonic()
        self.lines = []  # (monotonic time, stream, text)
        self.rc = None
        self.ended = None  # monotonic time of the exit report
        self.pid = None
        self.cond = threading.Condition()

    def _event(self, ev):
        with self.cond:
            if ev["ev"] == "started":
                self.pid = ev["pid"]
            elif ev["ev"] == "line":
                self.lines.append((time.monotonic(), ev["stream"], ev["text"]))
            elif ev["ev"] == "exit" and self.rc is None:
                self.rc = ev["rc"]
                self.ended = time.monotonic()
            self.cond.notify_all()

    def stream(self, name):
        with self.cond:
            return [t for _, s, t in self.lines if s == name]

    def lines_time(self, stream, index):
        """When line `index` of that stream arrived."""
        with self.cond:
            return [t for t, s, _ in self.lines if s == stream][index]

    @property
    def stdout(self):
        return self.stream("stdout")

    @property
    def stderr(self):
        return self.stream("stderr")

    def text(self):
        return "\n".join(self.stdout) + ("\n" if self.stdout else "")

    def wait(self, timeout):
        with self.cond:
            if not self.cond.wait_for(lambda: self.rc is not None, timeout):
                self.host.signal(self, signal.SIGKILL)
                self.cond.wait_for(lambda: self.rc is not None, 10)
                raise AssertionError("%s did not end within %s s; output so far:\n%s" % (
                    self.argv, timeout, self.transcript()))
        return self.rc

    def wait_line(self, pattern, timeout, stream="stdout", start=0):
        """Waits for the first line at or after index `start` (of that stream)
        matching the regular expression; returns (index, time, match)."""
        rx = re.compile(pattern)
        found = []

        def look():
            n = 0
            for t, s, text in self.lines:
                if s != stream:
                    continue
                if n >= start:
                    m = rx.search(text)
                    if m:
                        found.append((n, t, m))
                        return True
                n += 1
            return self.rc is not None

        with self.cond:
            self.cond.wait_for(look, timeout)
        if not found:
            raise AssertionError("no %s line matching %r within %s s (exit code %s); output:\n%s" % (
                stream, pattern, timeout, self.rc, self.transcript()))
        return found[0]

    def wait_for(self, pred, timeout, what):
        """Waits until pred() (called at each new line) gives a true value,
        and returns it."""
        got = []

        def check():
            r = pred()
            if r:
                got.append(r)
                return True
            return self.rc is not None

        with self.cond:
            self.cond.wait_for(check, timeout)
        if not got:
            raise AssertionError("no %s within %s s (exit code %s); output:\n%s" % (
                what, timeout, self.rc, self.transcript()))
        return got[0]

    def signal(self, sig):
        self.host.signal(self, sig)

    def debug(self):
        """The library's debug lines, each with its line end, as on Windows."""
        out = []
        for text in self.stderr:
            if WINE:
                m = re.search(r':warn:debugstr:OutputDebugStringA "(.*)"$', text)
                if m:
                    out.append(codecs.decode(m.group(1).encode("latin-1"), "unicode_escape"))
            else:
                out.append(text + "\n")
        return out

    def wait_debug(self, text, timeout=15):
        """Waits until the library's debug output holds the line `text`. The
        two streams are read by two threads, so a debug line may come in a
        little after the output line that followed it."""
        return self.wait_for(lambda: text in self.debug(), timeout, "debug line %r" % text)

    def transcript(self):
        with self.cond:
            return "\n".join("%7.2f %s %s" % (t - self.started, s, x) for t, s, x in self.lines)


class Host:
    """A PC host of a lab with its agent; koluctl runs there."""

    _ids = itertools.count(1)

    def __init__(self, ns, address, workdir, own_display=False):
        self.ns, self.address = ns, address
        self.name = ns  # the computer name: unique per lab host
        self.procs = {}
        self.lock = threading.Lock()
        self.log = open(workdir / ("%s.agent.log" % ns), "w")
        env = dict(os.environ)
        if own_display:
            # wine-run starts an X server of the host's own (a Wine desktop).
            env.pop("DISPLAY", None)
        if WINE:
            argv = ["unshare", "--uts", "--", str(TOOLS / "wine-run"), "--netns", ns, "--",
                    PYTHON, str(AGENT), "--hostname", self.name]
            env["KOLU_WINE_HOME"] = str(workdir / ("wine-" + ns))
        else:
            argv = ["ip", "netns", "exec", ns, "unshare", "--uts", "--",
                    PYTHON, str(AGENT), "--hostname", self.name]
        self.agent = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                      env=env, start_new_session=True, text=True, bufsize=1)
        self.bye = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if WINE:
            # Keeps the Wine session (its services and the driver) up between
            # programs: a command prompt that waits on its input.
            self.start_argv(["wine", "cmd"], quiet=True)

    def _read(self):
        for line in self.agent.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            if ev.get("ev") == "bye":
                break
            p = self.procs.get(ev.get("id"))
            if p:
                p._event(ev)
        self.bye.set()
        for p in list(self.procs.values()):
            p._event({"ev": "exit", "rc": p.rc if p.rc is not None else -999})

    def _send(self, req):
        with self.lock:
            self.agent.stdin.write(json.dumps(req) + "\n")
            self.agent.stdin.flush()

    def start_argv(self, argv, env=None, quiet=False, stdout_lines=None):
        key = next(self._ids)
        p = Proc(self, key, argv)
        self.procs[key] = p
        self._send({"op": "start", "id": key, "argv": argv, "env": env or {}, "quiet": quiet,
                    "stdout_lines": stdout_lines})
        return p

    def koluctl_argv(self, args):
        if WINE:
            return [str(TOOLS / "wine-run"), "--", KOLUCTL] + [str(a) for a in args]
        return [KOLUCTL] + [str(a) for a in args]

    def start(self, *args, debug=False, env=None, stdout_lines=None):
        """Starts koluctl with these arguments; debug: with the library's
        debug output on stderr; stdout_lines: N closes its stdout after N
        lines."""
        env = dict(env or {})
        if debug:
            env.update({"WINEDEBUG": "-all,+debugstr"} if WINE else {"KOLU_DEBUG": "1"})
        return self.start_argv(self.koluctl_argv(args), env, stdout_lines=stdout_lines)

    def run(self, *args, timeout=60, debug=False, env=None):
        p = self.start(*args, debug=debug, env=env)
        p.wait(timeout)
        return p

    def call(self, argv, timeout=60):
        """Runs any program on the host: (exit code, stdout lines)."""
        p = self.start_argv([str(a) for a in argv])
        return p.wait(timeout), p.stdout

    def signal(self, proc, sig):
        self._send({"op": "signal", "id": proc.key, "sig": int(sig)})

    def close(self):
        try:
            self._send({"op": "quit"})
            self.agent.stdin.close()
        except (BrokenPipeError, ValueError, OSError):
            pass
        try:
            self.agent.wait(30)
        except subprocess.TimeoutExpired:
            pass
        if self.agent.poll() is None:
            try:
                os.killpg(self.agent.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.agent.wait(10)
        self.log.close()


# --- simulated servers -----------------------------------------------------

DEFAULT_DEVICES = [
    {"id": "01020304", "idVendor": "2a5f", "idProduct": "0101", "class": "00 00 00",
     "manufacturer": "Example Storage", "product": "USB flash disk",
     "interfaces": ["0 08 06 50 2"]},
    {"id": "05060708", "idVendor": "17e9", "idProduct": "0206", "class": "ff 00 00",
     "product": "USB display adapter", "plugged": "no", "interfaces": ["0 ff 00 00 2"]},
]


def sim_config(name="TVRX-lab-1", hwid="020000a1b2c3", pid=3001, vid=0, devices=None, faults=(),
               extra=()):
    lines = ["name %s" % name, "hwID %s" % hwid, "pid %d" % pid, "vid %d" % vid,
             "protocol 1.0", "manufacturer Example Networks", "modelName TVRX-100",
             "deviceName Living room receiver", "version 2.4.1", "date 2023-11-05"]
    lines += list(extra)
    lines += ["fault %s" % f for f in faults]
    for d in DEFAULT_DEVICES if devices is None else devices:
        lines.append("device %s" % d["id"])
        for key in ("idVendor", "idProduct", "class", "manufacturer", "product", "port", "plugged", "model"):
            if key in d:
                lines.append("    %s %s" % (key, d[key]))
        for param in d.get("params", ()):
            lines.append("    param %s" % param)
        for itf in d.get("interfaces", ()):
            lines.append("    interface %s" % itf)
    return "\n".join(lines) + "\n"


class Sim:
    """sim on a server host, with its run-time command socket."""

    def __init__(self, ns, address, workdir, config):
        self.ns, self.address = ns, address
        self.conf = workdir / ("%s.conf" % ns)
        self.conf.write_bytes(config if isinstance(config, bytes) else config.encode())
        self.sock = workdir / ("%s.sock" % ns)
        self.logpath = workdir / ("%s.sim.log" % ns)
        self.log = open(self.logpath, "w")
        self._start()

    def _start(self):
        ns, mark = self.ns, self.logpath.stat().st_size
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, SIM, str(self.conf), "--bind", "0.0.0.0", "--control-socket",
             str(self.sock)], stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 15
        while "discovery udp" not in self.logpath.read_text(errors="replace")[mark:]:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("sim did not start:\n" + self.logpath.read_text(errors="replace"))
            time.sleep(0.05)

    def command(self, text):
        """One run-time command; returns its answer lines (the last is ok)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(str(self.sock))
            s.sendall(text.encode() + b"\n")
            data = b""
            while not re.search(rb"(^|\n)(ok|error: [^\n]*)\n$", data):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        lines = data.decode("latin-1").splitlines()
        assert lines and lines[-1] == "ok", "sim command %r: %s" % (text, lines)
        return lines[:-1]

    def device_line(self, dev):
        """The sim's own view of a device: "device ID port N STATUS [HOLDER]"."""
        for line in self.command("status"):
            if line.startswith("device %s " % dev):
                return line
        raise AssertionError("sim lists no device %s" % dev)

    def restart(self):
        """Stops sim and starts it again with the same configuration."""
        self.stop()
        self.log = open(self.logpath, "a")
        self._start()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        self.log.close()


# --- labs ----------------------------------------------------------------

class Lab:
    def __init__(self, name, workdir):
        self.name, self.workdir = name, workdir
        self.pcs, self.servers = [], []
        self.etc = []
        self.link = {}  # name, delay, jitter, loss, rate as netlab printed them

    def set_link(self, profile):
        """Changes the link between the PC and the server hosts at once
        (labs made with an impaired link only)."""
        r = subprocess.run([str(TOOLS / "netlab"), "link", self.name, profile], capture_output=True, text=True,
                           timeout=30)
        assert r.returncode == 0, "netlab link failed: " + r.stderr
        self.link = _parse_link(r.stdout)

    def pc(self, i=1):
        return self.pcs[i - 1]

    def srv(self, i=1):
        return self.servers[i - 1]


_lab_numbers = itertools.count(1)


def _parse_link(out):
    """netlab's "link NAME delay=.. jitter=.. loss=.. rate=.." line."""
    words = next(line.split() for line in out.splitlines() if line.startswith("link "))
    return dict([("name", words[1])] + [w.split("=", 1) for w in words[2:]])


@pytest.fixture(scope="session")
def session_dir():
    d = Path(tempfile.mkdtemp(prefix="kolu-e2e-"))
    yield d
    shutil.rmtree(d, ignore_errors=True)


def _template_key():
    """What the template depends on: the driver and the Wine version."""
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True, env=dict(os.environ, WINEDEBUG="-all"))
    return hashlib.sha256(Path(SOFTHUB).read_bytes()).hexdigest() + " " + wine.stdout.strip()


# Templates not used for this long are removed when another one is made.
TEMPLATE_KEEP_S = 6 * 3600


@pytest.fixture(scope="session")
def wine_template():
    """A Wine prefix with softhub.sys installed, made once per driver and
    Wine version and kept in the cache; each lab PC gets a copy. Several
    checkouts with different drivers may share the cache at once: each
    driver has a template of its own, copies are made under a shared lock
    and templates are made and removed under an exclusive one."""
    if not WINE:
        return None
    cache = Path(os.environ.get("KOLU_E2E_WINE_CACHE", Path.home() / ".cache" / "kolu-wine" / "e2e"))
    (cache / "templates").mkdir(parents=True, exist_ok=True)
    key = _template_key()
    template = cache / "templates" / hashlib.sha256(key.encode()).hexdigest()[:16]
    marker = template / ".kolu-e2e-softhub"
    with open(cache / "template.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for old in (cache / "templates").iterdir():
            used = old / ".kolu-e2e-softhub"
            if old != template and (not used.is_file() or time.time() - used.stat().st_mtime > TEMPLATE_KEEP_S):
                shutil.rmtree(old, ignore_errors=True)
        if marker.is_file() and marker.read_text() == key:
            marker.touch()  # in use
            return template
        shutil.rmtree(template, ignore_errors=True)
        # Made inside a namespace of its own, as every Wine run is.
        ns = "%s%s-tpl" % (LAB_PREFIX, RUN_TOKEN)
        home = cache / ("build-%s" % RUN_TOKEN)
        shutil.rmtree(home, ignore_errors=True)
        subprocess.run(["ip", "netns", "add", ns], check=True)
        try:
            subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
            env = dict(os.environ, KOLU_WINE_HOME=str(home))
            r = subprocess.run([str(TOOLS / "wine-run"), "--netns", ns, "--", str(TOOLS / "install-softhub"),
                                SOFTHUB], env=env, capture_output=True, text=True, timeout=300)
            assert r.returncode == 0, "install-softhub failed:\n" + r.stdout + r.stderr
            made = [m.parent for m in home.glob("*/.kolu-ready")]
            assert len(made) == 1, "expected one new prefix in %s: %s" % (home, made)
            made[0].rename(template)
            marker.write_text(key)
        finally:
            subprocess.run(["ip", "netns", "del", ns], check=False)
            shutil.rmtree(home, ignore_errors=True)
    return template


def copy_template(template, dest):
    """Copies the template while no other run may remove it."""
    with open(template.parent.parent / "template.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        (template / ".kolu-e2e-softhub").touch()  # in use
        subprocess.run(["cp", "-a", str(template), str(dest)], check=True, timeout=120)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


def _lab_maker(request, session_dir, wine_template):
    labs = []

    def make(pcs=1, servers=None, desktops=0, link="lan"):
        """desktops: the first that many PC hosts get a Wine desktop with a
        taskbar and tray (tools/lib/winedesk.py) on an X server of their own.
        link: netlab's profile of the link between the PC and the server
        hosts (lan, wifi-good, wifi-fair, wifi-poor or "delay=..,loss=.." values)."""
        servers = [sim_config()] if servers is None else servers
        name = "%s%s-%d" % (LAB_PREFIX, RUN_TOKEN, next(_lab_numbers))
        workdir = session_dir / name
        workdir.mkdir()
        lab = Lab(name, workdir)
        labs.append(lab)
        r = subprocess.run([str(TOOLS / "netlab"), "up", name, "--pcs", str(pcs), "--servers", str(len(servers)),
                            "--subnet", SUBNET, "--link", link], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, "netlab up failed: " + r.stderr
        lab.link = _parse_link(r.stdout)
        hosts = [line.split() for line in r.stdout.splitlines() if line.strip() and not line.startswith("link ")]
        pc_hosts = [h for h in hosts if re.search(r"-pc\d+$", h[0])]
        srv_hosts = [h for h in hosts if re.search(r"-srv\d+$", h[0])]
        for (ns, addr), conf in zip(srv_hosts, servers):
            lab.servers.append(Sim(ns, addr, workdir, conf))
        for n, (ns, addr) in enumerate(pc_hosts):
            desktop = WINE and n < desktops
            # The library finds its own addresses by resolving the computer
            # name; ip netns exec puts this file over /etc/hosts.
            etc = Path("/etc/netns") / ns
            etc.mkdir(parents=True, exist_ok=True)
            lab.etc.append(etc)
            (etc / "hosts").write_text("127.0.0.1 localhost\n%s %s\n" % (addr, ns))
            if WINE:
                # A Wine home of its own per host: wine-run takes the first
                # free slot there (or the namespace's slot, the same folder).
                home = workdir / ("wine-" + ns)
                home.mkdir()
                copy_template(wine_template, home / "prefix-0")
                (home / ("ns-" + ns)).symlink_to("prefix-0")
                if desktop:
                    winedesk.enable_desktop(home / "prefix-0")
            lab.pcs.append(Host(ns, addr, workdir, own_display=desktop))
        return lab

    yield make

    failed = getattr(request.node, "rep_call", None) is not None and request.node.rep_call.failed
    for lab in labs:
        for h in lab.pcs:
            h.close()
        for s in lab.servers:
            s.stop()
            if failed:  # shown with the failure report
                print("--- %s (sim log)\n%s" % (s.ns, s.logpath.read_text(errors="replace")[-4000:]))
        subprocess.run([str(TOOLS / "netlab"), "down", lab.name], capture_output=True, timeout=60)
        for etc in lab.etc:
            shutil.rmtree(etc, ignore_errors=True)
        for home in lab.workdir.glob("wine-*"):
            shutil.rmtree(home, ignore_errors=True)


@pytest.fixture
def make_lab(request, session_dir, wine_template):
    """make_lab(pcs=1, servers=[sim_config(...), ...]) -> Lab, removed after
    the test whatever happens."""
    yield from _lab_maker(request, session_dir, wine_template)


@pytest.fixture(scope="module")
def make_module_lab(request, session_dir, wine_template):
    """make_lab for a lab that the tests of one module share."""
    yield from _lab_maker(request, session_dir, wine_template)


# --- helpers for the tests ----------------------------------------------

def list_json(host, *args, wait=6):
    p = host.run("list", "--json", "--wait", wait, *args, timeout=wait + 60)
    assert p.rc == 0, p.transcript()
    return json.loads(p.text())["servers"]


def device_of(servers, address, dev):
    for s in servers:
        if s["address"] == address:
            for d in s["devices"]:
                if d["id"] == dev:
                    return d
    return None


def dedent(s):
    return textwrap.dedent(s).lstrip("\n")
