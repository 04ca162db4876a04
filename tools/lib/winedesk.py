"""The tray agent on a Wine desktop: a harness for its tests and the demo.

The agent (zanthe.exe) runs in a lab PC host's tools/wine-run environment on
a Wine desktop with a taskbar and a tray. Everything that has to run on that
host (wine, xdotool, import) goes through a `run` callable of the caller's:

    run(argv, timeout) -> (exit code, stdout lines)

which runs argv there, with the host's prefix, wineserver and DISPLAY. In
the end-to-end tests that is conftest's Host.call; a script that itself runs
inside the host's environment (tools/wine-run --netns NS -- python3 ...)
passes local_run.

Preparing (before the host's Wine session starts):
    enable_desktop(prefix, lang="en", startwin=0)
                                        registry: desktop "Default" 1024x768 with
                                        taskbar and tray; the agent's language and
                                        start-with-Windows values
    prepare_agent_dir(dest, zanthe, kolu_dll, dist, setting_ini) -> Path
    setting_ini(ids, bitrate=0, transfersize=1024, langs=("en",)) -> text
    lang_texts(dist, code) -> {key: text} of lang/DeriRov_<code>.ini

The agent's debug output (WINEDEBUG=-all,+debugstr, stderr lines):
    AGENT_ENV                            the environment to start it with
    debug_texts(stderr_lines) -> [text]  OutputDebugStringA texts, unescaped

A desktop, Desk(run, zpoke):
    windows(cls=None) -> [Window]        top-level windows (zpoke windows)
    dialogs(caption) -> [Dialog]         each with .window and .controls {id: Control}
    main_window() -> Window or None      the agent's hidden main window
    command(id), power(event), post(msg, wparam, lparam)
    menus() -> [Window]                  visible popup menus
    screenshot(path) -> Image            import -window root, kept as a PNG
    clear_screenshot(path) -> Image      one taken while no tooltip shows
    tooltips() -> [Window]               tooltip windows being shown
    tray_icons(image) -> [Box]           the icons in the taskbar's tray, left to right
    tray_icon(image) -> Box              the rightmost one (the agent's: the only one)
    taskbar() -> Box                     the taskbar's screen rectangle
    tooltip(icon, timeout=15) -> text    hovers the icon, reads the tooltip window
    click(x, y, button=1), move(x, y)    xdotool on the host's display
    wait(pred, timeout, what)            polls pred() until true, else AssertionError

Images (Image: PPM pixels of a screenshot):
    image.crop(box), image.mode_colour(), image.differing(colour) -> count
    blueness(image, background) -> mean (b - (r + g) / 2) of the non-background pixels
    pixel_difference(a, b) -> share of pixels that differ
    menu_items(image, menu_window) -> [Box]   text rows of a menu, top to bottom
"""
import codecs
import re
import shutil
import subprocess
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

DESKTOP_SIZE = (1024, 768)
AGENT_ENV = {"WINEDEBUG": "-all,+debugstr"}
MAIN_CLASS = "Ridovade VI"
AGENT_REG_KEY = r"Software\\Malvex\\MalvexTV"


def local_run(argv, timeout):
    """A run callable for a script inside the host's own environment."""
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL, errors="replace")
    return r.returncode, r.stdout.splitlines()


# --- preparing ----------------------------------------------------------------

def enable_desktop(prefix, lang="en", startwin=0):
    """Writes into the prefix's user registry: explorer's desktop "Default"
    (a taskbar with the tray), and the agent's chosen language and
    start-with-Windows value. The file is read when the prefix's wineserver
    starts: call this before anything runs in the prefix."""
    w, h = DESKTOP_SIZE
    ours = {r"Software\\Wine\\Explorer": '"Desktop"="Default"',
            r"Software\\Wine\\Explorer\\Desktops": '"Default"="%dx%d"' % (w, h),
            AGENT_REG_KEY: '"lang"="%s"\n"startwin"=dword:%08x' % (lang, startwin)}
    reg = Path(prefix) / "user.reg"
    # Sections are separated by blank lines; ours replace any earlier ones.
    sections = reg.read_text(encoding="latin-1").split("\n\n")
    kept = [s for s in sections if not any(s.startswith("[%s] " % k) for k in ours)]
    kept += ["[%s] 0\n%s" % (k, v) for k, v in ours.items()]
    reg.write_text("\n\n".join(kept) + "\n", encoding="latin-1")


def setting_ini(ids, bitrate=0, transfersize=1024, langs=("en",)):
    """A Setting.ini: accepted hardware ids (VID_vvvv&PID_pppp), the
    throughput threshold and the languages."""
    lines = ["[lang]", "num=%d" % len(langs)]
    lines += ["lang%d=%s" % (i, c) for i, c in enumerate(langs)]
    lines += ["", "[device]", "idnum=%d" % len(ids)]
    lines += ["id%d=%s" % (i, x) for i, x in enumerate(ids)]
    lines += ["", "[system]", "bitrate=%d" % bitrate, "transfersize=%d" % transfersize, ""]
    return "\r\n".join(lines)


def prepare_agent_dir(dest, zanthe, kolu_dll, dist, setting):
    """The agent's folder: zanthe.exe and kolu.dll side by side, the shipped
    lang folder, and the given Setting.ini text."""
    dest = Path(dest)
    dest.mkdir(parents=True, exist_ok=True)
    shutil.copy2(zanthe, dest / "zanthe.exe")
    shutil.copy2(kolu_dll, dest / "kolu.dll")
    shutil.copytree(Path(dist) / "lang", dest / "lang", dirs_exist_ok=True)
    (dest / "Setting.ini").write_bytes(setting.encode("cp1252"))
    return dest


def lang_texts(dist, code):
    """key -> text of a language file (keys are unique across its sections)."""
    out = {}
    for line in (Path(dist) / "lang" / ("DeriRov_%s.ini" % code)).read_text(encoding="cp1252").splitlines():
        m = re.match(r"^\s*([A-Za-z0-9]+)\s*=(.*)$", line)
        if m:
            out[m.group(1)] = m.group(2).rstrip("\r")
    return out


# --- debug output -------------------------------------------------------------

_DEBUGSTR = re.compile(r':warn:debugstr:OutputDebugStringA "(.*)"(\.\.\.)?$')


def debug_texts(lines):
    """The OutputDebugStringA texts in Wine's +debugstr lines (C-escaped, cut
    at about 300 characters: then the cut text)."""
    out = []
    for line in lines:
        m = _DEBUGSTR.search(line)
        if m:
            out.append(codecs.decode(m.group(1).encode("latin-1"), "unicode_escape"))
    return out


# --- images ---------------------------------------------------------------------

@dataclass(frozen=True)
class Box:
    left: int
    top: int
    right: int  # exclusive
    bottom: int  # exclusive

    @property
    def centre(self):
        return ((self.left + self.right) // 2, (self.top + self.bottom) // 2)

    @property
    def width(self):
        return self.right - self.left

    @property
    def height(self):
        return self.bottom - self.top


class Image:
    """RGB pixels, rows top to bottom."""

    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    @classmethod
    def from_ppm(cls, data):
        # P6 header: magic, width, height, maximum value (255), one blank.
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
        if not m or m.group(3) != b"255":
            raise ValueError("not an 8-bit PPM image")
        w, h = int(m.group(1)), int(m.group(2))
        pixels = data[m.end():m.end() + 3 * w * h]
        if len(pixels) != 3 * w * h:
            raise ValueError("PPM image cut short")
        return cls(w, h, pixels)

    @classmethod
    def from_file(cls, path):
        r = subprocess.run(["/usr/bin/convert", str(path), "-depth", "8", "ppm:-"], capture_output=True, timeout=60)
        if r.returncode != 0:
            raise ValueError("convert %s: %s" % (path, r.stderr.decode(errors="replace")))
        return cls.from_ppm(r.stdout)

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.data[i:i + 3])

    def crop(self, box):
        l, t = max(0, box.left), max(0, box.top)
        r, b = min(self.width, box.right), min(self.height, box.bottom)
        rows = [self.data[3 * (y * self.width + l):3 * (y * self.width + r)] for y in range(t, b)]
        return Image(max(0, r - l), max(0, b - t), b"".join(rows))

    def pixels(self):
        d = self.data
        return [tuple(d[i:i + 3]) for i in range(0, len(d), 3)]

    def mode_colour(self):
        return Counter(self.pixels()).most_common(1)[0][0]

    def differing(self, colour):
        return sum(1 for p in self.pixels() if p != colour)


def blueness(image, background):
    """Mean of blue minus the mean of red and green over the pixels that are
    not the background: clearly positive for a blue picture, near 0 for grey."""
    px = [p for p in image.pixels() if p != background]
    if not px:
        return 0.0
    return sum(b - (r + g) / 2 for r, g, b in px) / len(px)


def pixel_difference(a, b):
    """Share of the pixels of two images of one size that differ."""
    if (a.width, a.height) != (b.width, b.height):
        raise ValueError("images of different sizes")
    pa, pb = a.pixels(), b.pixels()
    return sum(1 for x, y in zip(pa, pb) if x != y) / max(1, len(pa))


def _bands(flags, gap):
    """Runs of true entries, joined across gaps of up to `gap` false ones."""
    runs, start, last = [], None, None
    for i, f in enumerate(flags):
        if not f:
            continue
        if start is None:
            start = i
        elif i - last > gap + 1:
            runs.append((start, last + 1))
            start = i
        last = i
    if start is not None:
        runs.append((start, last + 1))
    return runs


def menu_items(image, menu):
    """Boxes (screen coordinates) of a popup menu's text items, top to
    bottom: the rows, inside the frame, that hold anything but the menu's
    background (text, or a highlighted item). Separators are thin lines
    (at most 2 rows, or none in the background colour) and are left out."""
    frame = 3
    box = Box(menu.rect.left + frame, menu.rect.top + frame, menu.rect.right - frame, menu.rect.bottom - frame)
    img = image.crop(box)
    bg = img.mode_colour()
    rows = []
    for y in range(img.height):
        row = img.data[3 * y * img.width:3 * (y + 1) * img.width]
        rows.append(any(tuple(row[i:i + 3]) != bg for i in range(0, len(row), 3)))
    return [Box(box.left, box.top + t, box.right, box.top + b) for t, b in _bands(rows, 2) if b - t > 2]


# --- the desktop ------------------------------------------------------------------

_WINDOW = re.compile(r'^window (0x[0-9a-f]+) pid (\d+) visible ([01]) rect (-?\d+) (-?\d+) (-?\d+) (-?\d+) '
                     r'style (0x[0-9a-f]+) class "((?:[^"\\]|\\.)*)" title "((?:[^"\\]|\\.)*)"$')
TTS_BALLOON = 0x40
_CONTROL = re.compile(r'^control (\d+) visible ([01]) rect (-?\d+) (-?\d+) (-?\d+) (-?\d+) text "((?:[^"\\]|\\.)*)"$')


def _unescape(s):
    return codecs.decode(s.encode("latin-1"), "unicode_escape")


@dataclass
class Window:
    hwnd: int
    pid: int
    visible: bool
    rect: Box
    style: int
    cls: str
    title: str


@dataclass
class Control:
    id: int
    visible: bool
    rect: Box
    text: str


@dataclass
class Dialog:
    window: Window
    controls: dict = field(default_factory=dict)


class Desk:
    """The Wine desktop of one host. zpoke: the path of zpoke.exe there."""

    def __init__(self, run, zpoke):
        self.run, self.zpoke = run, str(zpoke)

    def _zpoke(self, *args, check=True):
        rc, out = self.run(["wine", self.zpoke] + [str(a) for a in args], 60)
        if check and rc != 0:
            raise AssertionError("zpoke %s: exit code %s: %s" % (" ".join(map(str, args)), rc, out))
        return rc, out

    @staticmethod
    def _windows(lines):
        out = []
        for line in lines:
            m = _WINDOW.match(line)
            if m:
                out.append(Window(int(m.group(1), 16), int(m.group(2)), m.group(3) == "1",
                                  Box(*(int(m.group(i)) for i in range(4, 8))), int(m.group(8), 16),
                                  _unescape(m.group(9)), _unescape(m.group(10))))
        return out

    def windows(self, cls=None):
        _, out = self._zpoke("windows", *([cls] if cls else []))
        return self._windows(out)

    def dialogs(self, caption):
        rc, out = self._zpoke("dialog", caption, check=False)
        dialogs = []
        for line in out if rc == 0 else ():
            w = self._windows([line])
            if w:
                dialogs.append(Dialog(w[0]))
                continue
            m = _CONTROL.match(line)
            if m and dialogs:
                c = Control(int(m.group(1)), m.group(2) == "1", Box(*(int(m.group(i)) for i in range(3, 7))),
                            _unescape(m.group(7)))
                dialogs[-1].controls[c.id] = c
        return dialogs

    def main_window(self):
        rc, out = self._zpoke("main", check=False)
        w = self._windows(out) if rc == 0 else []
        return w[0] if w else None

    def post(self, msg, wparam=0, lparam=0):
        self._zpoke("post", msg, wparam, lparam)

    def command(self, ident):
        self._zpoke("command", ident)

    def power(self, event):
        self._zpoke("power", event)

    def menus(self):
        return [w for w in self.windows("#32768") if w.visible]

    def xdotool(self, *args):
        rc, out = self.run(["xdotool"] + [str(a) for a in args], 30)
        if rc != 0:
            raise AssertionError("xdotool %s: exit code %s %s" % (args, rc, out))

    def move(self, x, y):
        self.xdotool("mousemove", x, y)

    def click(self, x, y, button=1):
        self.xdotool("mousemove", x, y, "click", button)

    def screenshot(self, path):
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        rc, out = self.run(["import", "-window", "root", str(path)], 60)
        if rc != 0 or not path.is_file():
            raise AssertionError("import -window root %s: exit code %s %s" % (path, rc, out))
        return Image.from_file(path)

    def taskbar(self, timeout=5):
        """The taskbar's box, looked for again for a few seconds before it
        counts as missing: one look found no visible tray window once, at
        the agent's 5 s timer, which re-creates its icon (delete, then add)
        when asked to, and the four runs after it found the taskbar each
        time; a desktop without one still fails here."""
        bars = self.wait(lambda: [w for w in self.windows("Shell_TrayWnd") if w.visible], timeout,
                         "taskbar on the desktop (is the desktop enabled in the registry?)", interval=0.1)
        return bars[0].rect

    def tray_icons(self, image):
        """Boxes of the icons in the taskbar's tray, left to right: groups
        of columns of the taskbar's right half that differ from the
        taskbar's colour. None yet while the taskbar lies off the screen
        (explorer creates it there and then moves it into place)."""
        bar = self.taskbar()
        half = Box((bar.left + bar.right) // 2, bar.top, bar.right, bar.bottom)
        strip = image.crop(half)
        if strip.width < half.width or strip.height < half.height or not strip.data:
            return []
        bg = strip.mode_colour()
        cols = [any(strip.pixel(x, y) != bg for y in range(strip.height)) for x in range(strip.width)]
        boxes = []
        for l, r in _bands(cols, 1):
            rows = [any(strip.pixel(x, y) != bg for x in range(l, r)) for y in range(strip.height)]
            t, b = _bands(rows, strip.height)[0]
            boxes.append(Box(half.left + l, half.top + t, half.left + r, half.top + b))
        return boxes

    def tray_icon(self, image):
        """The rightmost tray icon (the agent's, the only one)."""
        icons = self.tray_icons(image)
        if not icons:
            raise AssertionError("the tray shows no icon")
        return icons[-1]

    def tooltip(self, icon, timeout=15):
        """Hovers over the icon and returns the tray tooltip's text, as its
        tooltip window holds it while shown. The mouse first rests on the
        taskbar away from the icon until no tooltip shows, so that the text
        read is the one shown for this hover."""
        bar = self.taskbar()
        park = ((bar.left + bar.right) // 2, (bar.top + bar.bottom) // 2)
        self.move(*park)
        self.wait(lambda: not self.tooltips(), timeout, "the tooltip hidden")
        self.move(*icon.centre)
        tip = self.wait(lambda: [w for w in self.tooltips() if not w.style & TTS_BALLOON], timeout,
                        "the tray tooltip")
        self.move(*park)
        return tip[0].title

    def tooltips(self):
        """Tooltip windows being shown: tooltips and balloons (TTS_BALLOON)."""
        return [w for w in self.windows("tooltips_class32") if w.visible and w.title]

    def clear_screenshot(self, path, timeout=15):
        """A screenshot with no tooltip over it. The tray's tooltip can pop
        up over an open menu: the menu holds the mouse, so the tray never
        learns that the pointer has left the icon, and the tooltip stays
        until its own timeout."""
        def shot():
            if self.tooltips():
                return None
            image = self.screenshot(path)
            return None if self.tooltips() else image
        return self.wait(shot, timeout, "a screenshot without a tooltip", interval=0.5)

    @staticmethod
    def wait(pred, timeout, what, interval=0.2):
        deadline = time.monotonic() + timeout
        while True:
            r = pred()
            if r:
                return r
            if time.monotonic() > deadline:
                raise AssertionError("no %s within %s s" % (what, timeout))
            time.sleep(interval)
