"""C++ emission of discovered functions and of the tables the runtime reads.

Every guest instruction becomes a few lines of C++ over the CpuContext:
the tick with its register mask, then the operation; loads go through the
timed loads, stores through last_store_pc and the context's write entries.
Stretches of register work, RAM loads and a closing branch come in two
renderings: one that charges constants and writes the load-delay scoreboard
once (board.py), taken while the scoreboard is settled, and the tick-by-tick
one; and, for a quiet block end that knows it leaves the scoreboard
unsettled, a third followed from that scoreboard, written after the body. A body ends a block at every branch (batch commit and interrupt check),
leaves with the next guest address in `pc`, and resumes at its labels when
entered with a nonzero `pc`."""
import mips
from board import BoardSim, Unknown, settled_test
from images import ImageError
from discover import canonical_key

GAME = "game"
BIOS = "bios"


def hx(v):
    return "0x%08Xu" % (v & 0xFFFFFFFF)


def reg(n):
    """A register read; r0 reads as the constant it is."""
    return "r[%d]" % n if n else "0u"


def fn_name(addr):
    return "f_%08X" % addr


def label_name(addr):
    return "L_%08X" % addr


def fast_label(addr):
    return "F_%08X" % addr


class Unit:
    """One module's worth of functions: the game's or the BIOS's."""

    def __init__(self, kind, program):
        self.kind = kind
        self.program = program
        # Widescreen compare sites: physical address -> {"bias", "range", ...}.
        self.ws_sites = {}

    def key(self, addr):
        return canonical_key(addr) if self.kind == BIOS else addr & 0x1FFFFF


class BodyWriter:
    def __init__(self, unit, func):
        self.unit = unit
        self.f = func
        self.prog = unit.program
        self.bios = unit.kind == BIOS
        self.lines = []
        self.block_starts = self._block_starts()

    # ---- structure ----

    def _block_starts(self):
        f = self.f
        starts = {f.entry} | set(f.labels)
        for i in f.insns:
            if i.is_transfer:
                starts.add(i.pc + 8)
        return {s for s in starts if f.contains(s)}

    def _block_length(self, start):
        n = 0
        pc = start
        while self.f.contains(pc):
            n += 1
            i = self._insn(pc)
            if i.is_transfer:
                return n + 1
            pc += 4
            if pc in self.block_starts:
                break
        return n

    def _insn(self, pc):
        f = self.f
        if f.contains(pc):
            return f.insns[(pc - f.entry) // 4]
        try:
            return mips.decode(self.prog.image.word(pc), pc)
        except ImageError:
            # A delay slot past the end of the image: no instruction to run.
            return mips.decode(0xFFFFFFFF, pc)

    def out(self, text, depth=1):
        self.lines.append("    " * depth + text)

    # ---- leaving and branching ----

    def block_end_check(self, target, depth):
        """The block's last cycles charged and the interrupt check at target
        (inline while the block end is quiet); nothing is left in `cyc`."""
        self.out("psx_block_end(c, cyc, %s);" % target, depth)
        self.out("cyc = 0;", depth)

    def goto_or_leave(self, target, depth):
        """Continues at a guest address after the block's batch commit and
        interrupt check."""
        self.block_end_check(hx(target), depth)
        if self.f.contains(target) and (target in self.f.labels or target == self.f.entry):
            if target == self.f.entry:
                self.out("goto entry_;", depth)
            else:
                self.out("goto %s;" % label_name(target), depth)
        else:
            self.out("c->pc = %s;" % hx(target), depth)
            self.out("return;", depth)

    def fast_edge(self, target, followed, depth, fall_through=False):
        """The block end into a stretch of this body entered past its test:
        when the end was quiet (nothing ran; never while the precise-slice
        switch is on, so no slice can be due) and the target's cache line is
        there (its access would change nothing), the block entry would leave
        everything as it is and the test would pass. A board known to fail
        the test goes to a rendering followed from that very board instead.
        False when neither is known here."""
        if followed is None or target not in self.fast_entries or not self.f.contains(target):
            return False
        if target != self.f.entry and target not in self.f.labels and not fall_through:
            return False
        sim, checked_slot0 = followed
        need_slot0 = self.fast_entries[target]
        cond = "psx_block_end(c, cyc, %s) && cpu_icache_tag_words[%du] == %s" % (
            hx(target), (target >> 2) & 0x3FF, hx(target))
        if sim.passes_settled_test(checked_slot0, need_slot0):
            label = fast_label(target)
            self.fast_targets.add(target)
        elif need_slot0 and sim.passes_settled_test(checked_slot0, False):
            # All but slot 0 is known to pass: that one is looked at.
            cond += " && sb->latency[0] == 0"
            label = fast_label(target)
            self.fast_targets.add(target)
        else:
            label = self._board_rendering(target, sim, checked_slot0)
            if label is None:
                return False
        self.out("if (%s) {" % cond, depth)
        self.out("cyc = 0;", depth + 1)
        self.out("goto %s;" % label, depth + 1)
        self.out("}", depth)
        self.out("cyc = 0;", depth)
        if not fall_through:
            self.out("goto %s;" % ("entry_" if target == self.f.entry else label_name(target)), depth)
        return True

    def missing(self, addr, depth):
        key = self.unit.key(addr)
        self.out("dispatch_unknown_target(c, %s, %s);" % (hx(addr), hx(key)), depth)
        self.out("return;", depth)

    # ---- one body ----

    def write(self):
        f = self.f
        self.uses_entry_label = any(
            i.kind in (mips.BRANCH, mips.JUMP) and i.target == f.entry for i in f.insns)
        name = fn_name(f.entry)
        self.out("void %s(CpuContext* c) {" % name, 0)
        self.out("[[maybe_unused]] uint32_t* const r = c->gpr;")
        # Cycles of register-only instructions not yet handed to the batch.
        self.out("[[maybe_unused]] uint32_t cyc = 0;")
        self.out("[[maybe_unused]] LoadScoreboard* const sb = &c->load_scoreboard;")
        # A stretch's branch decision or jump target, shared by all its
        # renderings: one may leave for another's tick-by-tick rendering
        # after the transfer's own work.
        self.out("[[maybe_unused]] bool taken;")
        self.out("[[maybe_unused]] uint32_t target;")
        if self.bios:
            self.out("current_func = %s;" % hx(self.unit.key(f.entry)))
        if f.labels:
            self.out("switch (c->pc & 0x1FFFFFFFu) {")
            self.out("case 0: break;")
            for lab in sorted(f.labels):
                self.out("case %s: c->pc = 0; goto %s;" % (hx(lab & 0x1FFFFFFF), label_name(lab)))
            self.out("default: c->pc = 0; break;")
            self.out("}")
        else:
            self.out("c->pc = 0;")
        if not self.bios:
            self.out("current_func = %s;" % hx(f.entry))
        if self.uses_entry_label:
            self.out("entry_:", 0)
        self.followed = {}  # stretch start -> _follow's answer, found once
        self.fast_targets = set()  # settled entries some block end goes to
        self.fast_entries = self._fast_entries()
        # Renderings followed from the board a block end leaves: (stretch
        # start, board key) -> label, or None where it cannot be followed;
        # the ones still to write, in order.
        self.board_renderings = {}
        self.board_queue = []
        self.referenced = set()  # labels of the tick-by-tick renderings gone to
        pc = f.entry
        last_line = None
        while pc < f.end:
            i = self._insn(pc)
            if pc in f.labels:
                self.out("%s:" % label_name(pc), 0)
            if pc in self.block_starts:
                self.block_entry(pc)
            elif pc & 15 == 0:
                # A cache fill only charges cycles: the counted ones may
                # follow it into the batch.
                self.out("psx_icache_access(c, %s);" % hx(pc))
            seg = self._stretch(pc)
            if seg and self.settled_stretch(seg):
                last_line = self._closing_transfer(seg) or seg[-1]
                pc += 4 * len(seg)
                continue
            if i.is_transfer:
                slot = self._insn(pc + 4)
                self.transfer(i, slot)
                if (pc + 4) in f.labels:
                    # Entered at the delay slot: run it as plain code, then
                    # continue after the branch.
                    self.out("goto %s;" % label_name(pc + 8))
                    self.out("%s:" % label_name(pc + 4), 0)
                    self.out("commit_(cyc);")
                    self.out("psx_icache_access(c, %s);" % hx(pc + 4))
                    self.plain(slot, 1)
                    if not f.contains(pc + 8):
                        last_line = slot
                        pc += 8
                        continue
                last_line = i
                pc += 8
            else:
                self.plain(i, 1)
                last_line = i
                pc += 4
        if last_line is None or not (last_line.is_transfer and last_line.unconditional):
            # Past a branch whose delay slot ends the function, the next
            # address is after the slot.
            self.fall_through(pc)
        self._write_board_renderings()
        self.out("}", 0)
        # Settled entries no block end went to need no label, nor the
        # tick-by-tick renderings' points no settled one leaves for.
        unused = {fast_label(pc) + ":" for pc in self.fast_entries if pc not in self.fast_targets}
        self.lines = [line for line in self.lines
                      if line.strip() not in unused
                      and not (line.strip().startswith(("S_", "SI_")) and line.strip().endswith(":")
                               and line.strip()[:-1] not in self.referenced)]
        return self.lines

    # ---- settled stretches ----

    def _runnable(self, i):
        """Register-only work: no call out, so its cycle can wait in `cyc`."""
        if i.kind == mips.ALU:
            return not (self.bios and i.name in ("add", "addi", "sub"))
        return i.name in ("mthi", "mtlo")

    FAST_LOADS = {"lb": 1, "lbu": 1, "lh": 2, "lhu": 2, "lw": 4}

    def _followable(self, i):
        return (self._runnable(i) or (i.kind == mips.LOAD and i.name in self.FAST_LOADS)
                or i.kind == mips.MULDIV or i.name in ("mfhi", "mflo"))

    @staticmethod
    def _hands_over_cycles(i):
        """Followed work that reads the clock (the multiply/divide unit's
        stamp and interlock): the counted cycles go to the batch first."""
        return i.kind == mips.MULDIV or i.name in ("mfhi", "mflo")

    def _stretch(self, start):
        """Instructions from `start` whose scoreboard steps can be followed
        here: register work and loads, up to a block start or anything else,
        and a closing transfer with its delay slot when the slot is such an
        instruction too (and not a label of its own)."""
        f = self.f
        seg = []
        pc = start
        while f.contains(pc):
            if pc != start and pc in self.block_starts:
                break
            i = self._insn(pc)
            if i.is_transfer:
                slot = self._insn(pc + 4)
                if not slot.is_transfer and (pc + 4) not in f.labels and self._followable(slot):
                    seg += [i, slot]
                break
            if not self._followable(i):
                break
            seg.append(i)
            pc += 4
        return seg if len(seg) >= 2 else None

    @staticmethod
    def _closing_transfer(seg):
        """The transfer a stretch ends with (before its delay slot), or None."""
        return seg[-2] if seg[-2].is_transfer else None

    @staticmethod
    def _follow(seg, start=None):
        """The scoreboard followed through a stretch, from a settled board
        or from `start`: the final state and, per instruction, the state
        before it and its charge; None when the stretch cannot be
        followed."""
        sim = start.copy() if start is not None else BoardSim(any(i.kind == mips.LOAD for i in seg))
        steps = []
        try:
            for i in seg:
                before = sim.copy()
                if i.kind == mips.LOAD:
                    steps.append((i, before, sim.load(i.rt, (1 << i.rs) & ~1)))
                else:
                    steps.append((i, before, sim.plain(i.mask)))
                    if i.name in ("mfhi", "mflo"):
                        # The interlock's wait is taken out of the slot the
                        # next instruction consumes: followed only while
                        # that slot is known to be empty (the wait leaves
                        # it so).
                        sim.require_count_slot_empty()
        except Unknown:
            return None
        return sim, steps

    def _fast_entries(self):
        """Block starts whose stretch has a settled rendering (the ones the
        body loop will render so), with whether its test asks for slot 0."""
        entries = {}
        for pc in sorted(self.block_starts):
            prev = pc - 4
            if self.f.contains(prev) and self._insn(prev).is_transfer:
                continue  # a delay slot entered as a label: rendered alone
            seg = self._stretch(pc)
            if seg and self._followed_stretch(seg) is not None:
                entries[pc] = any(i.kind == mips.LOAD for i in seg)
        return entries

    def _followed_stretch(self, seg):
        """_follow(seg), worked out once per stretch."""
        first = seg[0].pc
        if first not in self.followed:
            self.followed[first] = self._follow(seg)
        return self.followed[first]

    def settled_stretch(self, seg):
        """Two renderings of a stretch: while the scoreboard is settled on
        entry, constant charges and one write of its final state; otherwise
        (and from wherever the first one meets a load off the inline road)
        the instruction-by-instruction one. A cache miss inside the stretch
        is handled where it is met: the fill is made, and when the board it
        leaves is settled the rest of the stretch runs in a settled
        rendering of its own. All charge the same cycles before the same
        points that read or charge the clock. False when the stretch cannot
        be followed."""
        transfer = self._closing_transfer(seg)
        followed = self._followed_stretch(seg)
        if followed is None:
            return False
        first = seg[0].pc
        self._stretch_first = first
        resumes = self._resumes(seg)
        falls_out = transfer is not None and transfer.kind == mips.BRANCH
        tail = "T_%08X" % first

        self.out("{ // %d instructions, scoreboard followed while settled" % len(seg))
        d = 2
        self.out("if (%s) {" % settled_test(any(i.kind == mips.LOAD for i in seg)), d)
        if first in self.fast_entries:
            # Entered here past the test by block ends that know it holds.
            self.out("%s:" % fast_label(first), d)
        self._settled_rendering(seg, followed, transfer, resumes, d)
        self.out("}", d)
        if resumes:
            self.out("goto SL_%08X;" % first, d)
            for pc, (rest, rest_followed) in sorted(resumes.items()):
                self.out("R_%08X:" % pc, 1)
                self.out("if (%s) {" % settled_test(any(i.kind == mips.LOAD for i in rest)), d)
                self._settled_rendering(rest, rest_followed, transfer, resumes, d)
                self.out("}", d)
                self.out("goto SX_%08X;" % pc, d)
            self.out("SL_%08X:" % first, 1)
        # The instruction-by-instruction rendering.
        for i in seg:
            if i.pc != first and i.pc & 15 == 0:
                self.out("SI_%08X:" % i.pc, d)
                self.out("psx_icache_access(c, %s);" % hx(i.pc), d)
                if i.pc in resumes:
                    self.out("SX_%08X:" % i.pc, d)
            if i is transfer:
                self.out("tick_local_(c, %s, cyc);" % hx(i.mask), d)
                self._transfer_head(i, d)
                continue
            if i.kind == mips.LOAD:
                self.out("S_%08X:" % i.pc, d)
            self.plain(i, d)
        # Only a settled rendering knows the board it leaves: its own block
        # end may go straight into the next settled rendering. This one may
        # leave a load outstanding, so its end takes the tested way in.
        if transfer is not None:
            self._transfer_tail(transfer, d)
            if falls_out:
                self.out("E_%08X:" % first, 1)
                self.out(";", d)
        else:
            self.out("%s:" % tail, 1)
            self.out(";", d)
        self.out("}")
        return True

    def _resumes(self, seg):
        """The rest of the stretch from each cache line it enters, followed
        from a settled board: where a miss there resumes."""
        resumes = {}
        for k, i in enumerate(seg):
            if k and i.pc & 15 == 0:
                rest = self._follow(seg[k:])
                if rest is not None:
                    resumes[i.pc] = (seg[k:], rest)
        return resumes

    # Renderings from known boards are few per body: the common block ends
    # into a stretch, and the loops among them settling into a pattern.
    MAX_BOARD_RENDERINGS = 24
    MAX_BOARD_RENDERINGS_PER_STRETCH = 4

    def _board_rendering(self, target, sim, checked_slot0):
        """The label of the stretch at `target` rendered from the board a
        block end leaves (`sim`, followed to there), queued for writing
        after the body; None when it cannot be followed from it."""
        start = sim.entered_from(checked_slot0)
        key = (target, start.key())
        if key in self.board_renderings:
            return self.board_renderings[key]
        label = None
        made = sum(1 for (pc, _), v in self.board_renderings.items() if pc == target and v)
        if (made < self.MAX_BOARD_RENDERINGS_PER_STRETCH
                and len(self.board_queue) < self.MAX_BOARD_RENDERINGS):
            seg = self._stretch(target)
            followed = self._follow(seg, start)
            if followed is not None:
                label = "B_%08X_%d" % (target, made)
                self.board_queue.append((label, seg, followed))
        self.board_renderings[key] = label
        return label

    def _write_board_renderings(self):
        """The stretches followed from known boards, after the body (each
        one leaves through its own block end or into its stretch's end);
        writing one may queue more."""
        k = 0
        while k < len(self.board_queue):
            label, seg, followed = self.board_queue[k]
            k += 1
            transfer = self._closing_transfer(seg)
            self._stretch_first = seg[0].pc
            self.out("%s: { // %d instructions, scoreboard followed from a block end's board" %
                     (label, len(seg)), 0)
            self._settled_rendering(seg, followed, transfer, self._resumes(seg), 1)
            self.out("}")

    def _settled_rendering(self, seg, followed, transfer, resumes, d):
        """The settled rendering of `seg` (a stretch or the rest of one from
        a cache line), inside its test: constant charges, the final board
        written once, then the way on."""
        sim, steps = followed
        first = seg[0].pc

        def bail(state, label, d):
            for line in state.store_lines():
                self.out(line, d)
            self.referenced.add(label)
            self.out("goto %s;" % label, d)

        for i, before, cost in steps:
            e = d + 1
            if i.pc != first and i.pc & 15 == 0:
                self.out("if (cpu_icache_tag_words[%du] != %s) {" % ((i.pc >> 2) & 0x3FF, hx(i.pc)), e)
                if i.pc in resumes:
                    # The fill sees the board as the other rendering would
                    # have it there.
                    for line in before.store_lines():
                        self.out(line, e + 1)
                    self.out("psx_icache_miss(c, %s);" % hx(i.pc), e + 1)
                    self.out("goto R_%08X;" % i.pc, e + 1)
                else:
                    bail(before, "SI_%08X" % i.pc, e + 1)
                self.out("}", e)
            if i is transfer:
                if cost:
                    self.out("cyc += 1u;", e)
                self._transfer_head(i, e)
            elif i.kind == mips.LOAD:
                self.out("{ // %08X %s" % (i.pc, i.name), e)
                width = self.FAST_LOADS[i.name]
                self.out("const uint32_t a = %s + %s;" % (reg(i.rs), hx(i.simm)), e + 1)
                self.out("if (!psx_ram_load_ok(a, %du)) {" % width, e + 1)
                bail(before, "S_%08X" % i.pc, e + 2)
                self.out("}", e + 1)
                # A load on the inline road reads no clock: its cycles wait
                # in `cyc` with the register-only ones.
                consume, own = cost
                self.out("cyc += %du;" % (consume + own), e + 1)
                if i.rt:
                    self.out("const uint32_t v = psx_ram_load(a, %du);" % width, e + 1)
                    self.out("r[%d] = %s;" % (i.rt, self._load_value(i)), e + 1)
                self.out("}", e)
            else:
                lines = [line for line in self.op_lines(i) if not line.startswith("tick_(")]
                self.out("{ // %08X %s" % (i.pc, i.name), e)
                if cost:
                    self.out("cyc += 1u;", e + 1)
                if self._hands_over_cycles(i):
                    self.out("commit_(cyc);", e + 1)
                for line in lines:
                    self.out(line, e + 1)
                self.out("}", e)
        for line in sim.store_lines():
            self.out(line, d + 1)
        if transfer is not None:
            self._transfer_tail(transfer, d + 1, (sim, sim.slot0_zero))
            if transfer.kind == mips.BRANCH:
                self.out("goto E_%08X;" % self._stretch_first, d + 1)
        else:
            self.out("goto T_%08X;" % self._stretch_first, d + 1)

    def _transfer_head(self, i, d, declare=False):
        """A transfer's own work before its delay slot: `taken` or `target`
        (declared here, or the body's own) and the link register."""
        if i.kind == mips.BRANCH:
            self.out("%staken = %s;" % ("const bool " if declare else "", self._condition(i)), d)
        elif i.kind in (mips.JR, mips.JALR):
            self.out("%starget = %s;" % ("const uint32_t " if declare else "", reg(i.rs)), d)
        self._link(i, d)

    def _load_value(self, i):
        return self.widescreen_load(i, {"lb": "(uint32_t)(int32_t)(int8_t)v", "lbu": "v & 0xFFu",
                                        "lh": "(uint32_t)(int32_t)(int16_t)v", "lhu": "v & 0xFFFFu",
                                        "lw": "v"}[i.name])

    def block_entry(self, pc):
        self.out("commit_(cyc);")
        self.out("psx_icache_access(c, %s);" % hx(pc))
        if not self.bios:
            self.out("if (psx_precise_slice_gate(c, %s, %du, 0)) return;" % (hx(pc), self._block_length(pc)))

    def fall_through(self, addr):
        self.out("commit_(cyc);")
        nxt = self.prog.by_entry.get(addr)
        if nxt is not None:
            self.out("c->pc = 0;")
            self.out("%s(c);" % fn_name(addr))
            self.out("return;")
        else:
            self.missing(addr, 1)

    # ---- control transfers ----

    def transfer(self, i, slot):
        d = 2
        self.out("{")
        if slot.is_transfer:
            # A jump in a delay slot: leave the pair to the interpreter. When
            # the pair is itself a row of this body, leaving there would only
            # come back here, so it is reported as having no compiled code.
            self.out("commit_(cyc);", d)
            self.out("cpu_flush_batch();", d)
            if i.pc == self.f.entry or i.pc in self.f.labels:
                self.missing(i.pc, d)
            else:
                self.out("c->pc = %s;" % hx(i.pc), d)
                self.out("return;", d)
            self.out("}")
            return
        # The branch's cycle waits in `cyc` with its delay slot's until the
        # block-end commit.
        self.out("tick_local_(c, %s, cyc);" % hx(i.mask), d)
        self._transfer_head(i, d, declare=True)
        self.slot(slot, d)
        self._transfer_tail(i, d)
        self.out("}")

    def _link(self, i, d):
        if i.kind == mips.JALR:
            if i.rd:
                self.out("r[%d] = %s;" % (i.rd, hx(i.pc + 8)), d)
        elif i.links:
            self.out("r[31] = %s;" % hx(i.pc + 8), d)

    @staticmethod
    def _condition(i):
        rs, rt = reg(i.rs), reg(i.rt)
        if i.name in ("beq", "bne") and i.rs == i.rt:
            return "true" if i.name == "beq" else "false"
        return {
            "beq": "%s == %s" % (rs, rt),
            "bne": "%s != %s" % (rs, rt),
            "blez": "(int32_t)%s <= 0" % rs,
            "bgtz": "(int32_t)%s > 0" % rs,
            "bltz": "(int32_t)%s < 0" % rs,
            "bgez": "(int32_t)%s >= 0" % rs,
            "bltzal": "(int32_t)%s < 0" % rs,
            "bgezal": "(int32_t)%s >= 0" % rs,
        }[i.name]

    def _transfer_tail(self, i, d, followed=None):
        """After a transfer's delay slot: the block end and the way on; from
        a stretch whose followed scoreboard (`followed`: the final state and
        whether the stretch's own test asked for slot 0) is known to pass the
        next stretch's test, a quiet block end goes straight into that
        stretch's settled rendering."""
        k = i.kind
        if k == mips.BRANCH:
            self.out("if (taken) {", d)
            if not self.fast_edge(i.target, followed, d + 1):
                self.goto_or_leave(i.target, d + 1)
            self.out("}", d)
            if not self.fast_edge(i.pc + 8, followed, d, fall_through=True):
                self.block_end_check(hx(i.pc + 8), d)
        elif k == mips.JUMP:
            if not self.fast_edge(i.target, followed, d):
                self.goto_or_leave(i.target, d)
        elif k == mips.JAL:
            self.block_end_check(hx(i.target), d)
            self.out("c->pc = %s;" % hx(i.target), d)
            self.out("return;", d)
        else:  # jr, jalr
            self.block_end_check("target", d)
            self.out("c->pc = target;", d)
            self.out("return;", d)

    def slot(self, slot, d):
        if (slot.pc & 15) == 0:
            self.out("psx_icache_access(c, %s);" % hx(slot.pc), d)
        self.plain(slot, d)

    # ---- ordinary instructions ----

    def plain(self, i, d, tick=None):
        lines = self.op_lines(i)
        if self._runnable(i):
            # Register-only: no call out, so its cycle can wait in `cyc`.
            local = "tick_local_(c, %s, cyc);" % hx(i.mask) if tick is None else tick
            lines = [local if line.startswith("tick_(") else line for line in lines]
        else:
            # Anything else may read or charge the clock: hand over the
            # counted cycles first.
            if tick is not None:
                lines = [tick if line.startswith("tick_(") else line for line in lines]
            if lines and lines[0].startswith("tick_("):
                # Its own cycle goes with the counted ones, in one call.
                lines = ["tick_local_(c, %s, cyc);" % hx(i.mask), "commit_(cyc);"] + lines[1:]
            else:
                lines = ["commit_(cyc);"] + lines
        self.out("{ // %08X %s" % (i.pc, i.name), d)
        for line in lines:
            self.out(line, d + 1)
        self.out("}", d)

    def ws_site(self, i):
        return self.unit.ws_sites.get(i.pc & 0x1FFFFFFF, {})

    def widescreen_expr(self, i, expr):
        """An instruction at a configured widescreen site asks the runtime's
        widescreen state, site kinds tested in the interpreter's order."""
        kinds = self.ws_site(i)
        if not kinds:
            return expr
        n, rs, rt, imm = i.name, reg(i.rs), reg(i.rt), hx(i.simm)

        def named(kind):
            v = kinds.get(kind)
            return v is not None and v[0] == i.word

        if n in ("addi", "addiu"):
            if named("angle"):
                return "(uint32_t)ws_widen_angle_value(%d)" % i.simm
            if "bias" in kinds:
                return "%s + %s + (uint32_t)ws_bias_margin()" % (rs, imm)
        if n in ("slt", "slti") and named("aspect_cone"):
            o, x, z, y = kinds["aspect_cone"][1]
            return ("(uint32_t)ws_aspect_cone_decide(%s, %s, r[%d], (int16_t)r[%d], (int16_t)r[%d], (int16_t)r[%d])"
                    % (hx(i.pc), expr.replace(" ? 1u : 0u", " ? 1 : 0"), o, x, z, y))
        if n in ("slt", "sltu", "slti", "sltiu") and named("keep"):
            return "(uint32_t)ws_cull_result_when_wide(%s, %d)" % (expr.replace(" ? 1u : 0u", " ? 1 : 0"),
                                                                   kinds["keep"][1])
        if n == "slti":
            if "depth" in kinds:
                return "(int32_t)%s < ws_scale_by_aspect(%d) ? 1u : 0u" % (rs, i.simm)
            if "slti_lower" in kinds:
                return "ws_cull_lt_narrowed((int32_t)%s, (int32_t)%s) ? 1u : 0u" % (rs, imm)
            if "slti" in kinds:
                return "ws_cull_lt_widened((int32_t)%s, (int32_t)%s) ? 1u : 0u" % (rs, imm)
        if n == "sltiu":
            if "depth" in kinds:
                return "%s < (uint32_t)ws_scale_by_aspect(%d) ? 1u : 0u" % (rs, i.simm)
            if "vxrange" in kinds:
                return "ws_cull_range_unsigned((int32_t)%s, (int32_t)%s) ? 1u : 0u" % (rs, imm)
            if "range" in kinds:
                return "%s < %s + 2u * (uint32_t)ws_bias_margin() ? 1u : 0u" % (rs, imm)
        if n in ("sub", "subu") and i.rs == 0 and "negsub" in kinds:
            return "(uint32_t)(-(int32_t)%s - ws_margin())" % rt
        if n == "lui" and named("signed_x_bound"):
            return "(uint32_t)ws_scale_upper_x((int32_t)%s)" % hx(i.imm << 16)
        return expr

    def widescreen_load(self, i, value):
        kinds = self.ws_site(i)
        if i.name != "lw":
            return value
        if "plane_nx" in kinds:
            return "(uint32_t)ws_unscale_by_aspect((int32_t)%s)" % value
        if "xclip_load" in kinds:
            return "(uint32_t)ws_clip_load_value((int32_t)%s)" % value
        return value

    def op_lines(self, i):
        k = i.kind
        L = []
        rs, rt, rd = reg(i.rs), reg(i.rt), reg(i.rd)
        imm = hx(i.simm)
        if k not in (mips.LOAD,) and k != mips.INVALID:
            L.append("tick_(c, %s);" % hx(i.mask))

        def setr(n, expr):
            if n:
                L.append("r[%d] = %s;" % (n, expr))

        n = i.name
        if k in (mips.COP2, mips.GTE_MEM):
            L.append("cpu_flush_batch();")
        if k == mips.INVALID:
            key = self.unit.key(i.pc)
            L.append("cpu_flush_batch();")
            L.append("dispatch_unknown_target(c, %s, %s); // not an instruction" % (hx(i.pc), hx(key)))
            L.append("return;")
        elif k == mips.ALU:
            if n in ("add", "sub", "addi") and self.bios:
                other = rt if n != "addi" else imm
                op = "-" if n == "sub" else "+"
                L.append("const uint32_t a = %s, b = %s, s = a %s b;" % (rs, other, op))
                ovf = "((a ^ b) & (a ^ s))" if n == "sub" else "((a ^ s) & (b ^ s))"
                L.append("if (%s >> 31) { kernel_overflow(c); return; }" % ovf)
                setr(i.rt if n == "addi" else i.rd, "s")
            else:
                expr = {
                    "sll": "%s << %d" % (rt, i.sa),
                    "srl": "%s >> %d" % (rt, i.sa),
                    "sra": "(uint32_t)((int32_t)%s >> %d)" % (rt, i.sa),
                    "sllv": "%s << (%s & 31)" % (rt, rs),
                    "srlv": "%s >> (%s & 31)" % (rt, rs),
                    "srav": "(uint32_t)((int32_t)%s >> (%s & 31))" % (rt, rs),
                    "add": "%s + %s" % (rs, rt), "addu": "%s + %s" % (rs, rt),
                    "sub": "%s - %s" % (rs, rt), "subu": "%s - %s" % (rs, rt),
                    "and": "%s & %s" % (rs, rt), "or": "%s | %s" % (rs, rt),
                    "xor": "%s ^ %s" % (rs, rt), "nor": "~(%s | %s)" % (rs, rt),
                    "slt": "(int32_t)%s < (int32_t)%s ? 1u : 0u" % (rs, rt),
                    "sltu": "%s < %s ? 1u : 0u" % (rs, rt),
                    "addi": "%s + %s" % (rs, imm), "addiu": "%s + %s" % (rs, imm),
                    "slti": "(int32_t)%s < (int32_t)%s ? 1u : 0u" % (rs, imm),
                    "sltiu": "%s < %s ? 1u : 0u" % (rs, imm),
                    "andi": "%s & 0x%04Xu" % (rs, i.imm),
                    "ori": "%s | 0x%04Xu" % (rs, i.imm),
                    "xori": "%s ^ 0x%04Xu" % (rs, i.imm),
                    "lui": hx(i.imm << 16),
                }[n]
                expr = self.widescreen_expr(i, expr)
                dest = i.rd if i.word >> 26 == 0 else i.rt
                setr(dest, expr)
        elif k == mips.HILO:
            # The unit's stamps count the open batch: no commit needed.
            if n == "mfhi":
                L.append("cpu_hilo_interlock(c);")
                setr(i.rd, "c->hi")
            elif n == "mflo":
                L.append("cpu_hilo_interlock(c);")
                setr(i.rd, "c->lo")
            elif n == "mthi":
                L.append("c->hi = %s;" % rs)
            else:
                L.append("c->lo = %s;" % rs)
        elif k == mips.MULDIV:
            # Register reads, not constants: a literal zero divisor would be
            # folded into a compile-time division by zero.
            rs, rt = "r[%d]" % i.rs, "r[%d]" % i.rt
            if n == "mult":
                L.append("const int64_t p = (int64_t)(int32_t)%s * (int32_t)%s;" % (rs, rt))
                L.append("c->lo = (uint32_t)p; c->hi = (uint32_t)((uint64_t)p >> 32);")
                L.append("cpu_muldiv_start(c, cpu_mult_latency(%s));" % rs)
            elif n == "multu":
                L.append("const uint64_t p = (uint64_t)%s * %s;" % (rs, rt))
                L.append("c->lo = (uint32_t)p; c->hi = (uint32_t)(p >> 32);")
                L.append("cpu_muldiv_start(c, cpu_multu_latency(%s));" % rs)
            elif n == "div":
                L.append("const int32_t num = (int32_t)%s, den = (int32_t)%s;" % (rs, rt))
                L.append("if (den == 0) { c->lo = num < 0 ? 1u : 0xFFFFFFFFu; c->hi = (uint32_t)num; }")
                L.append("else if ((uint32_t)num == 0x80000000u && den == -1) { c->lo = 0x80000000u; c->hi = 0; }")
                L.append("else { c->lo = (uint32_t)(num / den); c->hi = (uint32_t)(num % den); }")
                L.append("cpu_muldiv_start(c, 37);")
            else:
                L.append("const uint32_t num = %s, den = %s;" % (rs, rt))
                L.append("if (den == 0) { c->lo = 0xFFFFFFFFu; c->hi = num; }")
                L.append("else { c->lo = num / den; c->hi = num % den; }")
                L.append("cpu_muldiv_start(c, 37);")
        elif k == mips.LOAD:
            L.append("const uint32_t a = %s + %s;" % (rs, imm))
            base_mask = hx(1 << i.rs)
            align = {"lh": 1, "lhu": 1, "lw": 3}.get(n)
            if align and self.bios:
                L.append("if (a & %d) { kernel_address_error(c, a, %s); return; }" % (align, hx(i.pc)))
            if n in ("lwl", "lwr"):
                L.append("const uint32_t v = mem_%s(c, a, %s, %du, %s);" % (n, rt, i.rt, base_mask))
                setr(i.rt, "v")
            else:
                width = {"lb": 8, "lbu": 8, "lh": 16, "lhu": 16, "lw": 32}[n]
                # RAM inline, everything else through the runtime's timed load.
                load = "psx_load_timed(c, a, %du, %s, %du)" % (i.rt, base_mask, width // 8)
                if i.rt:
                    L.append("const uint32_t v = %s;" % load)
                    setr(i.rt, self._load_value(i))
                else:
                    L.append("(void)%s;" % load)
        elif k == mips.STORE:
            L.append("const uint32_t a = %s + %s;" % (rs, imm))
            align = {"sh": 1, "sw": 3}.get(n)
            if align and self.bios:
                L.append("if (a & %d) { kernel_address_error(c, a, %s); return; }" % (align, hx(i.pc)))
            L.append("last_store_pc = %s;" % hx(i.pc))
            L.append({"sb": "c->write8(a, %s & 0xFFu);" % rt,
                      "sh": ("c->write16(a, (uint32_t)ws_unsquash_x((int32_t)(%s & 0xFFFFu)) & 0xFFFFu);"
                             if "backdrop_x" in self.ws_site(i) else "c->write16(a, %s & 0xFFFFu);") % rt,
                      "sw": "c->write32(a, %s);" % rt,
                      "swl": "mem_swl(c, a, %s);" % rt,
                      "swr": "mem_swr(c, a, %s);" % rt}[n])
        elif k == mips.SYSCALL:
            # The kernel takes the syscall's address from `pc` (the
            # exception's EPC) and answers nonzero when the code after it
            # must wait for the dispatcher (a handler ran and left the next
            # address in `pc`); game code follows the same rule as BIOS code.
            L.append("c->pc = %s;" % hx(i.pc))
            L.append("if (kernel_syscall(c, %s)) return;" % ("r[2]" if self.bios else "0"))
            L.append("c->pc = 0;")
        elif k == mips.BREAK:
            L.append("kernel_break(c, 0x%05Xu, %s);" % ((i.word >> 6) & 0xFFFFF, hx(i.pc)))
            L.append("return;")
        elif k == mips.COP0:
            if n in ("mfc0", "cfc0"):
                # A coprocessor move is a load whose value is ready at once.
                setr(i.rt, "c->cop0[%d]" % i.rd)
                L.append("c->load_scoreboard.pending_latency = 0;")
                L.append("c->load_scoreboard.pending_target = %d;" % i.rt)
            elif n in ("mtc0", "ctc0"):
                if i.rd == 13:
                    L.append("c->cop0[13] = (c->cop0[13] & ~0x300u) | (%s & 0x300u);" % rt)
                else:
                    L.append("c->cop0[%d] = %s;" % (i.rd, rt))
                if i.rd in (12, 13):
                    # The software interrupt bits may have changed: no block
                    # end passes quietly until a check has looked.
                    L.append("psx_quiet_limit = 0;")
                    # Unmasking a pending interrupt takes it before the next instruction.
                    L.append("if ((c->cop0[12] & c->cop0[13] & 0x300u) && (c->cop0[12] & 1u)) {")
                    L.append("    cpu_flush_batch();")
                    L.append("    irq_check_at_pc(c, %s);" % hx(i.pc + 4))
                    L.append("}")
            else:  # rfe: pop the interrupt-enable/mode stack
                L.append("c->cop0[12] = (c->cop0[12] & ~0xFu) | ((c->cop0[12] >> 2) & 0xFu);")
                L.append("irq_note_rfe();")
        elif k == mips.COP2:
            if n == "cop2":
                L.append("gte_interlock(c);")
                if (i.word & 0x3F) not in GTE_COMMANDS:
                    # The engine halts on it; its line names this pc.
                    L.append("c->pc = %s;" % hx(i.pc))
                L.append("gte_command(c, 0x%07Xu);" % (i.word & 0x1FFFFFF))
            elif n == "mfc2":
                L.append("gte_read_interlock(c, %du);" % i.rt)
                L.append("const uint32_t v = gte_read_data(c, %du);" % i.rd)
                setr(i.rt, "v")
            elif n == "cfc2":
                L.append("gte_read_interlock(c, %du);" % i.rt)
                L.append("const uint32_t v = gte_read_control(c, %du);" % i.rd)
                setr(i.rt, "v")
            elif n == "mtc2":
                L.append("gte_interlock(c);")
                L.append("gte_write_data(c, %du, %s);" % (i.rd, rt))
            else:
                L.append("gte_interlock(c);")
                L.append("gte_write_control(c, %du, %s);" % (i.rd, rt))
        elif k == mips.GTE_MEM:
            L.append("const uint32_t a = %s + %s;" % (rs, imm))
            L.append("gte_interlock(c);")
            if n == "lwc2":
                L.append("gte_write_data(c, %du, mem_load_cop2(c, a));" % i.rt)
            else:
                L.append("last_store_pc = %s;" % hx(i.pc))
                L.append("c->write32(a, gte_read_data(c, %du));" % i.rt)
                if 12 <= i.rt <= 15:  # only the screen-XY registers carry a precise position
                    L.append("gte_after_store_sxy(a, %du);" % i.rt)
        else:
            raise AssertionError("unhandled kind %s" % k)
        return L


# The commands the geometry engine runs (command word & 0x3F).
GTE_COMMANDS = frozenset((0x01, 0x06, 0x0C, 0x10, 0x11, 0x12, 0x13, 0x14, 0x16, 0x1B, 0x1C,
                          0x1E, 0x20, 0x28, 0x29, 0x2A, 0x2D, 0x2E, 0x30, 0x3D, 0x3E, 0x3F))


def body_lines(unit, func):
    return BodyWriter(unit, func).write()
