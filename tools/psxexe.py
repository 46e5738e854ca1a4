#!/usr/bin/env python3
"""Writes a PS-X EXE (2,048-byte header, then the text) from a guest ELF.

Usage: psxexe.py INPUT.elf OUTPUT.exe [--stack HEX] [--marker TEXT]

The text is every loadable segment from the lowest address up to the end of
the last file-backed byte, gaps zero-filled, padded to a multiple of 2,048.
Zero-filled memory after the last file-backed byte becomes the BSS, which
the loader clears. Standard library only.
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from elf32 import Elf32, ElfError  # noqa: E402

HEADER_SIZE = 0x800
RAM_END = 0x80200000
DEFAULT_STACK = 0x801FFFF0
DEFAULT_MARKER = "Kelvane guest executable"


def kseg0(addr):
    return 0x80000000 <= addr < 0xA0000000


def build_exe(elf, stack=DEFAULT_STACK, marker=DEFAULT_MARKER):
    """Returns the bytes of the PS-X EXE for a parsed Elf32."""
    segs = [s for s in elf.segments if s.memsz]
    if not segs:
        raise ElfError("no loadable segment")
    segs.sort(key=lambda s: s.vaddr)
    load = segs[0].vaddr
    for s in segs:
        if not kseg0(s.vaddr) or s.vaddr + s.memsz > RAM_END:
            raise ElfError("segment at 0x%08X outside KSEG0 RAM" % s.vaddr)
    file_end = max(s.vaddr + len(s.data) for s in segs)
    mem_end = max(s.vaddr + s.memsz for s in segs)
    if file_end <= load:
        raise ElfError("no file-backed bytes to load")
    text = bytearray(file_end - load)
    for s in segs:
        start = s.vaddr - load
        # Zero-filled tails of earlier segments stay inside the text as zeros.
        text[start:start + len(s.data)] = s.data
    text += bytes(-len(text) % HEADER_SIZE)
    if load + len(text) > RAM_END:
        raise ElfError("text does not fit in RAM")
    if not (load <= elf.entry < load + len(text)):
        raise ElfError("entry 0x%08X outside the text" % elf.entry)
    bss_start = load + len(text)
    bss_size = max(0, mem_end - bss_start)

    gp = elf.symbols().get("_gp", (0, 0, 0))[0]
    header = bytearray(HEADER_SIZE)
    header[0:8] = b"PS-X EXE"
    struct.pack_into("<IIII", header, 0x10, elf.entry, gp, load, len(text))
    struct.pack_into("<IIII", header, 0x20, 0, 0, bss_start if bss_size else 0, bss_size)
    struct.pack_into("<II", header, 0x30, stack, 0)
    mark = marker.encode("ascii")[:HEADER_SIZE - 0x4C - 1]
    header[0x4C:0x4C + len(mark)] = mark
    return bytes(header) + bytes(text)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("elf")
    ap.add_argument("out")
    ap.add_argument("--stack", default=hex(DEFAULT_STACK),
                    help="initial stack pointer (hex, 0 = keep the caller's)")
    ap.add_argument("--marker", default=DEFAULT_MARKER, help="text stored at 0x4C")
    args = ap.parse_args(argv)
    try:
        with open(args.elf, "rb") as f:
            exe = build_exe(Elf32(f.read()), int(args.stack, 16), args.marker)
    except (OSError, ElfError, ValueError) as e:
        print("psxexe: %s: %s" % (args.elf, e), file=sys.stderr)
        return 1
    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(exe)
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
