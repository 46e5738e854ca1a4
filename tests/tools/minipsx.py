"""A deliberately small machine model for checking the guest material
before the real runtime exists: an R3000 instruction interpreter (no
load-delay or cache modelling, time counted in instructions) with just the
devices the stand-in BIOS and the demo touch: interrupt controller, DMA
channels 2, 3 and 6, GPU ports (GP0 words are only recorded), root-counter
registers (inert) and a CD-ROM drive reading a 2,048-byte-sector image.
Test-only; its timing is not the console's."""
import struct

MASK = 0xFFFFFFFF


def sx16(v):
    return v - 0x10000 if v & 0x8000 else v


def s32(v):
    return v - 0x100000000 if v & 0x80000000 else v


class MachineError(Exception):
    pass


class Cdrom:
    CMD_DELAY = 300          # instructions until a first response
    SECOND_DELAY = 3000      # until a second response
    SECTOR_DELAY = 2000      # between sectors

    def __init__(self, machine, iso):
        self.m = machine
        self.iso = iso
        self.index = 0
        self.params = []
        self.response = b""
        self.rpos = 0
        self.irq = 0
        self.queue = []          # [(due, type, bytes)]
        self.reading = False
        self.read_lba = 0
        self.next_sector = 0
        self.setloc = 0
        self.data = b""
        self.dpos = 0
        self.request = 0
        self.status = 0x02
        self.commands = []

    def now(self):
        return self.m.steps

    def respond(self, delay, kind, payload):
        self.queue.append((self.now() + delay, kind, bytes(payload)))

    def tick(self):
        if self.irq == 0 and self.queue and self.queue[0][0] <= self.now():
            _, kind, payload = self.queue.pop(0)
            self.irq, self.response, self.rpos = kind, payload, 0
            self.m.raise_irq(2)
        if self.reading and self.irq == 0 and not self.queue and self.now() >= self.next_sector:
            lba = self.read_lba
            self.data = self.iso[lba * 2048:(lba + 1) * 2048].ljust(2048, b"\0")
            self.dpos = 0
            self.read_lba += 1
            self.next_sector = self.now() + self.SECTOR_DELAY
            self.irq, self.response, self.rpos = 1, bytes([self.status | 0x20]), 0
            self.m.raise_irq(2)

    def command(self, cmd):
        p = self.params
        self.params = []
        self.commands.append(cmd)
        st = self.status
        if cmd == 0x01:
            self.respond(self.CMD_DELAY, 3, [st])
        elif cmd == 0x02:
            if len(p) >= 3:
                bcd = [(b >> 4) * 10 + (b & 15) for b in p[:3]]
                self.setloc = bcd[0] * 4500 + bcd[1] * 75 + bcd[2] - 150
            self.respond(self.CMD_DELAY, 3, [st])
        elif cmd == 0x06:
            self.reading = True
            self.read_lba = self.setloc
            self.next_sector = self.now() + self.SECOND_DELAY
            self.respond(self.CMD_DELAY, 3, [st | 0x20])
        elif cmd in (0x09, 0x0A):
            self.reading = False
            self.respond(self.CMD_DELAY, 3, [st])
            self.respond(self.SECOND_DELAY, 2, [st])
        elif cmd == 0x0E:
            self.respond(self.CMD_DELAY, 3, [st])
        else:
            self.respond(self.CMD_DELAY, 5, [st | 1])

    def read8(self, reg):
        if reg == 0:
            v = self.index | (0x18 if not self.params else 0x10)
            if self.rpos < len(self.response):
                v |= 0x20
            if self.request & 0x80 and self.dpos < len(self.data):
                v |= 0x40
            return v
        if reg == 1:
            if self.rpos < len(self.response):
                self.rpos += 1
                return self.response[self.rpos - 1]
            return 0
        if reg == 2:
            if self.request & 0x80 and self.dpos < len(self.data):
                self.dpos += 1
                return self.data[self.dpos - 1]
            return 0
        return (self.irq | 0xE0) if self.index & 1 else 0x1F

    def write8(self, reg, v):
        if reg == 0:
            self.index = v & 3
        elif reg == 1 and self.index == 0:
            self.command(v)
        elif reg == 2 and self.index == 0:
            self.params.append(v)
        elif reg == 3 and self.index == 0:
            self.request = v
            if not v & 0x80:
                self.dpos = 0
        elif reg == 3 and self.index == 1:
            self.irq &= ~(v & 0x1F)

    def dma_word(self):
        if not self.request & 0x80 or self.dpos + 4 > len(self.data):
            return 0
        w = struct.unpack_from("<I", self.data, self.dpos)[0]
        self.dpos += 4
        return w


class Machine:
    VBLANK_STEPS = 4000

    def __init__(self, bios, iso):
        if len(bios) != 524288:
            raise MachineError("BIOS image must be 512 KiB")
        self.ram = bytearray(2 * 1024 * 1024)
        self.rom = bytes(bios)
        self.scratch = bytearray(1024)
        self.r = [0] * 32
        self.hi = self.lo = 0
        # Coprocessor 2 as plain register storage: this model has no
        # geometry engine, so its commands compute nothing.
        self.gte_data = [0] * 32
        self.gte_ctrl = [0] * 32
        self.sr = 0x00400000
        self.cause = 0
        self.epc = 0
        self.pc = 0xBFC00000
        self.npc = self.pc + 4
        self.steps = 0
        self.i_stat = 0
        self.i_mask = 0
        self.dma = [[0, 0, 0] for _ in range(7)]
        self.dpcr = 0x07654321
        self.dicr = 0
        self.gp0 = []
        self.gp1 = []
        self.cd = Cdrom(self, iso)
        self.vblanks = 0
        # Serve system calls 1-3 here, as the runtime does, instead of
        # through the guest's exception vector.
        self.native_syscalls = False

    # --- memory ---------------------------------------------------------
    def _io_read(self, phys, width):
        if phys == 0x1F801070:
            return self.i_stat
        if phys == 0x1F801074:
            return self.i_mask
        if 0x1F801080 <= phys < 0x1F8010F0:
            n, reg = (phys - 0x1F801080) // 16, (phys & 15) // 4
            return self.dma[n][reg] if reg < 3 else 0
        if phys == 0x1F8010F0:
            return self.dpcr
        if phys == 0x1F8010F4:
            d = self.dicr
            if d & 0x8000 or (d & 0x800000 and d & 0x7F000000):
                d |= 0x80000000
            return d
        if phys == 0x1F801814:
            return 0x1C000000
        if 0x1F801800 <= phys <= 0x1F801803:
            return self.cd.read8(phys & 3)
        return 0

    def _io_write(self, phys, v, width):
        if phys == 0x1F801070:
            self.i_stat &= v
        elif phys == 0x1F801074:
            self.i_mask = v & 0x7FF
        elif 0x1F801080 <= phys < 0x1F8010F0:
            n, reg = (phys - 0x1F801080) // 16, (phys & 15) // 4
            if reg < 3:
                self.dma[n][reg] = v
                if reg == 2 and v & 0x01000000:
                    self._dma_start(n)
        elif phys == 0x1F8010F0:
            self.dpcr = v
        elif phys == 0x1F8010F4:
            self.dicr = ((v & 0x00FF807F) | (self.dicr & 0x7F000000)) & ~(v & 0x7F000000)
        elif phys == 0x1F801810:
            self.gp0.append(v)
        elif phys == 0x1F801814:
            self.gp1.append(v)
        elif 0x1F801800 <= phys <= 0x1F801803:
            self.cd.write8(phys & 3, v & 0xFF)

    def _dma_start(self, n):
        madr, bcr, chcr = self.dma[n]
        if not self.dpcr & (8 << (4 * n)):
            return
        if n == 2 and (chcr >> 9) & 3 == 2:
            addr = madr & 0x1FFFFC
            for _ in range(100000):
                h = self.read(addr, 4)
                for k in range(h >> 24):
                    self.gp0.append(self.read(addr + 4 + 4 * k, 4))
                if h & 0xFFFFFF == 0xFFFFFF:
                    break
                addr = h & 0x1FFFFC
            else:
                raise MachineError("GPU linked list does not end")
        elif n == 3:
            words = (bcr & 0xFFFF) or 512
            if (chcr >> 9) & 3 == 1:
                words *= (bcr >> 16) or 1
            addr = madr & 0x1FFFFC
            for k in range(words):
                self.write(addr + 4 * k, self.cd.dma_word(), 4)
        elif n == 6:
            addr, count = madr & 0x1FFFFC, (bcr & 0xFFFF) or 0x10000
            for k in range(count):
                self.write(addr - 4 * k, 0xFFFFFF if k == count - 1 else (addr - 4 * k - 4) & 0xFFFFFF, 4)
        self.dma[n][2] = chcr & ~0x11000000
        if self.dicr & (0x10000 << n) and self.dicr & 0x800000:
            before = self.dicr & 0x7F000000
            self.dicr |= 0x1000000 << n
            if not before:
                self.raise_irq(3)

    def read(self, addr, width):
        phys = addr & 0x1FFFFFFF
        if phys < 0x800000:
            a = phys & 0x1FFFFF
            return int.from_bytes(self.ram[a:a + width], "little")
        if 0x1FC00000 <= phys < 0x1FC80000:
            a = phys - 0x1FC00000
            return int.from_bytes(self.rom[a:a + width], "little")
        if 0x1F800000 <= phys < 0x1F800400:
            a = phys - 0x1F800000
            return int.from_bytes(self.scratch[a:a + width], "little")
        if 0x1F801000 <= phys < 0x1F803000:
            v = self._io_read(phys & ~3 if width == 4 else phys, width)
            return v & ((1 << (8 * width)) - 1)
        return 0

    def write(self, addr, v, width):
        if self.sr & 0x10000:  # cache isolated: stores go nowhere
            return
        phys = addr & 0x1FFFFFFF
        v &= (1 << (8 * width)) - 1
        if phys < 0x800000:
            a = phys & 0x1FFFFF
            self.ram[a:a + width] = v.to_bytes(width, "little")
        elif 0x1F800000 <= phys < 0x1F800400:
            a = phys - 0x1F800000
            self.scratch[a:a + width] = v.to_bytes(width, "little")
        elif 0x1F801000 <= phys < 0x1F803000:
            self._io_write(phys, v, width)

    def raise_irq(self, n):
        self.i_stat |= 1 << n

    # --- CPU ------------------------------------------------------------
    def exception(self, code, pc, in_delay):
        self.cause = (self.cause & ~0x8000007C) | (code << 2) | (0x80000000 if in_delay else 0)
        self.epc = (pc - 4) & MASK if in_delay else pc
        self.sr = (self.sr & ~0x3F) | ((self.sr << 2) & 0x3C)
        self.pc = 0xBFC00180 if self.sr & 0x400000 else 0x80000080
        self.npc = self.pc + 4

    def run(self, max_steps, until=None):
        """Runs until until(machine) is true (checked every 1,000 steps),
        the program jumps to 0, or max_steps instructions have run."""
        r = self.r
        in_delay = False
        end = self.steps + max_steps
        while self.steps < end:
            self.steps += 1
            if self.steps % self.VBLANK_STEPS == 0:
                self.i_stat |= 1
                self.vblanks += 1
            if self.steps % 64 == 0:
                self.cd.tick()
                if until and self.steps % 1024 == 0 and until(self):
                    return True
            pc = self.pc
            if pc == 0:
                return False
            if (not in_delay and self.sr & 0x401 == 0x401 and self.i_stat & self.i_mask):
                self.cause |= 0x400
                self.exception(0, pc, False)
                continue
            if pc & 3:
                raise MachineError("misaligned pc %08X" % pc)
            op = self.read(pc, 4)
            self.pc = self.npc
            self.npc = (self.npc + 4) & MASK
            branch = None
            opc = op >> 26
            rs, rt, rd = (op >> 21) & 31, (op >> 16) & 31, (op >> 11) & 31
            imm = op & 0xFFFF
            simm = sx16(imm)
            wr = None
            if opc == 0:
                fn, sa = op & 63, (op >> 6) & 31
                a, b = r[rs], r[rt]
                if fn == 0:
                    wr = (rd, (b << sa) & MASK)
                elif fn == 2:
                    wr = (rd, b >> sa)
                elif fn == 3:
                    wr = (rd, (s32(b) >> sa) & MASK)
                elif fn == 4:
                    wr = (rd, (b << (a & 31)) & MASK)
                elif fn == 6:
                    wr = (rd, b >> (a & 31))
                elif fn == 7:
                    wr = (rd, (s32(b) >> (a & 31)) & MASK)
                elif fn == 8:
                    branch = a
                elif fn == 9:
                    branch = a
                    wr = (rd, (pc + 8) & MASK)
                elif fn == 12 and self.native_syscalls and r[4] in (1, 2):
                    if r[4] == 1:
                        r[2] = self.sr & 1
                        self.sr &= ~1
                    else:
                        self.sr |= 0x401
                        r[2] = 0
                elif fn == 12:
                    self.exception(8, pc, in_delay)
                    in_delay = False
                    continue
                elif fn == 13:
                    raise MachineError("break at %08X" % pc)
                elif fn == 16:
                    wr = (rd, self.hi)
                elif fn == 17:
                    self.hi = a
                elif fn == 18:
                    wr = (rd, self.lo)
                elif fn == 19:
                    self.lo = a
                elif fn == 24:
                    p = (s32(a) * s32(b)) & 0xFFFFFFFFFFFFFFFF
                    self.lo, self.hi = p & MASK, p >> 32
                elif fn == 25:
                    p = a * b
                    self.lo, self.hi = p & MASK, p >> 32
                elif fn == 26:
                    if b == 0:
                        self.lo, self.hi = (1 if s32(a) < 0 else MASK), a
                    elif a == 0x80000000 and b == MASK:
                        self.lo, self.hi = 0x80000000, 0
                    else:
                        q = int(s32(a) / s32(b))
                        self.lo, self.hi = q & MASK, (s32(a) - q * s32(b)) & MASK
                elif fn == 27:
                    if b == 0:
                        self.lo, self.hi = MASK, a
                    else:
                        self.lo, self.hi = a // b, a % b
                elif fn in (32, 33):
                    wr = (rd, (a + b) & MASK)
                elif fn in (34, 35):
                    wr = (rd, (a - b) & MASK)
                elif fn == 36:
                    wr = (rd, a & b)
                elif fn == 37:
                    wr = (rd, a | b)
                elif fn == 38:
                    wr = (rd, a ^ b)
                elif fn == 39:
                    wr = (rd, ~(a | b) & MASK)
                elif fn == 42:
                    wr = (rd, int(s32(a) < s32(b)))
                elif fn == 43:
                    wr = (rd, int(a < b))
                else:
                    raise MachineError("special %d at %08X" % (fn, pc))
            elif opc == 1:
                a = s32(r[rs])
                taken = a < 0 if rt & 1 == 0 else a >= 0
                if rt & 0x1E == 0x10:
                    wr = (31, (pc + 8) & MASK)
                if taken:
                    branch = (pc + 4 + (simm << 2)) & MASK
            elif opc in (2, 3):
                branch = ((pc + 4) & 0xF0000000) | ((op & 0x3FFFFFF) << 2)
                if opc == 3:
                    wr = (31, (pc + 8) & MASK)
            elif opc in (4, 5, 6, 7):
                a, b = r[rs], r[rt]
                taken = [a == b, a != b, s32(a) <= 0, s32(a) > 0][opc - 4]
                if taken:
                    branch = (pc + 4 + (simm << 2)) & MASK
            elif opc in (8, 9):
                wr = (rt, (r[rs] + simm) & MASK)
            elif opc == 10:
                wr = (rt, int(s32(r[rs]) < simm))
            elif opc == 11:
                wr = (rt, int(r[rs] < (simm & MASK)))
            elif opc == 12:
                wr = (rt, r[rs] & imm)
            elif opc == 13:
                wr = (rt, r[rs] | imm)
            elif opc == 14:
                wr = (rt, r[rs] ^ imm)
            elif opc == 15:
                wr = (rt, imm << 16)
            elif opc == 16:
                sub = rs
                if sub == 0:
                    wr = (rt, {12: self.sr, 13: self.cause, 14: self.epc}.get(rd, 0))
                elif sub == 4:
                    if rd == 12:
                        self.sr = r[rt]
                    elif rd == 13:
                        self.cause = (self.cause & ~0x300) | (r[rt] & 0x300)
                elif sub == 16 and op & 63 == 16:
                    self.sr = (self.sr & ~0xF) | ((self.sr >> 2) & 0xF)
                else:
                    raise MachineError("cop0 %08X at %08X" % (op, pc))
            elif opc == 18:
                if rs == 0:
                    wr = (rt, self.gte_data[rd])
                elif rs == 2:
                    wr = (rt, self.gte_ctrl[rd])
                elif rs == 4:
                    self.gte_data[rd] = r[rt]
                elif rs == 6:
                    self.gte_ctrl[rd] = r[rt]
                elif not rs & 0x10:
                    raise MachineError("cop2 %08X at %08X" % (op, pc))
            elif opc == 50:
                self.gte_data[rt] = self.read((r[rs] + simm) & MASK, 4)
            elif opc == 58:
                self.write((r[rs] + simm) & MASK, self.gte_data[rt], 4)
            elif opc in (32, 33, 35, 36, 37):
                addr = (r[rs] + simm) & MASK
                w = {32: 1, 33: 2, 35: 4, 36: 1, 37: 2}[opc]
                if addr % w:
                    raise MachineError("misaligned load %08X at %08X" % (addr, pc))
                v = self.read(addr, w)
                if opc == 32 and v & 0x80:
                    v |= 0xFFFFFF00
                elif opc == 33 and v & 0x8000:
                    v |= 0xFFFF0000
                wr = (rt, v)
            elif opc in (34, 38):
                addr = (r[rs] + simm) & MASK
                word = self.read(addr & ~3, 4)
                sh = addr & 3
                old = r[rt]
                if opc == 34:
                    keep = (1 << (8 * (3 - sh))) - 1
                    v = (old & keep) | ((word << (8 * (3 - sh))) & MASK)
                else:
                    keep = ~(MASK >> (8 * sh)) & MASK
                    v = (old & keep) | (word >> (8 * sh))
                wr = (rt, v)
            elif opc in (40, 41, 43):
                addr = (r[rs] + simm) & MASK
                w = {40: 1, 41: 2, 43: 4}[opc]
                if addr % w:
                    raise MachineError("misaligned store %08X at %08X" % (addr, pc))
                self.write(addr, r[rt], w)
            elif opc in (42, 46):
                addr = (r[rs] + simm) & MASK
                base, sh = addr & ~3, addr & 3
                word = self.read(base, 4)
                v = r[rt]
                if opc == 42:
                    keep = ~(MASK >> (8 * (3 - sh))) & MASK
                    word = (word & keep) | (v >> (8 * (3 - sh)))
                else:
                    keep = (1 << (8 * sh)) - 1
                    word = (word & keep) | ((v << (8 * sh)) & MASK)
                self.write(base, word, 4)
            else:
                raise MachineError("opcode %d (%08X) at %08X" % (opc, op, pc))
            if wr and wr[0]:
                r[wr[0]] = wr[1] & MASK
            if branch is not None:
                self.npc = branch
                in_delay = True
            else:
                in_delay = False
        return False

    def word(self, addr):
        return self.read(addr, 4)
