#!/usr/bin/env python3
"""Draws the agent's icons and writes them as .ico files beside this script.

    zanthe/res/make_icons.py [OUTDIR]

antenna_blue.ico (class icon and the Connected tray picture) and
antenna_grey.ico (every other state): a radio mast with its waves, each
icon holding a 32 x 32 and a 16 x 16 image, both 8 bits per pixel with a
256-entry palette and a transparency mask. The 16 x 16 image is drawn for
its size (wider strokes, two waves) rather than scaled down, so the tray
picture stays sharp. The output is deterministic; the .ico files are
committed and this script is only run again when the picture changes.
"""

import math
import struct
import sys
from pathlib import Path

# Geometry per image size, in pixels: the emitter ball, the mast's two legs
# and cross bar, the waves (arcs around the ball, on both sides) and the
# width of the dark outline that keeps the picture readable on light and
# dark task bars alike.
GEOMETRY = {
    32: dict(ball=(16.0, 11.0, 2.7), top=(16.0, 13.0), feet=((10.0, 30.0), (22.0, 30.0)),
             bar=(24.0, 1.8), leg=2.3, waves=(6.3, 11.3), wave=1.8, spread=38.0, outline=0.8),
    16: dict(ball=(8.0, 5.5, 1.6), top=(8.0, 7.0), feet=((4.8, 15.4), (11.2, 15.4)),
             bar=None, leg=1.7, waves=(3.5, 6.3), wave=1.5, spread=40.0, outline=0.0),
}

SCHEMES = {
    # (outline, light fill, dark fill) as RGB
    "blue": ((12, 38, 96), (84, 160, 255), (22, 86, 200)),
    "grey": ((56, 56, 56), (172, 172, 172), (104, 104, 104)),
}

SUBSAMPLES = 4  # per axis, for the coverage of each pixel
FILL_LEVELS = 8  # outline-to-fill blend steps at shape edges
SHADE_LEVELS = 16  # light-to-dark steps of the fill's diagonal gradient


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def arc_dist(px, py, cx, cy, r, mid_deg, spread_deg):
    """Distance from a point to the arc of radius r centred on mid_deg."""
    ang = math.degrees(math.atan2(py - cy, px - cx))
    off = (ang - mid_deg + 180.0) % 360.0 - 180.0
    if abs(off) <= spread_deg:
        return abs(math.hypot(px - cx, py - cy) - r)
    best = float("inf")
    for end in (mid_deg - spread_deg, mid_deg + spread_deg):
        ex = cx + r * math.cos(math.radians(end))
        ey = cy + r * math.sin(math.radians(end))
        best = min(best, math.hypot(px - ex, py - ey))
    return best


def shape_dist(g, x, y):
    """Signed distance (negative inside) from (x, y) to the antenna."""
    bx, by, br = g["ball"]
    d = math.hypot(x - bx, y - by) - br
    tx, ty = g["top"]
    for fx, fy in g["feet"]:
        d = min(d, seg_dist(x, y, tx, ty, fx, fy) - g["leg"] / 2)
    if g["bar"]:
        bar_y, bar_w = g["bar"]
        (lx, ly), (rx, ry) = g["feet"]
        # The bar spans the legs at its height.
        t = (bar_y - ty) / (ly - ty)
        d = min(d, seg_dist(x, y, tx + t * (lx - tx), bar_y, tx + t * (rx - tx), bar_y) - bar_w / 2)
    for r in g["waves"]:
        for mid in (0.0, 180.0):
            d = min(d, arc_dist(x, y, bx, by, r, mid, g["spread"]) - g["wave"] / 2)
    return d


def render(size, scheme):
    """Returns (palette, pixel indices row by row from the top, mask rows)."""
    g = GEOMETRY[size]
    outline, light, dark = SCHEMES[scheme]
    palette = [(0, 0, 0)]  # index 0: transparent pixels
    index_of = {}
    pixels, mask = [], []
    n = SUBSAMPLES * SUBSAMPLES
    for row in range(size):
        prow, mrow = [], []
        for col in range(size):
            inside = edge = 0
            for sy in range(SUBSAMPLES):
                for sx in range(SUBSAMPLES):
                    d = shape_dist(g, col + (sx + 0.5) / SUBSAMPLES, row + (sy + 0.5) / SUBSAMPLES)
                    inside += d <= 0
                    edge += d <= g["outline"]
            if edge * 2 < n:
                prow.append(0)
                mrow.append(1)
                continue
            fill = round(inside / edge * (FILL_LEVELS - 1)) / (FILL_LEVELS - 1)
            shade = round((row + col) / (2 * size - 2) * (SHADE_LEVELS - 1)) / (SHADE_LEVELS - 1)
            base = [l + (k - l) * shade for l, k in zip(light, dark)]
            rgb = tuple(round(o + (b - o) * fill) for o, b in zip(outline, base))
            if rgb not in index_of:
                index_of[rgb] = len(palette)
                palette.append(rgb)
            prow.append(index_of[rgb])
            mrow.append(0)
        pixels.append(prow)
        mask.append(mrow)
    assert len(palette) <= 256
    return palette, pixels, mask


def padded(row_bytes):
    return row_bytes + b"\0" * (-len(row_bytes) % 4)


def dib(size, scheme):
    """One icon image: header, 256-entry palette, colour rows, mask rows."""
    palette, pixels, mask = render(size, scheme)
    colour = b"".join(padded(bytes(r)) for r in reversed(pixels))  # bottom-up
    andbits = b""
    for r in reversed(mask):
        bits = bytearray((size + 7) // 8)
        for col, v in enumerate(r):
            if v:
                bits[col // 8] |= 0x80 >> (col % 8)
        andbits += padded(bytes(bits))
    # Height counts the colour and mask planes together, as icons do.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 8, 0, len(colour) + len(andbits), 0, 0, 0, 0)
    pal = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in palette)
    pal += b"\0\0\0\0" * (256 - len(palette))
    return header + pal + colour + andbits


def ico(scheme):
    images = [(size, dib(size, scheme)) for size in (32, 16)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        # width, height, colour count (0: 256 or more), reserved, planes, bits
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 8, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    outdir = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent
    for scheme in SCHEMES:
        (outdir / f"antenna_{scheme}.ico").write_bytes(ico(scheme))


if __name__ == "__main__":
    main()
