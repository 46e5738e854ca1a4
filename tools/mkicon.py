#!/usr/bin/env python3
"""Writes the program's 64x64 window icon (a disc in the demo's colours) as
an RGBA PNG: mkicon.py <out.png>. Standard library only."""
import math
import struct
import sys
import zlib

SIZE = 64


def pixel(x, y):
    cx = cy = (SIZE - 1) / 2
    r = math.hypot(x - cx, y - cy)
    if r > 30.5:
        return (0, 0, 0, 0)
    if r < 5:
        return (8, 8, 40, 255)
    # Rim colours sweep around the disc like the demo's gouraud triangle.
    a = (math.atan2(y - cy, x - cx) + math.pi) / (2 * math.pi)
    red = int(255 * max(0.0, 1 - abs(a * 3 - 0.5) * 1.5))
    green = int(255 * max(0.0, 1 - abs(a * 3 - 1.5) * 1.5))
    blue = int(255 * max(0.0, 1 - min(abs(a * 3 - 2.5), abs(a * 3 + 0.5)) * 1.5))
    shade = 0.55 + 0.45 * (r / 30.5)
    return (int(red * shade), int(green * shade), int(blue * shade), 255)


def png(width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: mkicon.py <out.png>")
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(sys.argv[1], "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
