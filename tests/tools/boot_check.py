#!/usr/bin/env python3
"""Boots the stand-in BIOS with the demo disc on the small test machine
(minipsx) to the demo's main loop and checks the road: boot stages, the
kernel's RAM copy untouched, the kernel tables the runtime reads, the drive
commands used, the frame counter advancing and the demo's draw packets."""
import argparse
import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from minipsx import Machine  # noqa: E402
import mkdisc  # noqa: E402

ARGS = None
DEMO_FRAME_COUNTER = 0x801F0000
DEMO_STATE = 0x801F0004
DEMO_MAIN_LOOP = 0x44454D4F
BOOT_STAGE = 0x8000DFF0
BOOT_ERROR = 0x8000DFF4


def boot(bios, iso, frames):
    m = Machine(bios, iso)
    done = m.run(3_000_000, until=lambda mm: mm.word(DEMO_STATE) == DEMO_MAIN_LOOP and
                 mm.word(DEMO_FRAME_COUNTER) >= frames)
    return m, done


class BootRoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.bios, "rb") as f:
            cls.bios = f.read()
        with open(ARGS.iso, "rb") as f:
            cls.iso = f.read()
        cls.m, cls.done = boot(cls.bios, cls.iso, 3)

    def test_reaches_the_demo_main_loop_and_counts_frames(self):
        m = self.m
        self.assertTrue(self.done, "stage %d error %d pc %08X" % (
            m.word(BOOT_STAGE), m.word(BOOT_ERROR), m.pc))
        self.assertEqual(m.word(BOOT_STAGE), 6)
        self.assertEqual(m.word(BOOT_ERROR), 0)
        first = m.word(DEMO_FRAME_COUNTER)
        m.run(60_000)
        self.assertGreater(m.word(DEMO_FRAME_COUNTER), first)

    def test_kernel_copy_and_shell_copy_stay_equal_to_rom(self):
        m = self.m
        k = self.bios[0x1E4D4:0x1E4D4 + (0x4BA0 - 0x500)]
        ram = bytes(m.ram[0x500:0x4BA0])
        used = len(k.rstrip(b"\0"))
        self.assertEqual(ram[:used], k[:used])

    def test_kernel_tables(self):
        m = self.m
        # Call stubs: lui t0 / addiu t0 / jr t0 / nop; vector with k0.
        for at, reg in ((0xA0, 8), (0xB0, 8), (0xC0, 8), (0x80, 26)):
            w = [m.word(0x80000000 + at + 4 * i) for i in range(4)]
            self.assertEqual(w[0] >> 16, 0x3C00 | reg, hex(at))
            self.assertEqual(w[1] >> 16, 0x2400 | (reg << 5) | reg, hex(at))
            self.assertEqual(w[2], 0x00000008 | (reg << 21), hex(at))
            self.assertEqual(w[3], 0, hex(at))
        pcb, tcb_base, tcb_size = m.word(0x80000108), m.word(0x80000110), m.word(0x80000114)
        ev_base, ev_size = m.word(0x80000120), m.word(0x80000124)
        self.assertEqual(m.word(pcb), tcb_base)              # TCB 0 current
        self.assertEqual(tcb_size, 4 * 0xC0)                 # SYSTEM.CNF: TCB = 4
        self.assertEqual(ev_size, 0x10 * 0x1C)               # EVENT = 10 (hex)
        self.assertEqual(m.word(tcb_base), 0x4000)
        self.assertEqual(m.word(tcb_base + 0xC0), 0x4000)    # the demo's second thread
        for i in range(2, 4):
            self.assertEqual(m.word(tcb_base + i * 0xC0), 0x1000)
        for addr in (pcb, tcb_base, ev_base):
            self.assertTrue(0x8000E000 <= addr < 0x80010000, hex(addr))
        # File and device control blocks: named, sized, zero, apart from
        # everything else.
        fcb, fcb_size = m.word(0x80000140), m.word(0x80000144)
        dcb, dcb_size = m.word(0x80000150), m.word(0x80000154)
        self.assertEqual((fcb_size, dcb_size), (16 * 0x2C, 10 * 0x50))
        for base, size in ((fcb, fcb_size), (dcb, dcb_size)):
            self.assertTrue(0x80006000 <= base and base + size <= 0x8000DF00, hex(base))
            self.assertEqual(bytes(m.ram[base & 0x1FFFFF:(base & 0x1FFFFF) + size]), bytes(size))
        self.assertTrue(fcb + fcb_size <= dcb or dcb + dcb_size <= fcb)
        # The demo's vertical-blank event: enabled, mark-ready mode.
        ev = [m.word(ev_base + 4 * i) for i in range(5)]
        self.assertEqual(ev[0], 0xF2000003)
        self.assertIn(ev[1], (0x2000, 0x4000))
        self.assertEqual((ev[2], ev[3]), (0x0002, 0x2000))

    def test_drive_commands_of_the_boot(self):
        cmds = self.m.cd.commands
        self.assertEqual(cmds[:2], [0x0A, 0x0E])            # Init, SetMode
        self.assertIn(0x06, cmds)                            # ReadN
        # The boot ends with a Pause after its last read; then the demo's
        # own commands for its CD audio start with Demute.
        boot = cmds[:cmds.index(0x0C)] if 0x0C in cmds else cmds
        self.assertEqual(boot[-1], 0x09)
        self.assertEqual(cmds[len(boot):len(boot) + 1], [0x0C])

    def test_demo_draws_through_dma(self):
        kinds = {w >> 24 for w in self.m.gp0}
        for cmd in (0x02, 0x30, 0x38, 0x28, 0x7C, 0x60, 0xE1, 0xA0):
            self.assertIn(cmd, kinds, hex(cmd))

    def test_boot_arguments_area_cleared(self):
        self.assertEqual(self.m.word(0x80000180), 0)
        self.assertEqual(self.m.word(0x80000060), 2)


def disc_with(files):
    """ISO bytes holding the given {name: bytes} in the root directory."""
    when = mkdisc.datetime.datetime(2000, 1, 1)
    return mkdisc.Disc("EDGE", files, when).iso_bytes()


class BootEdges(unittest.TestCase):
    """The boot path against unusual discs. The started program is a guest
    test program that writes 0x600DC0DE at 0x80100FFC and returns, which
    ends the run."""

    @classmethod
    def setUpClass(cls):
        with open(ARGS.bios, "rb") as f:
            cls.bios = f.read()
        with open(ARGS.program, "rb") as f:
            cls.exe = f.read()

    def run_disc(self, files):
        m = Machine(self.bios, disc_with(files))
        # Shorter frames and drive delays: these checks are about the
        # path, not its timing.
        m.VBLANK_STEPS = 1000
        m.cd.SECOND_DELAY = 600
        m.cd.SECTOR_DELAY = 400
        m.run(2_000_000)
        return m

    def assert_started(self, m):
        self.assertEqual(m.pc, 0)
        self.assertEqual(m.word(0x80100FFC), 0x600DC0DE)
        self.assertEqual(m.word(BOOT_STAGE), 6)

    def test_without_system_cnf_psx_exe_starts(self):
        self.assert_started(self.run_disc({"PSX.EXE": self.exe}))

    def test_config_lines_name_case_and_argument(self):
        cnf = (b"tcb=2\nBOOT  =  cdrom:\\game.exe;1   fast mode\n"
               b"EVENT = 20\r\nSTACK=801FF000\r\n")
        m = self.run_disc({"SYSTEM.CNF": cnf, "GAME.EXE": self.exe})
        self.assert_started(m)
        self.assertEqual(m.word(0x80000114), 2 * 0xC0)
        self.assertEqual(m.word(0x80000124), 0x20 * 0x1C)
        self.assertEqual(bytes(m.ram[0x180:0x18A]), b"fast mode\0")

    def test_missing_or_refused_executable_ends_the_run(self):
        bad = bytearray(self.exe)
        struct.pack_into("<I", bad, 0x18, 0x80000800)  # would load over the kernel
        high = bytearray(self.exe[:2048]) + bytes(0x10000)
        struct.pack_into("<IIII", high, 0x10, 0x801F0000, 0, 0x801F0000, 0x10000)
        cases = {
            "missing": {"SYSTEM.CNF": b"BOOT = cdrom:\\NONE.EXE;1\r\n"},
            "over the loader's stack": {"PSX.EXE": bytes(high)},
            "kernel overwrite": {"PSX.EXE": bytes(bad)},
            "not an executable": {"PSX.EXE": b"hello" * 1000},
        }
        for label, files in cases.items():
            with self.subTest(label):
                m = self.run_disc(files)
                self.assertEqual(m.pc, 0)
                self.assertEqual(m.word(BOOT_STAGE), 4)
                self.assertEqual(m.word(BOOT_ERROR), 3)
                self.assertEqual(m.word(0x80100FFC), 0)

    def test_over_long_boot_line_is_cut_not_overrun(self):
        cnf = b"BOOT = cdrom:\\" + b"A" * 300 + b" " + b"B" * 300 + b"\r\n"
        m = self.run_disc({"SYSTEM.CNF": cnf, "PSX.EXE": self.exe})
        self.assertEqual(m.pc, 0)
        self.assertEqual(m.word(BOOT_ERROR), 3)     # the cut name names no file
        self.assertEqual(bytes(m.ram[0x180:0x200]), b"B" * 127 + b"\0")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--bios", required=True)
    ap.add_argument("--iso", required=True)
    ap.add_argument("--program", required=True, help="a guest test program's PS-X EXE")
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
