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


if __name__ == "__main__":
    unittest.main()
