#!/usr/bin/env python3
"""Builds the demo's mod packages from the built demo disc and executable.

Usage:
  mkdemomods.py --elf DEMO.ELF --exe DEMO.EXE --bin demo.bin --out DIR
                [--xdelta3 PATH] [--cheats FOLDER]

Writes into DIR, each package a ZIP archive named as the launcher's Mods
page installs it (*.psxmod):
  demo-recolour.psxmod  a feature package for the demo disc: "cube-colours"
                        patches the cube's face colours in the executable in
                        guest RAM, "square-colour" patches the magenta
                        square's colour in a sector of OVL2.BIN, "bold-font"
                        lays a bold font over DEMO.EXE's font table on the
                        disc (an overlay across two sectors, checked against
                        the stock bytes).
  demo-derived.psxmod   a package whose derived disc (a VCDIFF delta made
                        with xdelta3 -e) turns the square yellow.
  demo.cheats.psxmod    the cheat menu package, the files of FOLDER (its
                        manifest.toml at the top), when --cheats is given.
  manifest-*.toml       the recolour and derived manifests, for reading.
Every patch is guarded by the stock bytes it replaces. Standard library and
the xdelta3 program only.
"""
import argparse
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from elf32 import read_elf  # noqa: E402

RAW = 2352
USER = 2048


def sha(data):
    return hashlib.sha256(data).hexdigest()


def user_block(disc, lba):
    at = lba * RAW + 24
    return disc[at:at + USER]


def iso_files(disc):
    """name -> (lba, size) of the root directory's files."""
    pvd = user_block(disc, 16)
    root_lba, root_size = struct.unpack_from("<I", pvd, 158)[0], struct.unpack_from("<I", pvd, 166)[0]
    data = b"".join(user_block(disc, root_lba + i) for i in range((root_size + USER - 1) // USER))
    out, at = {}, 0
    while at < len(data):
        n = data[at]
        if n == 0:
            at = (at // USER + 1) * USER
            continue
        lba, size = struct.unpack_from("<I", data, at + 2)[0], struct.unpack_from("<I", data, at + 10)[0]
        name = data[at + 33:at + 33 + data[at + 32]].decode("latin-1").split(";")[0]
        out[name] = (lba, size)
        at += n
    return out


def user_stream(disc, lba, size):
    return b"".join(user_block(disc, lba + i) for i in range((size + USER - 1) // USER))[:size]


def words(code):
    return [struct.unpack_from("<I", code, i)[0] for i in range(0, len(code) - 3, 4)]


def find_colour_load(code, colour):
    """(start, end) byte range of the LUI and the ADDIU/ORI that load
    `colour` into one register: the one such pair in `code`."""
    w = words(code)
    hits = []
    for i, word in enumerate(w):
        if word >> 26 != 0x0F or word & 0xFFFF != colour >> 16:
            continue
        reg = (word >> 16) & 31
        for j in range(i + 1, min(i + 5, len(w))):
            op, rs, rt, imm = w[j] >> 26, (w[j] >> 21) & 31, (w[j] >> 16) & 31, w[j] & 0xFFFF
            if op in (0x09, 0x0D) and rs == reg and rt == reg and imm == colour & 0xFFFF:
                hits.append((i * 4, j * 4 + 4))
    if len(hits) != 1:
        sys.exit("mkdemomods: expected one load of 0x%08X, found %d" % (colour, len(hits)))
    return hits[0]


def with_colour(code, colour):
    """The LUI/ADDIU (or ORI) pair `code` loading `colour` instead."""
    w = words(code)
    lo = colour & 0xFFFF
    add = w[-1] >> 26 == 0x09
    hi = ((colour >> 16) + (1 if add and lo >= 0x8000 else 0)) & 0xFFFF
    w[0] = (w[0] & 0xFFFF0000) | hi
    w[-1] = (w[-1] & 0xFFFF0000) | lo
    return b"".join(struct.pack("<I", x) for x in w)


def hexs(b):
    return b.hex()


def write_zip(path, files):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            z.writestr(name, data)


def folder_files(folder):
    """(archive name, bytes) of every file below `folder`, in name order."""
    out = []
    for root, dirs, names in os.walk(folder):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(root, name)
            out.append((os.path.relpath(path, folder).replace(os.sep, "/"), open(path, "rb").read()))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--xdelta3", default="xdelta3")
    ap.add_argument("--cheats")
    a = ap.parse_args()

    disc = open(a.bin, "rb").read()
    exe = open(a.exe, "rb").read()
    syms = read_elf(a.elf).symbols()
    files = iso_files(disc)
    load = struct.unpack_from("<I", exe, 0x18)[0]
    disc_sha = sha(disc)
    os.makedirs(a.out, exist_ok=True)

    # The cube's face colours (six words, 0xBBGGRR) in guest RAM.
    colours_at, colours_size, _ = syms["face_colour"]
    stock_colours = exe[0x800 + colours_at - load:0x800 + colours_at - load + colours_size]
    new_colours = b"".join(struct.pack("<I", c) for c in
                           (0x2080F0, 0x20F0F0, 0xF06020, 0x80F080, 0xF020A0, 0x40A0F0))[:colours_size]

    # The second overlay's square: its command word 0x60C000C0 (magenta)
    # is loaded by a LUI and an ADDIU; on the disc it becomes orange.
    ovl_lba, ovl_size = files["OVL2.BIN"]
    ovl = user_stream(disc, ovl_lba, ovl_size)
    load_from, load_to = find_colour_load(ovl, 0x60C000C0)
    square_offset = ovl_lba * USER + load_from
    stock_ori = ovl[load_from:load_to]
    orange_ori = with_colour(stock_ori, 0x600040F0)

    # The font table, made bold (each row ORed with itself moved right),
    # widened to cross a sector boundary so one overlay spans two sectors.
    exe_lba, exe_size = files["DEMO.EXE"]
    exe_disc = user_stream(disc, exe_lba, exe_size)
    font_at, font_size, _ = syms["font"]
    start = 0x800 + font_at - load
    end = start + font_size
    if start // USER == (end - 1) // USER:
        end = max(end, (start // USER + 1) * USER + 16)
    stock_range = exe_disc[start:end]
    bold = bytearray(stock_range)
    for i in range(font_size):
        bold[i] = bold[i] | (bold[i] >> 1)
    font_offset = exe_lba * USER + start

    recolour = """format_version = 5
id = "demo-recolour"
version = "1.0.0"
name = "Demo recolour"
description = "New cube colours, an orange square and a bold font for the Kelvane demo."

[[target]]
game_id = "*"
disc_sha256 = "%(disc)s"

[[feature]]
id = "cube-colours"
name = "Cube colours"
default_enabled = true

[[feature]]
id = "square-colour"
name = "Orange square"
default_enabled = true

[[feature]]
id = "bold-font"
name = "Bold font"
default_enabled = true

[[patch]]
feature = "cube-colours"
target = "main_exe"
address = 0x%(colours_at)08X
expected = "%(stock_colours)s"
replace = "%(new_colours)s"

[[patch]]
feature = "square-colour"
target = "disc_user"
offset = %(square_offset)d
expected = "%(stock_ori)s"
replace = "%(orange_ori)s"

[[overlay]]
feature = "bold-font"
target = "disc_user"
offset = %(font_offset)d
file = "bold_font.bin"
sha256 = "%(bold_sha)s"
expected_sha256 = "%(stock_sha)s"
""" % dict(disc=disc_sha, colours_at=colours_at, stock_colours=hexs(stock_colours),
           new_colours=hexs(new_colours), square_offset=square_offset, stock_ori=hexs(stock_ori),
           orange_ori=hexs(orange_ori), font_offset=font_offset, bold_sha=sha(bytes(bold)),
           stock_sha=sha(stock_range))
    write_zip(os.path.join(a.out, "demo-recolour.psxmod"),
              [("manifest.toml", recolour), ("bold_font.bin", bytes(bold))])
    open(os.path.join(a.out, "manifest-recolour.toml"), "w").write(recolour)

    # The derived disc: the same square yellow, in a whole new image.
    derived = bytearray(disc)
    at = ovl_lba * RAW + 24 + load_from
    derived[at:at + len(stock_ori)] = with_colour(stock_ori, 0x6000E0E0)
    with tempfile.TemporaryDirectory() as tmp:
        target = os.path.join(tmp, "derived.bin")
        delta = os.path.join(tmp, "demo.vcdiff")
        open(target, "wb").write(derived)
        subprocess.run([a.xdelta3, "-e", "-f", "-9", "-s", a.bin, target, delta], check=True)
        delta_bytes = open(delta, "rb").read()
    derived_manifest = """format_version = 5
id = "demo-derived"
version = "1.0.0"
name = "Demo derived disc"
description = "A yellow square, made as a whole new disc image from the stock one."

[[target]]
game_id = "*"
disc_sha256 = "%(disc)s"

[[derived_disc]]
kind = "vcdiff"
patch = "demo.vcdiff"
patch_sha256 = "%(patch_sha)s"
output_size = %(size)d
output_sha256 = "%(out_sha)s"
""" % dict(disc=disc_sha, patch_sha=sha(delta_bytes), size=len(derived), out_sha=sha(bytes(derived)))
    write_zip(os.path.join(a.out, "demo-derived.psxmod"),
              [("manifest.toml", derived_manifest), ("demo.vcdiff", delta_bytes)])
    open(os.path.join(a.out, "manifest-derived.toml"), "w").write(derived_manifest)

    if a.cheats:
        write_zip(os.path.join(a.out, "demo.cheats.psxmod"), folder_files(a.cheats))


if __name__ == "__main__":
    main()
