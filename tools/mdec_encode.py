#!/usr/bin/env python3
"""Turns pictures into the run-length coded macroblock stream the console's
motion decoder reads, and makes the demo's short generated movie with it.

The stream per picture: macroblocks of 16x16 pixels, column by column (top to
bottom, then the next column to the right); each macroblock is six 8x8 blocks
Cr, Cb, Y1 (top left), Y2 (top right), Y3 (bottom left), Y4 (bottom right).
A block is a DC halfword (quantiser scale in bits 10-15, value in bits 0-9),
AC halfwords (zeros skipped in bits 10-15, value in bits 0-9) in zig-zag
order, and the end word 0xFE00.

Movie file (little-endian 32-bit words): "MDV1", frame count, width | height
<< 16, the luma and chroma quantisation tables (64 bytes each, zig-zag
order), the IDCT scale table (64 halfwords), then per frame its word count
and the words. With --rgb the source pictures are written as raw RGB too.
"""
import argparse
import math
import struct
import sys

MAGIC = 0x3156444D  # "MDV1"
END = 0xFE00

# JPEG zig-zag order: position k -> natural index v*8+u (v vertical, u
# horizontal frequency).
ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7,
          14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46,
          53, 60, 61, 54, 47, 55, 62, 63]

# The usual intra matrix (natural order), its first entry replaced by the
# decoder's DC step.
_INTRA = [8, 16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27,
          29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69,
          27, 29, 35, 38, 46, 56, 69, 83]
QUANT = [2] + [_INTRA[ZIGZAG[k]] for k in range(1, 64)]

_C = [[(math.sqrt(0.5) if f == 0 else 1.0) * math.cos((2 * x + 1) * f * math.pi / 16) for x in range(8)]
      for f in range(8)]
# Upload order: entry f*8+x is the basis value of frequency f at sample x,
# scaled by 2^15.
SCALE = [int(round(32768 * _C[f][x])) for f in range(8) for x in range(8)]


def dct(block):
    """Forward 8x8 DCT of 64 samples (row-major, y*8+x) -> F[v*8+u]."""
    rows = [[0.5 * sum(c * s for c, s in zip(_C[u], block[y * 8:y * 8 + 8])) for u in range(8)] for y in range(8)]
    out = [0.0] * 64
    for u in range(8):
        col = [rows[y][u] for y in range(8)]
        for v in range(8):
            out[v * 8 + u] = 0.5 * sum(c * s for c, s in zip(_C[v], col))
    return out


def encode_block(samples, qs):
    """Samples -128..127 (row-major) -> halfwords of one block."""
    f = dct(samples)
    dc = max(-512, min(511, int(round(f[0] / QUANT[0]))))
    words = [(qs << 10) | (dc & 0x3FF)]
    run = 0
    for k in range(1, 64):
        v = int(round(8 * f[ZIGZAG[k]] / (QUANT[k] * qs)))
        v = max(-512, min(511, v))
        if v == 0:
            run += 1
            continue
        words.append((run << 10) | (v & 0x3FF))
        run = 0
    words.append(END)
    return words


def ycbcr(r, g, b):
    y = 0.299 * r + 0.587 * g + 0.114 * b - 128
    cb = -0.168736 * r - 0.331264 * g + 0.5 * b
    cr = 0.5 * r - 0.418688 * g - 0.081312 * b
    return y, cb, cr


def encode_picture(width, height, grid, qs):
    """grid[y][x] = (r, g, b) 0..255; returns the picture's halfwords."""
    assert width % 16 == 0 and height % 16 == 0
    conv = [[ycbcr(*grid[y][x]) for x in range(width)] for y in range(height)]
    out = []
    for mx in range(0, width, 16):
        for my in range(0, height, 16):
            cr, cb = [], []
            for y in range(8):
                for x in range(8):
                    q = [conv[my + 2 * y + dy][mx + 2 * x + dx] for dy in (0, 1) for dx in (0, 1)]
                    cb.append(sum(p[1] for p in q) / 4)
                    cr.append(sum(p[2] for p in q) / 4)
            out += encode_block(cr, qs)
            out += encode_block(cb, qs)
            for oy, ox in ((0, 0), (0, 8), (8, 0), (8, 8)):
                out += encode_block([conv[my + oy + y][mx + ox + x][0] for y in range(8) for x in range(8)], qs)
    # Whole 32-bit words: drop a final end word (the input ending ends the
    # block just the same) or, when there is none, add padding.
    if len(out) % 2:
        if out[-1] == END:
            out.pop()
        else:
            out.append(END)
    return out


def words_of(halfwords):
    return [halfwords[i] | halfwords[i + 1] << 16 for i in range(0, len(halfwords), 2)]


def table_words(width, height, frames):
    head = [MAGIC, frames, width | height << 16]
    head += list(struct.unpack("<16I", bytes(QUANT)))
    head += list(struct.unpack("<16I", bytes(QUANT)))
    head += words_of([v & 0xFFFF for v in SCALE])
    return head


def demo_frame(f, frames, width, height):
    """The demo movie's picture f: drifting colour waves and a ball that
    bounces across."""
    t = f / max(1, frames - 1)
    bx = 20 + t * (width - 40)
    by = height / 2 - math.sin(t * math.pi * 2) * (height / 2 - 24)
    rad = 16

    def pixel(x, y):
        r = 128 + 90 * math.sin(x / 23.0 + f * 0.35)
        g = 128 + 90 * math.sin(y / 17.0 - f * 0.25 + 2.0)
        b = 128 + 90 * math.sin((x + y) / 31.0 + f * 0.3 + 4.0)
        d = math.hypot(x - bx, y - by)
        if d < rad + 2:
            a = max(0.0, min(1.0, rad + 2 - d)) / 2 if d > rad else 1.0
            r, g, b = (c + (250 - c) * a for c in (r, g, b))
        return tuple(max(0, min(255, int(c))) for c in (r, g, b))
    return pixel


def make_movie(width, height, frames, qs):
    words = table_words(width, height, frames)
    rgb = bytearray()
    for f in range(frames):
        pixel = demo_frame(f, frames, width, height)
        grid = [[pixel(x, y) for x in range(width)] for y in range(height)]
        data = words_of(encode_picture(width, height, grid, qs))
        words += [len(data)] + data
        for row in grid:
            for p in row:
                rgb += bytes(p)
    return words, bytes(rgb)


def write_asm(path, symbol, words):
    with open(path, "w") as f:
        f.write("/* Generated by tools/mdec_encode.py. */\n")
        f.write("    .section .rodata\n    .balign 4\n    .globl %s\n%s:\n" % (symbol, symbol))
        for i in range(0, len(words), 8):
            f.write("    .word " + ", ".join("0x%08X" % w for w in words[i:i + 8]) + "\n")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--width", type=int, default=192)
    ap.add_argument("--height", type=int, default=128)
    ap.add_argument("--frames", type=int, default=20)
    ap.add_argument("--qs", type=int, default=4, help="quantiser scale 1..63")
    ap.add_argument("--bin", help="movie file to write")
    ap.add_argument("--asm", help="assembler file with the movie as data")
    ap.add_argument("--symbol", default="movie_data")
    ap.add_argument("--rgb", help="raw RGB of the source pictures")
    a = ap.parse_args(argv)
    if a.width % 16 or a.height % 16 or not 1 <= a.qs <= 63 or a.frames < 1:
        ap.error("width and height must be multiples of 16, qs 1..63, frames at least 1")
    words, rgb = make_movie(a.width, a.height, a.frames, a.qs)
    if a.bin:
        with open(a.bin, "wb") as f:
            f.write(struct.pack("<%dI" % len(words), *words))
    if a.asm:
        write_asm(a.asm, a.symbol, words)
    if a.rgb:
        with open(a.rgb, "wb") as f:
            f.write(rgb)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
