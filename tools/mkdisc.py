#!/usr/bin/env python3
"""Builds a small ISO 9660 data disc for the guest: a 2,048-byte-sector .iso
and, optionally, a raw 2,352-byte-sector Mode 2 Form 1 .bin with its .cue.

Usage:
  mkdisc.py --iso OUT.iso [--bin OUT.bin --cue OUT.cue] [--volume NAME]
            [--boot NAME] [--file NAME=PATH ...]

Every --file goes into the root directory under NAME (upper-case ISO name,
";1" is added). --boot NAME writes a SYSTEM.CNF whose BOOT line starts that
file. Standard library only.
"""
import argparse
import datetime
import os
import struct
import sys

SECTOR = 2048
RAW_SECTOR = 2352
FIRST_FILE_LBA = 24
# Trailing padding keeps readers that probe a little past the last file
# inside the image.
TAIL_SECTORS = 16

SYNC = b"\x00" + b"\xff" * 10 + b"\x00"
SUBMODE_DATA = 0x08
SUBMODE_EOR = 0x01
SUBMODE_EOF = 0x80


def both16(v):
    return struct.pack("<H", v) + struct.pack(">H", v)


def both32(v):
    return struct.pack("<I", v) + struct.pack(">I", v)


def text_field(s, n):
    b = s.encode("ascii")[:n]
    return b + b" " * (n - len(b))


def valid_name(name):
    base, dot, ext = name.partition(".")
    ok = set("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_")
    return (bool(base) and len(base) <= 8 and len(ext) <= 3 and set(base) <= ok
            and set(ext) <= ok)


def dir_date(when):
    return bytes([when.year - 1900, when.month, when.day, when.hour, when.minute,
                  when.second, 0])


def vol_date(when):
    return ("%04d%02d%02d%02d%02d%02d00" % (when.year, when.month, when.day, when.hour,
                                             when.minute, when.second)).encode() + b"\0"


def dir_record(name_bytes, lba, size, is_dir, when):
    n = len(name_bytes)
    length = 33 + n + (1 if n % 2 == 0 else 0)
    rec = bytearray(length)
    rec[0] = length
    rec[2:10] = both32(lba)
    rec[10:18] = both32(size)
    rec[18:25] = dir_date(when)
    rec[25] = 2 if is_dir else 0
    rec[28:32] = both16(1)
    rec[32] = n
    rec[33:33 + n] = name_bytes
    return bytes(rec)


def sectors_for(n):
    return max(1, (n + SECTOR - 1) // SECTOR)


class Disc:
    """An ISO image as a list of 2,048-byte sectors plus the last sector of
    every file (for the end-of-file subheader flag of the raw image)."""

    def __init__(self, volume, files, when):
        self.when = when
        names = sorted(files)
        for n in names:
            if not valid_name(n):
                raise ValueError("not an ISO 9660 level-1 name: %r" % n)
        lba = FIRST_FILE_LBA
        placed = []
        for n in names:
            data = files[n]
            placed.append((n, lba, data))
            lba += sectors_for(len(data))
        total = lba + TAIL_SECTORS
        root_lba = 22

        records = [dir_record(b"\0", root_lba, SECTOR, True, when),
                   dir_record(b"\1", root_lba, SECTOR, True, when)]
        for n, flba, data in placed:
            records.append(dir_record((n + ";1").encode(), flba, len(data), False, when))
        root = b"".join(records)
        if len(root) > SECTOR:
            raise ValueError("too many files for one directory sector")

        path_l = bytes([1, 0]) + struct.pack("<I", root_lba) + struct.pack("<H", 1) + b"\0\0"
        path_m = bytes([1, 0]) + struct.pack(">I", root_lba) + struct.pack(">H", 1) + b"\0\0"

        pvd = bytearray(SECTOR)
        pvd[0] = 1
        pvd[1:6] = b"CD001"
        pvd[6] = 1
        pvd[8:40] = text_field("PLAYSTATION", 32)
        pvd[40:72] = text_field(volume, 32)
        pvd[80:88] = both32(total)
        pvd[120:124] = both16(1)
        pvd[124:128] = both16(1)
        pvd[128:132] = both16(SECTOR)
        pvd[132:140] = both32(10)
        pvd[140:144] = struct.pack("<I", 18)
        pvd[148:152] = struct.pack(">I", 20)
        pvd[156:190] = dir_record(b"\0", root_lba, SECTOR, True, when)
        for off, n in ((190, 128), (318, 128), (446, 128), (574, 128)):
            pvd[off:off + n] = b" " * n
        pvd[190:190 + len(volume)] = volume.encode("ascii")[:128]
        for off, n in ((702, 37), (739, 37), (776, 37)):
            pvd[off:off + n] = b" " * n
        pvd[813:830] = vol_date(when)
        pvd[830:847] = vol_date(when)
        pvd[847:864] = b"0" * 16 + b"\0"
        pvd[864:881] = b"0" * 16 + b"\0"
        pvd[881] = 1
        pvd[1024:1032] = b"CD-XA001"

        term = bytearray(SECTOR)
        term[0] = 255
        term[1:6] = b"CD001"
        term[6] = 1

        self.sectors = [bytes(SECTOR)] * total
        self.eof = set()
        self.sectors[16] = bytes(pvd)
        self.sectors[17] = bytes(term)
        self.eof.add(17)
        self.sectors[18] = path_l + bytes(SECTOR - len(path_l))
        self.sectors[20] = path_m + bytes(SECTOR - len(path_m))
        self.sectors[22] = root + bytes(SECTOR - len(root))
        self.eof.add(22)
        for n, flba, data in placed:
            count = sectors_for(len(data))
            for i in range(count):
                chunk = data[i * SECTOR:(i + 1) * SECTOR]
                self.sectors[flba + i] = chunk + bytes(SECTOR - len(chunk))
            self.eof.add(flba + count - 1)
        self.files = {n: (flba, len(data)) for n, flba, data in placed}

    def iso_bytes(self):
        return b"".join(self.sectors)

    def raw_bytes(self):
        return b"".join(raw_sector(lba, s, SUBMODE_DATA | (SUBMODE_EOR | SUBMODE_EOF
                                                           if lba in self.eof else 0))
                        for lba, s in enumerate(self.sectors))


# --- raw sector framing: EDC and the P/Q error-correction bytes -------------

def _edc_table():
    t = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ (0xD8018001 if c & 1 else 0)
        t.append(c)
    return t


_EDC = _edc_table()
_MUL2 = [((x << 1) ^ (0x11D if x & 0x80 else 0)) & 0xFF for x in range(256)]
_DIV3 = [0] * 256
for _x in range(256):
    _DIV3[_x ^ _MUL2[_x]] = _x


def edc(data):
    c = 0
    for b in data:
        c = (c >> 8) ^ _EDC[(c ^ b) & 0xFF]
    return c


def _parity(seq):
    a = b = 0
    for v in seq:
        a ^= v
        b ^= v
        a = _MUL2[a]
    a = _DIV3[_MUL2[a] ^ b]
    return a, a ^ b


def fill_ecc(sector):
    """Writes the P and Q parity bytes of a sector in place; in Mode 2 the
    address and mode bytes count as zero."""
    d = bytearray(sector[12:12 + 2236])
    if sector[15] == 2:
        d[0:4] = b"\0\0\0\0"
    for m in range(86):
        a, b = _parity(d[m + 86 * k] for k in range(24))
        sector[2076 + m] = a
        sector[2162 + m] = b
        d[2064 + m] = a
        d[2150 + m] = b
    for m in range(52):
        idx = (m // 2) * 86 + (m % 2)
        seq = []
        for _ in range(43):
            seq.append(d[idx])
            idx += 88
            if idx >= 2236:
                idx -= 2236
        a, b = _parity(seq)
        sector[2248 + m] = a
        sector[2300 + m] = b


def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def raw_sector(lba, user, submode):
    s = bytearray(RAW_SECTOR)
    s[0:12] = SYNC
    pos = lba + 150
    s[12] = bcd(pos // 4500)
    s[13] = bcd((pos // 75) % 60)
    s[14] = bcd(pos % 75)
    s[15] = 2
    sub = bytes([0, 0, submode, 0])
    s[16:20] = sub
    s[20:24] = sub
    s[24:24 + SECTOR] = user
    struct.pack_into("<I", s, 2072, edc(s[16:2072]))
    fill_ecc(s)
    return bytes(s)


def system_cnf(boot):
    return ("BOOT = cdrom:\\%s;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n"
            % boot).encode("ascii")


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--iso", required=True)
    ap.add_argument("--bin")
    ap.add_argument("--cue")
    ap.add_argument("--volume", default="KELVANE_DEMO")
    ap.add_argument("--boot", help="file started by SYSTEM.CNF")
    ap.add_argument("--file", action="append", default=[], metavar="NAME=PATH")
    args = ap.parse_args(argv)
    if bool(args.bin) != bool(args.cue):
        ap.error("--bin and --cue go together")

    files = {}
    try:
        for spec in args.file:
            name, sep, path = spec.partition("=")
            if not sep:
                raise ValueError("--file needs NAME=PATH: %r" % spec)
            with open(path, "rb") as f:
                files[name.upper()] = f.read()
        if args.boot:
            boot = args.boot.upper()
            if boot not in files:
                raise ValueError("boot file %s is not among the files" % boot)
            files["SYSTEM.CNF"] = system_cnf(boot)
        # A fixed time stamp keeps the images reproducible build to build.
        when = datetime.datetime(2000, 1, 1, 0, 0, 0)
        disc = Disc(args.volume.upper(), files, when)
    except (OSError, ValueError) as e:
        print("mkdisc: %s" % e, file=sys.stderr)
        return 1

    write_atomic(args.iso, disc.iso_bytes())
    if args.bin:
        write_atomic(args.bin, disc.raw_bytes())
        cue = 'FILE "%s" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n' % (
            os.path.basename(args.bin))
        write_atomic(args.cue, cue.encode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
