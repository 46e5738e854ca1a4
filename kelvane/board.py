"""The load-delay scoreboard followed while generating code.

Entered in a settled state, a straight stretch of register work, RAM loads
and a branch moves the scoreboard the same way every time: the runtime
header's three steps (consume, clear, promote; a load's own charge) then
depend only on the instructions. BoardSim follows them here, so that the
generated code charges constants and writes the final scoreboard once
instead of ticking through it at every instruction.

The settled state, tested by SETTLED at run time:
  count_index < 32, latency[count_index] == 0, pending_target >= 32
  (none), and when the stretch loads, latency[0] == 0.
Everything else (the other slots, last_promoted, pending_latency) is taken
as it comes: the simulation never needs their entry values except
pending_latency, which a promotion copies into the harmless slot 32 and
which is then copied from the context itself.

A block end that follows a stretch knows the board it leaves, settled or
not: the next stretch can be followed from there (entered_from), writing
only what differs from that board."""

# Entry values the simulation does not know.
CI0 = "ci0"  # count_index on entry: its slot holds 0
LP0 = "lp0"
PL0 = "pl0"

NO_TARGET = 33  # promote's "no load issued here"


class Unknown(Exception):
    """The stretch would need an entry value the settled state leaves open."""


def settled_test(with_load):
    cond = ("sb->count_index < 32 && sb->pending_target >= 32 && "
            "sb->latency[sb->count_index] == 0")
    if with_load:
        cond += " && sb->latency[0] == 0"
    return cond


class BoardSim:
    def __init__(self, slot0_zero=True):
        self.lat = {}  # slot -> value written in the stretch (int or PL0)
        self.ci = CI0
        self.lp = LP0
        self.pt = 32
        self.pl = PL0
        self.pt_written = False
        # latency[0] is 0 unless written (the entry test asked for it).
        self.slot0_zero = slot0_zero
        # The board as the context holds it on entry, when it is known
        # (entered_from): what equals it needs no write.
        self.base = None

    def copy(self):
        b = BoardSim(self.slot0_zero)
        b.lat = dict(self.lat)
        b.ci, b.lp, b.pt, b.pl, b.pt_written = self.ci, self.lp, self.pt, self.pl, self.pt_written
        b.base = self.base
        return b

    def entered_from(self, slot0_zero):
        """The board this one leaves, as the start of the next stretch
        (`slot0_zero`: latency[0] is known to be 0 unless written)."""
        b = self.copy()
        b.slot0_zero = slot0_zero
        b.base = b.copy()
        b.base.base = None
        return b

    def key(self):
        """Equal for boards a stretch is followed from the same way."""
        return (tuple(sorted(self.lat.items())), self.ci, self.lp, self.pt, self.pl,
                self.pt_written, self.slot0_zero)

    def _get(self, slot):
        if slot in self.lat:
            v = self.lat[slot]
        elif slot == 0 and self.slot0_zero:
            v = 0  # the settled state's latency[0] (tested when loading)
        else:
            raise Unknown("slot %d" % slot)
        if v == PL0:
            raise Unknown("slot %d holds the entry latency" % slot)
        return v

    def _consume(self):
        """Step 1: the cycle the instruction costs (0 or 1)."""
        if self.ci == CI0:
            # The entry slot is 0 and only ever cleared while ci stays there.
            return 1
        v = self._get(self.ci)
        if v == 0:
            return 1
        self.lat[self.ci] = v - 1
        return 0

    def _clear(self, mask):
        for r in range(1, 32):
            if (mask >> r) & 1:
                self.lat[r] = 0

    def _promote(self, target):
        t = self.pt if self.pt <= 32 else 32
        if t == target:
            t = 0
        self.lat[t] = self.pl
        self.lp = t
        if self.ci == CI0:
            if t & 31:
                raise Unknown("count index merged with the entry one")
        else:
            self.ci |= t & 31
        self.pt = 32
        self.pt_written = True

    def plain(self, mask):
        """A register instruction's tick: its cycle."""
        cost = self._consume()
        self._clear(mask)
        self._promote(NO_TARGET)
        return cost

    def require_count_slot_empty(self):
        """Raises Unknown unless the slot the next instruction consumes is
        known to hold 0 (the entry slot is, while the index stays there)."""
        if self.ci != CI0 and self._get(self.ci) != 0:
            raise Unknown("count slot %d not empty" % self.ci)

    def load(self, target, mask):
        """A RAM load's charge: (the consume cycle, the load's own cycles),
        charged in that order."""
        first = self._consume()
        self._clear(mask)
        self._promote(target)
        # A new load ends the overlap the instruction ran in.
        if self.ci != CI0:
            self.lat[self.ci] = 0
        elif any(v != 0 for slot, v in self.lat.items() if slot < 32):
            # The entry slot may be one of these: its value is not known.
            raise Unknown("entry count slot among the written ones")
        self.ci = 0
        self.pl = 5
        own = 7 if self.lp == 32 else 5
        self.pt = target & 31
        self.pt_written = True
        return first, own

    def passes_settled_test(self, checked_slot0, need_slot0):
        """Whether the state reached is known to pass SETTLED (with slot 0
        when `need_slot0`); `checked_slot0`: the stretch's own test asked
        for slot 0, so it is 0 unless written."""
        if self.pt < 32:
            return False

        def known(slot):
            if slot in self.lat:
                v = self.lat[slot]
                return None if v == PL0 else v
            return 0 if slot == 0 and checked_slot0 else None

        if self.ci == CI0:
            ok = True  # its slot is only ever cleared while ci stays there
        else:
            ok = self.ci < 32 and known(self.ci) == 0
        if need_slot0:
            ok = ok and known(0) == 0
        return ok

    def store_lines(self):
        """C++ writing the followed state into `sb`: slots first, since slot
        32 may take the context's pending_latency before it changes. What
        the entry board already holds is left as it is."""
        base = self.base
        out = []
        for slot in sorted(self.lat):
            v = self.lat[slot]
            if base is not None and base.lat.get(slot) == v:
                continue
            if v == PL0:
                out.append("sb->latency[%d] = (uint8_t)sb->pending_latency;" % slot)
            else:
                out.append("sb->latency[%d] = %du;" % (slot, v))
        if self.ci != CI0 and (base is None or base.ci != self.ci):
            out.append("sb->count_index = %du;" % self.ci)
        if self.lp != LP0 and (base is None or base.lp != self.lp):
            out.append("sb->last_promoted = %du;" % self.lp)
        if self.pt_written and (base is None or not base.pt_written or base.pt != self.pt):
            out.append("sb->pending_target = %du;" % self.pt)
        if self.pl != PL0 and (base is None or base.pl != self.pl):
            out.append("sb->pending_latency = %du;" % self.pl)
        return out
