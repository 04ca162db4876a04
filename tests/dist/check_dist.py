#!/usr/bin/env python3
"""Checks the shipped agent files in dist/: Setting.ini and every language
file it names, as the agent reads them with the ANSI profile functions.

    check_dist.py DIST_DIR

Each language file must hold every text key, none empty and none longer
than the agent's buffer for it (longer texts would be cut), and the display
name of every language; every file must be 8-bit Windows-1252 text, not
UTF-8, since the agent shows the bytes as they are.
"""

import configparser
import re
import sys
from pathlib import Path

# Every text of a language file: section, key, longest text the agent
# keeps (characters).
TEXTS = ([("Title", f"t{i}", 49) for i in range(1, 7)] + [("Message", f"msg{i}", 255) for i in range(1, 4)]
         + [("Message", f"msg{i}", 29) for i in range(4, 7)] + [("Tip", f"tip{i}", 255) for i in range(1, 5)]
         + [("Menu", f"M{i}", 49) for i in range(1, 11)])
NAME_MAX = 49  # [Languages] L1..Ln
CODE_MAX = 9  # [lang] lang0..
DEVICE_MAX = 49  # [device] id0..
TOOLTIP_MAX = 127  # "%s - %s": t1 and a status text
DEFAULT_LANG = "de"

failures = []


def fail(where, what):
    failures.append(f"{where}: {what}")


def load(path):
    raw = path.read_bytes()
    if raw.startswith(b"\xef\xbb\xbf"):
        fail(path.name, "starts with a UTF-8 byte order mark")
    if any(b >= 0x80 for b in raw):
        try:
            raw.decode("utf-8")
            fail(path.name, "is UTF-8; the agent reads Windows-1252")
        except UnicodeDecodeError:
            pass
    try:
        text = raw.decode("cp1252")
    except UnicodeDecodeError as e:
        fail(path.name, f"not Windows-1252: {e}")
        text = raw.decode("cp1252", "replace")
    # The profile functions match keys without regard to case, and the
    # first of two equal keys wins: a duplicate is a mistake either way.
    ini = configparser.ConfigParser(interpolation=None, strict=True, comment_prefixes=(";",))
    try:
        ini.read_string(text, source=path.name)
    except configparser.Error as e:
        fail(path.name, str(e).splitlines()[0])
    return ini


def text(ini, where, section, key):
    value = ini.get(section, key, fallback=None)
    if value is None:
        fail(where, f"[{section}] {key} missing")
        return ""
    if not value.strip():
        fail(where, f"[{section}] {key} empty")
    return value


def check_language(path, n):
    ini = load(path)
    where = path.name
    for i in range(1, n + 1):
        name = text(ini, where, "Languages", f"L{i}")
        if len(name) > NAME_MAX:
            fail(where, f"L{i} longer than {NAME_MAX} characters")
    if ini.has_option("Languages", f"L{n + 1}"):
        fail(where, f"L{n + 1} names a language that Setting.ini does not list")
    for section, key, limit in TEXTS:
        value = text(ini, where, section, key)
        if len(value) > limit:
            fail(where, f"{key} longer than {limit} characters: {value!r}")
        if section == "Menu" and "&" in value:
            fail(where, f"{key} holds '&', which a menu shows as an underline")
    if ini.get("Title", "t1", fallback="") != "zanthe":
        fail(where, "t1 is not the product name zanthe")
    for i in range(2, 7):
        tip = f"{ini.get('Title', 't1', fallback='')} - {ini.get('Title', f't{i}', fallback='')}"
        if len(tip) > TOOLTIP_MAX:
            fail(where, f"tooltip with t{i} longer than {TOOLTIP_MAX} characters")


def main():
    dist = Path(sys.argv[1])
    setting = load(dist / "Setting.ini")
    n = setting.getint("lang", "num", fallback=0)
    if n <= 0:
        fail("Setting.ini", "[lang] num is not above 0: the agent would load no texts")
    codes = [setting.get("lang", f"lang{i}", fallback="") for i in range(n)]
    for i, code in enumerate(codes):
        if not re.fullmatch(r"[A-Za-z_-]{1,%d}" % CODE_MAX, code):
            fail("Setting.ini", f"lang{i} {code!r} is not a language code of 1 to {CODE_MAX} letters")
    if len(set(codes)) != len(codes):
        fail("Setting.ini", "a language code is listed twice")
    if DEFAULT_LANG not in codes:
        fail("Setting.ini", f"the default language {DEFAULT_LANG} is not listed")
    shipped = {p.name for p in (dist / "lang").glob("*.ini")}
    for code in codes:
        name = f"DeriRov_{code}.ini"
        if name not in shipped:
            fail("Setting.ini", f"{code} listed but lang/{name} missing")
        else:
            check_language(dist / "lang" / name, n)
    for extra in sorted(shipped - {f"DeriRov_{c}.ini" for c in codes}):
        fail(extra, "shipped but not listed in Setting.ini")

    m = setting.getint("device", "idnum", fallback=0)
    if m <= 0:
        fail("Setting.ini", "[device] idnum is not above 0: no device would be connected")
    for i in range(m):
        entry = setting.get("device", f"id{i}", fallback="")
        if len(entry) > DEVICE_MAX or not re.fullmatch(r"VID_[0-9A-Fa-f]{4}&PID_[0-9A-Fa-f]{4}", entry):
            fail("Setting.ini", f"id{i} {entry!r} is not of the form VID_vvvv&PID_pppp")
    for key in ("bitrate", "transfersize"):
        if not re.fullmatch(r"-?[0-9]+", setting.get("system", key, fallback="")):
            fail("Setting.ini", f"[system] {key} is not a number")

    for f in failures:
        print(f)
    print(f"{len(codes)} languages, {m} devices: " + ("ok" if not failures else f"{len(failures)} faults"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
