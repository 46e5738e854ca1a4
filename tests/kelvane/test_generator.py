"""Unit tests of the code generator: decoding, register masks, canonical
keys, function and label discovery, the generated tables and the command
line (exit statuses and JSON progress lines)."""
import hashlib
import io
import json
import os
import re
import struct
import sys
import tempfile
import unittest
import zlib
from contextlib import redirect_stdout

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "kelvane"))

sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import discover  # noqa: E402
import mkdisc  # noqa: E402
import images  # noqa: E402
import kelvane_cli  # noqa: E402
import mips  # noqa: E402

# ---- a tiny assembler for the fixtures ----


def r_type(funct, rs=0, rt=0, rd=0, sa=0):
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct


def i_type(op, rs, rt, imm):
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF)


def jal(target):
    return (3 << 26) | ((target >> 2) & 0x3FFFFFF)


def j(target):
    return (2 << 26) | ((target >> 2) & 0x3FFFFFF)


def beq(rs, rt, pc, target):
    return i_type(4, rs, rt, (target - pc - 4) >> 2)


NOP = 0
JR_RA = r_type(8, rs=31)
SYSCALL = 12


def addiu(rt, rs, imm):
    return i_type(9, rs, rt, imm)


def words(*ws):
    return b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in ws)


def game_image(base, code, symbols=(), entry=None):
    return images.Image([images.Chunk("text", base, base, words(*code), True)],
                        [images.Symbol(n, v, s) for n, v, s in symbols],
                        base if entry is None else entry)


class Decode(unittest.TestCase):
    def test_names_kinds_and_targets(self):
        pc = 0x80010000
        cases = [
            (r_type(33, 3, 4, 2), "addu", mips.ALU, None),
            (addiu(2, 0, -1), "addiu", mips.ALU, None),
            (jal(0x80020000), "jal", mips.JAL, 0x80020000),
            (j(0x800100F0), "j", mips.JUMP, 0x800100F0),
            (beq(1, 2, pc, pc - 8), "beq", mips.BRANCH, pc - 8),
            (i_type(1, 5, 16, 3), "bltzal", mips.BRANCH, pc + 16),
            (r_type(9, rs=8, rd=17), "jalr", mips.JALR, None),
            (JR_RA, "jr", mips.JR, None),
            (SYSCALL, "syscall", mips.SYSCALL, None),
            (r_type(26, 4, 5), "div", mips.MULDIV, None),
            (i_type(34, 8, 3, 4), "lwl", mips.LOAD, None),
            (i_type(46, 9, 10, 3), "swr", mips.STORE, None),
            (0x42000010, "rfe", mips.COP0, None),
            (0x4A180001, "cop2", mips.COP2, None),
            (i_type(50, 8, 3, 0), "lwc2", mips.GTE_MEM, None),
            (0xFC000000, "invalid", mips.INVALID, None),
            (r_type(1), "invalid", mips.INVALID, None),
        ]
        for word, name, kind, target in cases:
            with self.subTest(name=name, word=hex(word)):
                i = mips.decode(word, pc)
                self.assertEqual((i.name, i.kind), (name, kind))
                if target is not None:
                    self.assertEqual(i.target, target)

    def test_jump_keeps_the_segment_of_the_delay_slot(self):
        i = mips.decode(j(0x00000180), 0xBFC00100)
        self.assertEqual(i.target, 0xB0000180)

    def test_register_masks(self):
        cases = [
            (r_type(33, 3, 4, 2), (1 << 2) | (1 << 3) | (1 << 4)),
            (jal(0x80020000), 1 << 31),
            (i_type(1, 5, 17, 3), (1 << 5) | (1 << 31)),      # bgezal
            (i_type(35, 29, 2, 4), 1 << 29),                   # lw: base only
            (i_type(43, 29, 31, 4), (1 << 29) | (1 << 31)),    # sw
            (r_type(33, 0, 0, 0), 0),                          # bit 0 never set
            (r_type(16, rd=2), 1 << 2),                        # mfhi
            (0x42000010, 0),                                   # rfe
        ]
        for word, mask in cases:
            with self.subTest(word=hex(word)):
                self.assertEqual(mips.register_mask(word), mask)

    def test_unconditional_transfers(self):
        self.assertTrue(mips.decode(beq(0, 0, 0, 16), 0).unconditional)
        self.assertFalse(mips.decode(beq(1, 0, 0, 16), 0).unconditional)
        self.assertTrue(mips.decode(JR_RA, 0).unconditional)


class CanonicalKeys(unittest.TestCase):
    def test_keys(self):
        cases = [
            (0x80000540, 0x540),          # kernel code in RAM
            (0xBFC1E514, 0x540),          # its ROM copy
            (0x80200540, 0x540),          # a RAM mirror
            (0x80030000, 0x1FC0A500),     # the shell in RAM: its ROM location
            (0xBFC0A500, 0x1FC0A500),
            (0xBFC00000, 0x1FC00000),
            (0x80010000, 0x10000),        # other RAM stays a RAM address
        ]
        for addr, key in cases:
            with self.subTest(addr=hex(addr)):
                self.assertEqual(discover.canonical_key(addr), key)


class Discovery(unittest.TestCase):
    BASE = 0x80010000

    def raw_program(self):
        b = self.BASE
        code = [
            # 0x00 main: call f1, loop, syscall, jump into the middle of f2
            jal(b + 0x30), NOP,
            addiu(8, 8, -1),                 # 0x08: loop head
            beq(8, 0, b + 0x0C, b + 0x08),   # 0x0C (not a real beq-loop, just a target)
            NOP,
            SYSCALL,                         # 0x14
            j(b + 0x44), NOP,                # 0x18: into f2's middle
            NOP, NOP, NOP, NOP,              # 0x20..0x2C padding
            # 0x30 f1
            JR_RA, addiu(2, 0, 1),
            # 0x38 f2 (reached only by its seed)
            addiu(2, 2, 1), NOP,
            NOP,                             # 0x40
            addiu(2, 2, 2),                  # 0x44: target of main's jump
            JR_RA, NOP,
        ]
        return game_image(b, code)

    def test_jal_targets_become_functions_and_labels_are_found(self):
        b = self.BASE
        prog = discover.discover(self.raw_program(), seeds=[b + 0x38])
        entries = [f.entry for f in prog.functions]
        self.assertEqual(entries, [b, b + 0x30, b + 0x38])
        main, f1, f2 = prog.functions
        self.assertEqual(main.end, b + 0x20)                  # ends after its last jump
        self.assertIn(b + 0x08, main.labels)                  # return address of jal
        self.assertIn(b + 0x18, main.labels)                  # after the syscall
        self.assertIn(b + 0x44, f2.labels)                    # entered from another function
        self.assertNotIn(b, main.labels)                      # the entry is no label
        self.assertEqual(f1.labels, set())

    def test_sized_symbol_keeps_a_call_into_its_middle_as_a_label(self):
        b = self.BASE
        code = [jal(b + 0x14), NOP, JR_RA, NOP,
                addiu(4, 4, 7),          # 0x10 add_ten
                addiu(4, 4, 3),          # 0x14 entered by the jal
                JR_RA, addiu(2, 4, 0)]
        img = game_image(b, code, symbols=[("_start", b, 16), ("add_ten", b + 0x10, 16)])
        prog = discover.discover(img)
        self.assertEqual([f.entry for f in prog.functions], [b, b + 0x10])
        self.assertEqual(prog.functions[1].labels, {b + 0x14})

    def test_no_entries_is_an_error(self):
        img = images.Image([images.Chunk("data", 0x80010000, 0x80010000, words(0), False)], [], None)
        with self.assertRaises(images.ImageError):
            discover.discover(img)


def build_elf(text_addr, text, symbols):
    """A minimal ELF32 LE MIPS file: one PT_LOAD, .text, .symtab, .strtab."""
    shstr = b"\0.text\0.symtab\0.strtab\0.shstrtab\0"
    strtab = b"\0" + b"".join(n.encode() + b"\0" for n, _v, _s in symbols)
    symtab = b"\0" * 16
    off = 1
    for name, value, size in symbols:
        symtab += struct.pack("<IIIBBH", off, value, size, 0x12, 0, 1)
        off += len(name) + 1
    ehdr_size, ph_size = 52, 32
    text_off = ehdr_size + ph_size
    symtab_off = text_off + len(text)
    strtab_off = symtab_off + len(symtab)
    shstr_off = strtab_off + len(strtab)
    sh_off = (shstr_off + len(shstr) + 3) & ~3
    ehdr = b"\x7fELF" + bytes([1, 1, 1]) + b"\0" * 9
    ehdr += struct.pack("<HHIIIIIHHHHHH", 2, 8, 1, text_addr, ehdr_size, sh_off, 0,
                        ehdr_size, ph_size, 1, 40, 5, 4)
    phdr = struct.pack("<IIIIIIII", 1, text_off, text_addr, text_addr, len(text), len(text), 5, 4)
    body = ehdr + phdr + text + symtab + strtab + shstr
    body += b"\0" * (sh_off - len(body))
    sh = [struct.pack("<IIIIIIIIII", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
          struct.pack("<IIIIIIIIII", 1, 1, 6, text_addr, text_off, len(text), 0, 0, 4, 0),
          struct.pack("<IIIIIIIIII", 7, 2, 0, 0, symtab_off, len(symtab), 3, 1, 4, 16),
          struct.pack("<IIIIIIIIII", 15, 3, 0, 0, strtab_off, len(strtab), 0, 0, 1, 0),
          struct.pack("<IIIIIIIIII", 23, 3, 0, 0, shstr_off, len(shstr), 0, 0, 1, 0)]
    return body + b"".join(sh)


class ElfAndExe(unittest.TestCase):
    def test_elf_sections_and_function_symbols(self):
        text = words(jal(0x80010010), NOP, JR_RA, NOP, JR_RA, addiu(2, 0, 5))
        img = images.parse_elf(build_elf(0x80010000, text, [("_start", 0x80010000, 16),
                                                              ("five", 0x80010010, 8)]))
        self.assertEqual(img.entry, 0x80010000)
        self.assertEqual([(s.name, s.value, s.size) for s in img.functions],
                         [("_start", 0x80010000, 16), ("five", 0x80010010, 8)])
        self.assertEqual(img.word(0x80010010), JR_RA)

    def test_truncated_elf_is_refused(self):
        blob = build_elf(0x80010000, words(JR_RA, NOP), [("_start", 0x80010000, 8)])
        with self.assertRaises(images.ImageError):
            images.parse_elf(blob[:120])

    def test_exe_with_oversized_text_is_refused(self):
        header = bytearray(0x800)
        header[:8] = b"PS-X EXE"
        struct.pack_into("<IIII", header, 0x10, 0x80010000, 0, 0x80010000, 0x10000)
        with self.assertRaises(images.ImageError):
            images.parse_psx_exe(bytes(header) + words(JR_RA, NOP))


def run_cli(argv):
    out = io.StringIO()
    with redirect_stdout(out):
        status = kelvane_cli.main(argv)
    return status, out.getvalue()


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return path

    def rom_with_code(self):
        rom = bytearray(0x80000)
        # reset: call a ROM routine, then the kernel copy in RAM; loop on a label
        code = words(jal(0xBFC00100), NOP, jal(0x80000540), NOP, j(0xBFC00008), NOP)
        rom[0:len(code)] = code
        rom[0x100:0x100 + 8] = words(JR_RA, NOP)
        # kernel code at ROM 0x1E4D4 + 0x40 runs at RAM 0x540
        rom[0x1E514:0x1E514 + 8] = words(JR_RA, addiu(2, 0, 3))
        return bytes(rom)

    def test_bios_from_a_raw_rom_with_seeds(self):
        rom = self.rom_with_code()
        rom_path = self.write("bios.bin", rom)
        seeds = self.write("seeds.txt", "# kernel entry seen through its ROM copy\nBFC1E514\n")
        out = os.path.join(self.dir, "gen")
        status, text = run_cli(["generate", "--bios-rom", rom_path, "--bios-seeds", seeds,
                                "--out", out, "--name", "bios", "--json-progress"])
        self.assertEqual(status, 0, text)
        with open(os.path.join(out, "bios_tables.cpp")) as f:
            tables = f.read()
        keys = [int(k, 16) for k in re.findall(r"^    \{0x([0-9A-F]{8})u, 0u, &", tables, re.M)]
        self.assertEqual(keys, sorted(set(keys)))
        self.assertIn(0x1FC00000, keys)
        self.assertIn(0x1FC00008, keys)          # return address label
        # The kernel function runs from RAM: keyed, named and guarded by its
        # RAM address, though the seed named its ROM copy.
        self.assertIn("{0x00000540u, 0u, &f_80000540}", tables)
        self.assertIn("{0x00000540u, 0x00000540u, 0x00000548u}", tables)
        self.assertIn("void s_1FC00008(CpuContext* c) { c->pc = 0xBFC00008u;", tables)
        self.assertIn(hashlib.sha256(rom).hexdigest(), tables)
        self.assertIn("UINT64_C(0x%08X)" % (zlib.crc32(rom) & 0xFFFFFFFF), tables)
        self.assertIn('"OPENBIOS"', tables)

    def test_json_progress_lines_are_compact_objects(self):
        b = 0x80010000
        exe = bytearray(0x800)
        exe[:8] = b"PS-X EXE"
        code = words(jal(b + 16), NOP, JR_RA, NOP, JR_RA, NOP)
        struct.pack_into("<IIII", exe, 0x10, b, 0, b, len(code))
        path = self.write("game.exe", bytes(exe) + code)
        status, text = run_cli(["generate", "--game-exe", path, "--out",
                                os.path.join(self.dir, "g"), "--json-progress"])
        self.assertEqual(status, 0)
        lines = text.splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertTrue(line.startswith('{"event":'), line)
            self.assertNotIn('": ', line)
            json.loads(line)
        events = [json.loads(l)["event"] for l in lines]
        self.assertIn("phase", events)
        self.assertEqual(events[-1], "result")
        pcts = [json.loads(l)["pct"] for l in lines if json.loads(l)["event"] == "phase"]
        self.assertEqual(pcts, sorted(pcts))

    def test_exit_statuses(self):
        missing = os.path.join(self.dir, "nope.elf")
        status, text = run_cli(["generate", "--game-elf", missing, "--out", self.dir, "--json-progress"])
        self.assertEqual(status, 1)
        self.assertEqual(json.loads(text.splitlines()[-1])["event"], "error")

        self.assertEqual(run_cli(["generate", "--json-progress"])[0], 2)
        self.assertEqual(run_cli(["frobnicate"])[0], 2)

        # The launcher's form: a disc that is not whole CD sectors is a bad dump.
        cfg = self.write("game.toml", '[game]\nexe = "x.exe"\n')
        disc = self.write("disc.bin", b"\0" * 1000)
        status, _ = run_cli(["generate", "--project-root", self.dir, "--config", cfg,
                             "--disc", disc, "--json-progress"])
        self.assertEqual(status, 3)

    def test_launcher_form_reads_the_config(self):
        b = 0x80010000
        exe = bytearray(0x800)
        exe[:8] = b"PS-X EXE"
        code = words(jal(b + 16), NOP, JR_RA, NOP, JR_RA, NOP)
        struct.pack_into("<IIII", exe, 0x10, b, 0, b, len(code))
        exe_path = self.write("GAME.EXE", bytes(exe) + code)
        self.write("seeds.txt", "%08X\n" % (b + 8))
        cfg = self.write("game.toml", '[game]\nname = "Kelvane Demo"\nexe = "GAME.EXE"\n'
                                      '[recompiler]\nseeds = "seeds.txt"\nout_dir = "generated"\n')
        iso, raw, cue = (os.path.join(self.dir, n) for n in ("d.iso", "d.bin", "d.cue"))
        self.assertEqual(mkdisc.main(["--iso", iso, "--bin", raw, "--cue", cue,
                                      "--file", "MAIN.EXE=" + exe_path, "--boot", "MAIN.EXE"]), 0)
        # Every image form yields the disc's executable.
        for disc in (iso, raw, cue):
            status, text = run_cli(["generate", "--project-root", self.dir, "--config", cfg,
                                    "--disc", disc, "--json-progress"])
            self.assertEqual(status, 0, text)
            tables = os.path.join(self.dir, "generated", "kelvane_demo_tables.cpp")
            with open(tables) as f:
                body = f.read()
            # the seed became a function of its own: an entry row with resume 0
            self.assertIn("{0x80010008u, 0x00000000u,", body)
            self.assertIn("{0x80010010u, 0x00000000u,", body)
            self.assertIn("    0x%08Xu, %du," % (zlib.crc32(bytes(exe) + code) & 0xFFFFFFFF, len(exe) + len(code)), body)

        # A disc without a volume, or whose SYSTEM.CNF boots nothing there,
        # is the wrong dump.
        other = os.path.join(self.dir, "other.iso")
        self.assertEqual(mkdisc.main(["--iso", other, "--file", "README.TXT=" + cfg]), 0)
        for disc in (self.write("zero.bin", b"\0" * (2352 * 20)), other):
            status, text = run_cli(["generate", "--project-root", self.dir, "--config", cfg,
                                    "--disc", disc, "--json-progress"])
            self.assertEqual(status, 3, text)

    def test_branch_at_the_end_of_the_image_and_hostile_names(self):
        b = 0x80010000
        exe = bytearray(0x800)
        exe[:8] = b"PS-X EXE"
        code = words(addiu(2, 0, 1), beq(2, 0, b + 4, b))   # its delay slot is past the end
        struct.pack_into("<IIII", exe, 0x10, b, 0, b, len(code))
        path = self.write("edge.exe", bytes(exe) + code)
        out = os.path.join(self.dir, "out")
        status, text = run_cli(["generate", "--game-exe", path, "--out", out,
                                "--name", "../escape", "--json-progress"])
        self.assertEqual(status, 0, text)
        self.assertEqual(sorted(os.listdir(self.dir)), ["edge.exe", "out"])
        self.assertTrue(all(n.startswith("___escape") for n in os.listdir(out)))
        bodies = "".join(open(os.path.join(out, n)).read() for n in os.listdir(out) if "_funcs_" in n)
        # No instruction in the slot; the not-taken path goes on after it.
        self.assertIn("dispatch_unknown_target(c, 0x80010008u", bodies)
        self.assertIn("dispatch_unknown_target(c, 0x8001000Cu, 0x0001000Cu);", bodies)
        status, _ = run_cli(["generate", "--game-exe", path, "--out", out,
                             "--tables-symbol", "x; int y", "--json-progress"])
        self.assertEqual(status, 2)

    def test_toolchain_check_and_rebuild_of_a_missing_build(self):
        status, text = run_cli(["ensure-toolchain", "--json-progress"])
        last = json.loads(text.splitlines()[-1])
        if status == 0:
            self.assertEqual(last["event"], "result")
            self.assertTrue(os.path.isdir(last["toolchain_bin"]))
        else:
            self.assertEqual((status, last["event"]), (1, "error"))
        status, text = run_cli(["rebuild", "--build-dir", os.path.join(self.dir, "none"),
                                "--target", "psx-runtime", "--json-progress"])
        self.assertEqual(status, 1)
        self.assertEqual(json.loads(text.splitlines()[-1])["event"], "error")

    def generated_body(self, name, code):
        """The generated functions of a one-function executable at 0x80010000."""
        exe = bytearray(0x800)
        exe[:8] = b"PS-X EXE"
        struct.pack_into("<IIII", exe, 0x10, 0x80010000, 0, 0x80010000, len(code))
        path = self.write(name + ".exe", bytes(exe) + code)
        out = os.path.join(self.dir, name)
        self.assertEqual(run_cli(["generate", "--game-exe", path, "--out", out, "--split", "1"])[0], 0)
        with open(os.path.join(out, "generated_funcs_0.cpp")) as f:
            return f.read()

    def test_branch_in_a_delay_slot_is_left_to_the_runtime(self):
        b = 0x80010000
        # entry: a branch whose slot is a jump (never loops back on itself);
        # 0x10: the same pair inside the body, left at its own address.
        code = words(beq(1, 0, b, b + 0x20), j(b + 0x20), NOP, NOP,
                     beq(1, 0, b + 0x10, b + 0x20), j(b + 0x20), NOP, NOP, JR_RA, NOP)
        body = self.generated_body("slot", code)
        self.assertIn("dispatch_unknown_target(c, 0x80010000u, 0x00010000u);", body)
        self.assertIn("c->pc = 0x80010010u;", body)

    def test_unknown_gte_command_leaves_its_pc_for_the_halt(self):
        # RTPT (known), then command 0x1A (unknown) at 0x80010004.
        code = words(0x4A080030, 0x4A00001A, JR_RA, NOP)
        body = self.generated_body("gte", code)
        self.assertIn("gte_command(c, 0x0080030u);", body)
        self.assertIn("c->pc = 0x80010004u;\n        gte_command(c, 0x000001Au);", body)
        self.assertNotIn("c->pc = 0x80010000u;", body)

    def test_moves_to_status_or_cause_end_quiet_block_ends(self):
        # mtc0 a0, CAUSE; mtc0 a0, SR; mtc0 a0, DCIC (7).
        code = words(0x40846800, 0x40846000, 0x40843800, JR_RA, NOP)
        body = self.generated_body("cop0", code)
        self.assertEqual(body.count("psx_quiet_limit = 0;"), 2)
        self.assertIn("c->cop0[7] = r[4];", body)

    def test_tables_record_the_boot_executable(self):
        b = 0x80010000
        code = words(jal(b + 16), NOP, JR_RA, NOP, JR_RA, addiu(2, 0, 5))
        exe = bytearray(0x800)
        exe[:8] = b"PS-X EXE"
        struct.pack_into("<IIII", exe, 0x10, b, 0, b, len(code))
        exe = bytes(exe) + code
        exe_path = self.write("GAME.EXE", exe)
        elf_path = self.write("game.elf", build_elf(b, code, [("_start", b, 16), ("five", b + 16, 8)]))
        identity = "    0x%08Xu, %du," % (zlib.crc32(exe) & 0xFFFFFFFF, len(exe))

        def tables_of(argv):
            out = os.path.join(self.dir, "out")
            status, text = run_cli(["generate", "--out", out, "--split", "1"] + argv)
            self.assertEqual(status, 0, text)
            with open(os.path.join(out, "generated_tables.cpp")) as f:
                return f.read()

        # The EXE alone, or with the ELF it was built from: its CRC-32 and size.
        self.assertIn(identity, tables_of(["--game-exe", exe_path]))
        self.assertIn(identity, tables_of(["--game-elf", elf_path, "--game-exe", exe_path]))
        # The ELF alone names no executable.
        self.assertIn("    0x00000000u, 0u,", tables_of(["--game-elf", elf_path]))
        # An executable that does not hold the ELF's code is refused.
        other = self.write("OTHER.EXE", exe[:-4] + words(addiu(2, 0, 6)))
        status, text = run_cli(["generate", "--game-elf", elf_path, "--game-exe", other,
                                "--out", os.path.join(self.dir, "bad"), "--json-progress"])
        self.assertEqual(status, 1)
        self.assertIn("does not hold the code", json.loads(text.splitlines()[-1])["message"])

    def test_widescreen_sites_ask_the_runtime_margin(self):
        b = 0x80010000
        exe = bytearray(0x800)
        exe[:8] = b"PS-X EXE"
        # bias add, range compare, slti-lower and slti compares, then one
        # compare at no site.
        code = words(addiu(2, 4, 5), i_type(11, 2, 2, 330), i_type(10, 4, 3, 0), i_type(10, 4, 5, 320),
                     i_type(10, 4, 6, 320), JR_RA, NOP)
        struct.pack_into("<IIII", exe, 0x10, b, 0, b, len(code))
        path = self.write("ws.exe", bytes(exe) + code)
        cfg = self.write("game.toml", '[widescreen.cull]\nbias_sites = ["0x80010000"]\n'
                         'range_sites = ["0xA0010004"]\nslti_lower_sites = ["0x00010008"]\n'
                         'slti_sites = ["0x8001000C", "0x80010008"]\n')
        out = os.path.join(self.dir, "ws")
        self.assertEqual(run_cli(["generate", "--game-exe", path, "--out", out, "--split", "1",
                                  "--widescreen-config", cfg])[0], 0)
        with open(os.path.join(out, "generated_funcs_0.cpp")) as f:
            body = f.read()
        self.assertIn("r[2] = r[4] + 0x00000005u + (uint32_t)ws_bias_margin();", body)
        self.assertIn("r[2] = r[2] < 0x0000014Au + 2u * (uint32_t)ws_bias_margin() ? 1u : 0u;", body)
        self.assertIn("r[3] = ws_cull_lt_narrowed((int32_t)r[4], (int32_t)0x00000000u) ? 1u : 0u;", body)
        self.assertIn("r[5] = ws_cull_lt_widened((int32_t)r[4], (int32_t)0x00000140u) ? 1u : 0u;", body)
        self.assertIn("r[6] = (int32_t)r[4] < (int32_t)0x00000140u ? 1u : 0u;", body)

        # The sites that name their instruction word, loads, stores and the
        # other compares.
        lw_ = i_type(35, 8, 2, 0)
        code = words(addiu(4, 0, 512), r_type(42, rs=4, rt=5, rd=6), i_type(10, 4, 7, 300),
                     i_type(11, 4, 7, 300), r_type(35, rs=0, rt=4, rd=9), i_type(15, 0, 10, 0x140),
                     lw_, lw_, i_type(41, 8, 9, 4), i_type(15, 0, 11, 0x140), JR_RA, NOP)
        struct.pack_into("<IIII", exe, 0x10, b, 0, b, len(code))
        path = self.write("ws2.exe", bytes(exe) + code)
        cfg = self.write("game2.toml",
                         '[widescreen.cull]\ndepth_sites = ["0x80010008"]\nvxrange_sites = ["0x8001000C"]\n'
                         'negsub_sites = ["0x80010010"]\nplane_nx_sites = ["0x80010018"]\n'
                         'xclip_load_sites = ["0x8001001C"]\n'
                         '[[widescreen.cull.angle]]\naddress = "0x80010000"\nexpected = "0x24040200"\n'
                         '[[widescreen.cull.keep]]\naddress = "0x80010004"\nexpected = "0x0085302A"\nresult = 1\n'
                         '[[widescreen.signed_x_bound]]\naddress = "0x80010014"\nexpected = "0x3C0A0140"\n'
                         '[[widescreen.signed_x_bound]]\naddress = "0x80010024"\nexpected = "0x3C0A0140"\n'
                         '[widescreen.backdrop]\nx_sites = ["0x80010020"]\n'
                         '[widescreen.cull.aspect_cone]\nobject_reg = 16\nx_reg = 4\nz_reg = 5\ny_reg = 6\n'
                         '[[widescreen.cull.aspect_cone.sites]]\naddress = "0x80010008"\n'
                         'expected = "0x2887012C"\nx_reg = 7\n')
        self.assertEqual(run_cli(["generate", "--game-exe", path, "--out", out, "--split", "1",
                                  "--widescreen-config", cfg])[0], 0)
        with open(os.path.join(out, "generated_funcs_0.cpp")) as f:
            body = f.read()
        for line in ("r[4] = (uint32_t)ws_widen_angle_value(512);",
                     "r[6] = (uint32_t)ws_cull_result_when_wide((int32_t)r[4] < (int32_t)r[5] ? 1 : 0, 1);",
                     "r[7] = (uint32_t)ws_aspect_cone_decide(0x80010008u, (int32_t)r[4] < (int32_t)0x0000012Cu ? 1 : 0, "
                     "r[16], (int16_t)r[7], (int16_t)r[5], (int16_t)r[6]);",
                     "r[7] = ws_cull_range_unsigned((int32_t)r[4], (int32_t)0x0000012Cu) ? 1u : 0u;",
                     "r[9] = (uint32_t)(-(int32_t)r[4] - ws_margin());",
                     "r[10] = (uint32_t)ws_scale_upper_x((int32_t)0x01400000u);",
                     "r[2] = (uint32_t)ws_unscale_by_aspect((int32_t)v);",
                     "r[2] = (uint32_t)ws_clip_load_value((int32_t)v);",
                     "c->write16(a, (uint32_t)ws_unsquash_x((int32_t)(r[9] & 0xFFFFu)) & 0xFFFFu);",
                     "r[11] = 0x01400000u;"):
            self.assertIn(line, body)

        bad = self.write("bad.toml", '[widescreen.cull]\nbias_sites = ["zz"]\n')
        self.assertEqual(run_cli(["generate", "--game-exe", path, "--out", out, "--split", "1",
                                  "--widescreen-config", bad])[0], 2)

    def test_seeds_file_errors_name_the_line(self):
        seeds = self.write("seeds.txt", "80010000\nnot-an-address\n")
        with self.assertRaises(images.ImageError) as ctx:
            images.read_seeds(seeds)
        self.assertIn(":2:", str(ctx.exception))


if __name__ == "__main__":
    unittest.main()
