#!/usr/bin/env python3
"""Runs each guest test program on the small test machine (minipsx) and
compares its result words with values worked out by hand from the
instruction set's rules. The runtime's own differential test compares
compiled against interpreted runs; this pins what both must produce."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from minipsx import Machine  # noqa: E402
from elf32 import read_elf  # noqa: E402

PROGRAMS = []
RESULT_BASE = 0x80100000
DONE_WORD = 0x80100FFC
DONE_MAGIC = 0x600DC0DE

SLOW = {"loop"}
# Programs of instructions this model does not have (the geometry engine):
# their values are for the runtime's tests.
NO_MODEL = {"gte"}

EXPECTED = {
    "alu": [0x00000000, 0xFFFFFFFE, 0x00000001, 0xFFFFFFFF, 0xFFFFFFFE, 0x00000000, 0, 1, 1,
            0xFFFFFC13, 1, 0, 0x3009, 0xB039, 0xCFC6, 0xABCD0000, 0x3034, 0x303E, 0x3032, 0, 1],
    "shifts": [0xF010, 0x080000F0, 0xF80000F0, 0x80000F01, 0xFFFFFFFF, 0x1E02, 0x40000780,
               0xC0000780, 1, 0xFFFFFFFF, 0x80000F01],
    "muldiv": [0xFFFFFFEB, 0xFFFFFFFF, 1, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFF, 0x55555553, 0,
               1, 0xFFFFFFF9, 0xFFFFFFFF, 3, 0xFFFFFFFF, 3, 0x80000000, 0, 0xFFFFFFF9, 3, 0,
               0x40000000],
    "loadstore": [0xFFFFFF81, 0x81, 0x483, 0x483, 0x08870685, 2, 0x887, 0x85048302,
                  0x06850483, 0x87068504, 0x0A894444, 0x550C8B0A, 0xD40000D4, 0xC3D4,
                  0xC3D40000, 0xA1B2C3D4, 0xA1B2C3D4, 0x00A1B2C3, 0xB2C3D400, 0xC3D4A1B2],
    "branches": [0xF7F, 12, 0x800100D8, 0, 0xD8, 30],
    "calls": [42, 44, 54, 21, 24, 101, 0x40],
    "syscall": [0x401, 1, 0, 0, 0x1234],
    # Words 0-4 from the program, 16-19 from its exception handler: count,
    # exception code 8 << 2, EPC and a0 of the second call.
    "exception": [0, 0xAAAA, 0xBBBB, 0, 0x80010084] + [0] * 11 + [2, 0x20, 0x80010084, 0x20],
    # CRC-32 mix (agrees with zlib over the same data), primes below
    # 20,000, matrix checksum, rounds. About 1.8 million instructions: too
    # long for this Python model in a unit test, so it is not run here; the
    # values are for the runtime's tests.
    "loop": [0xD8937BA1, 2262, 0x39B12B80, 2],
    # RTPT screen words, SZ3, FLAG, MAC0; NCLIP; AVSZ3 OTZ and MAC0; SQR IR3
    # and MAC1; MVMVA MAC1 and IR3; NCDS RGB2; LZCR; IRGB's IR1 and ORGB;
    # GPF RGB2 and FLAG; VZ0 read back.
    "gte": [0x007800A5, 0x007D00A0, 0x00780082, 0x800, 0, 0x10000, 0xAF, 0x4A9, 0x4A9800,
            0x1000, 0, 11, 0x1003, 0x30021864, 16, 0xF80, 0x7FFF, 0x3000FFFF, 0x81F80000,
            0x8000],
}


def run_program(path):
    elf = read_elf(path)
    m = Machine(bytes(524288), b"")
    for s in elf.segments:
        a = s.vaddr & 0x1FFFFF
        m.ram[a:a + len(s.data)] = s.data
    m.pc, m.npc = elf.entry, elf.entry + 4
    m.r[29] = 0x801FFF00      # stack
    m.r[31] = 0               # returning ends the run
    m.sr = 0
    m.native_syscalls = True
    m.VBLANK_STEPS = 1 << 62
    m.run(5_000_000)
    return m


class Programs(unittest.TestCase):
    def test_every_program_has_expectations(self):
        names = {os.path.basename(p)[:-4] for p in PROGRAMS}
        self.assertEqual(names, set(EXPECTED))

    def test_results(self):
        for path in PROGRAMS:
            name = os.path.basename(path)[:-4]
            if name in SLOW or name in NO_MODEL:
                continue
            with self.subTest(name):
                m = run_program(path)
                self.assertEqual(m.pc, 0, "did not return")
                self.assertEqual(m.word(DONE_WORD), DONE_MAGIC)
                got = [m.word(RESULT_BASE + 4 * i) for i in range(len(EXPECTED[name]))]
                self.assertEqual([hex(v) for v in got], [hex(v) for v in EXPECTED[name]])


if __name__ == "__main__":
    PROGRAMS = [a for a in sys.argv[1:] if a.endswith(".elf")]
    unittest.main(argv=[sys.argv[0]] + [a for a in sys.argv[1:] if not a.endswith(".elf")],
                  verbosity=2)
