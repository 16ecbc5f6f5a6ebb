#!/usr/bin/env python3
"""Draws the updater's icon and writes it as a Windows icon file.

A rounded blue square with a white arrow pointing down into a tray, in four
sizes (16, 24, 32 and 48 pixels square), each a 32-bit BGRA bitmap with its
AND mask. Standard library only. Run it from anywhere:

    python3 resources/make_icon.py            # writes resources/updater.ico
    python3 resources/make_icon.py out.ico
"""

import os
import struct
import sys

SIZES = (16, 24, 32, 48)
SUPERSAMPLE = 8  # samples per pixel side, for smooth edges

BLUE_TOP = (0x3A, 0x8D, 0xF0)
BLUE_BOTTOM = (0x16, 0x5A, 0xC8)
WHITE = (0xFF, 0xFF, 0xFF)


def in_rounded_square(x, y):
    """(x, y) in the unit square; corner radius a fifth of the side."""
    inset, radius = 0.03, 0.2
    lo, hi = inset + radius, 1.0 - inset - radius
    if x < inset or x > 1.0 - inset or y < inset or y > 1.0 - inset:
        return False
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_arrow(x, y):
    """The down-arrow: a shaft, a triangular head, and a tray under it."""
    if 0.42 <= x <= 0.58 and 0.16 <= y <= 0.50:
        return True
    if 0.46 <= y <= 0.70:
        half = 0.24 * (0.70 - y) / 0.24
        if abs(x - 0.5) <= half:
            return True
    if 0.76 <= y <= 0.84 and 0.22 <= x <= 0.78:
        return True
    return False


def render(size):
    """Rows of (r, g, b, a), top row first."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            square = arrow = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if in_rounded_square(x, y):
                        square += 1
                        if in_arrow(x, y):
                            arrow += 1
            total = n * n
            if square == 0:
                row.append((0, 0, 0, 0))
                continue
            t = py / max(size - 1, 1)
            blue = [round(a + (b - a) * t) for a, b in zip(BLUE_TOP, BLUE_BOTTOM)]
            w = arrow / square
            rgb = [round(c * (1 - w) + h * w) for c, h in zip(blue, WHITE)]
            row.append((rgb[0], rgb[1], rgb[2], round(255 * square / total)))
        rows.append(row)
    return rows


def dib(size):
    """A BITMAPINFOHEADER image as an icon entry holds it: double height,
    bottom-up BGRA rows, then a 1-bit AND mask with 4-byte aligned rows."""
    rows = render(size)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico(sizes):
    images = [dib(s) for s in sizes]
    out = bytearray(struct.pack('<HHH', 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    return bytes(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, 'updater.ico')
    with open(target, 'wb') as f:
        f.write(ico(SIZES))


if __name__ == '__main__':
    main()
