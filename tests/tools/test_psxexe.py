"""PS-X EXE writer: header fields, padding, BSS and refusals, on small ELF
fixtures built here."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
from elf32 import Elf32, ElfError  # noqa: E402
import psxexe  # noqa: E402


def make_elf(entry, segments, symbols=()):
    """ELF32 LE MIPS with PT_LOAD segments [(vaddr, data, memsz)] and an
    optional symbol table [(name, value)]."""
    ehsize, phentsize = 52, 32
    phoff = ehsize
    data_off = phoff + phentsize * len(segments)
    blobs, phdrs = b"", b""
    for vaddr, data, memsz in segments:
        phdrs += struct.pack("<8I", 1, data_off + len(blobs), vaddr, vaddr, len(data), memsz, 7, 4)
        blobs += data
    body = phdrs + blobs
    shoff, shnum, shstrndx, sections = 0, 0, 0, b""
    if symbols:
        strtab = b"\0" + b"".join(n.encode() + b"\0" for n, _ in symbols)
        symtab = bytes(16)
        pos = 1
        for n, v in symbols:
            symtab += struct.pack("<IIIBBH", pos, v, 0, 0, 0, 1)
            pos += len(n) + 1
        shstr = b"\0.symtab\0.strtab\0.shstrtab\0"
        base = ehsize + len(body)
        sym_off, str_off, shs_off = base, base + len(symtab), base + len(symtab) + len(strtab)
        extra = symtab + strtab + shstr
        shoff = base + len(extra)
        sections = bytes(40)
        sections += struct.pack("<10I", 1, 2, 0, 0, sym_off, len(symtab), 2, 0, 4, 16)
        sections += struct.pack("<10I", 9, 3, 0, 0, str_off, len(strtab), 0, 0, 1, 0)
        sections += struct.pack("<10I", 17, 3, 0, 0, shs_off, len(shstr), 0, 0, 1, 0)
        body += extra
        shnum, shstrndx = 4, 3
    header = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
    header += struct.pack("<HHIIIIIHHHHHH", 2, 8, 1, entry, phoff, shoff, 0, ehsize, phentsize,
                          len(segments), 40, shnum, shstrndx)
    return header + body + sections


class PsxExeWriter(unittest.TestCase):
    def test_header_fields_and_padding(self):
        code = bytes(range(256)) * 3
        exe = psxexe.build_exe(Elf32(make_elf(0x80010010, [(0x80010000, code, len(code))],
                                              [("_gp", 0x80018000)])))
        self.assertEqual(exe[:8], b"PS-X EXE")
        pc, gp, load, size = struct.unpack_from("<4I", exe, 0x10)
        self.assertEqual((pc, gp, load, size), (0x80010010, 0x80018000, 0x80010000, 2048))
        self.assertEqual(struct.unpack_from("<2I", exe, 0x30), (0x801FFFF0, 0))
        self.assertEqual(len(exe), 4096)
        self.assertEqual(exe[2048:2048 + len(code)], code)
        self.assertEqual(exe[2048 + len(code):], bytes(2048 - len(code)))
        self.assertTrue(exe[0x4C:0x80].rstrip(b"\0"))

    def test_bss_after_the_text_and_gaps_filled(self):
        elf = make_elf(0x80010000, [(0x80010000, b"\1\2\3\4", 4),
                                    (0x80010100, b"\5\6\7\x08", 0x3000)])
        exe = psxexe.build_exe(Elf32(elf))
        _, _, load, size = struct.unpack_from("<4I", exe, 0x10)
        bss, bss_size = struct.unpack_from("<2I", exe, 0x28)
        self.assertEqual(size, 2048)
        self.assertEqual(exe[2048:2052], b"\1\2\3\4")
        self.assertEqual(exe[2052:2048 + 0x100], bytes(0xFC))
        self.assertEqual(bss, 0x80010000 + 2048)
        self.assertEqual(bss + bss_size, 0x80010100 + 0x3000)

    def test_refusals(self):
        cases = [
            ("entry outside the text", make_elf(0x80020000, [(0x80010000, b"\0" * 8, 8)])),
            ("not in KSEG0", make_elf(0xA0010000, [(0xA0010000, b"\0" * 8, 8)])),
            ("beyond RAM", make_elf(0x801FFFF0, [(0x801FFFF0, b"\0" * 8, 0x100)])),
            ("no segment", make_elf(0x80010000, [])),
        ]
        for label, blob in cases:
            with self.subTest(label):
                with self.assertRaises(ElfError):
                    psxexe.build_exe(Elf32(blob))
        with self.assertRaises(ElfError):
            Elf32(b"not an elf" * 10)

    def test_command_line(self):
        with tempfile.TemporaryDirectory() as d:
            src, out = os.path.join(d, "a.elf"), os.path.join(d, "a.exe")
            with open(src, "wb") as f:
                f.write(make_elf(0x80010000, [(0x80010000, b"\0" * 16, 16)]))
            r = subprocess.run([sys.executable, os.path.join(TOOLS, "psxexe.py"), src, out,
                                "--stack", "801FFF00"])
            self.assertEqual(r.returncode, 0)
            with open(out, "rb") as f:
                self.assertEqual(struct.unpack_from("<I", f.read(), 0x30)[0], 0x801FFF00)
            with open(src, "wb") as f:
                f.write(b"garbage")
            r = subprocess.run([sys.executable, os.path.join(TOOLS, "psxexe.py"), src, out],
                               stderr=subprocess.PIPE)
            self.assertEqual(r.returncode, 1)
            self.assertIn(b"psxexe:", r.stderr)


if __name__ == "__main__":
    unittest.main()
