#!/usr/bin/env python3
"""Checks the built guest images without running them: BIOS image size and
windows, the PS-X EXE header against its ELF, the disc's file system and
raw sector framing, and the test programs' layout."""
import argparse
import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)
from elf32 import read_elf, STT_FUNC  # noqa: E402
import mkdisc  # noqa: E402
import discread  # noqa: E402

ARGS = None

BIOS_SIZE = 524288
KERNEL_RAM = 0x80000500
KERNEL_ROM = 0xBFC1E4D4
KERNEL_MAX = 0x4BA0 - 0x500          # 18,080 bytes
SHELL_RAM = 0x80030000
SHELL_ROM = 0xBFC0A500
SHELL_MAX = 0x43D44 - 0x30000


def load(path):
    with open(path, "rb") as f:
        return f.read()


def section(elf, name):
    """(vma, lma, size) of a section, the LMA taken from the segment that
    holds it."""
    found = elf.section_by_name(name)
    if not found:
        raise AssertionError("section %s missing" % name)
    vma, size = found
    for seg in elf.segments:
        if seg.vaddr <= vma < seg.vaddr + seg.memsz:
            return vma, seg.paddr + (vma - seg.vaddr), size
    raise AssertionError("section %s not in a loadable segment" % name)


class BiosImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = load(ARGS.bios_bin)
        cls.elf = read_elf(ARGS.bios_elf)
        cls.syms = cls.elf.symbols()

    def test_size_is_exactly_512_kib(self):
        self.assertEqual(len(self.bin), BIOS_SIZE)

    def test_kernel_window(self):
        vma, lma, size = section(self.elf, ".kernel")
        self.assertEqual((vma, lma), (KERNEL_RAM, KERNEL_ROM))
        self.assertLessEqual(size, KERNEL_MAX)
        off = lma - 0xBFC00000
        kernel_bytes = self.bin[off:off + size]
        seg = [s for s in self.elf.segments if s.vaddr == vma][0]
        self.assertEqual(kernel_bytes, seg.data[:size])

    def test_shell_window_and_anchor(self):
        vma, lma, size = section(self.elf, ".shell")
        self.assertEqual((vma, lma), (SHELL_RAM, SHELL_ROM))
        self.assertLessEqual(size, SHELL_MAX)
        self.assertEqual(self.syms["shell_main"][0], SHELL_RAM)
        self.assertEqual(self.syms["shell_main"][2], STT_FUNC)

    def test_reset_and_boot_exception_entries(self):
        self.assertEqual(self.syms["rom_reset"][0], 0xBFC00000)
        self.assertEqual(self.syms["rom_bev_exception"][0], 0xBFC00180)
        # rom_bev_exception: lui k0 / addiu k0 / jr k0 / nop towards the handler.
        w = struct.unpack_from("<4I", self.bin, 0x180)
        target = ((w[0] & 0xFFFF) << 16) + ((w[1] & 0xFFFF) ^ 0x8000) - 0x8000
        self.assertEqual(w[0] >> 16, 0x3C1A)
        self.assertEqual(w[1] >> 16, 0x275A)
        self.assertEqual(w[2], 0x03400008)
        self.assertEqual(target & 0xFFFFFFFF, self.syms["k_exception"][0])

    def test_kernel_entry_points_are_functions_in_the_window(self):
        for name in ("k_exception", "k_return_from_exception", "k_call_a", "k_call_b",
                     "k_call_c", "k_unimplemented", "k_exception_c", "k_open_event",
                     "k_test_event", "k_deliver_event"):
            value, size, kind = self.syms[name]
            self.assertEqual(kind, STT_FUNC, name)
            self.assertGreater(size, 0, name)
            self.assertTrue(KERNEL_RAM <= value and value + size <= 0x80004BA0, name)

    def test_kernel_variables_outside_the_copied_window(self):
        for name in ("k_b_table", "k_c_table", "k_vblank_count", "k_exc_stack_top"):
            value = self.syms[name][0]
            self.assertTrue(0x80004BA0 <= value <= 0x8000E000, name)

    def test_rom_code_ends_before_the_shell(self):
        vma, lma, size = section(self.elf, ".rom")
        self.assertEqual(vma, 0xBFC00000)
        self.assertLessEqual(vma + size, SHELL_ROM)


class DemoExecutable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exe = load(ARGS.demo_exe)
        cls.elf = read_elf(ARGS.demo_elf)

    def test_header_fields(self):
        exe = self.exe
        self.assertEqual(exe[:8], b"PS-X EXE")
        pc, gp, load_addr, size = struct.unpack_from("<4I", exe, 0x10)
        stack, offset = struct.unpack_from("<2I", exe, 0x30)
        self.assertEqual(pc, self.elf.entry)
        self.assertEqual(load_addr, 0x80010000)
        self.assertEqual(size % 2048, 0)
        self.assertEqual(len(exe), 2048 + size)
        self.assertEqual((stack, offset), (0x801FFFF0, 0))
        self.assertLessEqual(load_addr + size, 0x801F0000)

    def test_text_matches_the_elf(self):
        seg = min(self.elf.segments, key=lambda s: s.vaddr)
        self.assertEqual(self.exe[2048:2048 + len(seg.data)], seg.data)

    def test_bss_is_described(self):
        _, _, load_addr, size = struct.unpack_from("<4I", self.exe, 0x10)
        bss, bss_size = struct.unpack_from("<2I", self.exe, 0x28)
        end = max(s.vaddr + s.memsz for s in self.elf.segments)
        if bss_size:
            self.assertEqual(bss, load_addr + size)
            self.assertEqual(bss + bss_size, end)


class DemoDisc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.iso = load(ARGS.iso)
        cls.raw = load(ARGS.bin)

    def test_system_cnf_boots_the_demo(self):
        cnf = discread.read_file(self.iso, "SYSTEM.CNF;1").decode("ascii")
        lines = cnf.split("\r\n")
        self.assertEqual(lines[0], "BOOT = cdrom:\\DEMO.EXE;1")
        self.assertIn("STACK = 801FFFF0", lines)

    def test_executable_on_disc_is_the_built_one(self):
        self.assertEqual(discread.read_file(self.iso, "DEMO.EXE;1"), load(ARGS.demo_exe))

    def test_raw_image_frames_every_sector(self):
        count = len(self.iso) // 2048
        self.assertEqual(len(self.iso) % 2048, 0)
        # The data track, then the CD audio track with its 2-second pregap.
        audio = len(self.raw) - count * 2352
        self.assertEqual(audio % 2352, 0)
        self.assertGreater(audio, 150 * 2352)
        self.assertEqual(self.raw[count * 2352:(count + 150) * 2352], bytes(150 * 2352))
        entries = discread.list_directory(self.iso, *discread.root_directory(self.iso))
        xa_lba, xa_size, _ = entries[b"MUSIC.XA;1"]
        xa = range(xa_lba, xa_lba + xa_size // 2048)
        for lba in range(count):
            s = self.raw[lba * 2352:(lba + 1) * 2352]
            self.assertEqual(s[:12], mkdisc.SYNC, lba)
            pos = lba + 150
            self.assertEqual(s[12:15], bytes([mkdisc.bcd(pos // 4500), mkdisc.bcd(pos // 75 % 60),
                                              mkdisc.bcd(pos % 75)]), lba)
            self.assertEqual(s[15], 2, lba)
            self.assertEqual(s[16:20], s[20:24], lba)
            if lba in xa:
                # Form 2 real-time audio, file 1, channel by interleave.
                self.assertEqual(s[16:19], bytes([1, (lba - xa_lba) % 8, s[18]]), lba)
                self.assertEqual(s[18] & 0x64, 0x64, lba)
                self.assertEqual(struct.unpack_from("<I", s, 2348)[0], mkdisc.edc(s[16:2348]), lba)
            else:
                self.assertEqual(s[18] & 0x08, 0x08, lba)
            self.assertEqual(s[24:2072], self.iso[lba * 2048:(lba + 1) * 2048], lba)
        # Error detection fields on a few sectors (all of them is slow).
        for lba in (0, 16, count - 1):
            s = bytearray(self.raw[lba * 2352:(lba + 1) * 2352])
            self.assertEqual(struct.unpack_from("<I", s, 2072)[0], mkdisc.edc(s[16:2072]))
            stored = bytes(s[2076:])
            mkdisc.fill_ecc(s)
            self.assertEqual(bytes(s[2076:]), stored)

    def test_cue_names_the_bin(self):
        cue = load(ARGS.cue).decode("ascii")
        self.assertIn('FILE "%s" BINARY' % os.path.basename(ARGS.bin), cue)
        self.assertIn("TRACK 01 MODE2/2352", cue)
        count = len(self.iso) // 2048
        self.assertIn("TRACK 02 AUDIO\r\n    INDEX 00 %s\r\n    INDEX 01 %s\r\n"
                      % (mkdisc.msf(count), mkdisc.msf(count + 150)), cue)


class TestPrograms(unittest.TestCase):
    def test_each_program_starts_at_its_entry_and_fits(self):
        self.assertTrue(ARGS.tests)
        for path in ARGS.tests:
            elf = read_elf(path)
            syms = elf.symbols()
            self.assertEqual(elf.entry, 0x80010000, path)
            self.assertEqual(syms["_start"][0], 0x80010000, path)
            self.assertEqual(syms["_start"][2], STT_FUNC, path)
            end = max(s.vaddr + s.memsz for s in elf.segments)
            self.assertLessEqual(end, 0x80100000, path)  # below the result area


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    for name in ("bios-elf", "bios-bin", "demo-elf", "demo-exe", "iso", "bin", "cue"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--tests", nargs="*", default=[])
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
