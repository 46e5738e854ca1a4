"""Disc builder: ISO 9660 layout, SYSTEM.CNF, raw sector framing with EDC
and parity, and refusals."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)
sys.path.insert(0, HERE)
import mkdisc  # noqa: E402
import discread  # noqa: E402


def build(d, files, boot=None, raw=True):
    paths = []
    for name, data in files.items():
        p = os.path.join(d, name.lower())
        with open(p, "wb") as f:
            f.write(data)
        paths += ["--file", "%s=%s" % (name, p)]
    iso = os.path.join(d, "out.iso")
    args = ["--iso", iso] + paths
    if raw:
        args += ["--bin", os.path.join(d, "out.bin"), "--cue", os.path.join(d, "out.cue")]
    if boot:
        args += ["--boot", boot]
    return mkdisc.main(args), iso


class IsoLayout(unittest.TestCase):
    def test_files_and_system_cnf_are_readable(self):
        big = bytes((i * 7) & 0xFF for i in range(5000))  # spans three sectors
        with tempfile.TemporaryDirectory() as d:
            rc, iso_path = build(d, {"GAME.EXE": big, "README.TXT": b"hello"}, boot="GAME.EXE")
            self.assertEqual(rc, 0)
            with open(iso_path, "rb") as f:
                iso = f.read()
        self.assertEqual(len(iso) % 2048, 0)
        self.assertEqual(discread.read_file(iso, "GAME.EXE;1"), big)
        self.assertEqual(discread.read_file(iso, "README.TXT;1"), b"hello")
        cnf = discread.read_file(iso, "SYSTEM.CNF;1")
        self.assertTrue(cnf.startswith(b"BOOT = cdrom:\\GAME.EXE;1\r\n"))
        pvd = iso[16 * 2048:17 * 2048]
        self.assertEqual(struct.unpack_from("<I", pvd, 80)[0], len(iso) // 2048)
        self.assertEqual(struct.unpack_from(">I", pvd, 84)[0], len(iso) // 2048)
        self.assertEqual(iso[17 * 2048], 255)  # set terminator
        entries = discread.list_directory(iso, *discread.root_directory(iso))
        self.assertTrue(entries[b"\0"][2] and entries[b"\1"][2])
        # Files start on their own sectors, in name order, without overlap.
        spans = sorted((lba, lba + (size + 2047) // 2048) for n, (lba, size, is_dir)
                       in entries.items() if not is_dir)
        for a, b in zip(spans, spans[1:]):
            self.assertLessEqual(a[1], b[0])

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [({"TOO_LONG_NAME.EXE": b"x"}, None), ({"lower.exe": b"x"}, None),
                     ({"A.EXE": b"x"}, "B.EXE")]
            for files, boot in cases:
                with self.subTest(files=list(files), boot=boot):
                    # mkdisc upper-cases names given on the command line, so
                    # feed the builder directly for the lower-case case.
                    if "lower.exe" in files:
                        with self.assertRaises(ValueError):
                            mkdisc.Disc("V", files, mkdisc.datetime.datetime(2000, 1, 1))
                        continue
                    rc, _ = build(d, files, boot=boot, raw=False)
                    self.assertEqual(rc, 1)
            r = subprocess.run([sys.executable, os.path.join(TOOLS, "mkdisc.py"), "--iso",
                                os.path.join(d, "x.iso"), "--bin", os.path.join(d, "x.bin")],
                               stderr=subprocess.DEVNULL)
            self.assertNotEqual(r.returncode, 0)


class RawSectors(unittest.TestCase):
    def test_parity_matches_the_reference_mode1_vector(self):
        s = bytearray(2352)
        s[0:12] = mkdisc.SYNC
        s[12:16] = bytes([0, 2, 0, 1])
        struct.pack_into("<I", s, 2064, mkdisc.edc(s[0:2064]))
        self.assertEqual(bytes(s[2064:2068]), bytes.fromhex("C513682B"))
        mkdisc.fill_ecc(s)
        self.assertEqual(bytes(s[2076:2084]), bytes.fromhex("00F700F500000000"))
        self.assertEqual(bytes(s[2162:2166]), bytes.fromhex("00F500F4"))
        self.assertEqual(bytes(s[2248:2256]), bytes.fromhex("0041000000000000"))
        self.assertEqual(bytes(s[2300:2304]), bytes.fromhex("00430000"))
        self.assertEqual(bytes(s[2348:2352]), bytes.fromhex("00C10012"))

    def test_mode2_header_and_subheader(self):
        user = bytes(range(256)) * 8
        s = mkdisc.raw_sector(4500 - 150 + 75 + 3, user, 0x89)
        self.assertEqual(s[:12], mkdisc.SYNC)
        self.assertEqual(s[12:16], bytes([0x01, 0x01, 0x03, 0x02]))  # 01:01:03, mode 2
        self.assertEqual(s[16:24], bytes([0, 0, 0x89, 0]) * 2)
        self.assertEqual(s[24:2072], user)
        self.assertEqual(struct.unpack_from("<I", s, 2072)[0], mkdisc.edc(s[16:2072]))
        # Mode 2 parity ignores the address: the same data at another LBA
        # gives the same parity bytes.
        other = mkdisc.raw_sector(0, user, 0x89)
        self.assertEqual(s[2076:], other[2076:])

    def test_bin_and_cue(self):
        with tempfile.TemporaryDirectory() as d:
            rc, iso_path = build(d, {"A.EXE": b"abc"}, boot="A.EXE")
            self.assertEqual(rc, 0)
            with open(iso_path, "rb") as f:
                iso = f.read()
            with open(os.path.join(d, "out.bin"), "rb") as f:
                raw = f.read()
            with open(os.path.join(d, "out.cue"), "rb") as f:
                cue = f.read().decode()
        n = len(iso) // 2048
        self.assertEqual(len(raw), n * 2352)
        self.assertIn('FILE "out.bin" BINARY', cue)
        # The last sector of the directory and of each file carries EOR/EOF.
        lba = discread.list_directory(iso, *discread.root_directory(iso))[b"A.EXE;1"][0]
        self.assertEqual(raw[lba * 2352 + 18], 0x89)
        self.assertEqual(raw[(lba - 1) * 2352 + 18] & 0x80, 0)


def xa_decode(groups, hist):
    """Mono 4-bit XA-ADPCM sound groups to samples, written from the format:
    parameter bytes 4..11, 28 rows of 4 bytes from byte 16."""
    k0 = (0, 60, 115, 98)
    k1 = (0, 0, -52, -55)
    out = []
    for g in range(18):
        grp = groups[g * 128:(g + 1) * 128]
        for u in range(8):
            p = grp[4 + u]
            f, r = (p >> 4) & 3, p & 15
            sh = 0 if r > 12 else 12 - r
            for k in range(28):
                b = grp[16 + 4 * k + (u >> 1)]
                n = (b >> 4) if u & 1 else (b & 15)
                n = n - 16 if n >= 8 else n
                x = n * (1 << sh) + ((k0[f] * hist[0] + k1[f] * hist[1] + 32) >> 6)
                x = max(-32768, min(32767, x))
                hist[1], hist[0] = hist[0], x
                out.append(x)
    return out


class XaAndAudio(unittest.TestCase):
    def test_xa_channels_interleave_and_decode_back(self):
        import math
        sig = [int(10000 * math.sin(2 * math.pi * 500 * i / 37800)) for i in range(5000)]
        sectors = mkdisc.xa_sectors([sig, [0] * 10])
        self.assertEqual(len(sectors), 16)  # two rounds of eight channels
        for i, (sub, payload) in enumerate(sectors):
            self.assertEqual(len(payload), 2324)
            last = 0x81 if i == 15 else 0
            self.assertEqual(sub, bytes([1, i % 8, 0x64 | last, 0]))
            grp = payload[:128]
            # Parameters 0..3 and 4..7 are repeated around the eight.
            self.assertEqual(grp[0:4], grp[4:8])
            self.assertEqual(grp[12:16], grp[8:12])
        hist = [0, 0]
        decoded = xa_decode(sectors[0][1], hist) + xa_decode(sectors[8][1], hist)
        worst = max(abs(a - b) for a, b in zip(sig, decoded))
        self.assertLess(worst, 1000)  # within the 4-bit coding's error
        self.assertTrue(all(abs(v) < 64 for v in decoded[5000 + 64:]))
        # The silent channels decode to silence.
        self.assertEqual(set(xa_decode(sectors[2][1], [0, 0])), {0})
        with self.assertRaises(ValueError):
            mkdisc.xa_sectors([[0]] * 9)

    def test_form2_frame(self):
        payload = bytes((i * 5) & 0xFF for i in range(2324))
        s = mkdisc.raw_form2_sector(16, b"\x01\x02\x64\x00", payload)
        self.assertEqual(s[:12], mkdisc.SYNC)
        self.assertEqual(s[12:16], bytes([0x00, 0x02, 0x16, 0x02]))  # 00:02:16, mode 2
        self.assertEqual(s[16:24], b"\x01\x02\x64\x00" * 2)
        self.assertEqual(s[24:2348], payload)
        self.assertEqual(struct.unpack_from("<I", s, 2348)[0], mkdisc.edc(s[16:2348]))

    def test_audio_track_after_the_data_track(self):
        pcm = bytes((i * 3) & 0xFF for i in range(2352 * 2 + 100))
        with tempfile.TemporaryDirectory() as d:
            audio = os.path.join(d, "a.raw")
            with open(audio, "wb") as f:
                f.write(pcm)
            exe = os.path.join(d, "a.exe")
            with open(exe, "wb") as f:
                f.write(b"x")
            args = ["--iso", os.path.join(d, "o.iso"), "--bin", os.path.join(d, "o.bin"),
                    "--cue", os.path.join(d, "o.cue"), "--file", "A.EXE=" + exe, "--audio", audio]
            self.assertEqual(mkdisc.main(args), 0)
            with open(os.path.join(d, "o.iso"), "rb") as f:
                data = len(f.read()) // 2048
            with open(os.path.join(d, "o.bin"), "rb") as f:
                raw = f.read()
            with open(os.path.join(d, "o.cue"), "rb") as f:
                cue = f.read().decode()
            # Without --bin there is nowhere to put the track.
            r = subprocess.run([sys.executable, os.path.join(TOOLS, "mkdisc.py"), "--iso",
                                os.path.join(d, "x.iso"), "--audio", audio], stderr=subprocess.DEVNULL)
            self.assertNotEqual(r.returncode, 0)
        self.assertEqual(data, 41)  # 24 + 1 file sector + 16 tail sectors
        start = (data + 150) * 2352
        self.assertEqual(len(raw), start + 3 * 2352)
        self.assertEqual(raw[data * 2352:start], bytes(150 * 2352))
        self.assertEqual(raw[start:start + len(pcm)], pcm)
        self.assertEqual(raw[start + len(pcm):], bytes(3 * 2352 - len(pcm)))
        # 41 frames = 00:00:41; 191 frames = 00:02:41.
        self.assertIn("TRACK 02 AUDIO\r\n    INDEX 00 00:00:41\r\n    INDEX 01 00:02:41\r\n", cue)


if __name__ == "__main__":
    unittest.main()
