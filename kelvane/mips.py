"""MIPS-I decoding (with the COP0 and COP2 moves and commands) for the
generator. Standard library only."""

# Kinds of instruction the emitter distinguishes.
ALU = "alu"
LOAD = "load"
STORE = "store"
BRANCH = "branch"      # conditional, pc-relative (REGIMM and beq..bgtz)
JUMP = "jump"          # j
JAL = "jal"
JR = "jr"
JALR = "jalr"
SYSCALL = "syscall"
BREAK = "break"
MULDIV = "muldiv"
HILO = "hilo"          # mfhi/mthi/mflo/mtlo
COP0 = "cop0"
COP2 = "cop2"
GTE_MEM = "gte_mem"    # lwc2/swc2
INVALID = "invalid"

TRANSFERS = (BRANCH, JUMP, JAL, JR, JALR)

# Register-use bits for the per-instruction scoreboard mask (bit n = rn).
_RS, _RT, _RD, _RA = 1, 2, 4, 8


def _primary_use(op):
    if op == 1:
        return _RS
    if op == 3:
        return _RA
    if op in (4, 5):
        return _RS | _RT
    if op in (6, 7):
        return _RS
    if 8 <= op <= 14:
        return _RS | _RT
    if op == 15:
        return _RT
    if op in (40, 41, 42, 43, 46):
        return _RS | _RT
    if 32 <= op <= 38:
        return _RS
    return 0


def _special_use(funct):
    if funct in (0, 2, 3):
        return _RT | _RD
    if funct in (4, 6, 7):
        return _RS | _RT | _RD
    if funct in (8, 9):
        return _RS | _RD
    if funct in (16, 18):
        return _RD
    if funct in (17, 19):
        return _RS
    if funct in (24, 25, 26, 27):
        return _RS | _RT
    if funct in (32, 33, 34, 35, 36, 37, 38, 39, 42, 43):
        return _RS | _RT | _RD
    return 0


def register_mask(word):
    """The set of general registers an instruction names, as the tick's mask
    (bit 0 never set)."""
    op = word >> 26
    rs, rt, rd = (word >> 21) & 31, (word >> 16) & 31, (word >> 11) & 31
    use = _special_use(word & 63) if op == 0 else _primary_use(op)
    if op == 1 and rt in (16, 17):
        use |= _RA
    mask = 0
    if use & _RS:
        mask |= 1 << rs
    if use & _RT:
        mask |= 1 << rt
    if use & _RD:
        mask |= 1 << rd
    if use & _RA:
        mask |= 1 << 31
    return mask & ~1


_SPECIAL = {
    0: "sll", 2: "srl", 3: "sra", 4: "sllv", 6: "srlv", 7: "srav", 8: "jr", 9: "jalr",
    12: "syscall", 13: "break", 16: "mfhi", 17: "mthi", 18: "mflo", 19: "mtlo",
    24: "mult", 25: "multu", 26: "div", 27: "divu", 32: "add", 33: "addu", 34: "sub",
    35: "subu", 36: "and", 37: "or", 38: "xor", 39: "nor", 42: "slt", 43: "sltu",
}

_PRIMARY = {
    2: "j", 3: "jal", 4: "beq", 5: "bne", 6: "blez", 7: "bgtz", 8: "addi", 9: "addiu",
    10: "slti", 11: "sltiu", 12: "andi", 13: "ori", 14: "xori", 15: "lui",
    32: "lb", 33: "lh", 34: "lwl", 35: "lw", 36: "lbu", 37: "lhu", 38: "lwr",
    40: "sb", 41: "sh", 42: "swl", 43: "sw", 46: "swr", 50: "lwc2", 58: "swc2",
}

_REGIMM = {0: "bltz", 1: "bgez", 16: "bltzal", 17: "bgezal"}


class Insn:
    __slots__ = ("pc", "word", "name", "kind", "rs", "rt", "rd", "sa", "imm", "simm",
                 "target", "mask")

    def __init__(self, pc, word):
        self.pc = pc
        self.word = word
        self.rs = (word >> 21) & 31
        self.rt = (word >> 16) & 31
        self.rd = (word >> 11) & 31
        self.sa = (word >> 6) & 31
        self.imm = word & 0xFFFF
        self.simm = self.imm - 0x10000 if self.imm & 0x8000 else self.imm
        self.target = None
        self.mask = register_mask(word)
        self.name, self.kind = _classify(self)

    @property
    def links(self):
        return self.kind in (JAL, JALR) or self.name in ("bltzal", "bgezal")

    @property
    def is_transfer(self):
        return self.kind in TRANSFERS

    @property
    def unconditional(self):
        """Control never reaches the next-but-one instruction by falling
        through."""
        if self.kind in (JUMP, JAL, JR, JALR):
            return True
        if self.name == "beq" and self.rs == self.rt:
            return True
        if self.name in ("bgez", "bgezal", "blez") and self.rs == 0:
            return True
        return False

    def __repr__(self):
        return "Insn(0x%08X %s)" % (self.pc, self.name)


def _classify(i):
    w = i.word
    op = w >> 26
    if op == 0:
        funct = w & 63
        name = _SPECIAL.get(funct)
        if name is None:
            return "invalid", INVALID
        if name == "jr":
            return name, JR
        if name == "jalr":
            return name, JALR
        if name == "syscall":
            return name, SYSCALL
        if name == "break":
            return name, BREAK
        if name in ("mult", "multu", "div", "divu"):
            return name, MULDIV
        if name in ("mfhi", "mthi", "mflo", "mtlo"):
            return name, HILO
        return name, ALU
    if op == 1:
        name = _REGIMM.get(i.rt)
        if name is None:
            return "invalid", INVALID
        i.target = (i.pc + 4 + (i.simm << 2)) & 0xFFFFFFFF
        return name, BRANCH
    if op == 16:
        sub = i.rs
        if sub in (0, 2):
            return ("mfc0" if sub == 0 else "cfc0"), COP0
        if sub in (4, 6):
            return ("mtc0" if sub == 4 else "ctc0"), COP0
        if sub == 16 and (w & 63) == 16:
            return "rfe", COP0
        return "invalid", INVALID
    if op == 18:
        sub = i.rs
        if sub & 0x10:
            return "cop2", COP2
        names = {0: "mfc2", 2: "cfc2", 4: "mtc2", 6: "ctc2"}
        if sub in names:
            return names[sub], COP2
        return "invalid", INVALID
    name = _PRIMARY.get(op)
    if name is None:
        return "invalid", INVALID
    if op in (2, 3):
        i.target = ((w & 0x3FFFFFF) << 2) | ((i.pc + 4) & 0xF0000000)
        return name, (JUMP if op == 2 else JAL)
    if 4 <= op <= 7:
        i.target = (i.pc + 4 + (i.simm << 2)) & 0xFFFFFFFF
        return name, BRANCH
    if 32 <= op <= 38:
        return name, LOAD
    if op in (40, 41, 42, 43, 46):
        return name, STORE
    if op in (50, 58):
        return name, GTE_MEM
    return name, ALU


def decode(word, pc):
    return Insn(pc, word & 0xFFFFFFFF)
