#!/usr/bin/env python3
"""Draws brand.png, the Brindlow brand image (200x200 RGBA): a green rounded tile
with a white tunnel portal standing on a road line and an amber light inside it.

Only the Python standard library is used (zlib + struct), so the image can be
redrawn anywhere. The output is byte-for-byte reproducible; the page tests
redraw it and compare it with the checked-in file.

    python3 make_brand.py [OUTPUT]      (default: brand.png beside this script)
"""

import math
import os
import struct
import sys
import zlib

SIZE = 200
SUPERSAMPLE = 4  # 4x4 samples per pixel for smooth edges

TILE_TOP = (0x22, 0xA8, 0x68)
TILE_BOTTOM = (0x0E, 0x5E, 0x37)
WHITE = (0xFF, 0xFF, 0xFF)
AMBER = (0xF0, 0xC3, 0x6B)

# Geometry in image pixels.
TILE_RADIUS = 46.0
PORTAL_CX, PORTAL_CY = 100.0, 112.0
PORTAL_OUTER, PORTAL_INNER = 56.0, 35.0
PORTAL_FOOT = 150.0
ROAD_Y0, ROAD_Y1 = 146.0, 160.0
ROAD_X0, ROAD_X1 = 30.0, 170.0
ROAD_CAP = (ROAD_Y1 - ROAD_Y0) / 2
LIGHT_CX, LIGHT_CY, LIGHT_R = 100.0, 121.0, 13.0


def in_rounded_square(x, y, size, radius):
    # Distance to the inner rectangle whose corners are rounded by radius.
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def in_portal(x, y):
    # Upper half of a ring, continued by two straight legs down to the road.
    dx = x - PORTAL_CX
    if y <= PORTAL_CY:
        d = math.hypot(dx, y - PORTAL_CY)
        return PORTAL_INNER <= d <= PORTAL_OUTER
    return y <= PORTAL_FOOT and PORTAL_INNER <= abs(dx) <= PORTAL_OUTER


def in_road(x, y):
    if not (ROAD_Y0 <= y <= ROAD_Y1):
        return False
    mid = (ROAD_Y0 + ROAD_Y1) / 2
    if x < ROAD_X0 + ROAD_CAP:
        return math.hypot(x - (ROAD_X0 + ROAD_CAP), y - mid) <= ROAD_CAP
    if x > ROAD_X1 - ROAD_CAP:
        return math.hypot(x - (ROAD_X1 - ROAD_CAP), y - mid) <= ROAD_CAP
    return True


def in_light(x, y):
    return math.hypot(x - LIGHT_CX, y - LIGHT_CY) <= LIGHT_R


def lerp(a, b, t):
    return a + (b - a) * t


def shade(x, y):
    """Colour (r, g, b) and alpha (0..1) of one sample point."""
    if not in_rounded_square(x, y, SIZE, TILE_RADIUS):
        return (0.0, 0.0, 0.0), 0.0
    if in_portal(x, y) or in_road(x, y):
        return WHITE, 1.0
    if in_light(x, y):
        return AMBER, 1.0
    t = y / SIZE
    return tuple(lerp(a, b, t) for a, b in zip(TILE_TOP, TILE_BOTTOM)), 1.0


def draw():
    rows = []
    n = SUPERSAMPLE
    step = 1.0 / n
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            r = g = b = a = 0.0
            for sy in range(n):
                for sx in range(n):
                    colour, alpha = shade(px + (sx + 0.5) * step, py + (sy + 0.5) * step)
                    r += colour[0] * alpha
                    g += colour[1] * alpha
                    b += colour[2] * alpha
                    a += alpha
            if a == 0:
                row += b"\x00\x00\x00\x00"
                continue
            # Straight (not premultiplied) alpha, as PNG wants it.
            row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / (n * n))))
        rows.append(bytes(row))
    return rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(kind, row, prev, bpp):
    out = bytearray(len(row))
    for i, x in enumerate(row):
        left = row[i - bpp] if i >= bpp else 0
        up = prev[i]
        upleft = prev[i - bpp] if i >= bpp else 0
        if kind == 0:
            pred = 0
        elif kind == 1:
            pred = left
        elif kind == 2:
            pred = up
        elif kind == 3:
            pred = (left + up) // 2
        else:
            pred = paeth(left, up, upleft)
        out[i] = (x - pred) & 0xFF
    return out


def encode_png(rows, width, height):
    bpp = 4
    prev = bytes(width * bpp)
    raw = bytearray()
    for row in rows:
        # Pick the filter with the smallest sum of signed residues (the usual heuristic).
        candidates = [filter_row(k, row, prev, bpp) for k in range(5)]
        kind = min(range(5), key=lambda k: sum(v if v < 128 else 256 - v for v in candidates[k]))
        best = candidates[kind]
        raw.append(kind)
        raw += best
        prev = row

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", ihdr)
        + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
        + chunk(b"IEND", b"")
    )


def main(argv):
    out = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "brand.png")
    data = encode_png(draw(), SIZE, SIZE)
    with open(out, "wb") as f:
        f.write(data)
    print(f"wrote {out} ({len(data)} bytes)")


if __name__ == "__main__":
    main(sys.argv)
