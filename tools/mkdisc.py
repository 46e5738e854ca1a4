#!/usr/bin/env python3
"""Builds a small ISO 9660 data disc for the guest: a 2,048-byte-sector .iso
and, optionally, a raw 2,352-byte-sector Mode 2 .bin with its .cue.

Usage:
  mkdisc.py --iso OUT.iso [--bin OUT.bin --cue OUT.cue] [--volume NAME]
            [--boot NAME] [--file NAME=PATH ...] [--xa NAME=PCM[,PCM...] ...]
            [--audio PCM]

Every --file goes into the root directory under NAME (upper-case ISO name,
";1" is added). --boot NAME writes a SYSTEM.CNF whose BOOT line starts that
file. --xa NAME=... adds an interleaved XA-ADPCM audio file: each PCM (raw
signed 16-bit little-endian mono at 37,800 Hz) is coded as mono 4-bit
XA-ADPCM on file number 1 and channel k (its position in the list); channel
k takes sector k of every 8, the rest of the 8 channels are silent. In the
.bin these are Mode 2 Form 2 sectors with their subheaders; the .iso holds
only their first 2,048 bytes. --audio PCM (raw signed 16-bit little-endian
stereo at 44,100 Hz) becomes track 2, a CD audio track after a 2-second
pregap of silence, in the .bin and the .cue only. Standard library only.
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
SUBMODE_AUDIO = 0x04
SUBMODE_FORM2 = 0x20
SUBMODE_REALTIME = 0x40
FORM2_DATA = 2324
PREGAP_SECTORS = 150
XA_FILE_NUMBER = 1
XA_INTERLEAVE = 8
XA_GROUPS = 18
XA_UNIT_SAMPLES = 28
XA_SECTOR_SAMPLES = XA_GROUPS * 8 * XA_UNIT_SAMPLES  # 4,032 mono samples
XA_K0 = (0, 60, 115, 98)
XA_K1 = (0, 0, -52, -55)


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

    def __init__(self, volume, files, when, xa_files=None):
        """xa_files maps a name to its Form 2 sectors: (subheader, 2,324 bytes)."""
        self.when = when
        xa_files = xa_files or {}
        names = sorted(set(files) | set(xa_files))
        if set(files) & set(xa_files):
            raise ValueError("a name is both a file and an XA file")
        for n in names:
            if not valid_name(n):
                raise ValueError("not an ISO 9660 level-1 name: %r" % n)
        lba = FIRST_FILE_LBA
        placed = []
        self.form2 = {}
        for n in names:
            if n in xa_files:
                sectors = xa_files[n]
                for i, sector in enumerate(sectors):
                    self.form2[lba + i] = sector
                data = b"".join(payload[:SECTOR] for _, payload in sectors)
            else:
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
        out = []
        for lba, s in enumerate(self.sectors):
            if lba in self.form2:
                sub, payload = self.form2[lba]
                out.append(raw_form2_sector(lba, sub, payload))
            else:
                out.append(raw_sector(lba, s, SUBMODE_DATA | (SUBMODE_EOR | SUBMODE_EOF
                                                              if lba in self.eof else 0)))
        return b"".join(out)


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


def mode2_frame(lba, subheader):
    """A raw Mode 2 frame with its sync, BCD address, mode byte and the
    subheader twice; the rest zero."""
    s = bytearray(RAW_SECTOR)
    s[0:12] = SYNC
    pos = lba + 150
    s[12] = bcd(pos // 4500)
    s[13] = bcd((pos // 75) % 60)
    s[14] = bcd(pos % 75)
    s[15] = 2
    s[16:20] = subheader
    s[20:24] = subheader
    return s


def raw_sector(lba, user, submode):
    s = mode2_frame(lba, bytes([0, 0, submode, 0]))
    s[24:24 + SECTOR] = user
    struct.pack_into("<I", s, 2072, edc(s[16:2072]))
    fill_ecc(s)
    return bytes(s)


def raw_form2_sector(lba, subheader, payload):
    """A Mode 2 Form 2 frame: sync, header, the subheader twice, 2,324 bytes
    and the EDC of subheader and data (no parity in Form 2)."""
    if len(subheader) != 4 or len(payload) != FORM2_DATA:
        raise ValueError("a Form 2 sector holds a 4-byte subheader and 2,324 bytes")
    s = mode2_frame(lba, subheader)
    s[24:24 + FORM2_DATA] = payload
    struct.pack_into("<I", s, 2348, edc(s[16:2348]))
    return bytes(s)


# --- XA-ADPCM coding ----------------------------------------------------------

def _clamp16(v):
    return -32768 if v < -32768 else (32767 if v > 32767 else v)


def xa_encode_unit(samples, h1, h2):
    """Codes 28 samples through the decoder's history (newest h1, older h2).
    Tries every filter with the smallest shift that holds its prediction
    error, and the next larger one; keeps the one closest to the input.
    Returns (parameter byte, 28 nibbles, new h1, new h2)."""
    best = None
    for f in range(4):
        k0, k1 = XA_K0[f], XA_K1[f]
        p1, p2, peak = h1, h2, 0
        for x in samples:
            peak = max(peak, abs(x - ((k0 * p1 + k1 * p2 + 32) >> 6)))
            p2, p1 = p1, x
        shift = 0
        while shift < 12 and (peak >> shift) > 7:
            shift += 1
        for sh in {shift, min(shift + 1, 12)}:
            q1, q2, err, nibbles = h1, h2, 0, []
            half = (1 << sh) >> 1
            for x in samples:
                pred = (k0 * q1 + k1 * q2 + 32) >> 6
                n = max(-8, min(7, (x - pred + half) >> sh))
                y = _clamp16(n * (1 << sh) + pred)
                err += (x - y) * (x - y)
                nibbles.append(n & 0xF)
                q2, q1 = q1, y
            if best is None or err < best[0]:
                best = (err, (f << 4) | (12 - sh), nibbles, q1, q2)
    return best[1:]


def xa_encode_sector(samples, hist):
    """18 sound groups (2,304 bytes) of mono 4-bit XA-ADPCM from 4,032
    samples; hist is [h1, h2], carried from sector to sector."""
    out = bytearray()
    for g in range(XA_GROUPS):
        group = bytearray(128)
        params = []
        for u in range(8):
            at = (g * 8 + u) * XA_UNIT_SAMPLES
            p, nibbles, hist[0], hist[1] = xa_encode_unit(samples[at:at + XA_UNIT_SAMPLES],
                                                          hist[0], hist[1])
            params.append(p)
            for k, n in enumerate(nibbles):
                group[16 + 4 * k + (u >> 1)] |= n << 4 if u & 1 else n
        group[0:4] = bytes(params[0:4])
        group[4:12] = bytes(params)
        group[12:16] = bytes(params[4:8])
        out += group
    return bytes(out)


def xa_sectors(channels):
    """Interleaved Form 2 sectors of one XA file: channel k of the list in
    sector k of every 8, the other channels silent."""
    if not 1 <= len(channels) <= XA_INTERLEAVE:
        raise ValueError("an XA file has 1 to %d channels" % XA_INTERLEAVE)
    rounds = max(max(1, -(-len(c) // XA_SECTOR_SAMPLES)) for c in channels)
    silent = bytes(XA_GROUPS * 128)
    hists = [[0, 0] for _ in channels]
    sectors = []
    for r in range(rounds):
        for ch in range(XA_INTERLEAVE):
            if ch < len(channels):
                chunk = list(channels[ch][r * XA_SECTOR_SAMPLES:(r + 1) * XA_SECTOR_SAMPLES])
                chunk += [0] * (XA_SECTOR_SAMPLES - len(chunk))
                audio = xa_encode_sector(chunk, hists[ch])
            else:
                audio = silent
            submode = SUBMODE_REALTIME | SUBMODE_FORM2 | SUBMODE_AUDIO
            if r == rounds - 1 and ch == XA_INTERLEAVE - 1:
                submode |= SUBMODE_EOF | SUBMODE_EOR
            sub = bytes([XA_FILE_NUMBER, ch, submode, 0x00])  # mono, 37,800 Hz, 4-bit
            sectors.append((sub, audio + bytes(FORM2_DATA - len(audio))))
    return sectors


def pcm16(data):
    n = len(data) // 2
    return list(struct.unpack("<%dh" % n, data[:2 * n]))


def audio_track_bytes(pcm):
    """The audio track in the .bin: the pregap's silence, then the samples
    padded to whole sectors."""
    pad = (-len(pcm)) % RAW_SECTOR
    return bytes(PREGAP_SECTORS * RAW_SECTOR) + pcm + bytes(pad)


def msf(frames):
    return "%02d:%02d:%02d" % (frames // 4500, (frames // 75) % 60, frames % 75)


def cue_text(bin_name, data_sectors, audio):
    cue = 'FILE "%s" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n' % bin_name
    if audio:
        cue += "  TRACK 02 AUDIO\r\n    INDEX 00 %s\r\n    INDEX 01 %s\r\n" % (
            msf(data_sectors), msf(data_sectors + PREGAP_SECTORS))
    return cue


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
    ap.add_argument("--xa", action="append", default=[], metavar="NAME=PCM[,PCM...]")
    ap.add_argument("--audio", metavar="PCM")
    args = ap.parse_args(argv)
    if bool(args.bin) != bool(args.cue):
        ap.error("--bin and --cue go together")
    if args.audio and not args.bin:
        ap.error("--audio needs --bin and --cue")

    files = {}
    try:
        for spec in args.file:
            name, sep, path = spec.partition("=")
            if not sep:
                raise ValueError("--file needs NAME=PATH: %r" % spec)
            with open(path, "rb") as f:
                files[name.upper()] = f.read()
        xa_files = {}
        for spec in args.xa:
            name, sep, paths = spec.partition("=")
            if not sep or not paths:
                raise ValueError("--xa needs NAME=PCM[,PCM...]: %r" % spec)
            channels = []
            for path in paths.split(","):
                with open(path, "rb") as f:
                    channels.append(pcm16(f.read()))
            xa_files[name.upper()] = xa_sectors(channels)
        audio = None
        if args.audio:
            with open(args.audio, "rb") as f:
                audio = audio_track_bytes(f.read())
        if args.boot:
            boot = args.boot.upper()
            if boot not in files:
                raise ValueError("boot file %s is not among the files" % boot)
            files["SYSTEM.CNF"] = system_cnf(boot)
        # A fixed time stamp keeps the images reproducible build to build.
        when = datetime.datetime(2000, 1, 1, 0, 0, 0)
        disc = Disc(args.volume.upper(), files, when, xa_files)
    except (OSError, ValueError) as e:
        print("mkdisc: %s" % e, file=sys.stderr)
        return 1

    write_atomic(args.iso, disc.iso_bytes())
    if args.bin:
        write_atomic(args.bin, disc.raw_bytes() + (audio or b""))
        cue = cue_text(os.path.basename(args.bin), len(disc.sectors), audio is not None)
        write_atomic(args.cue, cue.encode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
